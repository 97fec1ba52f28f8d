#include "updater/transfer/downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "platform/file.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/download_support.h"
#include "updater/transfer/download_internal.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::CloseAfter;
using testing::DeclaredLength;
using testing::Entry;
using testing::ExtraBytes;
using testing::Fault;
using testing::IgnoreRange;
using testing::Pattern;
using testing::Plain;
using testing::StallAfter;
using testing::StallBeforeHeaders;
using testing::Status;

constexpr int64_t MiB = 1 << 20;

// Zero, negative and too small values are replaced by the default, while too many connections are
// cut to the limit. In the second case 100 connections become 64, but a 512 KiB chunk becomes the
// default 8 MiB and is not raised to some minimum. The last two cases hold values that must pass
// unchanged: a chunk of 1 MiB, a stall limit of 1 ms, and an odd chunk of 3 MiB + 1, which shows
// that sizes aren't rounded.
TEST(Options, NormalizeFillsDefaultsAndClamps) {
  struct Case {
    Options in;
    int conns;
    int64_t chunk;
    int retries;
    std::chrono::nanoseconds stall;
  } cases[] = {
      {{}, 8, 8 * MiB, 6, 30s},
      {{100, 512 * 1024, -1, -5s}, 64, 8 * MiB, 6, 30s},
      {{3, MiB, 2, 1ms}, 3, MiB, 2, 1ms},
      {{64, 3 * MiB + 1, 1, 45s}, 64, 3 * MiB + 1, 1, 45s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.conns);
    c.in.normalize();
    EXPECT_EQ(c.in.Connections, c.conns);
    EXPECT_EQ(c.in.ChunkSize, c.chunk);
    EXPECT_EQ(c.in.Retries, c.retries);
    EXPECT_EQ(c.in.StallTimeout, c.stall);
  }
}

// The encoded text is compared as a string, not parsed back, so renaming a key, changing the order
// or printing -1 as a fraction fails here.
TEST(Progress, JsonKeysInOrder) {
  Progress p{Phase::kDownload, "Data/a.mpq", 5, 10, 1, 2, 2.5, -1};
  EXPECT_EQ(base::EncodeJson(toJson(p)),
            R"({"phase":"download","file":"Data/a.mpq","done":5,"total":10,"filesDone":1,)"
            R"("filesTotal":2,"speed":2.5,"eta":-1})");
}

