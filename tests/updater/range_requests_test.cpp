/*
 * Drives the ranged and whole-file transfer code against fake hosts that misbehave on request. A
 * test puts bytes on a host, builds mirrors and a Downloader over it, and wraps a job in a task
 * holding chunk index, offset and length. fetch makes one attempt at that task and returns the
 * error with the bytes it counted, while runTask repeats attempts over the mirrors and corrects
 * the shared counter after a failed one. The range probe is checked through its verdict and
 * through what it leaves in the mirror table, and the Content-Range check is called directly.
 */
#include "updater/transfer/range_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fs.h"
#include "platform/file.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "updater/download_support.h"
#include "updater/rate_limiter.h"
#include "updater/transfer/download_internal.h"
#include "updater/transfer/downloader.h"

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

// 65536 bytes. The offsets and sizes below follow from it: 3 * kChunk - 100 is 196508 bytes, so
// chunk 2 starts at 131072 and is 65436 bytes long.
constexpr int64_t kChunk = 64 * 1024;

class RangeRequestsTest : public ::testing::Test {
 protected:
  // Other waits are chosen around these 150 ms: the limiter test sleeps 300 ms to exceed them, and
  // the probe must answer within 100 ms, before a silent mirror could be given up as stalled.
  RangeRequestsTest() { opt.StallTimeout = 150ms; }

  // What the Downloader learns about a mirror shows up in m, which the probe test reads back. The
  // 1 ms pause keeps retries quick; a test that needs a long one replaces d.Pause afterwards.
  Downloader make(updater::Mirrors& m, RateLimiter* limiter = nullptr) {
    opt.normalize();
    return Downloader{client, m, limiter, opt, [](int) { return std::chrono::nanoseconds(1ms); }};
  }

  // A ranged job of three chunks whose part file is open, as the download prepares it.
  std::shared_ptr<job> rangedJob(const std::string& data) {
    auto j = std::make_shared<job>();
    j->e = Entry("big.bin", data);
    j->dest = dir / "big.bin";
    j->ranged = true;
    auto p = j->prepareRanged(kChunk);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a job.
    EXPECT_TRUE(p.err.ok()) << p.err.text();
    return j;
  }
  // Unlike rangedJob this opens nothing: for a whole file the part file is made during fetch,
  // which the directory placed at w.bin.part relies on below.
  std::shared_ptr<job> wholeJob(const FileEntry& e) {
    auto j = std::make_shared<job>();
    j->e = e;
    j->dest = dir / e.Path;
    return j;
  }

  test::FakeHost a;
  net::Client client;
  test::TempDir dir;
  Options opt;
  worker w;
};

// Every way an attempt can fail, with what it must have counted: runTask takes exactly that
// back from bytes-done.
TEST_F(RangeRequestsTest, FetchFailuresAndWhatTheyCounted) {
  const std::string data = Pattern(3 * kChunk - 100);
  struct Case {
    std::string name;
    test::FakeHost::Fault fault;
    bool ranged;
    std::string want;
    int64_t wantGot;  // -1: whatever arrived before the failing piece
    // Length asked of a ranged task. The whole-file row ignores it, as its task takes the entry's
    // full size.
    int64_t n = kChunk;
  } cases[] = {
      {"404", Status(404), true, "HTTP 404", 0},
      {"range ignored", IgnoreRange(), true, "HTTP 200", 0},
      {"whole answered 206?", Status(206), false, "HTTP 206", 0},
      {"wrong length", DeclaredLength(kChunk - 1), true,
       fmt::format("неверный размер ответа: {} вместо {}", kChunk - 1, kChunk), 0},
      {"early close", CloseAfter(1000), true, "unexpected EOF", 1000},
      {"early close, no length", CloseAfter(1000, true), true, "unexpected EOF", 1000},
      // Small enough to come in one piece with the extra bytes.
      {"extra bytes", ExtraBytes(10), true, "сервер прислал лишние данные", 0, 1000},
      {"stall", StallAfter(2000), true, "соединение зависло (нет данных)", 2000},
      {"stall before headers", StallBeforeHeaders(), true, "соединение зависло (нет данных)", 0},
  };
  auto m = NewMirrors({a.base()});
  ASSERT_TRUE(m.ok());
  Downloader d = make(*m);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.Put("big.bin", data);
    // An injected fault is used up by one request, and each row makes exactly one, so no fault
    // leaks into the next row.
    a.Inject("big.bin", c.fault);
    auto j = c.ranged ? rangedJob(data) : wholeJob(Entry("big.bin", data));
    // The middle chunk, bytes 65536 to 131071: its offset is not zero, so an answer that starts at
    // byte 0 would be the wrong data.
    task t{j, 1, kChunk, c.n};
    if (!c.ranged) t = task{j, 0, 0, j->e.Size};
    std::atomic<int64_t> bytesDone{0};
    fetchResult r = fetch(d, base::Context::Background(), 0, a.base() + "big.bin", t, w, bytesDone);
    EXPECT_EQ(r.err.text(), c.want);
    if (c.wantGot >= 0) {
      EXPECT_EQ(r.got, c.wantGot);
    }
    EXPECT_LE(r.got, t.n);
    EXPECT_EQ(bytesDone.load(), r.got);
    // All rows share the same destination and so the same part file; it is closed here before the
    // next row opens it again.
    j->closeFile();
  }
}

