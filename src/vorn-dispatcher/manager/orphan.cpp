#include "vorn-base/log/log.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-dispatcher/manager/node_update.hpp"
#include "vorn-dispatcher/manager/sweep.hpp"

namespace vorn::dispatcher {

namespace {

bool orphanable(const core::Task& task, const core::Id& node_id) {
  const auto state = core::code(task.status.state);
  return task.node_id == node_id && state >= core::code(core::TaskState::Assigned) &&
         state <= core::code(core::TaskState::Running);
}

}  // namespace

// A node may hold more tasks than one transaction carries: they go in batches, each batch with
// its own timestamp, until none is left or a write fails (the node is orphaned once per outage,
// so a batch left behind would stay assigned to a dead node for good).
boost::asio::awaitable<void> orphan_tasks(Dispatcher dispatcher, core::Id node_id,
                                          OrphanCause cause) {
  Inner& inner = dispatcher.inner();
  const bool removed = cause == OrphanCause::Removed;
  for (;;) {
    const Timestamp now = Timestamp::from_system_clock(inner.clock->wall_now());
    std::vector<core::StoreAction> actions;
    {
      const cluster::StoreView view = inner.store.view();
      for (const auto& task : view.tasks_on(node_id)) {
        if (actions.size() == kOrphanBatch) break;
        if (!orphanable(*task, node_id)) continue;
        core::Task orphaned = *task;
        orphaned.status.state = core::TaskState::Orphaned;
        orphaned.status.message =
            removed ? "node removed; task orphaned" : "node is down; task orphaned";
        orphaned.status.timestamp = now;
        orphaned.status.applied_by = inner.node_id;
        orphaned.status.applied_at = now;
        // Every task writer stamps the change.
        orphaned.meta.updated_at = now;
        actions.push_back(core::StoreAction::update(core::StoreObject{std::move(orphaned)}));
      }
    }
    if (actions.empty()) co_return;
    const std::size_t count = actions.size();
    auto written = co_await inner.store.propose(std::move(actions));
    if (!written) {
      VORN_WARN(kManagerTarget)
          .field("node_id", node_id.str())
          .field("error", written.error().message())
          .message("cannot orphan the tasks of a down node");
      co_return;
    }
    if (removed) {
      VORN_INFO(kManagerTarget)
          .field("node_id", node_id.str())
          .field("tasks", count)
          .message("node removed: tasks orphaned");
    } else {
      VORN_WARN(kManagerTarget)
          .field("node_id", node_id.str())
          .field("tasks", count)
          .message("node down too long: tasks orphaned");
    }
  }
}

}  // namespace vorn::dispatcher