// Every report and every installed file, gathered from the downloader's threads.
struct Recorder {
  // Guards both vectors, because the callbacks may run on several threads. A test must not hold it
  // while calling run(): the callbacks would block on it and the run would not end.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Progress> reports;
  std::vector<std::string> installed;
  // The returned callback keeps a pointer to this recorder, so the recorder has to outlive the
  // run.
  ProgressFunc progress() {
    return [this](const Progress& p) {
      std::lock_guard lock(mu);
      reports.push_back(p);
      cv.notify_all();
    };
  }
  // Waits for a report that has counted at least `done` bytes; false after the limit.
  bool WaitForDone(int64_t done, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    // The predicate is checked before the first wait, so a report that came earlier still counts.
    // The empty check must come first, as back() on an empty vector is undefined.
    return cv.wait_for(lock, limit,
                       [&] { return !reports.empty() && reports.back().Done >= done; });
  }
  InstalledFunc onInstalled() {
    return [this](const FileEntry& e, const std::filesystem::path& p) {
      std::lock_guard lock(mu);
      installed.push_back(e.Path);
      // Checked inside the callback and not after the run: the file has to be at its final path by
      // the time it is announced.
      EXPECT_TRUE(std::filesystem::exists(p)) << p;
    };
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  // With chunks of 1 MiB a file of a few megabytes already splits into several, and the short
  // stall limit lets a hung response fail quickly. Tests that need a hang to last raise the limit
  // themselves.
  DownloadTest() {
    opt.ChunkSize = MiB;
    opt.Connections = 3;
    opt.Retries = 3;
    opt.StallTimeout = 200ms;
  }

  base::Error run(std::vector<FileEntry> entries, RateLimiter* limiter = nullptr,
                  const base::Context& ctx = base::Context::Background()) {
    auto m = NewMirrors(bases);
    EXPECT_TRUE(m.ok());
    Downloader d{client,   *m, limiter, opt, [](int) { return std::chrono::nanoseconds(1ms); },
                 freeSpace};
    return d.Download(ctx, dir.path(), "files/", rec.progress(), rec.onInstalled(), entries);
  }
  // Range headers of the requests for path, the probe's included.
  std::vector<std::string> ranges(test::FakeHost& h, std::string_view path) {
    std::vector<std::string> out;
    for (auto& s : h.Requests(path)) out.push_back(s.Header("Range"));
    return out;
  }
  std::string read(std::string_view rel) { return *platform::ReadFile(dir / rel); }
  bool exists(std::string_view rel) { return std::filesystem::exists(dir / rel); }
  void leaveParts(std::string_view rel, const std::string& data, std::vector<bool> done,
                  std::string sha = "", int64_t chunk = MiB, int64_t partSize = -1) {
    testing::LeaveParts(dir, rel, data, std::move(done), std::move(sha), chunk, partSize);
  }

  test::FakeHost a;
  // Must stay below the host in the declaration order: members are initialized in that order, and
  // this one asks the host for its address.
  std::vector<std::string> bases{a.base()};
  net::Client client;
  test::TempDir dir;
  Options opt;
  FreeSpaceFunc freeSpace = nullptr;  // empty: the real file system's
  Recorder rec;
};

TEST_F(DownloadTest, BringsEveryKindOfEntryIntoPlace) {
  const std::string big = Pattern(2 * MiB + MiB / 2, 1), exact = Pattern(MiB, 2),
                    small = Pattern(1000, 3);
  a.Put("files/Data/big.mpq", big);
  a.Put("files/exact.bin", exact);
  a.Put("files/small.txt", small);
  dir.Write("exact.bin", "old");
  ASSERT_TRUE(platform::SetReadOnly(dir / "exact.bin").ok());

  base::Error err = run({Entry("Data/big.mpq", big), Entry("exact.bin", exact),
                         Entry("Data/sub/empty.txt", ""), Entry("small.txt", small)});
  ASSERT_TRUE(err.ok()) << err.text();

  EXPECT_EQ(read("Data/big.mpq"), big);
  EXPECT_EQ(read("exact.bin"), exact);
  EXPECT_EQ(read("small.txt"), small);
  EXPECT_TRUE(exists("Data/sub/empty.txt"));
  for (auto rel : {"Data/big.mpq.part", "Data/big.mpq.part.json", "exact.bin.part"})
    EXPECT_FALSE(exists(rel)) << rel;

  // The probe, then three chunks; the file of exactly one chunk goes whole.
  auto got = ranges(a, "files/Data/big.mpq");
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bytes=0-0", "bytes=0-1048575", "bytes=1048576-2097151",
                                           "bytes=2097152-2621439"}));
  EXPECT_EQ(ranges(a, "files/exact.bin"), std::vector<std::string>{""});

  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.installed.front(), "Data/sub/empty.txt");  // before any transfer
  EXPECT_EQ(rec.installed.size(), 4u);
  ASSERT_FALSE(rec.reports.empty());
  const Progress& last = rec.reports.back();
  EXPECT_EQ(last.Phase, Phase::kDone);
  const int64_t total = static_cast<int64_t>(big.size() + exact.size() + small.size());
  EXPECT_EQ(last.Done, total);
  EXPECT_EQ(last.Total, total);
  EXPECT_EQ(last.FilesDone, 4);
  EXPECT_EQ(last.FilesTotal, 4);
  for (auto& p : rec.reports) {
    if (p.Phase != Phase::kDownload) continue;
    EXPECT_LE(p.Done, total);
    if (p.Speed <= 1) {
      EXPECT_EQ(p.ETA, -1);
    }
  }
}

TEST_F(DownloadTest, NothingLargeMeansNoProbe) {
  a.Put("files/s.bin", "abc");
  ASSERT_TRUE(run({Entry("s.bin", "abc")}).ok());
  EXPECT_EQ(ranges(a, "files/s.bin"), std::vector<std::string>{""});

  // An empty list still has to end with a final report, with zero totals. The recorder also holds
  // the first run's reports, so the last one is what counts.
  ASSERT_TRUE(run({}).ok());
  std::lock_guard lock(rec.mu);
  const Progress& last = rec.reports.back();
  EXPECT_EQ(last.Phase, Phase::kDone);
  EXPECT_EQ(last.Total, 0);
  EXPECT_EQ(last.FilesTotal, 0);
}

