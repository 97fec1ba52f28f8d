/*
 * Runs ParallelFor with counting callbacks to check coverage, the thread limit and how it stops.
 * Callbacks run concurrently, so their shared counters are atomic.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace base {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceOnBoundedThreads) {
  for (size_t n : {0, 1, 3, 1000}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> seen(n);
    std::atomic<int> running{0}, most{0};
    Error err = ParallelFor(Context::Background(), n, 4, [&](const Context&, size_t i) {
      int now = ++running;
      // Raises the maximum without a lock. A failed exchange reloads m: with now 3 and m 2, if
      // another thread stores 4 first, m becomes 4 and the loop ends.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      ++seen[i];
      --running;
      return Error();
    });
    EXPECT_TRUE(err.ok());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    EXPECT_LE(most.load(), 4);
  }
}

TEST(ParallelFor, FirstErrorCancelsTheRest) {
  const Error boom = Error::New("boom");
  std::atomic<size_t> calls{0};
  Error err = ParallelFor(Context::Background(), 10000, 2, [&](const Context& ctx, size_t i) {
    ++calls;
    if (i == 5) return boom;
    // Once index 5 fails, other calls may return a cancellation error, which must not displace
    // boom.
    return ctx.Err();
  });
  EXPECT_TRUE(Is(err, boom));
  EXPECT_LT(calls.load(), 10000u);
}

TEST(ParallelFor, CallerCancelIsReturnedUnwrapped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err = ParallelFor(ctx, 100, 3, [&](const Context& inner, size_t i) {
    if (i == 10) cancel();
    if (!inner.Err().ok()) return Wrapf(inner.Err(), "step {}: {}", i, inner.Err());
    return Error();
  });
  EXPECT_TRUE(Is(err, ErrCanceled));
  // Is would also accept the "step" wrapper, so comparing the text is what shows that the bare
  // error came back.
  EXPECT_EQ(err.text(), ErrCanceled.text());
}

}  // namespace
}  // namespace base
