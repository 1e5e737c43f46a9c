// The newest status per task, waiting to be reported or written. A task's states only move
// forward, so the newest status is decided by its state code, not by arrival order: a status of
// a lower state than the one queued is stale and dropped.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "vorn-core/id.hpp"
#include "vorn-core/task_state.hpp"

namespace vorn::dispatcher {

inline constexpr std::string_view kStatusTarget = "vorn_dispatcher::status";

using StatusEntry = std::pair<core::Id, core::TaskStatus>;

class StatusQueue {
 public:
  // Queues the status unless the one queued for the task is of a later state (DEBUG, false).
  // A status of the same state replaces the queued one: the later report wins.
  bool push(const core::Id& task_id, core::TaskStatus status);
  // Puts back a taken batch. A tie goes to the queued status, which arrived after the batch was
  // taken.
  void requeue(std::vector<StatusEntry> batch);
  // Removes and answers the first `limit` entries in ascending id order.
  std::vector<StatusEntry> take_first(std::size_t limit);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<core::Id, core::TaskStatus> entries_;
};

}  // namespace vorn::dispatcher