// One refusal decides for the whole run: two.bin is never probed itself, and although it spans two
// chunks it is fetched in one plain request.
TEST_F(DownloadTest, RefusedProbeFetchesEveryFileWhole) {
  const std::string one = Pattern(MiB + 10, 1), two = Pattern(2 * MiB, 2);
  a.Put("files/one.bin", one);
  a.Put("files/two.bin", two);
  // A single fault, used up by the probe; the request that follows is answered normally.
  a.Inject("files/one.bin", IgnoreRange());
  ASSERT_TRUE(run({Entry("one.bin", one), Entry("two.bin", two)}).ok());
  EXPECT_EQ(ranges(a, "files/one.bin"), (std::vector<std::string>{"bytes=0-0", ""}));
  EXPECT_EQ(ranges(a, "files/two.bin"), std::vector<std::string>{""});
  EXPECT_EQ(read("two.bin"), two);
}

// Which mirror takes which chunk follows their timings (see the mirror table's tests); here
// only that both are probed and that no chunk is fetched twice.
TEST_F(DownloadTest, TwoMirrorsBringEveryChunkOnce) {
  test::FakeHost b;
  bases.push_back(b.base());
  const std::string big = Pattern(4 * MiB);
  a.Put("files/big.bin", big);
  b.Put("files/big.bin", big);
  opt.Connections = 1;
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  EXPECT_EQ(a.Hits("files/big.bin") + b.Hits("files/big.bin"), 2 + 4);
  EXPECT_GE(a.Hits("files/big.bin"), 1);
  EXPECT_GE(b.Hits("files/big.bin"), 1);
  EXPECT_EQ(read("big.bin"), big);
}

// Which chunk meets which fault depends on the threads, so the test checks the sum: one probe,
// three chunks and one repeated request for each of the three faults, seven in all.
TEST_F(DownloadTest, StalledAndBrokenChunksAreRetried) {
  const std::string big = Pattern(3 * MiB);
  a.Put("files/big.bin", big);
  // Without this harmless entry the probe itself would take the stall and one chunk fault fewer
  // would be tested.
  a.Inject("files/big.bin", Plain());  // the probe
  a.Inject("files/big.bin", StallAfter(5000));
  a.Inject("files/big.bin", CloseAfter(100));
  a.Inject("files/big.bin", Status(500));
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  EXPECT_EQ(a.Hits("files/big.bin"), 1 + 3 + 3);
  EXPECT_EQ(read("big.bin"), big);
  std::lock_guard lock(rec.mu);
  // Bytes received before a break must not be counted again by the retry, or the sum would exceed
  // the file size.
  EXPECT_EQ(rec.reports.back().Done, 3 * MiB);
}

// The file has 3145721 bytes, so the last chunk is seven bytes short and ends at 3145720. The
// middle chunk is marked done and must not appear among the requests.
TEST_F(DownloadTest, ResumesOnlyTheMissingChunks) {
  const std::string big = Pattern(3 * MiB - 7);
  a.Put("files/big.bin", big);
  leaveParts("big.bin", big, {false, true, false});
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  auto got = ranges(a, "files/big.bin");
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"bytes=0-0", "bytes=0-1048575", "bytes=2097152-3145720"}));
  EXPECT_EQ(read("big.bin"), big);
  EXPECT_FALSE(exists("big.bin.part.json"));
}

// After a power cut the resume record can be on the disk while the part file's data that it
// vouches for is not (the part file keeps its length, the bytes read as zeros). Today the
// final hash fails, the part file and the record are deleted, and the run ends with
// "файл на хостинге не соответствует манифесту", blaming the host.
TEST_F(DownloadTest, ARecordAheadOfItsDataCostsOneWholeFetchNotTheRun) {
  const std::string big = Pattern(3 * MiB - 7);
  a.Put("files/big.bin", big);
  leaveParts("big.bin", big, {false, true, false});
  dir.Write("big.bin.part", std::string(big.size(), '\0'));  // the claimed chunk never landed
  base::Error err = run({Entry("big.bin", big)});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(read("big.bin"), big);
  EXPECT_FALSE(exists("big.bin.part"));
  EXPECT_FALSE(exists("big.bin.part.json"));
}

