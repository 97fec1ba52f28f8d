/*
 * Runs the launcher executable end to end: it publishes two manifests to a local nginx, prepares
 * an outdated game folder and settings, and starts the launcher with no further input. Progress is
 * followed through the launcher's log, and the game files are compared with the published ones
 * afterwards. All files must be in place before the start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/launcher_session.h"
#include "support/demo_publisher.h"
#include "support/nginx_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real launcher, started like a player's copy with a mirror override beside it and an
// installed but outdated game, brings the folder up to date by itself against nginx.
TEST(LauncherUpdate, UpdatesTheGameFolderOnItsOwn) {
  test::TempDir site;
  std::vector<test::ClientFile> sd = {
      {"Ashfen-Rook.exe", std::string(70000, 'x')},
      {"Data/common.mpq", std::string(3 * 1024 * 1024 + 17, 'c')},
      {"Data/ruRU/realmlist.wtf", "set realmlist logon.example\r\n"},
  };
  std::vector<test::ClientFile> hd = {{"Data/Текстуры/высокие.mpq", std::string(200000, 'h')}};
  test::Publish(site.path(), {.name = "manifest-sd.json",
                              .build = "e2e",
                              .files = sd,
                              .deleted = {},
                              .launcher = nullptr});
  test::Publish(
      site.path(),
      {.name = "manifest-hd.json", .build = "hd", .files = hd, .deleted = {}, .launcher = nullptr});
  test::NginxHost host(site.path());
  ASSERT_TRUE(host.ok()) << host.error();

  test::LauncherSession s;
  ASSERT_TRUE(s.ok()) << "no Xvfb";
  test::TempDir bin, game;
  fs::copy_file(ASHFEN_LAUNCHER_EXE, bin / "ashfen-rook-launcher");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // launcher starts.
  std::ofstream(bin / "launcher.config.json") << R"({"mirrors": [")" << host.base() << R"("]})";
  // Two files exist with wrong content and the other two are absent, so the update has to both
  // replace and add.
  game.Write("Ashfen-Rook.exe", "an old build");
  game.Write("Data/common.mpq", "stale");
  // An ofstream does not create folders, so this must precede writing the settings.
  fs::create_directories(s.configDir());
  std::ofstream(s.configDir() / "settings.json")
      << R"({"gameDir": ")" << game.path().string() << R"(", "autoUpdate": true})";

  auto launcher = s.StartExe(bin / "ashfen-rook-launcher");
  ASSERT_TRUE(launcher);
  // The count of 4 is three files from the first manifest plus one from the second. A failure here
  // does not end the test, so the screenshot and the Kill below still happen.
  EXPECT_TRUE(s.WaitForLog("[state] ready: Обновлено файлов: 4. Можно играть!", 1, 120s))
      << s.Log();
  EXPECT_NE(s.Log().find("зеркала переопределены: [" + host.base() + "]"), std::string::npos);
  for (const auto& files : {sd, hd}) {
    for (const auto& f : files) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content.
      EXPECT_TRUE(game.Read(f.path) == f.content) << f.path;
    }
  }
  if (auto id = s.desk.WaitForWindow("Ashfen-Rook", 10s)) {
    std::this_thread::sleep_for(1s);  // lets the page paint its last state
    s.desk.Screenshot(fs::path(ASHFEN_ARTIFACTS) / "e2e" / "ready.png");
  }
  launcher->Kill();
}

}  // namespace
