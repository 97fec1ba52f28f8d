#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/fs.h"
#include "platform/file.h"
#include "run_fixture.h"
#include "support/deep_folder.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A game folder brought to "ready" by a real run. On Linux, Wine is replaced by a script
// that records what it was asked to start; on Windows, where the launcher starts the game
// itself, the published game is a small program that records the same. Both end with the
// code in ASHFEN_FAKE_GAME_EXIT.
class PlayTest : public RunFixture {
 protected:
  PlayTest() {
#ifndef _WIN32
    bin.Write("wine", "#!/bin/sh\necho \"$1|$PWD\" > \"" + (bin / "ran.tmp").string() +
                          "\" && mv \"" + (bin / "ran.tmp").string() + "\" \"" +
                          (bin / "ran.txt").string() +
                          "\"\nexit \"${ASHFEN_FAKE_GAME_EXIT:-0}\"\n");
    fs::permissions(bin / "wine", fs::perms::owner_all);
#endif
  }

  // A failed ASSERT here returns from this helper only, and the calling test goes on. The last
  // state is what counts, since RunToEnd returns the states of every run so far.
  void MakeReady() {
    PublishEdition({{"Ashfen-Rook.exe", gameProgram()}});
    ASSERT_EQ(RunToEnd().back(), "ready");
  }

  static std::string gameProgram() {
#ifdef _WIN32
    auto bytes = platform::ReadFile(ASHFEN_FAKE_GAME_EXE);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::string();
#else
    return "MZ";
#endif
  }

  // What the started game reported: its path and its working folder.
  std::string WaitForGame() {
    // The game is a process of its own and may report after Play has returned. 500 tries of 10 ms
    // give it about five seconds.
    for (int i = 0; i < 500 && !fs::exists(bin / "ran.txt"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return bin.Read("ran.txt");
  }

  // Must stay ahead of the environment members, whose initialisers use its path.
  test::TempDir bin;
#ifdef _WIN32
  test::ScopedEnv report{"ASHFEN_FAKE_GAME_REPORT", bin / "ran.txt"};
#else
  test::ScopedEnv wine{"WINE", bin / "wine"};
#endif
};

TEST_F(PlayTest, RefusesBeforeASuccessfulRun) {
  // The program is in place, so the refusal can only come from the lack of a finished run.
  game.Write("Ashfen-Rook.exe", "MZ");
  EXPECT_EQ(app.Play().text(), "сначала обновите игру");
}

TEST_F(PlayTest, RefusesDuringARunBeforeCheckingReadiness) {
  MakeReady();
  PublishEdition({{"Ashfen-Rook.exe", "MZ"}, {"big.bin", std::string(300000, 'b')}});
  test::FakeHost::Fault stall;
  // The second run hangs after 10 of the 300000 bytes, so Play is called while it is surely still
  // going. The fixture's destructor cancels it.
  stall.stallAfter = 10;
  host.Inject("files/big.bin", stall, 1);
  ASSERT_TRUE(app.Start(false).ok());
  ASSERT_TRUE(shell.WaitForState("download"));
  EXPECT_EQ(app.Play().text(), "дождитесь окончания обновления");
}

TEST_F(PlayTest, StartsTheGameThenMinimises) {
  MakeReady();
  // Read-only marks and a folder without write permission stop a plain removal.
  game.Write("Cache/WDB/creature.wdb", "x");
  game.Write("Cache/WDB/Locked/item.wdb", "x");
  game.Write("Cache/z.txt", "x");
  fs::permissions(game / "Cache/WDB/creature.wdb", fs::perms::owner_read);
  fs::permissions(game / "Cache/WDB/Locked/item.wdb", fs::perms::owner_read);
  // Comes after the files are written, since a folder without write permission takes no new ones.
  fs::permissions(game / "Cache/WDB/Locked", fs::perms::owner_read | fs::perms::owner_exec);
  game.Write("Data/ruRU/realmlist.wtf", "set realmlist other.example\r\n");
  // The host is already right here and only the blank lines are extra, so the file must keep its
  // bytes.
  game.Write("Data/enUS/realmlist.wtf", "set realmlist " + realmHost + "\r\n\r\n\r\n");
  game.Write("Data/enGB/realmlist.wtf", "set realmlist old.example\n");
  fs::permissions(game / "Data/enGB/realmlist.wtf", fs::perms::owner_read);
  game.Write("Data/Interface/realmlist.wtf", "keep");  // not a locale folder
  game.Write("Data/dede", "a file, not a folder");

  ASSERT_TRUE(app.Play().ok());
  const std::string ran = WaitForGame();
  const size_t bar = ran.find('|');
  ASSERT_NE(bar, std::string::npos) << ran;
  ASSERT_TRUE(ran.ends_with("\n")) << ran;
  // The program in the game folder, started in the game folder.
  EXPECT_TRUE(fs::equivalent(base::PathFromUtf8(ran.substr(0, bar)), game / "Ashfen-Rook.exe"))
      << ran;
  // The report reads path, bar, folder, newline, so the length leaves out the bar and the newline:
  // "/g/a.exe|/g\n" has 12 characters with the bar at 8, and 12 - 8 - 2 = 2 gives "/g". Comparing
  // with equivalent accepts another spelling of the same folder, such as one through a symbolic
  // link.
  EXPECT_TRUE(
      fs::equivalent(base::PathFromUtf8(ran.substr(bar + 1, ran.size() - bar - 2)), game.path()))
      << ran;
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"minimise"}));
  EXPECT_FALSE(fs::exists(game / "Cache"));
  const std::string want = "set realmlist " + realmHost + "\r\n";
  EXPECT_EQ(game.Read("Data/ruRU/realmlist.wtf"), want);
  EXPECT_EQ(game.Read("Data/enGB/realmlist.wtf"), want);
  EXPECT_EQ(game.Read("Data/enUS/realmlist.wtf"), want + "\r\n\r\n");  // left alone
  EXPECT_EQ(game.Read("Data/Interface/realmlist.wtf"), "keep");
  EXPECT_NE(Log().find("игра запущена: " + base::PathToUtf8(game / "Ashfen-Rook.exe")),
            std::string::npos);
}