// Each case leaves parts that would be resumed but for one mismatch. All must cost a full
// download, the probe and three chunks, since trusting a stale flag would leave wrong bytes in the
// file.
TEST_F(DownloadTest, RecordThatNoLongerFitsIsThrownAway) {
  const std::string big = Pattern(3 * MiB);
  a.Put("files/big.bin", big);
  struct Case {
    std::string name;
    std::function<void()> leave;
  } cases[] = {
      {"other hash",
       [&] {
         leaveParts("big.bin", big, {true, true, false}, std::string(64, 'a'));
       }},
      {"other chunk",
       [&] {
         // Two flags are right for 3 MiB in chunks of 2 MiB, so the record is consistent in itself
         // and differs only from the current options.
         leaveParts("big.bin", big, {true, false}, "", 2 * MiB);
       }},
      {"short part",
       [&] {
         // The record describes 3 MiB but the part file holds 2 MiB, although both chunks marked
         // done fit inside it.
         leaveParts("big.bin", big, {true, true, false}, "", MiB, 2 * MiB);
       }},
      {"broken record",
       [&] {
         leaveParts("big.bin", big, {true, true, false});
         dir.Write("big.bin.part.json", R"({"size":3145728,"done":[tr)");
       }},
      {"other size",
       [&] {
         leaveParts("big.bin", big, {true, true, false});
         // One byte more makes a fourth chunk, hence four flags: the record agrees with itself and
         // only its size differs from the entry.
         dir.Write("big.bin.part.json",
                   base::EncodeJson(toJson(
                       partMeta{3 * MiB + 1, Sha256Hex(big), MiB, {true, true, false, false}})));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's result, so the final read can't pass on an old copy.
    std::filesystem::remove(dir / "big.bin");
    c.leave();
    const int before = a.Hits("files/big.bin");
    ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
    EXPECT_EQ(a.Hits("files/big.bin") - before, 1 + 3);
    EXPECT_EQ(read("big.bin"), big);
  }
}

// The last chunk is a single byte, and all three are marked done. The probe is still sent, because
// it is made before the record can save any request.
TEST_F(DownloadTest, CompleteRecordNeedsOnlyHashAndRename) {
  const std::string big = Pattern(2 * MiB + 1);
  a.Put("files/big.bin", big);
  leaveParts("big.bin", big, {true, true, true});
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  EXPECT_EQ(ranges(a, "files/big.bin"), std::vector<std::string>{"bytes=0-0"});
  EXPECT_EQ(read("big.bin"), big);
}

// Both contents have the same length, so every range request succeeds and only the final hash
// shows the difference. The part and its record must go as well: a record with all chunks done
// would make the next run skip the transfer and fail on the same bytes.
TEST_F(DownloadTest, AssembledFileWithWrongHashNeverReplacesTheOldOne) {
  const std::string big = Pattern(2 * MiB + 5, 1), other = Pattern(2 * MiB + 5, 2);
  a.Put("files/big.bin", other);  // the host disagrees with the manifest
  dir.Write("big.bin", "old game file");
  base::Error err = run({Entry("big.bin", big)});
  EXPECT_EQ(err.text(),
            "big.bin: контрольная сумма не совпала — файл на хостинге не соответствует манифесту");
  EXPECT_EQ(read("big.bin"), "old game file");
  EXPECT_FALSE(exists("big.bin.part"));
  EXPECT_FALSE(exists("big.bin.part.json"));
}

// In every case a valid large file comes first, so its absence afterwards shows that the whole
// list was checked before chunks were fetched. The size of 2^50 bytes is meant to exceed the real
// free space, which this test uses.
TEST_F(DownloadTest, BuildErrorsComeBeforeAnyTransfer) {
  const std::string big = Pattern(2 * MiB);
  a.Put("files/big.bin", big);
  a.Put("files/huge.bin", big);
  struct Case {
    std::vector<FileEntry> entries;
    std::string wantPrefix;
  } cases[] = {
      {{Entry("big.bin", big), Entry("e.txt", 0, std::string(64, 'b'))},
       "e.txt: в манифесте пустой файл с ненулевым хэшем"},
      {{Entry("big.bin", big), Entry("huge.bin", int64_t{1} << 50, Sha256Hex("x"))},
       "недостаточно места на диске: нужно "},
      {{Entry("big.bin", big), Entry("../out.bin", "x")}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    const int before = a.Hits("files/big.bin");
    base::Error err = run(c.entries);
    ASSERT_FALSE(err.ok());
    // Searching backwards from position 0 is a test for a prefix. The space message ends in
    // numbers that depend on the machine, and the empty prefix accepts whatever error the path
    // outside the directory gives.
    EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << err.text();
    EXPECT_LE(a.Hits("files/big.bin") - before, 1);  // the probe at most
    EXPECT_FALSE(exists("big.bin"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "out.bin"));
}

// Two connections with a single attempt each fail at nearly the same time. Either error may be
// reported, but it must be one file's complete message and not a blend.
TEST_F(DownloadTest, FirstOfTwoFailuresWins) {
  a.Respond("files/x.bin", 404, 10);
  a.Respond("files/y.bin", 403, 10);
  opt.Connections = 2;
  opt.Retries = 1;
  base::Error err = run({Entry("x.bin", "xx"), Entry("y.bin", "yy")});
  EXPECT_TRUE(err.text() == "x.bin: HTTP 404" || err.text() == "y.bin: HTTP 403") << err.text();
  EXPECT_FALSE(exists("x.bin"));
  EXPECT_FALSE(exists("y.bin"));
}

TEST_F(DownloadTest, CancelKeepsPartsAndTheNextRunResumes) {
  const std::string big = Pattern(3 * MiB);
  a.Put("files/big.bin", big);
  a.Inject("files/big.bin", Plain());           // the probe
  a.Inject("files/big.bin", Plain());           // chunk 0
  a.Inject("files/big.bin", StallAfter(1000));  // chunk 1 hangs
  opt.Connections = 1;
  // Long enough that the hang isn't taken for a stall and retried before the cancel arrives.
  opt.StallTimeout = 30s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done =
      std::async(std::launch::async, [&] { return run({Entry("big.bin", big)}, nullptr, ctx); });
  // Cancelling earlier would make the recorded byte count depend on timing.
  ASSERT_TRUE(rec.WaitForDone(MiB + 1000));  // chunk 1 has its first 1000 bytes
  cancel();
  // Five seconds is well below the stall limit of 30, so finishing in time shows that the cancel
  // itself interrupts a waiting read.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  base::Error err = done.get();
  EXPECT_TRUE(err.SameAs(base::ErrCanceled)) << err.text();
  EXPECT_FALSE(exists("big.bin"));
  // The record keeps the bytes that reached the part file before the cancel, to the byte.
  auto pm = parsePartMeta(read("big.bin.part.json"));
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->Done, (std::vector<bool>{true, false, false}));
  // The key is the chunk's index and the value the number of bytes held from its start, here the
  // first 1000 bytes of chunk 1.
  EXPECT_EQ(pm->Have, (std::map<int64_t, int64_t>{{1, 1000}}));

  opt.StallTimeout = 200ms;
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  auto got = ranges(a, "files/big.bin");
  // Skips the first run's three requests. The second run probes again, continues chunk 1 at
  // 1048576 + 1000 = 1049576, and then takes chunk 2 whole.
  EXPECT_EQ(
      std::vector<std::string>(got.begin() + 3, got.end()),
      (std::vector<std::string>{"bytes=0-0", "bytes=1049576-2097151", "bytes=2097152-3145727"}));
  // Nothing on disk counts as speed, and nothing is counted twice.
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.reports.back().Done, 3 * MiB);
  EXPECT_EQ(read("big.bin"), big);
}

// A record is kept for what is worth resuming: not for a small file fetched whole, which
// costs less to fetch again than to record while it is in flight.
TEST_F(DownloadTest, CancelRecordsOnlyFilesWorthResuming) {
  constexpr int64_t KiB = 1024;
  // Both are below the chunk size and so are fetched whole; the size from which a record is worth
  // keeping lies somewhere between them.
  const std::string small = Pattern(16 * KiB, 5), medium = Pattern(600 * KiB, 6);
  a.Put("files/small.bin", small);
  a.Put("files/medium.bin", medium);
  a.Inject("files/small.bin", StallAfter(1000));
  a.Inject("files/medium.bin", StallAfter(1000));
  // One connection per file, so both are hanging with 1000 bytes when the cancel comes.
  opt.Connections = 2;
  opt.StallTimeout = 30s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&] {
    return run({Entry("small.bin", small), Entry("medium.bin", medium)}, nullptr, ctx);
  });
  ASSERT_TRUE(rec.WaitForDone(2000));
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().SameAs(base::ErrCanceled));
  EXPECT_FALSE(exists("small.bin.part.json"));
  auto pm = parsePartMeta(read("medium.bin.part.json"));
  ASSERT_TRUE(pm);
  // A file fetched whole is recorded as a single chunk with index 0.
  EXPECT_EQ(pm->Have, (std::map<int64_t, int64_t>{{0, 1000}}));

  opt.StallTimeout = 200ms;
  ASSERT_TRUE(run({Entry("small.bin", small), Entry("medium.bin", medium)}).ok());
  // Without a record the small file starts again from its first byte, while the medium one asks
  // just for the rest.
  EXPECT_EQ(ranges(a, "files/small.bin"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(ranges(a, "files/medium.bin"),
            (std::vector<std::string>{"", fmt::format("bytes=1000-{}", 600 * KiB - 1)}));
  EXPECT_EQ(read("small.bin"), small);
  EXPECT_EQ(read("medium.bin"), medium);
}

TEST_F(DownloadTest, SpeedLimitHoldsForAllConnectionsTogether) {
  // A clock that only sleeps move, so the test measures the limit without waiting for it.
  std::atomic<int64_t> slept{0};
  // The first function is the clock and the second the sleep. Sleeping merely advances the counter
  // and returns at once; the counter is atomic because several connections may sleep at the same
  // time.
  RateLimiter limiter(
      [&] { return RateLimiter::Clock::time_point(std::chrono::nanoseconds(slept.load()) + 1h); },
      [&](const base::Context& ctx, std::chrono::nanoseconds d) {
        slept += d.count();
        return ctx.Err();
      });
  limiter.SetRate(MiB);
  // Three chunks for three connections: if each connection had its own allowance, each could take
  // its megabyte as a free burst and the total sleep would be close to zero.
  const std::string big = Pattern(3 * MiB);
  a.Put("files/big.bin", big);
  ASSERT_TRUE(run({Entry("big.bin", big)}, &limiter).ok());
  // One second's burst is free; the other two megabytes cost two seconds, shared by all.
  EXPECT_NEAR(std::chrono::duration<double>(std::chrono::nanoseconds(slept.load())).count(), 2.0,
              0.01);
}

// With 2500 bytes in chunks of 1000 the last chunk has 500, so 499 is the most it can hold
// unfinished and 500 is refused. Bad entries are dropped one by one or as a whole key, but the
// record and its done flags survive, so finished chunks aren't fetched again. The key "1 " with
// its trailing space must not pass as 1.
TEST(PartMeta, BytesOfUnfinishedChunksAreAnAddedKey) {
  const std::string sha(64, 'a');
  const std::string head = R"({"size":2500,"sha256":")" + sha + R"(","chunk":1000,)";
  struct Case {
    std::string name, text;
    std::map<int64_t, int64_t> want;
  } cases[] = {
      {"without the key", head + R"("done":[true,false,false]})", {}},
      {"partial chunks",
       head + R"("done":[true,false,false],"have":{"1":10,"2":499}})",
       {{1, 10}, {2, 499}}},
      // A done chunk, a whole chunk, nothing, past the end, not a number: none can be true.
      {"impossible entries",
       head + R"("done":[true,false,false],"have":{"0":5,"1":1000,"2":0,)" +
           R"("3":5,"-1":4,"x":1,"1 ":3,"2":500}})",
       {}},
      {"not an object", head + R"("done":[true,false,false],"have":[1,2]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pm = parsePartMeta(c.text);
    ASSERT_TRUE(pm);
    EXPECT_EQ(pm->Done, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(pm->Have, c.want);
  }
  // The keys an older reader knows come first and mean what they always meant.
  partMeta pm{2500, sha, 1000, {true, false, false}, {{1, 10}}};
  EXPECT_EQ(base::EncodeJson(toJson(pm)), head + R"("done":[true,false,false],"have":{"1":10}})");
}

// Units step by 1024, the decimal mark is a comma, and plain bytes have no decimal. Gigabytes are
// the largest unit, so the 64-bit maximum prints as 2^63 / 2^30 = 8589934592.
TEST(FormatBytes, PageUnitsWithOneDecimal) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1,0 КБ"},
      {1536, "1,5 КБ"},
      {int64_t{3} << 20, "3,0 МБ"},
      {static_cast<int64_t>(12.3 * (1 << 30)), "12,3 ГБ"},
      {static_cast<int64_t>(4.1 * (1 << 30)), "4,1 ГБ"},
      {std::numeric_limits<int64_t>::max(), "8589934592,0 ГБ"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatBytes(n), want) << n;
}

// Each retry starts where the received bytes end. A stall after 5000 bytes leads to a request from
// 5000, and a break 100 bytes into that answer leads to one from 5100. One connection keeps the
// order of requests exact.
TEST_F(DownloadTest, RetriesAskOnlyForTheMissingBytes) {
  opt.Connections = 1;
  const std::string big = Pattern(2 * MiB, 1), small = Pattern(1000, 2);
  struct Case {
    std::string name;
    // A reference to the local strings above, which outlive the table.
    const std::string& data;
    std::vector<Fault> faults;      // the big file's probe is the first request
    std::vector<std::string> want;  // the Range headers that reached the host
  } cases[] = {
      {"chunk broken after N bytes",
       big,
       {Plain(), CloseAfter(1000)},
       {"bytes=0-0", "bytes=0-1048575", "bytes=1000-1048575", "bytes=1048576-2097151"}},
      {"chunk stalled, then broken",
       big,
       {Plain(), StallAfter(5000), CloseAfter(100)},
       {"bytes=0-0", "bytes=0-1048575", "bytes=5000-1048575", "bytes=5100-1048575",
        "bytes=1048576-2097151"}},
      {"whole file broken", small, {CloseAfter(300)}, {"", "bytes=300-999"}},
      // The host answers the retry with the whole file: it starts over and still ends right.
      {"whole file, range ignored", small, {CloseAfter(300), IgnoreRange()}, {"", "bytes=300-999"}},
  };
  // Gives every case its own path, so requests, faults and files of one case can't affect the
  // next.
  int serial = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("f{}.bin", serial++);
    a.Put("files/" + path, c.data);
    for (auto& f : c.faults) a.Inject("files/" + path, f);
    base::Error err = run({Entry(path, c.data)});
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(ranges(a, "files/" + path), c.want);
    EXPECT_EQ(read(path), c.data);
    // Released at the end of the loop body, before the next run's callbacks need the mutex.
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.reports.back().Done, static_cast<int64_t>(c.data.size()));  // counted once
  }
}