TEST_F(RangeRequestsTest, FetchFailuresOfTheDestination) {
  const std::string data = Pattern(3 * kChunk);
  a.Put("big.bin", data);
  a.Put("w.bin", "whole file");
  auto m = NewMirrors({a.base()});
  ASSERT_TRUE(m.ok());
  Downloader d = make(*m);
  std::atomic<int64_t> bytesDone{0};

  // A whole file whose bytes are not the manifest's counts everything, then fails.
  FileEntry wrong = Entry("w.bin", "whole filX");
  // Both texts are 10 bytes long, so the length matches and only the digest can give the mismatch
  // away; got is therefore the full 10.
  fetchResult r = fetch(d, base::Context::Background(), 0, a.base() + "w.bin",
                        task{wholeJob(wrong), 0, 0, wrong.Size}, w, bytesDone);
  EXPECT_EQ(r.err.text(), "контрольная сумма не совпала");
  EXPECT_EQ(r.got, wrong.Size);

  // A ranged job whose part file was closed already.
  auto j = rangedJob(data);
  j->closeFile();
  r = fetch(d, base::Context::Background(), 0, a.base() + "big.bin", task{j, 0, 0, kChunk}, w,
            bytesDone);
  EXPECT_TRUE(r.err.SameAs(base::ErrCanceled)) << r.err.text();
  EXPECT_EQ(r.got, 0);

  // A whole file whose part file cannot be made.
  FileEntry ok = Entry("w.bin", "whole file");
  // The earlier fetch may have left a regular file here, and a directory cannot be created over
  // it. remove does nothing if the file is already gone.
  std::filesystem::remove(dir / "w.bin.part");
  std::filesystem::create_directories(dir / "w.bin.part");
  r = fetch(d, base::Context::Background(), 0, a.base() + "w.bin",
            task{wholeJob(ok), 0, 0, ok.Size}, w, bytesDone);
  EXPECT_NE(r.err.text().find("w.bin.part"), std::string::npos) << r.err.text();
  EXPECT_EQ(r.got, 0);

#ifndef _WIN32
  // A part file that refuses writes: the text says so, and what was counted is reported.
  // (Windows opens a chunk's own handle afresh, with the file's rights, not the job's.)
  auto ro = rangedJob(data);
  auto readOnly = platform::File::Open(ro->part(), platform::File::Mode::kRead);
  ASSERT_TRUE(readOnly.ok());
  {
    // The job's handle is replaced under its own mutex. The part file made by rangedJob stays on
    // disk; only the access rights of the handle change, so opening succeeds and writing fails.
    std::lock_guard lock(ro->mu);
    ro->f = std::make_shared<const platform::File>(std::move(*readOnly));
  }
  // Still holds bytes from the fetches above, at least the 10 with the wrong digest, so it must be
  // cleared before it can equal the got of a single fetch.
  bytesDone = 0;
  r = fetch(d, base::Context::Background(), 0, a.base() + "big.bin", task{ro, 0, 0, kChunk}, w,
            bytesDone);
  // A prefix test: rfind from position 0 can match only at the start. The system's reason that
  // follows differs between platforms.
  EXPECT_EQ(r.err.text().rfind("ошибка записи на диск: ", 0), 0u) << r.err.text();
  EXPECT_EQ(bytesDone.load(), r.got);
#endif
}

