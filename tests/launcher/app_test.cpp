/*
 * Runs an App against a shell that records events and against temporary folders, so the user's own
 * settings stay out of it. The fixture loads settings from a fresh configuration folder, points
 * the game folder at a second one and hands the shell over in its constructor. The tests then act
 * through the app and compare what it holds in memory with the returned value, the settings file,
 * the log or the recorded events.
 */
#include "launcher/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

class AppTest : public ::testing::Test {
 protected:
  AppTest() { app.startup(base::Context::Background(), &shell); }
  test::TempDir home;
  test::ScopedConfigHome configHome{home.path()};
  test::TempDir game;
  test::FakeShell shell;
  // The initialiser calls loadSettings and reads game, so configHome and game must stay declared
  // above app. Members are destroyed in reverse order, so the app also goes before the shell it
  // holds a pointer to.
  App app{[this] {
    Settings s = loadSettings();
    s.GameDir = game.path().string();
    return s;
  }()};
};

TEST_F(AppTest, InfoDescribesTheLauncherAndTheFolder) {
  base::Json info = toJson(app.GetInfo());
  EXPECT_EQ(info["version"], "1.0.0");
  EXPECT_EQ(info["build"], "13");
  EXPECT_EQ(info["settings"]["edition"], "full");
  EXPECT_EQ(info["settings"]["connections"], 8);
  EXPECT_EQ(info["gameFound"], false);
  EXPECT_EQ(info["signed"], !manifestPublicKey.empty());
  EXPECT_EQ(info["updated"], false);
  EXPECT_EQ(info["editions"][0]["manifests"],
            base::Json::array({"manifest-sd.json", "manifest-hd.json"}));
  // Comparing whole vectors checks the order of the keys as well as their presence. A link without
  // an address keeps its key, with an empty string.
  std::vector<std::string> keys;
  for (auto it = info["links"].begin(); it != info["links"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cabinet", "discord", "features", "register", "site",
                                            "telegram", "vk", "youtube"}));
  EXPECT_EQ(info["links"]["telegram"], "");
  std::vector<std::string> order;
  for (auto it = info.begin(); it != info.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"version", "build", "settings", "links", "editions",
                                             "signed", "gameFound", "updated"}));

  // The folder is looked at again on each call, so a game that appears later is found without a
  // restart.
  game.Write("Ashfen-Rook.exe", "MZ");
  EXPECT_TRUE(app.GetInfo().GameFound);
}

TEST_F(AppTest, SaveSettingsNormalisesStoresAndWrites) {
  Settings in = app.settings();
  in.Connections = 100;
  in.Edition = "FULL";
  auto [saved, err] = app.SaveSettings(in);
  ASSERT_TRUE(err.ok()) << err.text();
  // 100 is cut to the upper limit of 32 and "FULL" is lowered to "full"; the returned value, the
  // memory and the file must then agree.
  EXPECT_EQ(saved.Connections, 32);
  EXPECT_EQ(saved.Edition, "full");
  EXPECT_EQ(app.settings(), saved);
  EXPECT_EQ(loadSettings(), saved);
}

TEST_F(AppTest, SaveSettingsFailureKeepsTheNewSettingsInMemory) {
  // A plain file takes the place of the configuration folder, so settings.json can't be written
  // below it.
  home.Write("AshfenRookLauncher", "not a folder");
  Settings in = app.settings();
  in.SpeedLimitMB = 3;
  auto [saved, err] = app.SaveSettings(in);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(app.settings().SpeedLimitMB, 3);
}

// The page saves settings and changes the limit from tasks of its own. Two writes at once
// could leave a shorter second write inside a longer first (invalid JSON: every setting,
// the game folder too, lost at the next start), or a file older than what is in memory.
TEST_F(AppTest, ConcurrentSettingsChangesLeaveTheLastValuesInTheFile) {
  Settings longer = app.settings();
  longer.GameDir = game.path().string() + "/" + std::string(4000, 'x');
  for (int round = 0; round < 50; ++round) {
    std::thread saver([&] { (void)app.SaveSettings(longer); });
    std::thread limiter([&] { app.SetSpeedLimit(round % 7); });
    saver.join();
    limiter.join();
    // Either thread may finish last, so no fixed value can be expected. In round 10 the limit ends
    // as 3 or as the one in longer; the file must match whichever memory holds.
    ASSERT_EQ(loadSettings(), app.settings()) << "round " << round;
  }
}

TEST_F(AppTest, RestartFolderFallsBackToTheExecutablesFolder) {
  // Read before the folder is removed, because current_path fails once the current folder is gone.
  // It is restored at the end since it belongs to the whole process and later tests share it.
  const auto before = std::filesystem::current_path();
  test::TempDir gone;
  std::filesystem::current_path(gone.path());
  EXPECT_EQ(restartFolder(game / "launcher.exe"), gone.path());
  std::error_code ec;
  std::filesystem::remove(gone.path(), ec);  // Windows keeps a current folder
  if (!ec) {
    EXPECT_EQ(restartFolder(game / "launcher.exe"), game.path());
  }
  std::filesystem::current_path(before);
}

TEST_F(AppTest, EmitStateLogsAndSendsTheBuildOnlyOnceKnown) {
  base::SetupLog(home / "log.txt");
  app.emitState("checking", "Проверка обновлений…");
  // The first event was sent before this call and so has no build key at all; the second carries
  // it.
  app.recordBuild("20261214.1");
  app.emitState("ready", "Игра обновлена. Можно играть!");
  base::ResetLog();
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "state");
  EXPECT_EQ(base::EncodeJson(events[0].payload),
            R"({"state":"checking","message":"Проверка обновлений…"})");
  EXPECT_EQ(base::EncodeJson(events[1].payload),
            R"({"state":"ready","message":"Игра обновлена. Можно играть!","build":"20261214.1"})");
  EXPECT_NE(home.Read("log.txt").find(" [state] checking: Проверка обновлений…\n"),
            std::string::npos);
}

TEST_F(AppTest, CancelWithoutARunDoesNothing) {
  app.Cancel();
  app.shutdown();
  EXPECT_TRUE(shell.events().empty());
}

TEST(StateMsgJson, LeavesOutAnEmptyBuild) {
  EXPECT_EQ(base::EncodeJson(toJson(StateMsg{"scan", "x", ""})),
            R"({"state":"scan","message":"x"})");
  EXPECT_EQ(base::EncodeJson(toJson(PendingInfo{3, 1024, true})),
            R"({"files":3,"bytes":1024,"launcher":true})");
}

}  // namespace
}  // namespace launcher
