// The node's status outbox: the task managers enqueue every persisted status, the agent session
// takes batches of them. It lives as long as the daemon, across sessions, so statuses enqueued
// while no session is open wait for the next one.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn-base/async/notify.hpp"
#include "vorn-dispatcher/status.hpp"

namespace vorn::dispatcher {

class SessionReporter {
 public:
  // A queue this long or longer makes an enqueue raise the flush signal.
  static constexpr std::size_t kFlushThreshold = 10'000;

  static std::shared_ptr<SessionReporter> create() { return std::make_shared<SessionReporter>(); }

  // Queues one status (or drops it as stale); raises the queued signal, and the flush signal when
  // the queue then holds kFlushThreshold or more, whether or not this status was queued.
  void enqueue(const core::Id& task_id, core::TaskStatus status);
  // At most `limit` entries in ascending id order, removed from the queue.
  std::vector<StatusEntry> take(std::size_t limit);
  // Puts back a batch taken earlier; raises nothing.
  void requeue(std::vector<StatusEntry> batch);
  std::size_t size() const;

  // Raised when the queue crosses the threshold; keeps one permit for the session's next wait.
  Notify& flush_signal() { return flush_signal_; }
  // Raised by every enqueue: what an idle session waits for instead of its report delay.
  Notify& queued_signal() { return queued_signal_; }

 private:
  mutable std::mutex mutex_;
  StatusQueue queue_;
  Notify flush_signal_;
  Notify queued_signal_;
};

}  // namespace vorn::dispatcher
