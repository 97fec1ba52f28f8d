/*
 * Checks that a lock on a file has one holder at a time, that it follows the lock object when
 * moved, and that it ends with its holder. A lock taken elsewhere shows as ErrLocked, which
 * callers can tell from other failures such as a missing folder. TryLock reports a busy lock as an
 * error, so the tests probe the state by simply trying again.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/process.h"
#endif

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, OneHolderAtATimeUntilItLetsGo) {
  test::TempDir dir;
  const auto path = dir / "sync.lock";
  auto first = FileLock::TryLock(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Another handle of this same process is another holder.
  auto second = FileLock::TryLock(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrLocked)) << second.error().text();

  FileLock moved = std::move(*first);  // moving keeps the lock
  EXPECT_TRUE(moved.held());
  // The moved-from object must not have let go of the file, and held() alone would not show that;
  // a new attempt does.
  EXPECT_FALSE(FileLock::TryLock(path).ok());
  moved = FileLock();  // released by the assignment
  auto third = FileLock::TryLock(path);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_TRUE(third->held());
}

TEST(FileLock, MissingFolderIsAPlainError) {
  test::TempDir dir;
  auto lock = FileLock::TryLock(dir / "no/such/sync.lock");
  ASSERT_FALSE(lock.ok());
  // Callers may wait or retry on ErrLocked, which would be pointless for a folder that does not
  // exist.
  EXPECT_FALSE(base::Is(lock.error(), ErrLocked));
}

#ifndef _WIN32
TEST(FileLock, AKilledHolderLeavesNoLockBehind) {
  test::TempDir dir;
  const auto path = dir / "sync.lock";
  // Another process takes the lock as this one does (flock on an open of the file).
  auto holder = test::Process::Start({{"python3", "-c",
                                       "import fcntl, sys\n"
                                       "f = open(sys.argv[1], 'a')\n"
                                       "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                       "print('held', flush=True)\n"
                                       "sys.stdin.read()\n",
                                       path.string()},
                                      {},
                                      {},
                                      true,
                                      true});
  ASSERT_NE(holder, nullptr);
  // The line is printed after flock returns, so reading it proves that the lock is taken. The
  // script then blocks on its standard input and keeps the file open.
  ASSERT_EQ(holder->ReadLine(10s), "held");
  auto busy = FileLock::TryLock(path);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(base::Is(busy.error(), ErrLocked));

  holder->Kill();
  // Killing is asynchronous: the system drops the lock once the process has gone and its file is
  // closed, so trying before Wait returns could still find it busy.
  ASSERT_TRUE(holder->Wait(10s).has_value());
  auto taken = FileLock::TryLock(path);
  EXPECT_TRUE(taken.ok()) << taken.error().text();
}
#endif

}  // namespace
}  // namespace platform
