#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "run_fixture.h"
#include "updater/sha256.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using States = std::vector<std::string>;

class UpdateRunTest : public RunFixture {};

TEST_F(UpdateRunTest, NothingToDoEndsReadyWithoutADownload) {
  PublishEdition({});
  EXPECT_EQ(RunToEnd(), (States{"checking", "scan", "ready"}));
  EXPECT_EQ(LastMessage(), "Игра обновлена. Можно играть!");
  EXPECT_TRUE(app.ready());
  // The first state comes before any manifest; the later ones carry the merged build.
  auto events = shell.events();
  EXPECT_FALSE(events.front().payload.contains("build"));
  EXPECT_EQ(events.back().payload["build"], "sd-7 + hd-7");
  EXPECT_NE(Log().find("[state] ready: Игра обновлена. Можно играть!"), std::string::npos);
}

// The states of a run, leaving out "download", which a download quicker than the first
// progress report never sends.
States WithoutDownload(States states) {
  std::erase(states, "download");
  return states;
}

TEST_F(UpdateRunTest, DownloadsWhatDiffersAndCountsIt) {
  // Slow enough for progress reports: a burst of one second's worth, then 50 KiB/s.
  Settings slow = app.settings();
  slow.SpeedLimitMB = 0.05;
  ASSERT_TRUE(app.SaveSettings(slow).second.ok());
  game.Write("Data/common.dat", "old content");
  PublishEdition({{"Data/common.dat", "new content"}, {"Ashfen-Rook.exe", "MZ game"}},
                 {{"Data/ruRU/Текстуры.mpq", std::string(100000, 't')}});
  EXPECT_EQ(RunToEnd(), (States{"checking", "scan", "download", "ready"}));
  EXPECT_EQ(LastMessage(), "Обновлено файлов: 3. Можно играть!");
  EXPECT_EQ(game.Read("Data/common.dat"), "new content");
  EXPECT_EQ(game.Read("Data/ruRU/Текстуры.mpq"), std::string(100000, 't'));
  // The download state comes exactly once, ahead of the first download report.
  auto events = shell.events();
  size_t download = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "state" && events[i].payload["state"] == "download") download = i;
  }
  ASSERT_GT(download, 0u);
  for (size_t i = 0; i < download; ++i) {
    EXPECT_FALSE(events[i].name == "progress" && events[i].payload["phase"] == "download");
  }
  EXPECT_EQ(shell.events().back().payload["state"], "ready");
  // A second run finds everything in place.
  EXPECT_EQ(RunToEnd(),
            (States{"checking", "scan", "download", "ready", "checking", "scan", "ready"}));
}

TEST_F(UpdateRunTest, CancelDuringDownloadThenStartAgain) {
  PublishEdition({{"big.bin", std::string(300000, 'b')}});
  test::FakeHost::Fault stall;
  stall.stallAfter = 1000;
  host.Inject("files/big.bin", stall, 1);
  ASSERT_TRUE(app.Start(false).ok());
  ASSERT_TRUE(shell.WaitForState("download"));
  EXPECT_EQ(app.Start(false).text(), "обновление уже идёт");
  // A check during a run answers at once without asking the host.
  int hits = host.Hits("manifest-sd.json");
  auto [pending, err] = app.CheckUpdates();
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(pending.Files, 0);
  EXPECT_FALSE(pending.Launcher);
  EXPECT_EQ(host.Hits("manifest-sd.json"), hits);

  app.Cancel();
  app.waitForRun();
  EXPECT_EQ(shell.states().back(), "cancelled");
  EXPECT_EQ(LastMessage(), "Загрузка приостановлена");
  EXPECT_FALSE(app.ready());

  // Start again: only the bytes the pause left missing are asked for.
  const size_t before = host.Requests("files/big.bin").size();
  EXPECT_EQ(RunToEnd().back(), "ready");
  EXPECT_EQ(game.Read("big.bin"), std::string(300000, 'b'));
  auto after = host.Requests("files/big.bin");
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().Header("Range"), "bytes=1000-299999");
}

TEST_F(UpdateRunTest, UnreachableHostIsAUserMessage) {
  mirrorList() = {"http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/"};
  EXPECT_EQ(RunToEnd(), (States{"checking", "error"}));
  EXPECT_EQ(LastMessage(),
            "Нет связи с сервером обновлений. Проверьте интернет и попробуйте ещё раз.");
  // A check reports the fetch's own text.
  auto [pending, err] = app.CheckUpdates();
  EXPECT_NE(err.text().find("connection refused"), std::string::npos) << err.text();
}

