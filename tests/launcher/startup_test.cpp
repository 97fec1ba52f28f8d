/*
 * Checks three things done around the launcher's start: replacing the mirror list from
 * launcher.config.json, waiting for another process to end, and opening the log in the
 * configuration folder. The mirror list and the log are shared by the whole process, so the
 * fixture saves the list, sets a known one and puts the old one back.
 */
#include "launcher/startup.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "launcher/config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

class LoadOverrideTest : public ::testing::Test {
 protected:
  LoadOverrideTest() {
    saved_ = mirrorList();
    mirrorList() = {"https://default.example/"};
    base::SetupLog(dir / "test.log");
  }
  ~LoadOverrideTest() override {
    // The log is let go while its folder still exists, as dir is destroyed only after this body.
    base::ResetLog();
    mirrorList() = saved_;
  }
  test::TempDir dir;

 private:
  std::vector<std::string> saved_;
};

TEST_F(LoadOverrideTest, AppliesOnlyANonEmptyListOfTexts) {
  struct Case {
    const char* file;  // nullptr: no file
    std::vector<std::string> want;
    bool logged;
  };
  const std::vector<std::string> keep{"https://default.example/"};
  // The list is taken whole or not at all: a single number among the texts rejects it. The key
  // matches in any letter case, and blank texts count as texts, so a list of blanks does replace
  // the default.
  const Case cases[] = {
      {nullptr, keep, false},
      {"not json", keep, false},
      {R"({"mirrors": []})", keep, false},
      {R"({"mirrors": "https://a/"})", keep, false},
      {R"({"mirrors": ["https://a/", 5]})", keep, false},
      {R"({"other": ["https://a/"]})", keep, false},
      {R"([{"mirrors": ["https://a/"]}])", keep, false},
      {R"({"Mirrors": ["https://a/", "http://b:8080/x/"], "x": 1})",
       {"https://a/", "http://b:8080/x/"},
       true},
      {R"({"mirrors": [" ", ""]})", {" ", ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    mirrorList() = keep;
    std::filesystem::remove(dir / "launcher.config.json");
    if (c.file) dir.Write("launcher.config.json", c.file);
    // Each case gets a fresh log; otherwise the message of an earlier case would satisfy a later
    // one. The log is reset before its file is removed.
    base::ResetLog();
    std::filesystem::remove(dir / "test.log");
    base::SetupLog(dir / "test.log");
    loadOverride(dir.path());
    EXPECT_EQ(mirrorList(), c.want);
    std::string log = dir.Read("test.log");
    EXPECT_EQ(log.find("зеркала переопределены: ") != std::string::npos, c.logged) << log;
  }
  // Reads the log left by the last case, so that case must stay last. The texts " " and "" joined
  // by a space make the two spaces between the brackets.
  EXPECT_NE(dir.Read("test.log").find("зеркала переопределены: [  ]\n"), std::string::npos);
}

TEST(WaitForExit, ReturnsAtOnceForAMissingProcess) {
  auto start = std::chrono::steady_clock::now();
  waitForExit(999999999, std::chrono::seconds(10));
  // Far below the ten seconds allowed, so the call cannot have waited out its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(SetupLog, WritesIntoTheConfigurationFolder) {
  test::TempDir home;
  test::ScopedConfigHome configHome(home.path());
  setupLog();
  base::LogLine("Ashfen-Rook Launcher 1.0.0");
  base::ResetLog();
  // The leading space in the sought text means that the line carries something ahead of the
  // message.
  EXPECT_NE(home.Read("AshfenRookLauncher/launcher.log").find(" Ashfen-Rook Launcher 1.0.0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace launcher