TEST_F(RangeRequestsTest, ChunkLandsAtItsOffsetWithTheRightRange) {
  const std::string data = Pattern(3 * kChunk - 100);
  a.Put("big.bin", data);
  auto m = NewMirrors({a.base()});
  ASSERT_TRUE(m.ok());
  Downloader d = make(*m);
  auto j = rangedJob(data);
  std::atomic<int64_t> bytesDone{0};
  const int64_t last = 2 * kChunk;
  fetchResult r = fetch(d, base::Context::Background(), 0, a.base() + "big.bin",
                        task{j, 2, last, static_cast<int64_t>(data.size()) - last}, w, bytesDone);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  j->closeFile();
  auto seen = a.Requests("big.bin");
  ASSERT_EQ(seen.size(), 1u);
  // Both ends are inclusive, hence the minus one: bytes=131072-196507 for the 65436 bytes of the
  // last chunk.
  EXPECT_EQ(seen[0].Header("Range"), fmt::format("bytes={}-{}", last, data.size() - 1));
  EXPECT_EQ(seen[0].Header("User-Agent"), "AshfenRook-Launcher");
  auto onDisk = platform::ReadFile(j->part());
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(onDisk->substr(static_cast<size_t>(last)), data.substr(static_cast<size_t>(last)));
  // The part file has its full length though only the last chunk was fetched, so size alone says
  // nothing about which chunks are present. The bytes before the offset are not compared, as
  // nobody downloaded them.
  EXPECT_EQ(onDisk->size(), data.size());
}

TEST_F(RangeRequestsTest, AttemptsMoveToMirrorsInGoodStandingFirst) {
  test::FakeHost b, c;
  const std::string data = "abc";
  for (auto* h : {&a, &b, &c}) h->Respond("f.bin", 404, 10);
  auto m = NewMirrors({a.base(), b.base(), c.base()});
  ASSERT_TRUE(m.ok());
  // Four attempts for three mirrors, so exactly one of them has to be asked a second time.
  opt.Retries = 4;
  opt.normalize();
  std::vector<int> paused;
  // Built by hand and not with make(), so that the pause function can record its argument.
  Downloader d{client, *m, nullptr, opt, [&](int attempt) {
                 paused.push_back(attempt);
                 return std::chrono::nanoseconds(1ms);
               }};
  std::atomic<int64_t> bytesDone{0};
  auto j = wholeJob(Entry("f.bin", data));
  base::Error err = runTask(d, base::Context::Background(), task{j, 0, 0, 3}, "", w, bytesDone);
  EXPECT_EQ(err.text(), "f.bin: HTTP 404");
  // Every mirror once, at once; then the one whose bench ends first, after a pause.
  EXPECT_EQ(a.Hits("f.bin"), 2);
  // a failed first, so its bench runs out first and it gets the fourth request, while b and c stay
  // at one.
  EXPECT_EQ(b.Hits("f.bin"), 1);
  EXPECT_EQ(c.Hits("f.bin"), 1);
  // One pause only, asked for after three failed requests; moving to a mirror not yet tried costs
  // no wait.
  EXPECT_EQ(paused, std::vector<int>{3});
}

