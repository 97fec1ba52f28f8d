/*
 * Checks that one holder exists per id and scope, and that later starts are passed on to it.
 * Taking the lock gives a non-null holder to the first start and a successful null to a later one,
 * whose arguments and working folder reach the first one's callback. That callback fills an inbox
 * guarded by a mutex, and the tests wait on its condition variable.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>

namespace platform {
namespace {

// Collects what later starts handed over.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondStart> got;

  std::function<void(SecondStart)> sink() {
    // The callback keeps a pointer to this Inbox, so the Inbox must outlive the lock; the tests
    // declare it first, which destroys it last.
    return [this](SecondStart s) {
      std::lock_guard lock(mu);
      got.push_back(std::move(s));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so a handover that came before the wait still
    // counts.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// A lock id of this test run only, so tests and developers' launchers never meet.
std::string uniqueId() { return "test-" + std::to_string(std::random_device{}()); }

TEST(InstanceLock, SecondStartHandsItselfToTheFirst) {
  const std::string id = uniqueId();
  Inbox inbox;
  auto first = TakeInstanceLock(id, "/cfg/a", {}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(*first, nullptr);

  auto second = TakeInstanceLock(id, "/cfg/a", {"--updated", "x y"}, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // Null without an error means that the start was handed over and this process holds nothing.
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(inbox.WaitFor(1));
  {
    std::lock_guard lock(inbox.mu);
    EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"--updated", "x y"}));
    EXPECT_EQ(inbox.got[0].workdir, std::filesystem::current_path().string());
  }

  // Another scope is another instance.
  auto other = TakeInstanceLock(id, "/cfg/b", {}, nullptr);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, nullptr);
}

TEST(InstanceLock, IsFreeAgainOnceTheHolderIsGone) {
  const std::string id = uniqueId();
  {
    // The holder lives until the end of this block, which is what frees the id for the next take.
    auto held = TakeInstanceLock(id, "", {}, nullptr);
    ASSERT_TRUE(held.ok());
    ASSERT_NE(*held, nullptr);
  }
  Inbox inbox;
  auto again = TakeInstanceLock(id, "", {}, inbox.sink());
  ASSERT_TRUE(again.ok());
  ASSERT_NE(*again, nullptr);
  // And it serves later starts in turn, more than once.
  for (int i = 0; i < 2; ++i) {
    // Each pass is a fresh handover, so a holder that stopped listening after the first would fail
    // here or at the final wait for two.
    auto later = TakeInstanceLock(id, "", {std::to_string(i)}, nullptr);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(*later, nullptr);
  }
  EXPECT_TRUE(inbox.WaitFor(2));
}

}  // namespace
}  // namespace platform
