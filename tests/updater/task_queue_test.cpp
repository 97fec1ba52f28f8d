#include "updater/transfer/task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "base/scope_exit.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

task numbered(int idx) { return task{nullptr, idx, 0, 0}; }

std::vector<int> drain(taskQueue& q) {
  std::vector<int> out;
  while (auto t = q.take()) out.push_back(t->idx);
  return out;
}

// Tasks added ahead come before those not yet taken, in their own order; the rest keep
// theirs. After close the queue drains and then ends.
TEST(TaskQueue, AheadGoesBeforeWhatIsNotYetTaken) {
  taskQueue q;
  q.add({numbered(1), numbered(2), numbered(3)}, false);
  ASSERT_EQ(q.take()->idx, 1);
  q.add({numbered(10), numbered(11)}, true);
  q.add({numbered(4)}, false);
  q.close();
  EXPECT_EQ(drain(q), (std::vector<int>{10, 11, 2, 3, 4}));
}

// A worker with nothing to take waits for what is added later, and one waiting when the
// queue closes ends instead of hanging.
TEST(TaskQueue, WaitersWakeForLateTasksAndForClose) {
  taskQueue q;
  auto first = std::async(std::launch::async, [&] { return q.take(); });
  auto second = std::async(std::launch::async, [&] { return q.take(); });
  EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
  q.add({numbered(7)}, true);
  q.close();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  auto a = first.get(), b = second.get();
  EXPECT_NE(a.has_value(), b.has_value()) << "exactly one of them gets the task";
  EXPECT_EQ((a ? a : b)->idx, 7);
}

// Tasks added while several workers wait are each taken at once by one of them, with the
// queue still open: nothing waits for a close to wake the others.
TEST(TaskQueue, EveryIdleWorkerTakesALateTaskWithoutAClose) {
  taskQueue q;
  std::vector<std::future<std::optional<task>>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(std::async(std::launch::async, [&] { return q.take(); }));
  }
  base::ScopeExit closeFirst([&] { q.close(); });  // a failure must not leave one waiting
  EXPECT_EQ(workers[0].wait_for(20ms), std::future_status::timeout);
  q.add({numbered(1), numbered(2), numbered(3)}, false);
  std::vector<int> taken;
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "a task waits beside an idle worker";
    auto t = w.get();
    ASSERT_TRUE(t.has_value());
    taken.push_back(t->idx);
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace updater
