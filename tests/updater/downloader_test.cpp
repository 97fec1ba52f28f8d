#include "updater/downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "base/fs.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/download_internal.h"
#include "updater/download_support.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::CloseAfter;
using testing::DeclaredLength;
using testing::Entry;
using testing::ExtraBytes;
using testing::IgnoreRange;
using testing::Pattern;
using testing::Plain;
using testing::StallAfter;
using testing::StallBeforeHeaders;
using testing::Status;

constexpr int64_t MiB = 1 << 20;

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

TEST(Progress, JsonKeysInOrder) {
  Progress p{Phase::kDownload, "Data/a.mpq", 5, 10, 1, 2, 2.5, -1};
  EXPECT_EQ(base::EncodeJson(toJson(p)),
            R"({"phase":"download","file":"Data/a.mpq","done":5,"total":10,"filesDone":1,)"
            R"("filesTotal":2,"speed":2.5,"eta":-1})");
}

// Every report and every installed file, gathered from the downloader's threads.
struct Recorder {
  std::mutex mu;
  std::vector<Progress> reports;
  std::vector<std::string> installed;
  ProgressFunc progress() {
    return [this](const Progress& p) {
      std::lock_guard lock(mu);
      reports.push_back(p);
    };
  }
  InstalledFunc onInstalled() {
    return [this](const FileEntry& e, const std::filesystem::path& p) {
      std::lock_guard lock(mu);
      installed.push_back(e.Path);
      EXPECT_TRUE(std::filesystem::exists(p)) << p;
    };
  }
};

class DownloadTest : public ::testing::Test {
 protected:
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
    Downloader d{client, *m, limiter, opt, [](int) { return std::chrono::nanoseconds(1ms); }};
    return d.Download(ctx, dir.path(), "files/", rec.progress(), rec.onInstalled(), entries);
  }
  // Range headers of the requests for path, the probe's included.
  std::vector<std::string> ranges(test::FakeHost& h, std::string_view path) {
    std::vector<std::string> out;
    for (auto& s : h.Requests(path)) out.push_back(s.Header("Range"));
    return out;
  }
  std::string read(std::string_view rel) { return *base::ReadFile(dir / rel); }
  bool exists(std::string_view rel) { return std::filesystem::exists(dir / rel); }
  // A part file and record as an interrupted run leaves them, with the given chunks done.
  void leaveParts(std::string_view rel, const std::string& data, std::vector<bool> done,
                  std::string sha = "", int64_t chunk = MiB, int64_t partSize = -1) {
    std::string part(static_cast<size_t>(partSize < 0 ? data.size() : partSize), '\0');
    for (size_t i = 0; i < done.size(); ++i) {
      if (!done[i]) continue;
      const size_t off = i * static_cast<size_t>(chunk);
      part.replace(off, std::min<size_t>(chunk, data.size() - off), data, off, chunk);
    }
    dir.Write(std::string(rel) + ".part", part);
    partMeta pm{static_cast<int64_t>(data.size()), sha.empty() ? Sha256Hex(data) : sha, chunk,
                std::move(done)};
    dir.Write(std::string(rel) + ".part.json", base::EncodeJson(toJson(pm)));
  }

  test::FakeHost a;
  std::vector<std::string> bases{a.base()};
  net::Client client;
  test::TempDir dir;
  Options opt;
  Recorder rec;
};

TEST_F(DownloadTest, BringsEveryKindOfEntryIntoPlace) {
  const std::string big = Pattern(2 * MiB + MiB / 2, 1), exact = Pattern(MiB, 2),
                    small = Pattern(1000, 3);
  a.Put("files/Data/big.mpq", big);
  a.Put("files/exact.bin", exact);
  a.Put("files/small.txt", small);
  dir.Write("exact.bin", "old");
  ASSERT_TRUE(base::SetReadOnly(dir / "exact.bin").ok());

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

  ASSERT_TRUE(run({}).ok());
  std::lock_guard lock(rec.mu);
  const Progress& last = rec.reports.back();
  EXPECT_EQ(last.Phase, Phase::kDone);
  EXPECT_EQ(last.Total, 0);
  EXPECT_EQ(last.FilesTotal, 0);
}

TEST_F(DownloadTest, RefusedProbeFetchesEveryFileWhole) {
  const std::string one = Pattern(MiB + 10, 1), two = Pattern(2 * MiB, 2);
  a.Put("files/one.bin", one);
  a.Put("files/two.bin", two);
  a.Inject("files/one.bin", IgnoreRange());
  ASSERT_TRUE(run({Entry("one.bin", one), Entry("two.bin", two)}).ok());
  EXPECT_EQ(ranges(a, "files/one.bin"), (std::vector<std::string>{"bytes=0-0", ""}));
  EXPECT_EQ(ranges(a, "files/two.bin"), std::vector<std::string>{""});
  EXPECT_EQ(read("two.bin"), two);
}

TEST_F(DownloadTest, ChunksRotateOverTheMirrors) {
  test::FakeHost b;
  bases.push_back(b.base());
  const std::string big = Pattern(4 * MiB);
  a.Put("files/big.bin", big);
  b.Put("files/big.bin", big);
  opt.Connections = 1;
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  EXPECT_EQ(a.Hits("files/big.bin"), 1 + 2);  // the probe and every other chunk
  EXPECT_EQ(b.Hits("files/big.bin"), 2);
  EXPECT_EQ(read("big.bin"), big);
}

