/*
 * Runs Scan over real files in a temporary folder and checks which manifest entries come back as
 * needing a fetch, in what order and with which progress calls. The fixture derives size and hash
 * from a content string, so a test makes a file right or wrong by choosing what it puts on disk.
 * One HashCache lasts for a whole test, so what an earlier scan remembered decides what a later
 * one has to hash. The last two tests run tick by itself on a thread and check that it repeats and
 * that it stops.
 */
#include "updater/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "support/unopenable_file.h"
#include "updater/sha256.h"
#include "updater/tick.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScanTest : public ::testing::Test {
 protected:
  // A manifest entry for content; the file is written only when onDisk is given.
  FileEntry entry(std::string path, std::string_view content, std::optional<std::string> onDisk,
                  bool once = false) {
    // The entry describes content, not onDisk, so two different strings make a wrong file: content
    // "four" with "abc" on disk gives a 4-byte entry for a 3-byte file.
    if (onDisk) dir_.Write(path, *onDisk);
    FileEntry e;
    e.Path = std::move(path);
    e.Size = static_cast<int64_t>(content.size());
    e.SHA256 = Sha256Hex(content);
    e.Once = once;
    e.Root = "files/";
    return e;
  }

  struct Call {
    int64_t done, total;
  };
  // Clearing first makes calls_ describe this scan alone, while changes to cache_ carry over to
  // the next one. The period of 1ms lets progress calls come often even in short runs.
  base::Result<std::vector<FileEntry>> scan(
      const std::vector<FileEntry>& entries, bool force,
      const base::Context& ctx = base::Context::Background()) {
    calls_.clear();
    return Scan(
        ctx, dir_.path(), entries, cache_, force,
        [&](int64_t done, int64_t total) {
          std::lock_guard lock(mu_);
          calls_.push_back({done, total});
        },
        1ms);
  }

  static std::vector<std::string> paths(const std::vector<FileEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Path);
    return out;
  }

  test::TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ has to stay above cache_,
  // whose initialiser reads its path.
  HashCache cache_ = LoadCache(dir_.path());
  std::mutex mu_;  // guards calls_ while a scan runs
  std::vector<Call> calls_;
};

