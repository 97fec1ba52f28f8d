#include "updater/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace updater {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// A limiter on a hand-driven clock whose sleeps only record how long they were asked to be
// and move the clock on by that much.
class RateLimiterTest : public ::testing::Test {
 protected:
  RateLimiter limiter{[this] { return now; },
                      [this](const base::Context& ctx, std::chrono::nanoseconds d) {
                        slept.push_back(d);
                        if (d > d.zero()) now += d;
                        return ctx.Err();
                      }};
  // Wait on a live context; the sleep it asked for.
  std::chrono::nanoseconds wait(int64_t n) {
    slept.clear();
    EXPECT_TRUE(limiter.Wait(base::Context::Background(), n).ok());
    return slept.empty() ? -1ns : slept.back();
  }

  Clock::time_point now = Clock::time_point{} + 1h;
  std::vector<std::chrono::nanoseconds> slept;
};

TEST_F(RateLimiterTest, UnlimitedBooksNothing) {
  EXPECT_EQ(wait(1'000'000'000), -1ns) << "an unlimited wait must not even sleep(0)";
  limiter.SetRate(-5);
  EXPECT_EQ(wait(1'000'000'000), -1ns);
  // The huge pieces above left no debt: the first limited wait finds a full bucket.
  limiter.SetRate(1000);
  EXPECT_EQ(wait(1000), 0ns);
}

TEST_F(RateLimiterTest, NewBucketIsFullAndDebtIsSleptOff) {
  limiter.SetRate(1000);
  EXPECT_EQ(wait(1500), 500ms);  // (n - r) / r
  // The sleep paid the debt: the next second's worth passes... after one more second.
  EXPECT_EQ(wait(1000), 1s);
  now += 10s;  // an idle spell refills at most one second's worth
  EXPECT_EQ(wait(1000), 0ns);
  EXPECT_EQ(wait(1), 1ms);
}

TEST_F(RateLimiterTest, CallersAtTheSameMomentQueueUp) {
  limiter.SetRate(1'000'000);
  EXPECT_EQ(wait(1'000'000), 0ns);
  EXPECT_EQ(wait(1'000'000), 1s);
}

TEST_F(RateLimiterTest, ChangedCapTakesEffectAtTheNextWait) {
  limiter.SetRate(10'000'000);
  EXPECT_EQ(wait(1), 0ns);  // nearly 10 MB left in the bucket
  limiter.SetRate(1'000'000);
  EXPECT_EQ(wait(2'000'000), 1s) << "the balance must be cut to the new cap";

  RateLimiter other{[this] { return now; },
                    [this](const base::Context&, std::chrono::nanoseconds d) {
                      slept.push_back(d);
                      return base::Error();
                    }};
  other.SetRate(1000);
  ASSERT_TRUE(other.Wait(base::Context::Background(), 3000).ok());
  EXPECT_EQ(slept.back(), 2s);
  other.SetRate(2000);  // a debt of 2000 bytes is now paid at 2000 bytes a second
  ASSERT_TRUE(other.Wait(base::Context::Background(), 1000).ok());
  EXPECT_EQ(slept.back(), 1500ms);
}

TEST_F(RateLimiterTest, SteadyTransferSettlesAtTheCap) {
  const int64_t rate = 4 << 20, piece = 256 << 10, total = 64 << 20;
  limiter.SetRate(rate);
  const auto start = now;
  for (int64_t got = 0; got < total; got += piece) {
    ASSERT_TRUE(limiter.Wait(base::Context::Background(), piece).ok());
    now += 100us;  // the piece's own transfer time
  }
  // The full bucket at the start lets the first second's worth through for free.
  const double seconds = std::chrono::duration<double>(now - start).count();
  EXPECT_NEAR(seconds, static_cast<double>(total - rate) / rate, 0.01);
}

TEST_F(RateLimiterTest, ConcurrentCallersShareOneBalance) {
  const int64_t rate = 1'000'000;
  std::atomic<int64_t> longest{0};
  RateLimiter shared{[this] { return now; },
                     [&](const base::Context&, std::chrono::nanoseconds d) {
                       int64_t v = longest.load();
                       while (d.count() > v && !longest.compare_exchange_weak(v, d.count())) {
                       }
                       return base::Error();
                     }};
  shared.SetRate(rate);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(shared.Wait(base::Context::Background(), rate / 10).ok());
    });
  for (auto& t : threads) t.join();
  // 4 seconds' worth booked at one moment against a full bucket: whoever came last owes 3 s.
  EXPECT_NEAR(static_cast<double>(longest.load()), 3e9, 10);
}

TEST(RateLimiter, EndedContextCutsTheSleepShort) {
  RateLimiter limiter;
  limiter.SetRate(1000);

  auto [expiring, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  auto start = Clock::now();
  base::Error err = limiter.Wait(expiring, 1'000'000);  // would sleep about 17 minutes
  EXPECT_TRUE(err.SameAs(base::ErrDeadlineExceeded)) << err.text();
  EXPECT_LT(Clock::now() - start, 5s);

  // No sleep needed, but the context has already ended.
  RateLimiter fresh;
  fresh.SetRate(1000);
  auto [ended, stop] = base::WithCancel(base::Context::Background());
  stop();
  EXPECT_TRUE(fresh.Wait(ended, 10).SameAs(base::ErrCanceled));
}

}  // namespace
}  // namespace updater
