#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

Error ParallelFor(const Context& ctx, size_t n, size_t workers,
                  const std::function<Error(const Context& ctx, size_t i)>& fn) {
  if (n == 0) return ctx.Err();
  auto [inner, cancel] = WithCancel(ctx);
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards first
  Error first;
  // Init-captures: not every compiler we build with lets a lambda name a structured binding.
  auto work = [&, inner = inner, &cancel = cancel] {
    for (size_t i = next.fetch_add(1); i < n && inner.Err().ok(); i = next.fetch_add(1)) {
      Error err = fn(inner, i);
      if (err.ok()) continue;
      std::lock_guard lock(mu);
      if (first.ok()) first = err;
      cancel();
    }
  };
  {
    std::vector<std::jthread> threads;
    const size_t count = std::clamp<size_t>(workers, 1, n);
    try {
      threads.reserve(count);
      for (size_t w = 0; w < count; ++w) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: the ones that did start share the rest between them.
    }
    if (threads.empty()) work();
  }
  // A cancelled caller hears its own error, not a worker's "context canceled" wrapped in
  // whatever fn made of it.
  if (Error err = ctx.Err(); !err.ok()) return err;
  return first;
}

}  // namespace base
