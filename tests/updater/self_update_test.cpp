/*
 * Checks how the launcher replaces its own executable: whether a manifest offers a build worth
 * taking, the download and swap, and the removal of the old build. The swap tests publish bytes on
 * a fake host, pass the matching LauncherInfo to SelfUpdate and then look at the files left in a
 * temporary folder. The cleanup tests pass in their own wait function, which records the pauses
 * instead of sleeping and can free the file between two attempts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/sha256.h"
#include "updater/updater.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(NeedsSelfUpdate, OnlyForANewerVerifiableBuild) {
  struct Case {
    const char* name;
    std::shared_ptr<const LauncherInfo> launcher;
    bool want;
  };
  // Path and size are the same in all cases, so the result depends on the version and the digest.
  auto info = [](std::string version, std::string sha) {
    return std::make_shared<const LauncherInfo>(
        LauncherInfo{std::move(version), "launcher.exe", 10, std::move(sha)});
  };
  const std::string sha(64, 'a');
  const Case cases[] = {
      {"newer", info("1.0.1", sha), true},     {"newer by a part", info("1.0.0.1", sha), true},
      {"equal", info("1.0", sha), false},      {"older", info("0.9.9", sha), false},
      {"no digest", info("1.0.1", ""), false}, {"no version", info("", sha), false},
      {"no launcher", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.Launcher = c.launcher;
    EXPECT_EQ(NeedsSelfUpdate("1.0.0", m), c.want);
  }
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    auto u = New(Config{{host_.base() + "base/"}, "", (dir_ / "game").string(), {}});
    // GoogleTest's ASSERT macros cannot be used in a constructor, so this reports a failure
    // without leaving it.
    EXPECT_TRUE(u.ok()) << u.error().text();
    up_ = std::move(*u);
    // Shortens the pause between download attempts, so the tests that expect a failure end
    // quickly.
    up_->waits().downloadPause = [](int) { return 1ms; };
    dir_.Write("app/launcher", "old build");
    // Sets a known mode that the swap test can look for on the new file.
    fs::permissions(exe(), fs::perms(0755));
  }

  fs::path exe() const { return dir_ / "app/launcher"; }

  // Publishes a build at path below the mirror's base.
  LauncherInfo publish(const std::string& path, const std::string& bytes) {
    // The "base/" prefix belongs to the mirror's address, so it is part of the host's key but not
    // of the path in LauncherInfo. Size and digest come from the same bytes, so the info is valid
    // until a test alters it.
    host_.Put("base/" + path, bytes);
    return LauncherInfo{"2.0.0", path, static_cast<int64_t>(bytes.size()), Sha256Hex(bytes)};
  }

  base::Result<fs::path> update(const LauncherInfo& info, const fs::path& at) {
    return up_->SelfUpdate(base::Context::Background(), info, nullptr, at);
  }

  test::FakeHost host_;
  test::TempDir dir_;
  std::unique_ptr<Updater> up_;
};

TEST_F(SelfUpdateTest, SwapsTheExecutableAndCleansUp) {
  const LauncherInfo info = publish("bin/launcher.exe", "new build");
  dir_.Write("app/launcher.old", "leftover");
#ifdef _WIN32
  // Making a symbolic link needs a privilege on Windows, and there is no execute bit to keep.
  const fs::path started = exe();
#else
  fs::create_symlink(exe(), dir_ / "link");  // the path is resolved before anything is moved
  const fs::path started = dir_ / "link";
#endif

  auto got = update(info, started);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The result names the real file even when the update started from the link.
  EXPECT_EQ(*got, fs::canonical(exe()));
  EXPECT_EQ(dir_.Read("app/launcher"), "new build");
  // Replaced in one rename, as a file that is not running can be everywhere: no old build
  // is moved aside, and the leftover of an earlier update is gone.
  EXPECT_FALSE(fs::exists(dir_ / "app/launcher.old"));
#ifndef _WIN32
  // The downloaded file has to take over the old one's mode, or the new launcher could not be
  // started.
  EXPECT_EQ(fs::status(exe()).permissions(), fs::perms(0755));
#endif
  EXPECT_FALSE(fs::exists(dir_ / "app/.launcher-update"));
  EXPECT_EQ(host_.Hits("base/bin/launcher.exe"), 1);
}

TEST_F(SelfUpdateTest, PathWithoutFolderIsRequestedAtTheBase) {
  const LauncherInfo info = publish("launcher.exe", "new build");
  auto got = update(info, exe());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(host_.Hits("base/launcher.exe"), 1);
  EXPECT_EQ(dir_.Read("app/launcher"), "new build");
}

TEST_F(SelfUpdateTest, FailuresLeaveTheInstalledLauncher) {
  LauncherInfo bad = publish("launcher.exe", "new build");
  // The bytes are on the host and the digest is right, so the path alone causes this refusal.
  bad.Path = "../launcher.exe";
  auto got = update(bad, exe());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "недопустимый путь в манифесте: \"../launcher.exe\"");

  LauncherInfo wrong = publish("launcher.exe", "new build");
  // The size still agrees, so it is the digest that rejects the downloaded build.
  wrong.SHA256 = Sha256Hex("another build");
  got = update(wrong, exe());
  EXPECT_FALSE(got.ok());

  got = update(LauncherInfo{"2.0.0", "missing.exe", 1, Sha256Hex("x")}, exe());
  EXPECT_FALSE(got.ok());

  // Checked once after a refused path, a wrong digest and a missing download: none of them may
  // change the executable or leave work files beside it.
  EXPECT_EQ(dir_.Read("app/launcher"), "old build");
  EXPECT_FALSE(fs::exists(dir_ / "app/launcher.old"));
  EXPECT_FALSE(fs::exists(dir_ / "app/.launcher-update"));
}

TEST_F(SelfUpdateTest, ExecutableThatCannotBeMovedAsideFails) {
  const LauncherInfo info = publish("launcher.exe", "new build");
  // The folder exists but the executable does not, so the download can succeed and the failure
  // comes at the swap.
  auto got = update(info, dir_ / "app/not-there");
  ASSERT_FALSE(got.ok());
  // rfind with position 0 tests for a prefix; what follows it in the message is left open.
  EXPECT_EQ(got.error().text().rfind("нет прав на запись в папку лаунчера: ", 0), 0u)
      << got.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "app/.launcher-update"));
}

class CleanupTest : public ::testing::Test {
 protected:
  // Returns the number of removal attempts. Each pause is recorded before onWait runs, so inside
  // onWait the size of waits_ is the number of the current pause.
  int cleanup(const std::function<void()>& onWait = [] {}) {
    waits_.clear();
    return cleanupSelfUpdate(dir_ / "launcher", [&](std::chrono::milliseconds d) {
      waits_.push_back(d);
      onWait();
    });
  }
  test::TempDir dir_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(CleanupTest, RemovesTheOldBuildAtOnceWhenFree) {
  // A file that is already absent counts as removed on the first attempt.
  EXPECT_EQ(cleanup(), 1);  // nothing there
  dir_.Write("launcher.old", "old");
  EXPECT_EQ(cleanup(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "launcher.old"));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(CleanupTest, WaitsForTheOldProcessToLetGo) {
  // A non-empty folder fails removal like a file still in use.
  dir_.Write("launcher.old/held", "x");
  EXPECT_EQ(cleanup(), 40);
  // 40 attempts have 39 pauses between them, 9.75 seconds in all; there is none after the last
  // attempt.
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(39, 250ms));
  EXPECT_TRUE(fs::exists(dir_ / "launcher.old/held"));  // never removed recursively

  EXPECT_EQ(cleanup([&] {
              // Emptying the folder during the third pause lets the fourth attempt succeed.
              if (waits_.size() == 3) fs::remove(dir_ / "launcher.old/held");
            }),
            4);
  EXPECT_FALSE(fs::exists(dir_ / "launcher.old"));
}

#ifdef _WIN32
TEST_F(CleanupTest, WaitsForAFileStillOpenElsewhere) {
  // Windows refuses to remove a file another process has open without delete sharing, as the
  // old build is while it runs; elsewhere an open file goes at once.
  auto held = std::make_unique<std::ofstream>(dir_.path() / "launcher.old");
  ASSERT_TRUE(held->is_open());
  EXPECT_EQ(cleanup([&] {
              // Closing the stream in the second pause frees the file for the third attempt.
              if (waits_.size() == 2) held.reset();
            }),
            3);
  EXPECT_FALSE(fs::exists(dir_ / "launcher.old"));
}
#endif

}  // namespace
}  // namespace updater
