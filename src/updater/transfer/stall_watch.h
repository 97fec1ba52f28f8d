#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/context.h"

namespace updater {

// Watches the silence of many connections with one thread, so that an attempt costs no
// thread and a piece costs one relaxed store. Each connection owns a timer; the thread
// sleeps until the earliest deadline, and a deadline that moved on meanwhile just makes it
// sleep again.
class stallWatch {
 public:
  class timer {
   public:
    // Starts watching: cancel is called once, from the watch's thread, when rearm has not
    // been called for the watch's time-out. cancel must stay valid until stop returns.
    void arm(const base::CancelFunc& cancel);
    // Pushes the deadline one time-out from now; any thread, no lock.
    void rearm();
    // After stop returns, cancel is not called any more.
    void stop();

    // Made by stallWatch::newTimer only.
    explicit timer(stallWatch& w) : w_(w) {}

   private:
    friend class stallWatch;
    stallWatch& w_;
    std::atomic<int64_t> deadline_{0};          // steady-clock nanoseconds
    const base::CancelFunc* cancel_ = nullptr;  // guarded by w_.mu_; null when stopped
  };

  explicit stallWatch(std::chrono::nanoseconds timeout);
  ~stallWatch();  // stops and joins the thread
  stallWatch(const stallWatch&) = delete;
  stallWatch& operator=(const stallWatch&) = delete;

  // A timer that lives as long as the watch; one per connection.
  timer& newTimer();

 private:
  void run(std::stop_token stop);
  int64_t nowNs() const;

  const std::chrono::nanoseconds timeout_;
  std::mutex mu_;  // guards timers_ (the list and each cancel_) and changed_
  std::condition_variable_any cv_;
  std::deque<timer> timers_;  // a deque keeps references stable as it grows
  bool changed_ = false;
  std::jthread thread_;  // started last, joined first
};

}  // namespace updater
