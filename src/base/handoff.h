#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

// An unbuffered hand-off between tasks: Send returns only once a receiver has taken the
// value, so a feeder never runs ahead of its workers. Any number of senders and receivers.
template <class T>
class Handoff {
 public:
  // Waits for a receiver to take v. False when ctx ended or the hand-off was closed first;
  // then no receiver got v.
  bool Send(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    if (!waitFor(lock, ctx, [&] { return closed_ || !slot_.has_value(); }) || closed_) {
      return false;
    }
    slot_ = std::move(v);
    const uint64_t mine = ++sent_;
    cv_.notify_all();
    if (waitFor(lock, ctx, [&] { return taken_ >= mine; })) return true;
    if (taken_ >= mine) return true;  // taken just as the context ended
    slot_.reset();                    // take it back: nobody will see it
    --sent_;
    cv_.notify_all();
    return false;
  }

  // The next value, or nothing once the hand-off is closed.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  // Wakes every waiting receiver with nothing; later sends fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // Waits until pred holds (true) or ctx ends (false).
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred pred) {
    std::stop_token token = ctx.token();
    while (!pred()) {
      if (!ctx.Err().ok()) return false;
      if (auto deadline = ctx.deadline()) {
        cv_.wait_until(lock, token, *deadline, pred);
      } else {
        cv_.wait(lock, token, pred);
      }
    }
    return true;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace base