// A game folder deeper than the old 260-character limit, with Cyrillic names: the update,
// the realm file and the clearing of Cache all reach it. Its last name ends in a dot (see
// test::DeepFolder), so a call that misses the long form fails under Wine too. The game
// starts there as well.
TEST_F(PlayTest, AGameFolderDeeperThanTheOldPathLimitUpdatesAndPlays) {
  Settings s = app.settings();
  s.GameDir = base::PathToUtf8(test::DeepFolder(game.path()) / "Ashfen-Rook");
  ASSERT_TRUE(app.SaveSettings(s).err.ok());
  const fs::path dir = base::PathFromUtf8(s.GameDir);
  PublishEdition({{"Ashfen-Rook.exe", gameProgram()}, {"Data/ruRU/realmlist.wtf", "old\r\n"}});
  ASSERT_EQ(RunToEnd().back(), "ready") << LastMessage();
  ASSERT_TRUE(app.GetInfo().GameFound);
  ASSERT_TRUE(platform::MakeDirs(dir / "Cache/WDB").ok());
  ASSERT_TRUE(platform::WriteFile(dir / "Cache/WDB/creature.wdb", "x").ok());

  // Windows takes no long form of a program or working folder: the game starts by its short
  // (8.3) path there.
  base::Error played = app.Play();
  ASSERT_TRUE(played.ok()) << played.text();
  EXPECT_NE(WaitForGame(), "");
  EXPECT_FALSE(platform::Stat(dir / "Cache").ok());
  auto realm = platform::ReadFile(dir / "Data/ruRU/realmlist.wtf");
  ASSERT_TRUE(realm.ok()) << realm.error().text();
  EXPECT_EQ(*realm, "set realmlist " + realmHost + "\r\n");
}

TEST_F(PlayTest, CloseOnPlayQuitsAndSwitchesAreHonoured) {
  MakeReady();
  Settings s = app.settings();
  s.CloseOnPlay = true;
  s.ClearCache = false;
  s.WriteRealmlist = false;
  // The folder is unchanged, so saving keeps the game ready and Play can still start it.
  ASSERT_TRUE(app.SaveSettings(s).err.ok());
  game.Write("Cache/keep", "x");
  game.Write("Data/ruRU/realmlist.wtf", "set realmlist other.example\r\n");
  ASSERT_TRUE(app.Play().ok());
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"quit"}));
  EXPECT_TRUE(fs::exists(game / "Cache/keep"));
  EXPECT_EQ(game.Read("Data/ruRU/realmlist.wtf"), "set realmlist other.example\r\n");
}

// A game that ends with a failure right after its start has shown the player nothing: the
// window comes back and the page says so. A clean end, or one after the watch, says nothing.
TEST_F(PlayTest, TellsOfAGameThatFailsAtOnce) {
  MakeReady();
  {
    test::ScopedEnv fails("ASHFEN_FAKE_GAME_EXIT", "3");
    ASSERT_TRUE(app.Play().ok());
    app.waitForGameWatches();
  }
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"minimise", "unminimise", "show"}));
  std::vector<test::FakeShell::Event> exits;
  for (const auto& e : shell.events()) {
    if (e.name == "gameExit") exits.push_back(e);
  }
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].payload.value("code", -1), 3);
  EXPECT_EQ(exits[0].payload.value("message", ""),
            "Игра закрылась сразу после запуска (код ошибки 3). Проверьте файлы игры: "
            "«Настройки» → «Проверить целостность файлов».");
  EXPECT_NE(Log().find("после запуска с кодом 3"), std::string::npos) << Log();

  fs::remove(bin / "ran.txt");
  ASSERT_TRUE(app.Play().ok());  // ends with 0
  EXPECT_FALSE(WaitForGame().empty());
  app.waitForGameWatches();
  EXPECT_EQ(shell.actions().size(), 4u);
}

