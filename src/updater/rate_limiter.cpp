#include "updater/rate_limiter.h"

#include "updater/transfer/mirrors.h"

namespace updater {

RateLimiter::RateLimiter() : RateLimiter(&Clock::now, &sleepCtx) {}

RateLimiter::RateLimiter(NowFunc now, SleepFunc sleep)
    : now_(std::move(now)), sleep_(std::move(sleep)) {}

void RateLimiter::SetRate(int64_t bytesPerSecond) {
  rate_.store(bytesPerSecond, std::memory_order_relaxed);
}

base::Error RateLimiter::Wait(const base::Context& ctx, int64_t n) {
  const auto r = static_cast<double>(rate_.load(std::memory_order_relaxed));
  if (r <= 0) return base::Error();

  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    if (last_ == Clock::time_point{}) {
      last_ = now;
      tokens_ = r;  // a new limiter starts with a full bucket
    }
    tokens_ += std::chrono::duration<double>(now - last_).count() * r;
    if (tokens_ > r) tokens_ = r;
    last_ = now;
    // Booked before sleeping, so that concurrent callers queue up behind this debt.
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) wait = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / r * 1e9));
  }
  return sleep_(ctx, wait);
}

}  // namespace updater
