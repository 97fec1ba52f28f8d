#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "updater/transfer/download_internal.h"

namespace updater {

// The tasks of one download in the order the workers take them. Tasks may still be added
// while the workers run (the large files of a host whose range probe is still on its way).
class taskQueue {
 public:
  // Adds tasks, in their order, behind those not yet taken, or with ahead in front of them.
  void add(std::vector<task> tasks, bool ahead);
  // No task will be added any more: once the rest is taken, take ends.
  void close();
  // The next task; waits while there is none and the queue is open. Empty once the queue
  // is closed and drained.
  std::optional<task> take();

 private:
  std::mutex mu_;  // guards tasks_ and closed_
  std::condition_variable cv_;
  std::deque<task> tasks_;
  bool closed_ = false;
};

}  // namespace updater
