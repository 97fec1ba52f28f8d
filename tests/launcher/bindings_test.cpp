#include "launcher/bindings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

class BindingsTest : public ::testing::Test {
 protected:
  BindingsTest() { app.startup(base::Context::Background(), &shell); }

  base::Result<base::Json> Call(const std::string& name, const base::Json& args) {
    for (const auto& b : bindings) {
      if (b.name == name) return b.call(args);
    }
    ADD_FAILURE() << "no binding " << name;
    return base::Errorf("no binding");
  }

  test::TempDir home;
  test::ScopedConfigHome configHome{home.path()};
  test::TempDir game;
  test::FakeShell shell;
  App app{[this] {
    Settings s = loadSettings();
    s.GameDir = game.path().string();
    return s;
  }()};
  std::vector<Binding> bindings = Bindings(app);
};

TEST_F(BindingsTest, BadArgumentsFailBeforeTheMethodRuns) {
  struct Case {
    const char* method;
    base::Json args;
  };
  const Case cases[] = {
      {"GetInfo", base::Json::array({1})},
      {"Cancel", base::Json::array({nullptr})},
      {"SaveSettings", base::Json::array()},
      {"SaveSettings", base::Json::object()},  // not a list of arguments
      {"SaveSettings", base::Json::array({"settings"})},
      {"SaveSettings", base::Json::array({base::Json::array()})},
      {"SaveSettings", base::Json::array({{{"gameDir", "/x"}}, {{"gameDir", "/y"}}})},
      {"SaveSettings", base::Json::array({{{"gameDir", "/x"}, {"connections", "4"}}})},
      {"SaveSettings", base::Json::array({{{"gameDir", "/x"}, {"connections", 2.5}}})},
      {"SaveSettings", base::Json::array({{{"gameDir", "/x"}, {"autoUpdate", 1}}})},
  };
  Settings before = app.settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, base::EncodeJson(c.args)));
    auto r = Call(c.method, c.args);
    EXPECT_FALSE(r.ok());
  }
  // SaveSettings never ran: the settings are untouched and no file was written.
  EXPECT_EQ(app.settings(), before);
  EXPECT_FALSE(std::filesystem::exists(configDir() / "settings.json"));
}

TEST_F(BindingsTest, SaveSettingsDecodesIntoFreshValues) {
  // Keys the page leaves out are empty, 0 or false, not the defaults; normalisation then
  // fills in what can't stay empty. Key case doesn't matter, null is the empty value.
  std::string dir = (game.path() / "other").string();
  auto r =
      Call("SaveSettings",
           base::Json::array({{{"GameDir", dir}, {"speedLimitMB", 2.5}, {"edition", nullptr}}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, base::Json({{"gameDir", dir},
                            {"edition", "full"},
                            {"connections", 8},
                            {"speedLimitMB", 2.5},
                            {"autoUpdate", false},
                            {"closeOnPlay", false},
                            {"clearCache", false},
                            {"writeRealmlist", false}}))
      << base::EncodeJson(*r);
  EXPECT_EQ(app.settings().GameDir, dir);
  EXPECT_FALSE(app.settings().AutoUpdate);
}

TEST_F(BindingsTest, ResultsAndErrorsAsThePageSeesThem) {
  auto info = Call("GetInfo", base::Json::array());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["version"], "1.0.0");
  EXPECT_EQ((*info)["gameFound"], false);

  // A method without a result answers null, which the page sees as undefined.
  auto cancel = Call("Cancel", base::Json::array());
  ASSERT_TRUE(cancel.ok());
  EXPECT_TRUE(cancel->is_null());

  // A failed write rejects with the write's error text alone, though the settings apply.
  test::TempDir blocked;
  blocked.Write("cfg", "a file where the configuration folder should be");
  test::ScopedConfigHome badHome{blocked / "cfg"};
  Settings s = app.settings();
  s.AutoUpdate = false;
  base::Error want = saveSettings(s);
  ASSERT_FALSE(want.ok());
  auto saved = Call("SaveSettings", base::Json::array({settingsToJson(s)}));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), want.text());
  EXPECT_FALSE(app.settings().AutoUpdate);
}

}  // namespace
}  // namespace launcher