TEST_F(ScanTest, SettlesByInformationAndCacheWithoutHashing) {
  const std::string right = "right content";
  // The 13 x's match the size of "right content" but not its hash. The entry being left out of the
  // result shows that the record decided, not the bytes.
  auto cachedRight = entry("cached-right.dat", right, std::string(right.size(), 'x'));
  auto cachedWrong = entry("cached-wrong.dat", right, right);
  // The cache is trusted while size and time match, whatever the file now holds.
  cache_.Remember(cachedRight.Path, dir_ / cachedRight.Path, cachedRight.SHA256);
  // The reverse case: the bytes are right, but the record holds another hash, so the entry is
  // listed without the file being read.
  cache_.Remember(cachedWrong.Path, dir_ / cachedWrong.Path, Sha256Hex("older"));
  // A folder standing where a file belongs counts as a file to fetch.
  fs::create_directories(dir_ / "Data/folder.dat");

  std::vector<FileEntry> entries = {
      entry("Data/missing.dat", "m", std::nullopt),
      cachedRight,
      entry("Data/short.dat", "four", "abc"),
      entry("Data/folder.dat", "x", std::nullopt),
      entry("Data/once-present.wtf", "settings", "anything else, any size", true),
      entry("Data/once-missing.wtf", "settings", std::nullopt, true),
      cachedWrong,
  };
  // A once entry is settled by presence alone, so once-present.wtf passes with a different size
  // and hash. A folder under the name does not count as presence.
  fs::create_directories(dir_ / "Data/once-folder.wtf");
  entries.push_back(entry("Data/once-folder.wtf", "x", std::nullopt, true));

  auto got = scan(entries, false);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Entries settled without hashing keep the manifest's order, whatever the reason they were
  // listed for.
  EXPECT_EQ(paths(*got), (std::vector<std::string>{"Data/missing.dat", "Data/short.dat",
                                                   "Data/folder.dat", "Data/once-missing.wtf",
                                                   "cached-wrong.dat", "Data/once-folder.wtf"}));
  EXPECT_TRUE(calls_.empty());  // nothing was hashed

  auto none = scan({}, false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ScanTest, HashesWhatTheCacheCannotSettle) {
  std::vector<FileEntry> entries;
  std::vector<std::string> wantWrong;
  int64_t hashedBytes = 0, wrongBytes = 0;
  for (int i = 0; i < 24; ++i) {
    // Sizes run from 1000 bytes at i = 0 to 921000 at i = 23, so the hashing work differs widely
    // between files.
    std::string content(static_cast<size_t>(1000 + i * 40000), static_cast<char>('a' + i % 26));
    // True for i = 0, 3, ..., 21, which makes 8 wrong files out of 24.
    bool wrong = i % 3 == 0;
    std::string onDisk = content;
    // Flipping one bit keeps the size equal, so the size cannot settle the file and it has to be
    // hashed.
    if (wrong) onDisk[onDisk.size() / 2] ^= 1;
    entries.push_back(entry(fmt::format("d{}/f{}.dat", i % 5, i), content, onDisk));
    if (wrong) {
      wantWrong.push_back(entries.back().Path);
      wrongBytes += entries.back().Size;
    }
    hashedBytes += entries.back().Size;
  }
  entries.push_back(entry("skip.dat", "abc", std::nullopt));  // missing: not counted

  auto got = scan(entries, false);
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto listed = paths(*got);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "skip.dat");  // settled first, then those found by hashing
  listed.erase(listed.begin());
  // Both lists are sorted before comparing, so the test does not depend on the order in which
  // hashing finds the wrong files.
  std::sort(listed.begin(), listed.end());
  std::sort(wantWrong.begin(), wantWrong.end());
  EXPECT_EQ(listed, wantWrong);

  ASSERT_GE(calls_.size(), 2u);
  EXPECT_EQ(calls_.front().done, 0);
  EXPECT_EQ(calls_.back().done, hashedBytes);
  // The total is fixed before hashing starts and done never goes back: here it climbs from 0 to
  // 11064000, the sum of the 24 files on disk.
  for (size_t i = 0; i < calls_.size(); ++i) {
    EXPECT_EQ(calls_[i].total, hashedBytes);
    if (i > 0) {
      EXPECT_GE(calls_[i].done, calls_[i - 1].done);
    }
  }

  // Right files are now cached, wrong ones are not; a second scan reads nothing.
  auto snap = cache_.Snapshot();
  // 25 entries less the missing one and the 8 wrong ones leave 16 records.
  EXPECT_EQ(snap.size(), entries.size() - 1 - wantWrong.size());
  auto again = scan(entries, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1 + wantWrong.size());
  ASSERT_FALSE(calls_.empty());
  // The wrong files add up to 8 * 1000 + 84 * 40000 = 3368000 bytes, 84 being the sum of their
  // indexes.
  EXPECT_EQ(calls_.front().total, wrongBytes);  // only the wrong files are hashed again
}