TEST_F(DownloadTest, SmallFileResumesFromAnEarlierRun) {
  const std::string small = Pattern(1000, 4);
  a.Put("files/s.bin", small);
  // As a killed run leaves it: the record claims 300 bytes, the file holds a few more.
  auto leave = [&](const std::string& head) {
    dir.Write("s.bin.part", head + "bytes written after the record");
    // For a file fetched whole the chunk equals the file size, so there is one flag.
    partMeta pm{1000, Sha256Hex(small), 1000, {false}, {{0, 300}}};
    dir.Write("s.bin.part.json", base::EncodeJson(toJson(pm)));
  };
  struct Case {
    std::string name, head;
    std::vector<Fault> faults;
    std::vector<std::string> want;
  } cases[] = {
      {"continues", small.substr(0, 300), {}, {"bytes=300-999"}},
      {"range ignored: starts over", small.substr(0, 300), {IgnoreRange()}, {"bytes=300-999"}},
      // The final hash is the judge: the retry fetches the whole file again.
      {"wrong bytes kept", std::string(300, 'x'), {}, {"bytes=300-999", ""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "s.bin");
    leave(c.head);
    for (auto& f : c.faults) a.Inject("files/s.bin", f);
    // The request list covers all cases so far; the comparison below starts at this index.
    const size_t before = ranges(a, "files/s.bin").size();
    base::Error err = run({Entry("s.bin", small)});
    ASSERT_TRUE(err.ok()) << err.text();
    auto got = ranges(a, "files/s.bin");
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), c.want);
    EXPECT_EQ(read("s.bin"), small);
    EXPECT_FALSE(exists("s.bin.part"));
    EXPECT_FALSE(exists("s.bin.part.json"));
  }
}

