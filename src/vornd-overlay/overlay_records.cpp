/*
 * Keeps each detached task's id in both a set and an insertion-ordered queue, and gives out the
 * records only against a held guard.
 */
#include "vornd-overlay/overlay_records.hpp"

#include <algorithm>

#include "vorn-base/assert.hpp"

namespace vorn::daemon::overlay_manager {

void DetachedTasks::insert(const core::Id& task_id) {
  // A repeated id keeps its old place, so it is not made newer.
  if (!ids_.insert(task_id).second) return;
  order_.push_back(task_id);
  while (order_.size() > kLimit) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void DetachedTasks::erase(const core::Id& task_id) {
  if (ids_.erase(task_id) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), task_id));
}

Inner& OverlayRecords::get(const AsyncMutex::Guard& held) {
  VORN_ASSERT(static_cast<bool>(held), "the overlay state is read without its lock");
  return inner_;
}

}  // namespace vorn::daemon::overlay_manager