TEST_F(PlayTest, ReportsAMissingOrUnstartableGame) {
  MakeReady();
  {
#ifdef _WIN32
    game.Write("Ashfen-Rook.exe", "MZ");  // not a program the system can start
#else
    test::ScopedEnv noWine("WINE", bin / "no-such-wine");
#endif
    base::Error err = app.Play();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the system's own wording free.
    EXPECT_EQ(err.text().rfind("не удалось запустить игру: ", 0), 0u) << err.text();
    EXPECT_TRUE(shell.actions().empty());
  }
  fs::remove(game / "Ashfen-Rook.exe");
  // The failed start left the game ready, so the answer names the file instead of asking for an
  // update.
  EXPECT_EQ(app.Play().text(), "не найден Ashfen-Rook.exe в папке игры");
}

TEST_F(PlayTest, ChangingTheFolderClearsReadiness) {
  MakeReady();
  Settings s = app.settings();
  // Saving the same folder first shows that it is the change of folder, not the saving, that
  // clears readiness.
  ASSERT_TRUE(app.SaveSettings(s).err.ok());
  EXPECT_TRUE(app.ready());
  s.GameDir = (game / "elsewhere").string();
  ASSERT_TRUE(app.SaveSettings(s).err.ok());
  EXPECT_EQ(app.Play().text(), "сначала обновите игру");
}

// A double click: the second Play arrives while the first is starting the game. It must
// neither start a second game nor clear the cache under the first.
TEST_F(PlayTest, RefusesASecondPlayWhileTheFirstIsStarting) {
  MakeReady();
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  int starts = 0;
  app.setGameStarter([&](const fs::path&, const fs::path&) {
    if (++starts == 1) {
      entered.set_value();
      go.wait();
    }
    return App::GameWatch();
  });
  std::future<base::Error> first = std::async(std::launch::async, [&] { return app.Play(); });
  entered.get_future().wait();
  game.Write("Cache/new.wdb", "written by the starting game");
  EXPECT_EQ(app.Play().text(), "игра уже запускается");
  release.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(game.Read("Cache/new.wdb"), "written by the starting game");
  // Once the first call is over, Play works again.
  EXPECT_TRUE(app.Play().ok());
  EXPECT_EQ(starts, 2);
}

// A new folder chosen during a run: the run checked the old one, so it is cancelled and
// nothing is ready until a run checks the new one.
TEST_F(PlayTest, ANewFolderDuringARunCancelsItAndLeavesNothingReady) {
  MakeReady();
  PublishEdition({{"Ashfen-Rook.exe", gameProgram()}, {"big.bin", std::string(300000, 'b')}});
  test::FakeHost::Fault stall;
  stall.stallAfter = 10;
  host.Inject("files/big.bin", stall, 1);
  ASSERT_TRUE(app.Start(false).ok());
  ASSERT_TRUE(shell.WaitForState("download"));
  test::TempDir other;
  Settings s = app.settings();
  s.GameDir = other.path().string();
  ASSERT_TRUE(app.SaveSettings(s).err.ok());
  // SaveSettings returned after the run's end: a run for the new folder may start at once.
  EXPECT_EQ(shell.states().back(), "cancelled");
  EXPECT_FALSE(app.ready());
  EXPECT_EQ(app.Play().text(), "сначала обновите игру");
  ASSERT_TRUE(app.Start(false).ok());
  app.waitForRun();
  EXPECT_EQ(shell.states().back(), "ready");
  EXPECT_EQ(other.Read("big.bin"), std::string(300000, 'b'));
  EXPECT_TRUE(app.ready());
}

TEST(InstallDirFor, PicksTheFolderToInstallInto) {
  test::TempDir root;
  root.Write("with-game/Ashfen-Rook.exe", "MZ");
  root.Write("busy/other.txt", "x");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "ASHFEN ROOK");
  // Makes the folder non-empty, so that its name alone decides that no subfolder is added.
  root.Write("ASHFEN ROOK/x", "");
  struct Case {
    std::string dir, want;
  };
  const Case cases[] = {
      {"", ""},
      {(root / "with-game").string(), (root / "with-game").string()},
      {(root / "empty").string(), (root / "empty").string()},
      {(root / "ASHFEN ROOK").string(), (root / "ASHFEN ROOK").string()},
      {(root / "busy").string(), (root / "busy" / "Ashfen-Rook").string()},
      {(root / "missing" / "ashfen-rook").string(), (root / "missing" / "ashfen-rook").string()},
      {(root / "missing" / "Игры").string(), (root / "missing" / "Игры" / "Ashfen-Rook").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(InstallDirFor(c.dir), c.want);
  }
}

// The scheme is matched as written from the first character: the capital HTTPS address and the one
// with a leading space are dropped like the file and script ones.
TEST(OpenURL, OnlyWebAddressesReachTheBrowser) {
  test::FakeShell shell;
  App app(normalized(Settings{}));
  app.startup(base::Context::Background(), &shell);
  for (const char* url : {"https://ashfen-rook.ru/", "http://x.example/a", "HTTPS://x.example/",
                          "file:///etc/passwd", "javascript:alert(1)", "", " https://x/"}) {
    app.OpenURL(url);
  }
  EXPECT_EQ(shell.actions(),
            (std::vector<std::string>{"open:https://ashfen-rook.ru/", "open:http://x.example/a"}));
}

}  // namespace
}  // namespace launcher