// Needed space is what would newly be written. In the resumed cases big.bin's part already has its
// full length and adds nothing, while small.bin lacks 1000 - 300 = 700 bytes: 699 free is refused
// and 700 is enough. If the free space can't be read, the comparison is skipped, yet a file too
// large to split into chunks is still refused.
TEST_F(DownloadTest, SpaceCheckComesBeforeAnyTransfer) {
  const std::string big = Pattern(3 * MiB, 1), small = Pattern(1000, 2);
  a.Put("files/big.bin", big);
  a.Put("files/small.bin", small);
  // Two such sizes plus 3 MiB would overflow; the sum has to stop at the maximum, which is the
  // figure in the message.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    bool resumed;   // two chunks of big and 300 bytes of small already on disk
    bool noRanges;  // the host ignores the probe's range: every file is fetched whole
    std::vector<FileEntry> entries;
    base::Result<int64_t> free;
    std::string want;  // empty: the download goes ahead
  } cases[] = {
      {"short",
       false,
       false,
       {Entry("big.bin", big), Entry("small.bin", small)},
       int64_t{1} << 20,
       "недостаточно места на диске: нужно 3,0 МБ, свободно 1,0 МБ"},
      // A resumed part file claimed its space when it was started; only 700 bytes are new.
      {"resumed, one byte short",
       true,
       false,
       {Entry("big.bin", big), Entry("small.bin", small)},
       int64_t{699},
       "недостаточно места на диске: нужно 700 Б, свободно 699 Б"},
      {"resumed, exactly enough",
       true,
       false,
       {Entry("big.bin", big), Entry("small.bin", small)},
       int64_t{700},
       ""},
      {"free space unknown",
       false,
       false,
       {Entry("small.bin", small)},
       base::Errorf("statvfs: nope"),
       ""},
      // Sizes at the 64-bit limit add up without wrapping.
      {"near 2^63",
       false,
       true,
       {Entry("big.bin", big), Entry("h1.bin", huge, Sha256Hex("1")),
        Entry("h2.bin", huge, Sha256Hex("2"))},
       int64_t{1} << 30,
       "недостаточно места на диске: нужно 8589934592,0 ГБ, свободно 1,0 ГБ"},
      // In chunks, such a file is refused before a flag per chunk is allocated.
      {"near 2^63, free space unknown",
       false,
       false,
       {Entry("big.bin", big), Entry("h1.bin", huge, Sha256Hex("1"))},
       base::Errorf("nope"),
       "недостаточно места для h1.bin: файл слишком велик"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto rel : {"big.bin", "small.bin"}) std::filesystem::remove(dir / rel);
    if (c.resumed) {
      leaveParts("big.bin", big, {true, true, false});
      dir.Write("small.bin.part", small.substr(0, 300));
      partMeta pm{1000, Sha256Hex(small), 1000, {false}, {{0, 300}}};
      dir.Write("small.bin.part.json", base::EncodeJson(toJson(pm)));
    }
    // Refers to the current case, so it is set anew before each run. It also checks that the
    // question is asked about the destination directory.
    freeSpace = [&](const std::filesystem::path& p) {
      EXPECT_EQ(p, dir.path());
      return c.free;
    };
    if (c.noRanges) a.Inject("files/big.bin", IgnoreRange());
    const int smallBefore = a.Hits("files/small.bin"), bigBefore = a.Hits("files/big.bin");
    base::Error err = run(c.entries);
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(read("small.bin"), small);
      // The checks below are for refused runs; this one did transfer files.
      continue;
    }
    EXPECT_EQ(err.text(), c.want);
    // Only the comparison with the free space yields ErrNoSpace. The refusal of a single oversized
    // file has a different text, without the words searched for here, and must not match.
    EXPECT_EQ(base::Is(err, ErrNoSpace), c.want.find("на диске") != std::string::npos);
    // This file is never the probe's target, so a refused run may not request it even once.
    EXPECT_EQ(a.Hits("files/small.bin"), smallBefore);
    EXPECT_LE(a.Hits("files/big.bin") - bigBefore, 1);  // the probe at most
    EXPECT_FALSE(exists("small.bin"));
  }
}

