/*
 * Keeps one status per task in a map ordered by id and settles every meeting of two statuses by
 * state code. push and requeue differ only on a tie, where push takes the incoming status and
 * requeue keeps the queued one.
 */
#include "vorn-dispatcher/status.hpp"

#include <algorithm>

#include "vorn-base/log/log.hpp"

namespace vorn::dispatcher {

bool StatusQueue::push(const core::Id& task_id, core::TaskStatus status) {
  const auto it = entries_.find(task_id);
  if (it == entries_.end()) {
    entries_.emplace(task_id, std::move(status));
    return true;
  }
  // Strictly greater, so an equal state falls through and replaces the queued report.
  if (core::code(it->second.state) > core::code(status.state)) {
    VORN_DEBUG(kStatusTarget)
        .field("task_id", task_id.str())
        .field("pending", core::to_string(it->second.state))
        .field("dropped", core::to_string(status.state))
        .message("dropping a status that regresses the one already queued");
    return false;
  }
  it->second = std::move(status);
  return true;
}

void StatusQueue::requeue(std::vector<StatusEntry> batch) {
  for (auto& [task_id, status] : batch) {
    const auto it = entries_.find(task_id);
    if (it == entries_.end()) {
      entries_.emplace(std::move(task_id), std::move(status));
    } else if (core::code(it->second.state) < core::code(status.state)) {
      it->second = std::move(status);
    }
  }
}

std::vector<StatusEntry> StatusQueue::take_first(std::size_t limit) {
  std::vector<StatusEntry> out;
  // Capped by the queue's size, so a limit of 10 with 3 entries reserves 3.
  out.reserve(std::min(limit, entries_.size()));
  while (out.size() < limit && !entries_.empty()) {
    // A map's key is const while in place; extracting the node lets the id be moved out instead of
    // copied.
    auto node = entries_.extract(entries_.begin());
    out.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  return out;
}

}  // namespace vorn::dispatcher
