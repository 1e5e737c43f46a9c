/*
 * Queues task statuses under one mutex and signals after each push, with a second signal once the
 * queue reaches kFlushThreshold; batches are taken out and can be put back.
 */
#include "vorn-dispatcher/agent/reporter.hpp"

namespace vorn::dispatcher {

void SessionReporter::enqueue(const core::Id& task_id, core::TaskStatus status) {
  std::size_t length = 0;
  {
    const std::lock_guard lock(mutex_);
    queue_.push(task_id, std::move(status));
    length = queue_.size();
  }
  // Notifies after the lock is released, so a woken waiter need not block on it.
  queued_signal_.notify_one();
  if (length >= kFlushThreshold) flush_signal_.notify_one();
}

std::vector<StatusEntry> SessionReporter::take(std::size_t limit) {
  if (limit == 0) return {};
  const std::lock_guard lock(mutex_);
  return queue_.take_first(limit);
}

void SessionReporter::requeue(std::vector<StatusEntry> batch) {
  const std::lock_guard lock(mutex_);
  queue_.requeue(std::move(batch));
}

std::size_t SessionReporter::size() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace vorn::dispatcher
