/*
 * Checks how cancellation and deadlines travel from a context to those derived from it, and that
 * waits end with the right reason. Several tests wait for an hour on purpose: they finish quickly
 * only if the wait is really interrupted.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Err().ok());

  // The cancel may land before or during the wait below; both orders must give the same result.
  std::jthread canceller([&] { cancelParent(); });
  auto start = std::chrono::steady_clock::now();
  Error err = child.WaitFor(1h);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
}

TEST(Context, ChildCancelLeavesParentLive) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  {
    auto [child, cancelChild] = WithCancel(parent);
    cancelChild();
    cancelChild();  // idempotent
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  }
  EXPECT_TRUE(parent.Err().ok());
}

// The context is copied out of the inner scope, where the cancel function dies without having been
// called. The copy must then report cancellation.
TEST(Context, DestroyingTheCancelFuncEndsTheContext) {
  Context kept = Context::Background();
  {
    auto derived = WithCancel(Context::Background());
    kept = derived.ctx;
  }
  EXPECT_TRUE(Is(kept.Err(), ErrCanceled));
}

TEST(Context, DeadlinePassesToChildrenAndIsReportedDistinctly) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  // The child asked for an hour, but it can't outlive its parent, so it takes over the earlier
  // deadline of 20 ms.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  Error err = child.WaitFor(1h);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_FALSE(Is(err, ErrCanceled));
  cancel();  // the first reason stays
  EXPECT_TRUE(Is(parent.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  // The token must be stopped as well as the error set, since code that waits on the token alone
  // would otherwise miss the end.
  EXPECT_TRUE(child.token().stop_requested());
}

TEST(Context, WaitForReturnsOkAfterTheFullWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(ctx.WaitFor(1ms).ok());
  EXPECT_TRUE(ctx.WaitFor(0ms).ok());
}

TEST(Context, ManyThreadsCancelAndWaitAtOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = WithCancel(Context::Background());
    // Declared after root and cancel, so it is destroyed first: its threads are joined before the
    // cancel function they refer to goes away.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([ctx = root] {
        // Depending on timing, this derives from a live context or from one already cancelled, so
        // both paths race with the cancel over the rounds.
        auto [c, cc] = WithCancel(ctx);
        EXPECT_TRUE(IsContextError(c.WaitFor(1h)));
      });
    }
    threads.emplace_back([&] { cancel(); });
  }
}

}  // namespace
}  // namespace base