TEST_F(ScanTest, ForceHashesCachedFilesAndRefreshesTheCache) {
  auto e = entry("a.dat", "fine", "fine");
  // The record is made from the file as it now stands, so size and time match and the wrong hash
  // is the part that misleads the normal scan.
  cache_.Remember(e.Path, dir_ / e.Path, Sha256Hex("stale"));

  auto normal = scan({e}, false);
  ASSERT_TRUE(normal.ok());
  EXPECT_EQ(normal->size(), 1u);  // the stale record is believed

  auto forced = scan({e}, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(forced->empty());
  // A forced scan also replaces the record, so later normal scans judge the file by its real hash.
  EXPECT_EQ(cache_.Snapshot().at("a.dat").SHA256, e.SHA256);
  ASSERT_GE(calls_.size(), 2u);
  EXPECT_EQ(calls_.back().done, 4);
}

TEST_F(ScanTest, AFileThatCannotBeOpenedIsListed) {
  // The lambda keeps held alive while Scan runs and releases the file before the checks below. The
  // result is built before held is destroyed.
  auto got = [&] {
    test::UnopenableFile held(dir_ / "locked.dat");
    EXPECT_TRUE(held.ok());
    auto locked = entry("locked.dat", "", std::nullopt);
    auto fine = entry("fine.dat", "ok", "ok");
    return scan({locked, fine}, false);
  }();
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The locked file becomes one to fetch instead of an error for the whole scan, and fine.dat is
  // still judged on its own.
  EXPECT_EQ(paths(*got), std::vector<std::string>{"locked.dat"});
}

TEST_F(ScanTest, APathLeavingTheFolderFailsBeforeReading) {
  auto fine = entry("fine.dat", "ok", "ok");
  // The bad path comes second, behind a file that would need hashing. No progress and an empty
  // cache therefore show that paths are checked before the first file is hashed.
  auto bad = fine;
  bad.Path = "../outside.dat";
  auto got = scan({fine, bad}, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "недопустимый путь в манифесте: \"../outside.dat\"");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(cache_.Snapshot().empty());
}

TEST_F(ScanTest, AFileWrittenWhileItIsHashedIsNotRemembered) {
  // Large enough for the progress ticker to run while it is read.
  const std::string content(64 << 20, 'c');
  const FileEntry e = entry("big.dat", content, content);
  const fs::path full = dir_ / "big.dat";
  // Moving the time back an hour makes the later write change it even where file times are coarse.
  // The size will not change, so the time is what gives the write away.
  fs::last_write_time(full, fs::last_write_time(full) - 1h);
  bool changed = false;
  auto got = Scan(
      base::Context::Background(), dir_.path(), {e}, cache_, false,
      [&](int64_t done, int64_t total) {
        // The write has to land in the middle of the read: at done == 0 the new byte might still
        // be hashed, and at done >= total the read is over.
        if (changed || done == 0 || done >= total) return;
        // Bytes already read change: the hash still comes out right, the file no longer is.
        std::fstream f(full, std::ios::in | std::ios::out | std::ios::binary);
        // Opening for both reading and writing does not truncate, so this replaces the first byte
        // in place and the file keeps its 64 MiB.
        f.put('X');
        changed = true;
      },
      1ms);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(changed) << "hashing ended before the ticker ran";
  auto now = platform::Stat(full);
  ASSERT_TRUE(now.ok());
  // No record and a record that does not match are both acceptable; a match would vouch for bytes
  // that were never hashed.
  EXPECT_NE(cache_.Matches("big.dat", *now, e.SHA256), std::optional<bool>(true));
  EXPECT_EQ(paths(*got), std::vector<std::string>{"big.dat"});  // fetched again
}

TEST_F(ScanTest, CancellationWhileHashing) {
  std::vector<FileEntry> entries;
  for (int i = 0; i < 8; ++i) {
    std::string content(3 << 20, static_cast<char>('a' + i));
    entries.push_back(entry(fmt::format("f{}.dat", i), content, content));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool first = true;
  auto got = Scan(ctx, dir_.path(), entries, cache_, false, [&](int64_t, int64_t) {
    // The exchange makes the first call cancel and later ones do nothing, so 24 MiB of files are
    // still waiting when the context ends.
    if (std::exchange(first, false)) cancel();  // the call before any hashing
  });
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(base::ErrCanceled));

  // With every entry settled before hashing, an ended context does not matter.
  auto settled =
      Scan(ctx, dir_.path(), {entry("missing", "x", std::nullopt)}, cache_, false, nullptr);
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled->size(), 1u);
}

TEST(Tick, CallsEveryPeriodUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::jthread ticker([&](std::stop_token stop) {
    tick(
        stop,
        [&] {
          std::lock_guard lock(mu);
          ++calls;
          cv.notify_all();
        },
        1ms);
  });
  {
    std::unique_lock lock(mu);
    // The predicate is checked under mu, so calls made before the wait begins are not missed. The
    // 10s is a limit for a broken ticker, not an expected delay.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls >= 3; }));
  }
  ticker.request_stop();
  ticker.join();
}

TEST(Tick, ReturnsAtOnceWhenStoppedBeforeTheFirstPeriod) {
  bool called = false;
  const auto start = std::chrono::steady_clock::now();
  std::jthread ticker([&](std::stop_token stop) {
    tick(
        stop, [&] { called = true; }, 1h);
  });
  // The stop may come before tick starts or while it waits out its hour; in both cases it has to
  // return without calling. Joining first makes called readable without a lock.
  ticker.request_stop();
  ticker.join();
  EXPECT_FALSE(called);
  // Ten seconds is far below the period of 1h, so passing means the stop ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace updater
