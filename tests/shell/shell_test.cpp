/*
 * Checks the parts of the shell that need no window: the embedded page files, the lookup of a file
 * by path, the messages between page and core, and what happens after a page crash. Files are
 * compared with the page folder on disk, while lookup and parsing run through small tables of good
 * and bad input. Scripts bound for the page are cut open again and their JSON parsed, so quoting
 * is judged by the round trip. The tests share no state, and the crash test passes in its own
 * times instead of waiting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "shell/asset.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"
#include "shell/page_crash.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk, which the byte comparison depends on. A file
// that can't be opened reads as empty.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedAssets, CarryThePageFolderByteForByte) {
  const fs::path root = ASHFEN_PAGE_DIR;
  const std::map<std::string, std::string> mimes = {{".html", "text/html; charset=utf-8"},
                                                    {".css", "text/css; charset=utf-8"},
                                                    {".js", "text/javascript; charset=utf-8"},
                                                    {".txt", "text/plain; charset=utf-8"},
                                                    {".png", "image/png"},
                                                    {".jpg", "image/jpeg"}};
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string rel = fs::relative(e.path(), root).generic_string();
    SCOPED_TRACE(rel);
    const Asset* a = FindAsset(EmbeddedAssets(), rel);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->data == readFile(e.path()));  // not EXPECT_EQ: no megabytes in the log
    auto mime = mimes.find(e.path().extension().string());
    // A file whose extension is not in the table has just its bytes compared.
    if (mime != mimes.end()) {
      EXPECT_EQ(a->mime, mime->second);
    }
  }
  // The loop proves that each file on disk is embedded; equal counts then rule out an embedded
  // entry with no file behind it.
  EXPECT_EQ(EmbeddedAssets().size(), files);
  const Asset* root_ = FindAsset(EmbeddedAssets(), "");
  ASSERT_NE(root_, nullptr);
  EXPECT_EQ(root_->path, "index.html");
}

TEST(FindAsset, ServesOnlyWhatIsThere) {
  const Asset assets[] = {{"index.html", "text/html", "root"},
                          {"img/logo.png", "image/png", "png"},
                          {"docs/index.html", "text/html", "docs"}};
  struct Case {
    std::string_view path;
    std::string_view want;  // data, or empty for none
  };
  // A trailing slash asks for that folder's index.html: "docs/" has one, "img/" has none. Without
  // the slash, "img" is no file, and letter case counts.
  const Case cases[] = {{"", "root"},          {"index.html", "root"}, {"img/logo.png", "png"},
                        {"docs/", "docs"},     {"img/", ""},           {"img", ""},
                        {"../index.html", ""}, {"IMG/logo.png", ""},   {"img/logo.png/", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Asset* a = FindAsset(assets, c.path);
    // No asset in the table has empty data, so an empty string can stand for "not found".
    EXPECT_EQ(a ? a->data : "", c.want);
  }
}

TEST(ParsePageMessage, ReadsCallsAndDragsOnly) {
  auto call = ParsePageMessage(R"({"id":7,"method":"SaveSettings","args":[{"gameDir":"x"}]})");
  ASSERT_TRUE(call.ok());
  auto* c = std::get_if<PageCall>(&*call);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->id, 7);
  EXPECT_EQ(c->method, "SaveSettings");
  EXPECT_EQ(c->args, base::Json::array({{{"gameDir", "x"}}}));

  auto drag = ParsePageMessage(R"({"drag":true})");
  ASSERT_TRUE(drag.ok());
  EXPECT_TRUE(std::holds_alternative<PageDrag>(*drag));

  // In turn: no text, an array, cut-off JSON, a missing id, an id that is a string, a fractional
  // id, and args that are not an array.
  for (std::string_view bad :
       {"", "[]", "{", R"({"method":"GetInfo","args":[]})",
        R"({"id":"1","method":"GetInfo","args":[]})", R"({"id":1.5,"method":"GetInfo","args":[]})",
        R"({"id":1,"method":"GetInfo","args":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePageMessage(bad).ok());
  }
}

// The JSON value a settle or emit script passes as its last argument.
base::Json lastArgument(const std::string& script, std::string_view after) {
  size_t from = script.find(after);
  EXPECT_NE(from, std::string::npos) << script;
  from += after.size();
  // Searched from the end, because the JSON text may itself contain the closing characters.
  size_t to = script.rfind(");");
  auto v = base::ParseJson(script.substr(from, to - from));
  EXPECT_TRUE(v.ok()) << script;
  return v.ok() ? *v : base::Json();
}

TEST(BridgeScripts, CarryResultsErrorsAndEventsIntact) {
  // Texts that could end a script string early or a script element come through unchanged.
  const std::string tricky = "не найден \"Ashfen-Rook.exe\"\n</script>\\ \u2028";
  std::string rejected = SettleScript(3, base::Errorf("{}", tricky));
  EXPECT_EQ(lastArgument(rejected, "settle(3, false, "), tricky);

  base::Json result = {{"gameDir", tricky}, {"connections", 8}};
  EXPECT_EQ(lastArgument(SettleScript(4, result), "settle(4, true, "), result);
  // A null result reaches the page as undefined, not as null.
  EXPECT_NE(SettleScript(5, base::Json()).find("settle(5, true, undefined)"), std::string::npos);

  base::Json payload = {{"state", "ready"}, {"message", tricky}};
  std::string emitted = EmitScript("state", payload);
  EXPECT_EQ(lastArgument(emitted, "emit(\"state\", "), payload);
}

}  // namespace
TEST(PageCrashes, ReloadsUnlessThePageDiedAMomentBefore) {
  using namespace std::chrono_literals;
  shell::PageCrashes crashes;
  // An hour past the clock's zero, so the first death can't be mistaken for a default time point.
  const auto t0 = shell::PageCrashes::Clock::time_point() + 1h;
  EXPECT_TRUE(crashes.ShouldReload(t0));
  EXPECT_FALSE(crashes.ShouldReload(t0 + 5s));
  // Long after the last one, a death is a new one: the page comes back again.
  EXPECT_TRUE(crashes.ShouldReload(t0 + 5s + shell::PageCrashes::kGiveUpWithin));
}

TEST(CrashPageHtml, NamesTheLogsPlaceAsText) {
  std::string html = shell::CrashPageHtml("C:\\Users\\<Игрок>\\launcher.log");
  EXPECT_NE(html.find("Подробности в журнале: <code>C:\\Users\\&lt;Игрок&gt;\\launcher.log</code>"),
            std::string::npos)
      << html;
  // The page is looked up for script elements as well, since it should be plain markup.
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace shell