#ifdef _WIN32
// On Windows a file the game holds open can't be replaced. A ranged file keeps its part and
// its record, so once the game is closed the next run only hashes and renames.
TEST_F(DownloadTest, DestinationHeldOpenIsLeftAndTheNextRunOnlyRenames) {
  const std::string big = Pattern(2 * MiB + 5, 3);
  a.Put("files/big.bin", big);
  dir.Write("big.bin", "old game file");
  // Declared outside the block so that the result can be checked after the stream has closed the
  // file, which the second run relies on.
  base::Error err;
  {
    // The C runtime opens without delete sharing, as the game does.
    std::ifstream held(dir / "big.bin", std::ios::binary);
    ASSERT_TRUE(held.is_open());
    err = run({Entry("big.bin", big)});
  }
  // Just the beginning is compared, since the rest depends on the paths and the system's own
  // message.
  EXPECT_EQ(err.text().rfind("не удалось заменить big.bin (игра запущена?): rename ", 0), 0u)
      << err.text();
  EXPECT_EQ(read("big.bin"), "old game file");
  EXPECT_TRUE(exists("big.bin.part"));
  EXPECT_TRUE(exists("big.bin.part.json"));

  const size_t requestsBefore = ranges(a, "files/big.bin").size();
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  EXPECT_EQ(read("big.bin"), big);
  // All chunks were recorded as done before the rename failed, so no data is requested again.
  EXPECT_EQ(ranges(a, "files/big.bin").size(), requestsBefore + 1);  // the probe alone
}
#endif

}  // namespace
}  // namespace updater
