/*
 * Runs whole launcher updates against a fake host and checks what reaches the window, the log and
 * the disk. A test publishes manifests, bends the host's answers or the app's setup, starts a run
 * and compares the states and the files left behind. The window keeps recording for the whole
 * test, so after a second run the state list holds both runs, and some checks look at the last
 * entry only. The mirror list and the updated flag outlive a single test and have to be put back.
 * The closing error table needs no host and calls the message mapping directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "net/errors.h"
#include "platform/platform.h"
#include "run_fixture.h"
#include "updater/hash_cache.h"
#include "updater/sha256.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using States = std::vector<std::string>;

class UpdateRunTest : public RunFixture {};

// Both manifests are published without files, so the scan finds nothing to fetch and the run goes
// straight from scan to ready. The build shown in later events joins the two manifests' builds,
// sd-7 and hd-7.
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
  // The list is taken by value, so the erase works on a copy. Tests with files of a few bytes use
  // this because whether the state appears depends on timing.
  std::erase(states, "download");
  return states;
}

TEST_F(UpdateRunTest, DownloadsWhatDiffersAndCountsIt) {
  // Slow enough for progress reports: a burst of one second's worth, then 50 KiB/s.
  Settings slow = app.settings();
  // 0.05 of 1048576 is about 52,400 bytes a second. The 100,000-byte file outlasts the opening
  // burst by roughly 47,600 bytes, close to another second, which leaves time for a progress
  // report and so for the download state.
  slow.SpeedLimitMB = 0.05;
  ASSERT_TRUE(app.SaveSettings(slow).err.ok());
  // A file with the same name but other content has to be replaced. Together with the two files
  // that are absent, that makes the 3 in the final message.
  game.Write("Data/common.dat", "old content");
  PublishEdition({{"Data/common.dat", "new content"}, {"Ashfen-Rook.exe", "MZ game"}},
                 {{"Data/ruRU/Текстуры.mpq", std::string(100000, 't')}});
  EXPECT_EQ(RunToEnd(), (States{"checking", "scan", "download", "ready"}));
  EXPECT_EQ(LastMessage(), "Обновлено файлов: 3. Можно играть!");
  EXPECT_EQ(game.Read("Data/common.dat"), "new content");
  EXPECT_EQ(game.Read("Data/ruRU/Текстуры.mpq"), std::string(100000, 't'));
  // The download state comes exactly once, ahead of the first download report.
  auto events = shell.events();
  // Zero doubles as "not found": the first event is the checking state, so a real download state
  // can't sit at index 0 and the assertion after the loop catches its absence.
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
  // The answer stops after 1000 bytes, which holds the run inside the download. The checks up to
  // the cancel rely on that, since a quick download could finish before them.
  stall.stallAfter = 1000;
  host.Inject("files/big.bin", stall, 1);
  ASSERT_TRUE(app.Start(false).ok());
  ASSERT_TRUE(shell.WaitForState("download"));
  // A second start is refused with an error and leaves the active run alone; the cancel further
  // down still finds it going.
  EXPECT_EQ(app.Start(false).text(), "обновление уже идёт");
  // A check during a run answers at once without asking the host.
  int hits = host.Hits("manifest-sd.json");
  auto pending = app.CheckUpdates();
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  EXPECT_EQ(pending->Files, 0);
  EXPECT_FALSE(pending->Launcher);
  EXPECT_EQ(host.Hits("manifest-sd.json"), hits);

  app.Cancel();
  // Cancelling only asks the run to stop. The wait is needed before reading the last state, which
  // is sent as the run winds down.
  app.waitForRun();
  EXPECT_EQ(shell.states().back(), "cancelled");
  EXPECT_EQ(LastMessage(), "Загрузка приостановлена");
  EXPECT_FALSE(app.ready());

  // Start again: only the bytes the pause left missing are asked for.
  const size_t before = host.Requests("files/big.bin").size();
  // The same app object takes a new run after a cancelled one, so neither the cancel nor the
  // partial file may block the next start.
  EXPECT_EQ(RunToEnd().back(), "ready");
  EXPECT_EQ(game.Read("big.bin"), std::string(300000, 'b'));
  auto after = host.Requests("files/big.bin");
  // Exactly one more request proves that the remainder came in a single piece and nothing was
  // asked for twice.
  ASSERT_EQ(after.size(), before + 1);
  // The 1000 bytes received before the stall survived the cancel. Range ends are inclusive, so
  // 1000-299999 asks for the remaining 299,000 of 300,000 bytes.
  EXPECT_EQ(after.back().Header("Range"), "bytes=1000-299999");
}

// What a player reads when the host fails, end to end: the short message on the page, the
// transport's own words in the log.
TEST_F(UpdateRunTest, AFailingHostIsAMessageWithANextStep) {
  // Nothing listens on this loopback port, so the connection is refused at once, with no timeout
  // to wait for and no outside network involved.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/";
  mirrorList() = {closed};
  // The run ends before the scan state because the manifests have to arrive before the game folder
  // can be compared with them.
  EXPECT_EQ(RunToEnd(), (States{"checking", "error"}));
  EXPECT_EQ(LastMessage(),
            "Сервер обновлений не принимает подключения. Попробуйте ещё раз через несколько "
            "минут.");
  EXPECT_NE(Log().find("connection refused"), std::string::npos) << Log();
  // A check reports the fetch's own text.
  auto pending = app.CheckUpdates();
  EXPECT_NE(pending.error().text().find("connection refused"), std::string::npos)
      << pending.error().text();

  // The mirror is reachable now but has no manifest, so the failure moves from the connection to
  // an HTTP status and the message changes with it.
  mirrorList() = {host.base()};
  EXPECT_EQ(RunToEnd().back(), "error");  // nothing published: the manifest is missing
  EXPECT_EQ(LastMessage(),
            "На сервере обновлений нет списка файлов игры. Попробуйте ещё раз позже.");
  EXPECT_NE(Log().find("HTTP 404"), std::string::npos) << Log();

  PublishEdition({});
  // The manifest exists by now, yet its address answers 503. The player is told of a temporary
  // outage, not of a missing list as with the 404 above.
  host.Respond("manifest-sd.json", 503, 100);
  EXPECT_EQ(RunToEnd().back(), "error");
  EXPECT_EQ(LastMessage(), "Сервер обновлений временно не работает. Попробуйте ещё раз позже.");
}

// With several mirrors, one that fails is no message at all; every one failing is one.
TEST_F(UpdateRunTest, EveryMirrorFailingSaysSo) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/";
  PublishEdition({{"Data/a.dat", "content"}});
  // The dead mirror comes first, so the run can end ready only by moving on to the second one.
  mirrorList() = {closed, host.base()};
  EXPECT_EQ(RunToEnd().back(), "ready");

  const std::string other = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/";
  // With one refused mirror the message named the refusal; with two, the general message about all
  // mirrors takes its place.
  mirrorList() = {closed, other};
  EXPECT_EQ(RunToEnd().back(), "error");
  EXPECT_EQ(LastMessage(), everyMirrorFailedMessage);
}

TEST_F(UpdateRunTest, AGameFileMissingOnTheHostIsNotAMissingManifest) {
  PublishEdition({{"Data/a.dat", "content"}});
  // Both manifests load normally and only the file itself answers 404. The status is the same as
  // for a missing manifest, so the message has to depend on the stage at which the error arose.
  host.Respond("files/Data/a.dat", 404, 100);
  EXPECT_EQ(RunToEnd().back(), "error");
  EXPECT_EQ(LastMessage(),
            "На сервере обновлений нет нужного файла игры. Попробуйте ещё раз позже.");
}

TEST_F(UpdateRunTest, BlankMirrorsFailStartWithoutARun) {
  // A mirror made of spaces counts as absent, just like an empty one. The list is therefore
  // checked before a run begins, and no state reaches the window.
  mirrorList() = {" ", ""};
  EXPECT_EQ(app.Start(false).text(), "не задан ни один адрес хостинга");
  EXPECT_EQ(app.CheckUpdates().error().text(), "не задан ни один адрес хостинга");
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(UpdateRunTest, CheckUpdatesCountsWhatWouldBeDownloaded) {
  // This file already matches the manifest and must not be counted. Only new.txt is left, which
  // gives 1 file and the 5 bytes of "12345".
  game.Write("same.txt", "same");
  PublishEdition({{"same.txt", "same"}, {"new.txt", "12345"}}, {},
                 {{"version", "1.0.1"},
                  {"path", "bin/launcher"},
                  {"size", 3},
                  {"sha256", updater::Sha256Hex("new")}});
  auto pending = app.CheckUpdates();
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  EXPECT_EQ(pending->Files, 1);
  EXPECT_EQ(pending->Bytes, 5);
  // The launcher is reported by a flag of its own; its 3 bytes are not added to the byte count
  // above.
  EXPECT_TRUE(pending->Launcher);
  // A check gives its result to the caller alone and sends nothing to the window, unlike a run.
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(UpdateRunTest, SelfUpdateRestartsWithTheRightArguments) {
  test::TempDir bin;
  bin.Write("launcher", "old build");
  app.setExecutablePath(bin / "launcher");
  std::vector<std::string> started;
  // The starter records the path followed by the arguments and launches nothing. An empty error
  // tells the app that the new process started, which lets it go on to quit.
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
  // The state is sent twice, once for the download and once for the restart. No scan follows,
  // because the game files are left to the restarted launcher.
  EXPECT_EQ(RunToEnd(), (States{"checking", "selfupdate", "selfupdate"}));
  auto events = shell.events();
  std::vector<std::string> messages;
  for (const auto& e : events) {
    if (e.name == "state") messages.push_back(e.payload["message"]);
  }
  EXPECT_EQ(messages[1], "Обновление лаунчера до версии 1.0.1…");
  EXPECT_EQ(messages[2], "Перезапуск лаунчера…");
  // The new process gets the id of this one, so it can tell which process to wait for, and a flag
  // marking it as the product of an update.
  EXPECT_EQ(started,
            (std::vector<std::string>{(bin / "launcher").string(), "--updated", "--wait-pid",
                                      std::to_string(platform::ProcessId())}));
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"quit"}));
  EXPECT_EQ(bin.Read("launcher"), "new build");
  // The stand-in is not running, so one rename replaces it and nothing is moved aside.
  EXPECT_FALSE(std::filesystem::exists(bin / "launcher.old"));
}

TEST_F(UpdateRunTest, FailedSelfUpdateIsLoggedAndTheGameStillUpdates) {
  test::TempDir bin;
  bin.Write("launcher", "old build");
  app.setExecutablePath(bin / "launcher");
  // "tampered" has the 8 bytes the manifest promises, so the size agrees and only the hash, taken
  // from "expected", gives the mismatch away.
  host.Put("bin/launcher", "tampered");
  PublishEdition({{"a.txt", "a"}}, {},
                 {{"version", "2.0"},
                  {"path", "bin/launcher"},
                  {"size", 8},
                  {"sha256", updater::Sha256Hex("expected")}});
  // A failed self-update doesn't end the run: the scan follows and the game file is still brought
  // up to date.
  EXPECT_EQ(WithoutDownload(RunToEnd()), (States{"checking", "selfupdate", "scan", "ready"}));
  EXPECT_NE(Log().find("самообновление не удалось: "), std::string::npos);
  // The old program must remain intact, since the player goes on using it after the failure.
  EXPECT_EQ(bin.Read("launcher"), "old build");
  EXPECT_TRUE(shell.actions().empty());
}

TEST_F(UpdateRunTest, RunningBuildPublishedUnderAHigherVersionIsNotInstalledAgain) {
  // The test program stands for the launcher: the manifest names its very bytes, under a
  // version far above the compiled-in one, as an operator's typo would.
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  auto sum = updater::HashFile(base::Context::Background(), *exe, nullptr);
  ASSERT_TRUE(sum.ok()) << sum.error().text();
  int restarts = 0;
  // Counting in place of starting also keeps a failing test from launching the test program again.
  app.setRestartStarter([&](const fs::path&, const std::vector<std::string>&) {
    ++restarts;
    return base::Error();
  });
  PublishEdition({{"a.txt", "a"}}, {},
                 {{"version", "9.9.9"},
                  {"path", "bin/launcher"},
                  {"size", static_cast<int64_t>(fs::file_size(*exe))},
                  {"sha256", *sum}});
  // There is no selfupdate state although 9.9.9 is the higher version: equal content outweighs the
  // version. Otherwise each start would install the same bytes and restart again.
  EXPECT_EQ(WithoutDownload(RunToEnd()), (States{"checking", "scan", "ready"}));
  EXPECT_EQ(restarts, 0);
  // No request for the binary shows that the hash of the running program is compared before
  // anything is downloaded.
  EXPECT_EQ(host.Hits("bin/launcher"), 0);
  EXPECT_TRUE(shell.actions().empty());
  EXPECT_EQ(game.Read("a.txt"), "a");
  EXPECT_NE(Log().find(fmt::format(
                "манифест называет версию 9.9.9, а запущена сборка {} с тем же содержимым",
                launcherVersion)),
            std::string::npos)
      << Log();
}

TEST_F(UpdateRunTest, AProcessStartedByASelfUpdateNeverStartsAnother) {
  // The flag is shared by the whole process. Resetting it in a destructor also covers an ASSERT
  // that leaves the test early, so later tests don't inherit it.
  struct UpdatedFlag {  // the command line's "--updated", for this test only
    UpdatedFlag() { updatedFlag = true; }
    ~UpdatedFlag() { updatedFlag = false; }
  } updated;
  test::TempDir bin;
  bin.Write("launcher", "fresh build that reports an old version");
  app.setExecutablePath(bin / "launcher");
  host.Put("bin/launcher", "another build");
  PublishEdition({{"a.txt", "a"}}, {},
                 {{"version", "2.0"},
                  {"path", "bin/launcher"},
                  {"size", 13},
                  {"sha256", updater::Sha256Hex("another build")}});
  EXPECT_EQ(WithoutDownload(RunToEnd()), (States{"checking", "scan", "ready"}));
  EXPECT_EQ(host.Hits("bin/launcher"), 0);
  EXPECT_EQ(bin.Read("launcher"), "fresh build that reports an old version");
  EXPECT_TRUE(shell.actions().empty());
  EXPECT_EQ(game.Read("a.txt"), "a");
  EXPECT_NE(Log().find("повторное самообновление пропущено"), std::string::npos) << Log();
}

TEST_F(UpdateRunTest, SpeedChangesReachTheRunningDownload) {
  updater::Updater* running = nullptr;
  std::mutex mu;
  // The hook hands out the run's own updater so the test can look inside it. The mutex covers the
  // pointer, which is written by the hook and read by the test.
  app.setUpdaterHook([&](updater::Updater& u) {
    u.waits().fetchPause = [](int) { return std::chrono::nanoseconds(0); };
    std::lock_guard lock(mu);
    running = &u;
  });
  PublishEdition({{"big.bin", std::string(300000, 'b')}});
  test::FakeHost::Fault stall;
  // The stalled answer keeps the run going, and with it the updater behind the pointer, while the
  // settings are changed and inspected.
  stall.stallAfter = 1000;
  host.Inject("files/big.bin", stall, 1);
  ASSERT_TRUE(app.Start(false).ok());
  // Waiting for this state guarantees that the hook has already set the pointer before it is used
  // below.
  ASSERT_TRUE(shell.WaitForState("download"));
  Settings s = app.settings();
  s.SpeedLimitMB = 2;
  s.Connections = 3;
  ASSERT_TRUE(app.SaveSettings(s).err.ok());
  {
    std::lock_guard lock(mu);
    // The limit is given in units of 1048576 bytes, so 2 becomes 2097152 bytes a second, and the
    // running limiter takes it at once.
    EXPECT_EQ(running->Limiter().Rate(), 2097152);
    EXPECT_EQ(running->config().Options.Connections, 8);  // only the next run
  }
  // A negative limit is clamped to 0, and the same 0 has to show up in the running limiter, in the
  // app's settings and in the saved file.
  app.SetSpeedLimit(-3);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running->Limiter().Rate(), 0);
  }
  EXPECT_EQ(app.settings().SpeedLimitMB, 0);
  EXPECT_EQ(loadSettings().SpeedLimitMB, 0);
  // The stalled download is ended by hand, and the wait comes before the locals captured by the
  // hook go out of scope.
  app.Cancel();
  app.waitForRun();
}

// The message follows what the error is (its cause), never words in its text; the text
// itself stays what the system said, for the log.
TEST(HumanError, FollowsTheKindNotTheWording) {
  // One error, the message expected for it and the stage it arose in. The stage defaults to game
  // files; the manifest 404 is the row that sets another.
  struct Case {
    base::Error err;
    std::string want;
    ErrorStage stage = ErrorStage::kFiles;
  };
  const std::string noHost =
      "Сервер обновлений не найден. Проверьте подключение к интернету и попробуйте ещё раз.";
  const std::string silent =
      "Сервер обновлений не отвечает. Проверьте подключение к интернету и попробуйте ещё раз.";
  const std::string offline =
      "Нет связи с сервером обновлений. Проверьте интернет и попробуйте ещё раз.";
  const std::string inUse =
      "Файл игры занят другой программой. Закройте игру и попробуйте ещё раз.";
  const std::string denied = "Нет прав на запись в папку игры. Выберите в настройках другую папку.";
  const std::string full = "Недостаточно места на диске. Освободите место и попробуйте ещё раз.";
  // Gives the error a text of its own while keeping the cause beneath it, so a row can pair any
  // wording with any kind.
  auto wrap = [](std::string text, const base::Error& cause) {
    return base::Error::Wrap(std::move(text), cause);
  };
  // As the updater wraps them: "не удалось получить m.json: m.json: HTTP 404".
  auto fetched = [](const base::Error& cause) {
    // Two layers of text lie over the cause, so the mapping has to follow the chain down and can't
    // judge by the outermost error.
    base::Error mid = base::Wrapf(cause, "m.json: {}", cause);
    return base::Wrapf(mid, "не удалось получить m.json: {}", mid);
  };
  // These two carry standard error codes in place of the project's own error values. Both forms
  // must lead to the same message.
  const base::Error accessDenied =
      base::PathError("open", "a", std::make_error_code(std::errc::permission_denied));
  const base::Error diskFull =
      base::PathError("allocate", "a", std::make_error_code(std::errc::no_space_on_device));
  // Rows that share a text show which causes count as one for the player, such as the different
  // timeouts. The two 404 rows differ by stage. The last four have no cause underneath and must
  // come back unchanged, even where their wording copies a known failure.
  const Case cases[] = {
      {fetched(wrap("dial tcp: lookup x: no such host", net::ErrNoSuchHost)), noHost},
      {fetched(wrap("dial tcp 127.0.0.1:1: connect: connection refused", net::ErrRefused)),
       "Сервер обновлений не принимает подключения. Попробуйте ещё раз через несколько минут."},
      {fetched(wrap("dial tcp 1.2.3.4:443: i/o timeout", net::ErrConnectTimedOut)), silent},
      {fetched(wrap("timeout awaiting response headers", net::ErrTimedOut)), silent},
      {wrap("соединение зависло (нет данных)", net::ErrTimedOut), silent},
      {wrap("dial tcp 10.0.0.1:80: connect: network is unreachable", net::ErrUnreachable), offline},
      // An unreachable host whose text happens to mention a refused access.
      {wrap("dial tcp: Access is denied", net::ErrUnreachable), offline},
      {wrap("read tcp 1.2.3.4:443: connection reset by peer", net::ErrConnectionLost),
       "Связь с сервером обновлений прервалась. Попробуйте ещё раз."},
      {fetched(wrap("tls handshake failed: OpenSSL/3.0.19: wrong version number", net::ErrTLS)),
       "Не удалось установить защищённое соединение с сервером обновлений. Проверьте, не мешает "
       "ли антивирус или прокси."},
      {fetched(wrap("tls: failed to verify certificate: self-signed", net::ErrCertificate)),
       "Сертификат сервера обновлений не прошёл проверку. Проверьте дату и время на компьютере."},
      {fetched(net::StatusError(403)),
       "Сервер обновлений отказал в доступе. Напишите в поддержку проекта."},
      {fetched(net::StatusError(404)),
       "На сервере обновлений нет списка файлов игры. Попробуйте ещё раз позже.",
       ErrorStage::kManifest},
      {wrap("a.dat: HTTP 404", net::StatusError(404)),
       "На сервере обновлений нет нужного файла игры. Попробуйте ещё раз позже."},
      {fetched(net::StatusError(502)),
       "Сервер обновлений временно не работает. Попробуйте ещё раз позже."},
      {wrap("rename a: The process cannot access the file because it is being used by another "
            "process.",
            base::ErrFileInUse),
       inUse},
      {wrap("open a: Отказано в доступе.", base::ErrPermission), denied},
      {base::Wrapf(accessDenied, "не удалось открыть a: {}", accessDenied), denied},
      {base::Wrapf(diskFull, "недостаточно места для a: {}", diskFull), full},
      {wrap("There is not enough space on the disk.", base::ErrNoSpace), full},
      {fetched(updater::ErrSignature),
       "Список файлов игры не прошёл проверку подписи. Попробуйте ещё раз позже."},
      // Texts alone decide nothing; the project's own texts stand as they are.
      {base::Error::New("a.dat: HTTP 404"), "a.dat: HTTP 404"},
      {base::Error::New("dial tcp 1.2.3.4:443: connect: connection refused"),
       "dial tcp 1.2.3.4:443: connect: connection refused"},
      {base::Error::New("open a: permission denied"), "open a: permission denied"},
      {base::Error::New("файл a указан в манифесте дважды"), "файл a указан в манифесте дважды"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its error text, since the expectation in the loop is the same line
    // for all of them.
    SCOPED_TRACE(c.err.text());
    EXPECT_EQ(humanError(c.err, c.stage), c.want);
  }
  // The space check's message keeps its figures.
  EXPECT_EQ(humanError(base::Wrapf(updater::ErrNoSpace,
                                   "недостаточно места на диске: нужно 12,3 ГБ, свободно 4,1 ГБ")),
            "Недостаточно места на диске: нужно 12,3 ГБ, свободно 4,1 ГБ. Освободите место и "
            "попробуйте ещё раз.");
}

}  // namespace
}  // namespace launcher
