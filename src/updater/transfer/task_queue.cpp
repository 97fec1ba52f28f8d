#include "updater/transfer/task_queue.h"

#include <iterator>

namespace updater {

void taskQueue::add(std::vector<task> tasks, bool ahead) {
  {
    std::lock_guard lock(mu_);
    tasks_.insert(ahead ? tasks_.begin() : tasks_.end(), std::make_move_iterator(tasks.begin()),
                  std::make_move_iterator(tasks.end()));
  }
  cv_.notify_all();
}

void taskQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<task> taskQueue::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !tasks_.empty() || closed_; });
  if (tasks_.empty()) return std::nullopt;
  task t = std::move(tasks_.front());
  tasks_.pop_front();
  return t;
}

}  // namespace updater
