#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

// A cancellation context: every operation that waits or touches the network takes one as
// its first argument and ends early once it is done, returning Err() (possibly wrapped).
// Cheap to copy; copies share one state. Safe to use from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // Ok while the context is live; then ErrCanceled or ErrDeadlineExceeded, for good.
  Error Err() const;
  // Waits d, or less when the context ends first. Returns ok after the full wait,
  // otherwise Err().
  Error WaitFor(std::chrono::nanoseconds d) const;
  // Stops when the context is cancelled (a passing deadline is seen by Err() and by waits
  // that include deadline() in their time limit).
  std::stop_token token() const;
  std::optional<Clock::time_point> deadline() const;

  struct State;

 private:
  friend struct Derived;
  friend class CancelFunc;
  friend struct DerivedFactory;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Cancels the context it was made with. Move-only; callable from any thread and
// idempotent. Its destructor cancels too, so a derived context never outlives its scope.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  void operator()() const;

 private:
  friend struct DerivedFactory;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

struct Derived {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when the parent ends or when cancel is called.
Derived WithCancel(const Context& parent);
// A child that also ends, with ErrDeadlineExceeded, after d.
Derived WithTimeout(const Context& parent, std::chrono::nanoseconds d);
Derived WithDeadline(const Context& parent, Context::Clock::time_point when);

}  // namespace base