TEST_F(DownloadTest, StalledAndBrokenChunksAreRetried) {
  const std::string big = Pattern(3 * MiB);
  a.Put("files/big.bin", big);
  a.Inject("files/big.bin", Plain());  // the probe
  a.Inject("files/big.bin", StallAfter(5000));
  a.Inject("files/big.bin", CloseAfter(100));
  a.Inject("files/big.bin", Status(500));
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  EXPECT_EQ(a.Hits("files/big.bin"), 1 + 3 + 3);
  EXPECT_EQ(read("big.bin"), big);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.reports.back().Done, 3 * MiB);
}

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
         leaveParts("big.bin", big, {true, false}, "", 2 * MiB);
       }},
      {"short part",
       [&] {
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
         dir.Write("big.bin.part.json",
                   base::EncodeJson(toJson(
                       partMeta{3 * MiB + 1, Sha256Hex(big), MiB, {true, true, false, false}})));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "big.bin");
    c.leave();
    const int before = a.Hits("files/big.bin");
    ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
    EXPECT_EQ(a.Hits("files/big.bin") - before, 1 + 3);
    EXPECT_EQ(read("big.bin"), big);
  }
}

TEST_F(DownloadTest, CompleteRecordNeedsOnlyHashAndRename) {
  const std::string big = Pattern(2 * MiB + 1);
  a.Put("files/big.bin", big);
  leaveParts("big.bin", big, {true, true, true});
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  EXPECT_EQ(ranges(a, "files/big.bin"), std::vector<std::string>{"bytes=0-0"});
  EXPECT_EQ(read("big.bin"), big);
}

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
       "недостаточно места для huge.bin: "},
      {{Entry("big.bin", big), Entry("../out.bin", "x")}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    const int before = a.Hits("files/big.bin");
    base::Error err = run(c.entries);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << err.text();
    EXPECT_LE(a.Hits("files/big.bin") - before, 1);  // the probe at most
    EXPECT_FALSE(exists("big.bin"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "out.bin"));
}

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
  opt.StallTimeout = 30s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done =
      std::async(std::launch::async, [&] { return run({Entry("big.bin", big)}, nullptr, ctx); });
  ASSERT_TRUE(a.WaitForHits("files/big.bin", 3));
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  base::Error err = done.get();
  EXPECT_TRUE(err.SameAs(base::ErrCanceled)) << err.text();
  EXPECT_FALSE(exists("big.bin"));
  auto pm = parsePartMeta(read("big.bin.part.json"));
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->Done, (std::vector<bool>{true, false, false}));

  opt.StallTimeout = 200ms;
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  auto got = ranges(a, "files/big.bin");
  EXPECT_EQ(
      std::vector<std::string>(got.begin() + 3, got.end()),
      (std::vector<std::string>{"bytes=0-0", "bytes=1048576-2097151", "bytes=2097152-3145727"}));
  EXPECT_EQ(read("big.bin"), big);
}

TEST_F(DownloadTest, SpeedLimitHoldsForAllConnectionsTogether) {
  // A clock that only sleeps move, so the test measures the limit without waiting for it.
  std::atomic<int64_t> slept{0};
  RateLimiter limiter(
      [&] { return RateLimiter::Clock::time_point(std::chrono::nanoseconds(slept.load()) + 1h); },
      [&](const base::Context& ctx, std::chrono::nanoseconds d) {
        slept += d.count();
        return ctx.Err();
      });
  limiter.SetRate(MiB);
  const std::string big = Pattern(3 * MiB);
  a.Put("files/big.bin", big);
  ASSERT_TRUE(run({Entry("big.bin", big)}, &limiter).ok());
  // One second's burst is free; the other two megabytes cost two seconds, shared by all.
  EXPECT_NEAR(std::chrono::duration<double>(std::chrono::nanoseconds(slept.load())).count(), 2.0,
              0.01);
}

#ifdef _WIN32
// On Windows a file the game holds open can't be replaced. A ranged file keeps its part and
// its record, so once the game is closed the next run only hashes and renames.
TEST_F(DownloadTest, DestinationHeldOpenIsLeftAndTheNextRunOnlyRenames) {
  const std::string big = Pattern(2 * MiB + 5, 3);
  a.Put("files/big.bin", big);
  dir.Write("big.bin", "old game file");
  base::Error err;
  {
    // The C runtime opens without delete sharing, as the game does.
    std::ifstream held(dir / "big.bin", std::ios::binary);
    ASSERT_TRUE(held.is_open());
    err = run({Entry("big.bin", big)});
  }
  EXPECT_EQ(err.text().rfind("не удалось заменить big.bin (игра запущена?): rename ", 0), 0u)
      << err.text();
  EXPECT_EQ(read("big.bin"), "old game file");
  EXPECT_TRUE(exists("big.bin.part"));
  EXPECT_TRUE(exists("big.bin.part.json"));

  const size_t requestsBefore = ranges(a, "files/big.bin").size();
  ASSERT_TRUE(run({Entry("big.bin", big)}).ok());
  EXPECT_EQ(read("big.bin"), big);
  EXPECT_EQ(ranges(a, "files/big.bin").size(), requestsBefore + 1);  // the probe alone
}
#endif

}  // namespace
}  // namespace updater
