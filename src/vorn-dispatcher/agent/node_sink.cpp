/*
 * Accepts every assignment and runs nothing, so a session can go on without a node agent behind
 * it. The constructor warns once, and each task handed over is logged at debug level.
 */
#include "vorn-dispatcher/agent/node_sink.hpp"

namespace vorn::dispatcher {

IdleSink::IdleSink() {
  VORN_WARN(kSinkTarget)
      .message(
          "the node agent is not built into this vornd; assigned tasks are accepted and not run");
}

// Reports no driven tasks, in agreement with task_ids(), so this sink never names a task to
// release.
Awaitable<WorkerResult<DrivenTasks>> IdleSink::init(TaskIdSet) { co_return DrivenTasks{}; }

Awaitable<TaskIdSet> IdleSink::task_ids() { co_return TaskIdSet{}; }

Awaitable<WorkerResult<>> IdleSink::apply_task(core::Task task) {
  VORN_DEBUG(kSinkTarget)
      .field("task_id", task.id.str())
      .message("no node agent: the assigned task is not run");
  co_return WorkerResult<>{};
}

Awaitable<WorkerResult<>> IdleSink::remove_task(core::Id) { co_return WorkerResult<>{}; }

Awaitable<WorkerResult<>> IdleSink::apply_network(NetworkAssignment) { co_return WorkerResult<>{}; }

Awaitable<WorkerResult<>> IdleSink::remove_network(core::Id) { co_return WorkerResult<>{}; }

Awaitable<void> IdleSink::networks_synced(std::vector<NetworkAssignment>) { co_return; }

}  // namespace vorn::dispatcher
