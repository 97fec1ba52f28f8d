/*
 * Keeps the end of a context in a shared State and passes it down the tree. Each derived state
 * registers a callback on its parent's stop source, and that callback ends the child with the
 * parent's error. DerivedFactory hands the new state out twice, as a Context to watch and a
 * CancelFunc to end it. No timer runs for deadlines: they take effect when End() or CurrentErr()
 * compares them with the clock.
 */
#include "base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace base {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;

  std::mutex mu;  // guards err
  Error err;

  // Forwards the parent's end to this context. Declared last so that it is removed first.
  std::optional<std::stop_callback<std::function<void()>>> fromParent;

  // Records why the context ended (the first reason wins) and wakes every waiter.
  void End(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (!err.ok()) return;
      // A deadline that has passed already ended the context, whoever noticed first.
      err = deadline && Clock::now() >= *deadline ? ErrDeadlineExceeded : why;
    }
    // Must run after mu is released: it calls the children's callbacks on this thread, and they
    // lock mu again through CurrentErr().
    source.request_stop();
  }

  Error CurrentErr() {
    {
      std::lock_guard lock(mu);
      if (!err.ok()) return err;
    }
    if (deadline && Clock::now() >= *deadline) {
      End(ErrDeadlineExceeded);
      std::lock_guard lock(mu);
      return err;
    }
    return Error();
  }
};

struct DerivedFactory {
  static Derived Make(const Context& parent, std::optional<Context::Clock::time_point> when) {
    auto state = std::make_shared<Context::State>();
    state->deadline = parent.deadline();
    // The earlier deadline wins: under a parent with 5 s left, a timeout of 10 s still ends after
    // 5 s.
    if (when && (!state->deadline || *when < *state->deadline)) state->deadline = when;
    std::shared_ptr<Context::State> parentState = parent.s_;
    // A plain pointer, because the callback lives inside this state and a shared_ptr would form a
    // cycle that is never freed.
    Context::State* raw = state.get();
    // The callback runs at once when the parent has already ended.
    state->fromParent.emplace(parentState->source.get_token(),
                              [raw, parentState] { raw->End(parentState->CurrentErr()); });
    return Derived{Context(state), CancelFunc(state)};
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

Error Context::Err() const { return s_->CurrentErr(); }

Error Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so a spurious wake-up goes back to waiting; just a stop or the time
  // limit gets past here.
  cv.wait_until(lock, s_->source.get_token(), until, [] { return false; });
  return Err();
}

std::stop_token Context::token() const { return s_->source.get_token(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

// Cancels the context held so far before taking over the other one; the self-check keeps a
// self-move from cancelling.
CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    s_ = std::move(other.s_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() const {
  if (s_) s_->End(ErrCanceled);
}

Derived WithCancel(const Context& parent) { return DerivedFactory::Make(parent, std::nullopt); }

Derived WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return DerivedFactory::Make(
      parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d));
}

Derived WithDeadline(const Context& parent, Context::Clock::time_point when) {
  return DerivedFactory::Make(parent, when);
}

}  // namespace base
