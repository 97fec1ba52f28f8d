/*
 * Runs a callback on a fixed schedule, sleeping on a private condition variable that a stop
 * request interrupts.
 */
#include "updater/tick.h"

#include <condition_variable>
#include <mutex>

namespace updater {

void tick(std::stop_token stop, const std::function<void()>& fn, std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = Clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
    if (Clock::now() < next) continue;  // woken early
    fn();
    next += period;
    // With a 250 ms period, a call due at 250 that ends at 800 moves next from 500 to 1050.
    if (auto now = Clock::now(); next <= now) next = now + period;
  }
}

}  // namespace updater
