#include "updater/transfer/mirror_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "updater/transfer/mirrors.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using Clock = MirrorTable::Clock;

// A clock that moves only when the test says so.
struct FakeClock {
  std::atomic<int64_t> ns{1'000'000'000};
  MirrorTable::NowFunc func() {
    return [this] { return Clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

MirrorPolicy policy() {
  MirrorPolicy p;
  p.silentLeast = 1s;
  p.silentTimesBest = 6;
  p.judgeAfter = 2s;
  p.slowerBy = 3;
  p.benchFirst = 2s;
  p.benchMost = 10s;
  p.tick = 1ms;
  return p;
}

class MirrorTableTest : public ::testing::Test {
 protected:
  // One request to mirror m that answers after ttfb and then brings `bytes` in `took`.
  void serve(int m, std::chrono::nanoseconds ttfb, int64_t bytes, std::chrono::nanoseconds took) {
    base::CancelFunc none = base::WithCancel(base::Context::Background()).cancel;
    auto a = table.Begin(m, bytes, 0s, none);
    clock.advance(ttfb);
    a->Headers();
    clock.advance(took);
    a->Bytes(bytes);
    a->Succeeded();
  }
  // Waits (in real time) until the watch has judged the request at least once more.
  static void letTheWatchLook() { std::this_thread::sleep_for(20ms); }

  FakeClock clock;
  MirrorTable table{{"http://a/", "http://b/", "http://c/"}, policy(), clock.func()};
};

TEST_F(MirrorTableTest, NothingKnownMeansATrialEachThenTurns) {
  base::CancelFunc none = base::WithCancel(base::Context::Background()).cancel;
  std::vector<int> got;
  std::vector<std::unique_ptr<MirrorTable::attempt>> inFlight;
  for (int i = 0; i < 5; ++i) {
    got.push_back(table.Choose(1000, false));
    inFlight.push_back(table.Begin(got.back(), 1000, 0s, none));
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0, 1}));
}

TEST_F(MirrorTableTest, WorkGoesWhereItEndsSoonest) {
  serve(0, 10ms, 10 << 20, 1s);  // 10 MiB/s
  serve(1, 10ms, 1 << 20, 1s);   // 1 MiB/s
  serve(2, 80ms, 10 << 20, 1s);  // as fast, but far
  EXPECT_EQ(table.Choose(8 << 20, false), 0);
  // For a small file the first byte is all that counts: the near ones share.
  EXPECT_NE(table.Choose(1000, false), 2);
  // A mirror that ignores ranges gets no chunk; one that is benched no work at all.
  table.SetRanges(0, false);
  EXPECT_EQ(table.Choose(8 << 20, true), 2);
  table.Failed(2, MirrorFault::kStatus, base::Errorf("HTTP 404"));
  EXPECT_EQ(table.Choose(8 << 20, true), 1);
  EXPECT_EQ(table.Choose(8 << 20, false), 0);
}

TEST_F(MirrorTableTest, BenchesGrowAndEndAndOnlyTheFirstOfTogetherCounts) {
  const auto refused = base::Errorf("connection refused");
  table.Failed(0, MirrorFault::kConnect, refused);
  table.Failed(0, MirrorFault::kConnect, refused);  // in flight together: the same bench
  EXPECT_TRUE(table.Benched(0));
  clock.advance(2s);
  EXPECT_FALSE(table.Benched(0));
  table.Failed(0, MirrorFault::kConnect, refused);  // again: twice as long
  clock.advance(3s);
  EXPECT_TRUE(table.Benched(0));
  clock.advance(1s);
  EXPECT_FALSE(table.Benched(0));
  // With every mirror benched, the one whose bench ends first.
  table.Failed(1, MirrorFault::kStatus, base::Errorf("HTTP 503"));
  table.Failed(2, MirrorFault::kStatus, base::Errorf("HTTP 503"));
  table.Failed(0, MirrorFault::kConnect, refused);
  EXPECT_EQ(table.Choose(1000, false), 1);
  ASSERT_EQ(table.Summary().size(), 3u);
  EXPECT_EQ(table.Summary()[0], "зеркало http://a/ недоступно");
}

TEST_F(MirrorTableTest, TheWatchMovesSilentStalledAndFarSlowerRequests) {
  serve(0, 10ms, 10 << 20, 1s);  // the mirror to compare with: 10 MiB/s, 10 ms to answer

  auto watched = [&](int m, int64_t expect, std::chrono::nanoseconds stall) {
    auto d = std::make_shared<base::Derived>(base::WithCancel(base::Context::Background()));
    return std::make_pair(d, table.Begin(m, expect, stall, d->cancel));
  };

  // No answer in 1 s (six times 10 ms is less): silent.
  auto [silentCtx, silent] = watched(1, 1000, 0s);
  clock.advance(900ms);
  letTheWatchLook();
  EXPECT_TRUE(silentCtx->ctx.Err().ok());
  clock.advance(200ms);
  letTheWatchLook();
  EXPECT_FALSE(silentCtx->ctx.Err().ok());
  EXPECT_EQ(silent->verdict(), MirrorFault::kSilent);
  EXPECT_TRUE(silent->verdictError().SameAs(errSilent));

  // Answered, then nothing for the stall time-out.
  auto [stallCtx, stalled] = watched(2, 1000, 5s);
  stalled->Headers();
  clock.advance(5s);
  letTheWatchLook();
  EXPECT_EQ(stalled->verdict(), MirrorFault::kStall);

  // 8 MiB at 100 KiB/s would take 80 s, against 0.8 s on the first mirror: moved once it
  // has been judged for a while. The speed limit's waits are not the mirror's slowness.
  auto [slowCtx, slow] = watched(2, 8 << 20, 30s);
  slow->Headers();
  clock.advance(1s);
  slow->Bytes(100 << 10);
  slow->Paused();
  clock.advance(10s);
  letTheWatchLook();
  EXPECT_FALSE(slow->verdict().has_value());
  slow->Resumed();
  clock.advance(1500ms);
  slow->Bytes(150 << 10);
  letTheWatchLook();
  EXPECT_EQ(slow->verdict(), MirrorFault::kSlow);

  // A trickle is told from a transfer in a quarter of the time.
  auto [trickleCtx, trickle] = watched(2, 8 << 20, 30s);
  trickle->Headers();
  clock.advance(600ms);
  trickle->Bytes(3);
  letTheWatchLook();
  EXPECT_EQ(trickle->verdict(), MirrorFault::kSlow);

  // Alone, a slow line is no fault of the mirror: nothing to compare with, nothing moves.
  MirrorTable alone({"http://a/"}, policy(), clock.func());
  auto d = base::WithCancel(base::Context::Background());
  auto only = alone.Begin(0, 8 << 20, 0s, d.cancel);
  clock.advance(20s);
  letTheWatchLook();
  EXPECT_FALSE(only->verdict().has_value());
}

}  // namespace
}  // namespace updater
