#include "vorn-dispatcher/manager/manager_list.hpp"

#include <algorithm>

namespace vorn::dispatcher {

ManagerList manager_list(const cluster::StoreView& view) {
  ManagerList out;
  for (const auto& node : view.nodes()) {
    if (node->manager_status && !node->manager_status->addr.empty()) {
      out.push_back(StreamedManager{node->id, node->manager_status->addr});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const StreamedManager& a, const StreamedManager& b) {
    return a.node_id < b.node_id;
  });
  return out;
}

std::shared_ptr<const ManagerList> ManagerLists::get(const cluster::StoreView& view) {
  const auto& applied = view.contents().last_applied;
  // A store that has applied nothing has no position to share a list by.
  if (!applied) return std::make_shared<const ManagerList>(manager_list(view));
  const std::uint64_t position = applied->index;
  {
    const std::lock_guard lock(mutex_);
    if (list_ && position_ == position) return list_;
  }
  // Built outside the lock; the sessions reading other positions meanwhile build their own.
  auto built = std::make_shared<const ManagerList>(manager_list(view));
  const std::lock_guard lock(mutex_);
  ++builds_;
  if (list_ && position_ == position) return list_;
  if (!list_ || position_ < position) {
    position_ = position;
    list_ = built;
  }
  return built;
}

std::uint64_t ManagerLists::builds() const {
  const std::lock_guard lock(mutex_);
  return builds_;
}

}  // namespace vorn::dispatcher