TEST_F(RangeRequestsTest, RetryAfterPartialAttemptCountsEachByteOnce) {
  const std::string data = Pattern(200'000);
  a.Put("root/f.bin", data);
  a.Inject("root/f.bin", CloseAfter(70'000));
  a.Inject("root/f.bin", StallAfter(50'000));
  auto m = NewMirrors({a.base()});
  ASSERT_TRUE(m.ok());
  Downloader d = make(*m);
  std::atomic<int64_t> bytesDone{0};
  auto j = wholeJob(Entry("f.bin", data));
  base::Error err =
      runTask(d, base::Context::Background(), task{j, 0, 0, j->e.Size}, "root/", w, bytesDone);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(a.Hits("root/f.bin"), 3);
  // The cut attempts delivered 70,000 and 50,000 bytes before failing. Without taking back what
  // they counted, the total would end above the file's 200,000.
  EXPECT_EQ(bytesDone.load(), j->e.Size);
  EXPECT_EQ(*platform::ReadFile(j->part()), data);
}

TEST_F(RangeRequestsTest, CancelDuringPauseReturnsTheContextsErrorAtOnce) {
  a.Respond("f.bin", 503, 10);
  auto m = NewMirrors({a.base()});
  ASSERT_TRUE(m.ok());
  Downloader d = make(*m);
  // Far longer than the 5 s allowed below, so finishing in time proves that the cancel cut the
  // wait short.
  d.Pause = [](int) { return std::chrono::nanoseconds(30s); };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int64_t> bytesDone{0};
  auto j = wholeJob(Entry("f.bin", "x"));
  // The future is declared after everything the lambda captures by reference. If an assertion
  // leaves the test early, its destructor joins the thread while those objects still exist.
  auto done = std::async(std::launch::async, [&] {
    return runTask(d, ctx, task{j, 0, 0, 1}, "", w, bytesDone);
  });
  // Makes sure the attempt is under way; a cancel before it would test only a context that had
  // already ended.
  ASSERT_TRUE(a.WaitForHits("f.bin", 1));
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().SameAs(base::ErrCanceled));
}

// The speed limit's own waits are neither silence nor slowness of the mirror.
TEST_F(RangeRequestsTest, LimiterSleepLongerThanTheStallLimitIsNoStall) {
  const std::string data = Pattern(20'000);
  a.Put("f.bin", data);
  auto m = NewMirrors({a.base()});
  ASSERT_TRUE(m.ok());
  RateLimiter limiter(RateLimiter::Clock::now, [](const base::Context& ctx, auto) {
    return ctx.WaitFor(300ms);  // twice the 150 ms stall limit
  });
  // At 1 byte a second 20,000 bytes would take over five hours, but the sleeper above ignores the
  // duration it is given and waits 300 ms each time.
  limiter.SetRate(1);
  Downloader d = make(*m, &limiter);
  auto j = wholeJob(Entry("f.bin", data));
  std::atomic<int64_t> bytesDone{0};
  fetchResult r = fetch(d, base::Context::Background(), 0, a.base() + "f.bin",
                        task{j, 0, 0, j->e.Size}, w, bytesDone);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(bytesDone.load(), j->e.Size);
  j->closeFile();
}

// Every mirror is asked at once; each answer says what that mirror does, and only when
// mirrors answered and none honours ranges are ranges off.
TEST_F(RangeRequestsTest, ProbeAsksEveryMirrorAndLearnsEachOnesRanges) {
  struct Case {
    std::string name;
    std::optional<Fault> atA, atB;
    bool ranges;
    // Empty means still unknown: a mirror that failed or kept silent has shown nothing about
    // ranges, which is also why the verdict stays true when none answers.
    std::optional<bool> rangesA, rangesB;
  } cases[] = {
      {"both honour", {}, {}, true, true, true},
      {"first ignores", IgnoreRange(), {}, true, false, true},
      {"first fails", Status(500), {}, true, std::nullopt, true},
      {"both ignore", IgnoreRange(), IgnoreRange(), false, false, false},
      {"none answers", Status(500), Status(503), true, std::nullopt, std::nullopt},
      {"first silent", StallBeforeHeaders(), {}, true, std::nullopt, true},
  };
  test::FakeHost b;
  a.Put("big.bin", Pattern(300'000));
  b.Put("big.bin", Pattern(300'000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.atA) a.Inject("big.bin", *c.atA);
    if (c.atB) b.Inject("big.bin", *c.atB);
    // The hosts live through all rows and keep counting, so the hits of this row are measured from
    // here.
    const int hitsA = a.Hits("big.bin"), hitsB = b.Hits("big.bin");
    // New mirrors for each row, or the ranges learnt in the previous one would already be in the
    // table.
    auto m = NewMirrors({a.base(), b.base()});
    ASSERT_TRUE(m.ok());
    Downloader d = make(*m);
    const auto started = std::chrono::steady_clock::now();
    rangeProbe p(d, base::Context::Background(), "big.bin");
    EXPECT_EQ(p.wait().ranges, c.ranges);
    // A mirror that does not answer never holds the answer back.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    // The answer may come before the other mirror was asked; it is asked all the same.
    EXPECT_TRUE(a.WaitForHits("big.bin", hitsA + 1));
    EXPECT_TRUE(b.WaitForHits("big.bin", hitsB + 1));
    auto learnt = [&](int mirror, std::optional<bool> want) {
      // The verdict may come before the slower mirror's answer is recorded, so this polls for up
      // to 200 * 5 ms = 1 s. When unknown is expected it stops at the first look that finds it so.
      for (int i = 0; i < 200 && m->table().Ranges(mirror) != want; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      return m->table().Ranges(mirror);
    };
    EXPECT_EQ(learnt(0, c.rangesA), c.rangesA);
    EXPECT_EQ(learnt(1, c.rangesB), c.rangesB);
    // A single byte, since both ends are inclusive: enough to tell 206 from 200 without asking for
    // the file.
    EXPECT_EQ(a.Requests("big.bin").back().Header("Range"), "bytes=0-0");
    EXPECT_EQ(a.Requests("big.bin").back().Header("User-Agent"), "AshfenRook-Launcher");
  }
}

TEST(ContentRange, MustNameExactlyTheBytesAskedFor) {
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {"bytes 100-199/1000", true},
      {"bytes 100-199/*", true},
      {" bytes 100-199/1000 ", true},
      {"bytes 0-99/1000", false},
      {"bytes 100-198/1000", false},
      {"bytes 100-199/999", false},
      {"", false},
      {"bytes 100-199", false},
      {"items 100-199/1000", false},
      {"bytes 100-1x9/1000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Asked for bytes 100 to 199 of 1000. An unknown total, written as *, is accepted, but a
    // stated one must match: 999 is refused though the range itself is right.
    EXPECT_EQ(contentRangeIs(c.header, 100, 199, 1000), c.ok);
  }
}

}  // namespace
}  // namespace updater