TEST_F(UpdateRunTest, BlankMirrorsFailStartWithoutARun) {
  mirrorList() = {" ", ""};
  EXPECT_EQ(app.Start(false).text(), "не задан ни один адрес хостинга");
  EXPECT_EQ(app.CheckUpdates().second.text(), "не задан ни один адрес хостинга");
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(UpdateRunTest, CheckUpdatesCountsWhatWouldBeDownloaded) {
  game.Write("same.txt", "same");
  PublishEdition({{"same.txt", "same"}, {"new.txt", "12345"}}, {},
                 {{"version", "1.0.1"},
                  {"path", "bin/launcher"},
                  {"size", 3},
                  {"sha256", updater::Sha256Hex("new")}});
  auto [pending, err] = app.CheckUpdates();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(pending.Files, 1);
  EXPECT_EQ(pending.Bytes, 5);
  EXPECT_TRUE(pending.Launcher);
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(UpdateRunTest, SelfUpdateRestartsWithTheRightArguments) {
  test::TempDir bin;
  bin.Write("launcher", "old build");
  app.setExecutablePath(bin / "launcher");
  std::vector<std::string> started;
  app.setRestartStarter([&](const fs::path& exe, const std::vector<std::string>& args) {
    started.push_back(exe.string());
    started.insert(started.end(), args.begin(), args.end());
    return base::Error();
  });
  host.Put("bin/launcher", "new build");
  PublishEdition({}, {},
                 {{"version", "1.0.1"},
                  {"path", "bin/launcher"},
                  {"size", 9},
                  {"sha256", updater::Sha256Hex("new build")}});
  EXPECT_EQ(RunToEnd(), (States{"checking", "selfupdate", "selfupdate"}));
  auto events = shell.events();
  std::vector<std::string> messages;
  for (const auto& e : events) {
    if (e.name == "state") messages.push_back(e.payload["message"]);
  }
  EXPECT_EQ(messages[1], "Обновление лаунчера до версии 1.0.1…");
  EXPECT_EQ(messages[2], "Перезапуск лаунчера…");
  EXPECT_EQ(started,
            (std::vector<std::string>{(bin / "launcher").string(), "--updated", "--wait-pid",
                                      std::to_string(platform::ProcessId())}));
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"quit"}));
  EXPECT_EQ(bin.Read("launcher"), "new build");
  EXPECT_EQ(bin.Read("launcher.old"), "old build");
}

TEST_F(UpdateRunTest, FailedSelfUpdateIsLoggedAndTheGameStillUpdates) {
  test::TempDir bin;
  bin.Write("launcher", "old build");
  app.setExecutablePath(bin / "launcher");
  host.Put("bin/launcher", "tampered");
  PublishEdition({{"a.txt", "a"}}, {},
                 {{"version", "2.0"},
                  {"path", "bin/launcher"},
                  {"size", 8},
                  {"sha256", updater::Sha256Hex("expected")}});
  EXPECT_EQ(WithoutDownload(RunToEnd()), (States{"checking", "selfupdate", "scan", "ready"}));
  EXPECT_NE(Log().find("самообновление не удалось: "), std::string::npos);
  EXPECT_EQ(bin.Read("launcher"), "old build");
  EXPECT_TRUE(shell.actions().empty());
}

TEST_F(UpdateRunTest, SpeedChangesReachTheRunningDownload) {
  updater::Updater* running = nullptr;
  std::mutex mu;
  app.setUpdaterHook([&](updater::Updater& u) {
    u.waits().fetchPause = [](int) { return std::chrono::nanoseconds(0); };
    std::lock_guard lock(mu);
    running = &u;
  });
  PublishEdition({{"big.bin", std::string(300000, 'b')}});
  test::FakeHost::Fault stall;
  stall.stallAfter = 1000;
  host.Inject("files/big.bin", stall, 1);
  ASSERT_TRUE(app.Start(false).ok());
  ASSERT_TRUE(shell.WaitForState("download"));
  Settings s = app.settings();
  s.SpeedLimitMB = 2;
  s.Connections = 3;
  ASSERT_TRUE(app.SaveSettings(s).second.ok());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running->Limiter().Rate(), 2097152);
    EXPECT_EQ(running->config().Options.Connections, 8);  // only the next run
  }
  app.SetSpeedLimit(-3);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running->Limiter().Rate(), 0);
  }
  EXPECT_EQ(app.settings().SpeedLimitMB, 0);
  EXPECT_EQ(loadSettings().SpeedLimitMB, 0);
  app.Cancel();
  app.waitForRun();
}

TEST(HumanError, FirstMatchingRuleWins) {
  struct Case {
    std::string text, want;
  };
  const std::string offline =
      "Нет связи с сервером обновлений. Проверьте интернет и попробуйте ещё раз.";
  const std::string busy =
      "Файл занят или нет прав на запись. Закройте игру и запустите "
      "лаунчер ещё раз. (";
  const Case cases[] = {
      {"m.json: dial tcp 1.2.3.4:443: i/o timeout", offline},
      {"dial tcp: lookup x: no such host", offline},
      {"dial tcp: Access is denied", offline},
      {"rename a: The process cannot access the file because it is being used by another "
       "process.",
       busy + "rename a: The process cannot access the file because it is being used by another "
              "process.)"},
      {"open a: Отказано в доступе.", busy + "open a: Отказано в доступе.)"},
      {"open a: permission denied", busy + "open a: permission denied)"},
      {"недостаточно места для a: no space left on device", "Недостаточно места на диске."},
      {"There is not enough space on the disk.", "Недостаточно места на диске."},
      {"a.dat: HTTP 404", "a.dat: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(humanError(base::Error::New(c.text)), c.want);
  }
  // The space check's message keeps its figures.
  EXPECT_EQ(humanError(base::Wrapf(updater::ErrNoSpace,
                                   "недостаточно места на диске: нужно 12,3 ГБ, свободно 4,1 ГБ")),
            "Недостаточно места на диске: нужно 12,3 ГБ, свободно 4,1 ГБ");
}

}  // namespace
}  // namespace launcher
