#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace updater {

// A token bucket shared by every connection of an updater, so that a speed cap holds for
// their sum. Each connection reports every piece it has just received with Wait, which books
// the bytes and sleeps until the average is back under the cap. The bucket holds at most one
// second of traffic: after an idle spell a burst of `rate` bytes passes without sleeping.
//
// SetRate and Wait may be called from any thread, Wait by any number of callers at once.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;
  using SleepFunc = std::function<base::Error(const base::Context&, std::chrono::nanoseconds)>;

  // Unlimited until SetRate gives a positive cap.
  RateLimiter();
  // For tests: a clock and a sleep of their own in place of the monotonic clock and sleepCtx.
  RateLimiter(NowFunc now, SleepFunc sleep);

  // The cap in bytes per second; 0 or less switches the limit off. Applies from the next
  // Wait; the balance is left alone (a balance above a lowered cap is cut at that Wait, a
  // debt is paid off at the new rate).
  void SetRate(int64_t bytesPerSecond);
  int64_t Rate() const { return rate_.load(std::memory_order_relaxed); }

  // Books n bytes just received and sleeps as long as the cap requires. Returns ctx's error
  // when ctx ends during the sleep, or had ended and there was no need to sleep; the bytes
  // stay booked either way. Unlimited, it returns at once without booking anything.
  base::Error Wait(const base::Context& ctx, int64_t n);

 private:
  // Read once per Wait without the lock; not tied to the balance's invariants.
  std::atomic<int64_t> rate_{0};

  // Constant after construction.
  NowFunc now_;
  SleepFunc sleep_;

  std::mutex mu_;  // guards tokens_ and last_; never held while sleeping
  double tokens_ = 0;
  Clock::time_point last_{};  // the zero time until the first limited Wait
};

}  // namespace updater
