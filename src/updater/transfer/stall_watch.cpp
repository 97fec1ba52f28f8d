#include "updater/transfer/stall_watch.h"

#include <limits>

namespace updater {

using Clock = std::chrono::steady_clock;

stallWatch::stallWatch(std::chrono::nanoseconds timeout)
    : timeout_(timeout), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

stallWatch::~stallWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

stallWatch::timer& stallWatch::newTimer() {
  std::lock_guard lock(mu_);
  timers_.emplace_back(*this);
  return timers_.back();
}

int64_t stallWatch::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void stallWatch::timer::arm(const base::CancelFunc& cancel) {
  std::lock_guard lock(w_.mu_);
  deadline_.store(w_.nowNs() + w_.timeout_.count(), std::memory_order_relaxed);
  cancel_ = &cancel;
  // The thread may be sleeping with nothing armed; a new deadline is never earlier than
  // the others (one time-out for all), but it has to be seen.
  w_.changed_ = true;
  w_.cv_.notify_one();
}

void stallWatch::timer::rearm() {
  deadline_.store(w_.nowNs() + w_.timeout_.count(), std::memory_order_relaxed);
}

void stallWatch::timer::stop() {
  std::lock_guard lock(w_.mu_);
  cancel_ = nullptr;
}

void stallWatch::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const int64_t now = nowNs();
    int64_t next = std::numeric_limits<int64_t>::max();
    for (timer& t : timers_) {
      if (t.cancel_ == nullptr) continue;
      const int64_t d = t.deadline_.load(std::memory_order_relaxed);
      if (d <= now) {
        (*t.cancel_)();
        t.cancel_ = nullptr;
      } else if (d < next) {
        next = d;
      }
    }
    changed_ = false;
    auto pred = [this] { return changed_; };
    if (next == std::numeric_limits<int64_t>::max()) {
      cv_.wait(lock, stop, pred);
    } else {
      cv_.wait_until(lock, stop, Clock::time_point(std::chrono::nanoseconds(next)), pred);
    }
  }
}

}  // namespace updater
