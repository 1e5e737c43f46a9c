/*
 * Decides which task ids a sweep must leave alone, in two stages. claimed_tasks gathers one set
 * for a whole pass from the store view, the local records and the driven tasks; claimed_now goes
 * back to those sources for a single id just before something is removed. The second look is
 * needed because a pass suspends many times, and a task may arrive after the set was built.
 */
#include "vornd-reconcile/claims.hpp"

#include "vorn-base/log/log.hpp"

namespace vorn::daemon::reconcile {

namespace {

// Relies on the numeric order of TaskState: a state at or above Assigned counts, so the value
// given to a new enumerator decides whether its tasks keep their leftovers.
bool claims_by_state(core::TaskState state) {
  return static_cast<std::uint16_t>(state) >= static_cast<std::uint16_t>(core::TaskState::Assigned);
}

// A task with no node yet claims nothing here.
bool claims_on(const core::Task& task, const std::string& node_id) {
  return task.node_id && task.node_id->str() == node_id && claims_by_state(task.status.state);
}

}  // namespace

ClaimSet live_tasks(const cluster::StoreView& view, const std::string& node_id) {
  ClaimSet out;
  for (const auto& task : view.tasks()) {
    if (claims_on(*task, node_id)) out.insert(task->id.str());
  }
  return out;
}

boost::asio::awaitable<std::optional<ClaimSet>> claimed_tasks(const role::ClusterCore* cluster_now,
                                                              const SweepHost& host) {
  ClaimSet claims;
  if (cluster_now && cluster_now->manager)
    claims = live_tasks(cluster_now->manager->store.view(), cluster_now->node_id);
  try {
    for (auto& id : co_await host.local_task_ids()) claims.insert(std::move(id));
  } catch (const std::exception& e) {
    VORN_ERROR(kTarget)
        .field("error", e.what())
        .message("cannot read this node's task claims; leftovers are kept until the next start");
    co_return std::nullopt;
  }
  for (const auto& id : co_await host.driven_task_ids()) claims.insert(id);
  co_return claims;
}

boost::asio::awaitable<bool> claimed_now(const std::string& task_id,
                                         const role::ClusterCore* cluster_now,
                                         const SweepHost& host) {
  bool claimed = false;
  if ((co_await host.driven_task_ids()).count(task_id) != 0) claimed = true;
  if (!claimed) {
    try {
      claimed = host.has_local_record(task_id);
    } catch (const std::exception&) {
      claimed = true;
    }
  }
  if (!claimed && cluster_now && cluster_now->manager) {
    // A name that does not parse as an id cannot be looked up in the store, so it stays unclaimed.
    if (const auto id = core::Id::parse(task_id)) {
      const auto task = cluster_now->manager->store.view().task(*id);
      claimed = task && claims_on(*task, cluster_now->node_id);
    }
  }
  if (claimed) {
    VORN_DEBUG(kTarget)
        .field("task_id", task_id)
        .message("claimed since the pass began; left alone");
  }
  co_return claimed;
}

}  // namespace vorn::daemon::reconcile
