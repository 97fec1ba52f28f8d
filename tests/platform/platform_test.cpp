/*
 * Checks the platform calls against the real system: where settings live, which process is
 * running, and how programs and folders are opened. The posix tests write small shell scripts into
 * a temporary folder and steer the calls to them through environment variables, which must be set
 * before the call under test. A script answers by writing a file, first under a temporary name and
 * then renamed, so a reader that sees the file sees all of it. The last test runs on every
 * platform and needs no child process.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/started_game.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/scoped_env.h"
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef _WIN32
using test::ScopedEnv;

TEST(ConfigDir, FollowsXdgThenHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/xdg");
    EXPECT_EQ(ConfigDir(), fs::path("/tmp/xdg/AshfenRookLauncher"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/player");
    EXPECT_EQ(ConfigDir(), fs::path("/home/player/.config/AshfenRookLauncher"));
  }
  {
    // A relative XDG value is passed over, or the result would start with "relative". With HOME
    // unset as well, the current folder is the last resort.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(ConfigDir(), fs::path("./AshfenRookLauncher"));
  }
}

#endif  // !_WIN32

TEST(ExeDir, IsTheTestBinarysFolder) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_EQ(ExeDir(), exe->parent_path());
  EXPECT_GE(CpuCount(), 1);
  EXPECT_GT(ProcessId(), 0);
}

// Windows versions of these live in windows_test.cpp.
#ifndef _WIN32
TEST(StartDetached, RunsInTheWorkingFolderWithArguments) {
  test::TempDir dir;
  ASSERT_TRUE(
      StartDetached("/bin/sh", {"-c", "pwd > out.tmp && mv out.tmp out.txt"}, dir.path()).ok());
  // The child is detached, so its file is the only sign that it ran. 500 rounds of 10 ms allow it
  // about 5 s.
  for (int i = 0; i < 500 && !fs::exists(dir / "out.txt"); ++i) std::this_thread::sleep_for(10ms);
  // The shell's pwd prints the resolved folder, so the expected path is resolved too, in case the
  // temporary folder is reached through a symlink.
  EXPECT_EQ(dir.Read("out.txt"), fs::canonical(dir.path()).string() + "\n");
}

TEST(StartDetached, ReportsAMissingProgram) {
  test::TempDir dir;
  base::Error err = StartDetached(dir / "no-such-program", {}, dir.path());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("no such file"), std::string::npos) << err.text();
}

// A stand-in for Wine in dir that runs script (sh), for $WINE.
fs::path fakeWine(const test::TempDir& dir, const std::string& script) {
  dir.Write("fake-wine", "#!/bin/sh\n" + script + "\n");
  fs::permissions(dir / "fake-wine", fs::perms::owner_all);
  return dir / "fake-wine";
}

TEST(StartGame, UsesTheWineVariable) {
  test::TempDir dir;
  ScopedEnv wine("WINE", fakeWine(dir, "echo \"$1\" > \"$PWD/ran.tmp\" && mv ran.tmp ran.txt"));
  auto game = StartGame(dir / "Ashfen-Rook.exe", dir.path(), 20s);
  ASSERT_TRUE(game.ok()) << game.error().text();
  // The script ends well inside the 20 s watch, so the wait returns its exit code 0 and ran.txt
  // can be read without polling.
  EXPECT_EQ(game->WaitEarlyExit(base::Context::Background()), std::optional<int64_t>(0));
  EXPECT_EQ(dir.Read("ran.txt"), (dir / "Ashfen-Rook.exe").string() + "\n");
}

// The watch tells an early end from a game that runs on, and never waits past its time.
TEST(StartGame, ReportsAnEarlyEndOnly) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds watch;
    std::optional<int64_t> want;
  };
  // A signal is reported the way a shell does it: 128 + 9 = 137 for kill -9. The sleeper replaces
  // its shell through exec and drops its output, so it does not hold the test's output open after
  // the test is over.
  const Case cases[] = {
      {"a failure code", "exit 3", 20s, 3},
      {"killed by a signal", "kill -9 $$", 20s, 128 + 9},
      {"still running when the watch ends", "exec sleep 30 >/dev/null 2>&1", 200ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ScopedEnv wine("WINE", fakeWine(dir, c.script));
    auto game = StartGame(dir / "Ashfen-Rook.exe", dir.path(), c.watch);
    ASSERT_TRUE(game.ok()) << game.error().text();
    EXPECT_EQ(game->WaitEarlyExit(base::Context::Background()), c.want);
  }
}

TEST(StartGame, ACancelledWatchAndAMissingRunner) {
  test::TempDir dir;
  const fs::path sleeper = fakeWine(dir, "exec sleep 30 >/dev/null 2>&1");
  {
    ScopedEnv wine("WINE", sleeper);
    auto game = StartGame(dir / "Ashfen-Rook.exe", dir.path(), 60s);
    ASSERT_TRUE(game.ok()) << game.error().text();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the wait starts, so the call has to return at once and not after 60 s. It
    // gives nullopt, the same answer as for a game still running.
    cancel();
    EXPECT_EQ(game->WaitEarlyExit(ctx), std::nullopt);
  }
  ScopedEnv wine("WINE", (dir / "no-such-wine").c_str());
  auto game = StartGame(dir / "Ashfen-Rook.exe", dir.path(), 60s);
  ASSERT_FALSE(game.ok());
  EXPECT_NE(game.error().text().find("no such file"), std::string::npos) << game.error().text();
}

// A file typed into the folder field must not reach the desktop's default handler, which
// may run it; a folder must, by its absolute path even when given relative.
TEST(OpenFolder, OpensFoldersOnly) {
  test::TempDir dir;
  dir.Write("bin/xdg-open", "#!/bin/sh\necho \"$1\" > \"$OUT.tmp\" && mv \"$OUT.tmp\" \"$OUT\"\n");
  fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  dir.Write("game/Ashfen-Rook.exe", "MZ");
  // The fake xdg-open must come first to be found before a real one; the system folders stay
  // because the script itself needs mv.
  ScopedEnv path("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str());
  ScopedEnv out("OUT", (dir / "opened.txt").c_str());

  for (const fs::path& p : {dir / "game/Ashfen-Rook.exe", dir / "missing"}) {
    base::Error err = OpenFolder(p);
    EXPECT_FALSE(err.ok()) << p;
    EXPECT_NE(err.text().find(p.string()), std::string::npos) << err.text();
  }

  std::error_code ec;
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  base::Error err = OpenFolder("game");
  // Restored before the assertion below, which leaves the test on failure and would otherwise
  // strand later tests in the temporary folder.
  fs::current_path(cwd, ec);
  ASSERT_TRUE(err.ok()) << err.text();
  for (int i = 0; i < 500 && !fs::exists(dir / "opened.txt"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dir.Read("opened.txt"), (fs::absolute(dir.path()) / "game").string() + "\n");
}

#endif  // !_WIN32

TEST(WaitForProcessExit, SeesTheEndOfAProcess) {
  EXPECT_EQ(WaitForProcessExit(0, 10ms), WaitResult::kNotFound);
  // Far above the highest process number Linux hands out, 4194304.
  EXPECT_EQ(WaitForProcessExit(999999999, 10ms), WaitResult::kNotFound);
  EXPECT_EQ(WaitForProcessExit(ProcessId(), 10ms), WaitResult::kTimedOut);
}

}  // namespace
}  // namespace platform
