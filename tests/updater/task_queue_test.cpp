#include "updater/transfer/task_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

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

}  // namespace
}  // namespace updater
