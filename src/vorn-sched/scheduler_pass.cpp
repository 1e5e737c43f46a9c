// One scheduling pass and the scheduler's four writes: assign, record why a task cannot be
// placed, shut down a task of an outdated revision and confirm a preassigned task. Every write is
// one transaction of one task update carrying the version the mirror saw, awaited before the next.
#include <utility>

#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"
#include "vorn-sched/scheduler.hpp"

namespace vorn::sched {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAssignWhat = "assign task";
constexpr std::string_view kConfirmWhat = "confirm preassigned task";
constexpr std::string_view kUnschedulableWhat = "record unschedulable task";
constexpr std::string_view kShutdownWhat = "shut down outdated task";

constexpr std::string_view kAssignedMessage = "scheduler assigned task to node";
constexpr std::string_view kConfirmedMessage =
    "scheduler confirmed task can run on preassigned node";
constexpr std::string_view kShutdownMessage =
    "scheduler shut down a task of an outdated service revision";

}  // namespace

core::Task SchedulerLoop::restated(const core::Task& record, core::TaskState state,
                                   std::string_view message) const {
  core::Task updated = record;
  // A status of the scheduler's own: nothing of what a node reported before is kept.
  const Timestamp now = wall_now();
  updated.status = core::TaskStatus{};
  updated.status.timestamp = now;
  updated.status.state = state;
  updated.status.message = std::string(message);
  updated.meta.updated_at = now;
  return updated;
}

asio::awaitable<void> SchedulerLoop::tick() {
  tick_at_.clear();
  hard_deadline_.reset();
  if (!preassigned_.empty()) co_await process_preassigned();
  co_await schedule_batch();
  // Work left waiting without a request of its own is looked at again after the longest delay.
  if ((!queued_.empty() || !preassigned_.empty()) && !tick_at_.is_armed()) {
    tick_at_.arm_at(clock_->now() + config_.max_debounce);
  }
}

asio::awaitable<void> SchedulerLoop::schedule_batch() {
  const TaskMap batch = std::exchange(queued_, {});
  std::vector<TaskRef> abandoned;
  std::map<ServiceRevision, std::vector<TaskRef>> groups;
  std::vector<TaskRef> singles;
  // Tasks of one revision mostly follow each other in id order: the group of the previous task
  // is tried before the map (its entry stays where it is while others are added).
  std::pair<const ServiceRevision, std::vector<TaskRef>>* last_group = nullptr;
  for (const auto& [id, task] : batch) {
    if (task->node_id) continue;
    if (is_desired_stopped_pending(*task)) {
      abandoned.push_back(task);
    } else if (task->spec_version) {
      if (last_group == nullptr || last_group->first.spec_version != task->spec_version ||
          last_group->first.service_id != task->service_id) {
        last_group = &*groups.try_emplace(ServiceRevision::of(*task)).first;
      }
      last_group->second.push_back(task);
    } else {
      singles.push_back(task);
    }
  }
  for (TaskRef& task : abandoned) co_await abandon(std::move(task));
  for (auto& group : groups) co_await schedule_group(std::move(group.second));
  for (TaskRef& task : singles) {
    std::vector<TaskRef> alone;
    alone.push_back(std::move(task));
    co_await schedule_group(std::move(alone));
  }
}

asio::awaitable<void> SchedulerLoop::schedule_group(std::vector<TaskRef> tasks) {
  Pipeline pipeline;
  GroupPlacement placed = place_group(nodes_, tasks, pipeline, wall_now());
  // Built once per group: the counters describe the nodes the group's last task met.
  const std::string explanation = placed.unplaced.empty() ? std::string() : pipeline.explain();
  for (Assignment& placement : placed.assignments) co_await assign(std::move(placement));
  if (!placed.unplaced.empty()) {
    co_await no_suitable_node(std::move(placed.unplaced), explanation);
  }
}

asio::awaitable<void> SchedulerLoop::assign(Assignment placement) {
  const TaskRef& record = placement.task;
  if (!node_is_current(placement.node_id, placement.node_version)) {
    VORN_DEBUG(kSchedulerTarget)
        .in(span_)
        .field("task_id", record->id.str())
        .field("node_id", placement.node_id.str())
        .message("node changed mid-batch; re-queueing");
    release_on(placement.node_id, record->id);
    requeue(record->id);
    co_return;
  }
  core::Task updated = restated(*record, core::TaskState::Assigned, kAssignedMessage);
  updated.node_id = placement.node_id;
  VORN_INFO(kSchedulerTarget)
      .in(span_)
      .field("task_id", record->id.str())
      .field("service_id", service_id_text(*record))
      .field("slot", record->slot)
      .field("node_id", placement.node_id.str())
      .field("from", core::to_string(record->status.state))
      .field("to", core::to_string(core::TaskState::Assigned))
      .message("{}", kAssignedMessage);
  // On success the mirror learns the new state from the feed; a failure gives the reservation
  // back (commit has requeued the task already).
  if (!co_await commit(std::move(updated), record, kAssignWhat)) {
    release_on(placement.node_id, record->id);
  }
}

asio::awaitable<void> SchedulerLoop::no_suitable_node(std::vector<TaskRef> tasks,
                                                      std::string explanation) {
  for (TaskRef& task : tasks) {
    switch (verdict(*task)) {
      case Verdict::Schedule:
        co_await record_error(std::move(task), "no suitable node (" + explanation + ")",
                              "no suitable node available for task");
        break;
      case Verdict::Outdated:
        co_await shutdown_outdated(std::move(task));
        break;
      case Verdict::ServiceGone:
        VORN_DEBUG(kSchedulerTarget)
            .in(span_)
            .field("task_id", task->id.str())
            .field("service_id", service_id_text(*task))
            .message("service no longer exists; dropping the task from the scheduler");
        forget_task(task->id);
        break;
    }
  }
}

Verdict SchedulerLoop::verdict(const core::Task& task) const {
  if (!task.service_id) return Verdict::Schedule;
  std::shared_ptr<const core::Service> service;
  {
    const cluster::StoreView view = store_.view();
    service = view.service(*task.service_id);
  }
  if (!service) return Verdict::ServiceGone;
  if (task.spec_version && is_desired_stopped_pending(task) &&
      *task.spec_version < service->spec_version) {
    return Verdict::Outdated;
  }
  return Verdict::Schedule;
}

asio::awaitable<void> SchedulerLoop::record_error(TaskRef task, std::string reason,
                                                  std::string_view what) {
  requeue_object(task);
  // Retried by every pass, written only when the reason changes.
  if (task->status.err == reason) co_return;
  core::Task updated = *task;
  updated.status.err = reason;
  updated.status.timestamp = wall_now();
  updated.meta.updated_at = wall_now();
  VORN_INFO(kSchedulerTarget)
      .in(span_)
      .field("task_id", task->id.str())
      .field("service_id", service_id_text(*task))
      .field("slot", task->slot)
      .field("reason", reason)
      .field("what", what)
      .message("task unschedulable");
  co_await commit(std::move(updated), task, kUnschedulableWhat);
}

asio::awaitable<void> SchedulerLoop::shutdown_outdated(TaskRef task) {
  core::Task updated = restated(*task, core::TaskState::Shutdown, kShutdownMessage);
  VORN_INFO(kSchedulerTarget)
      .in(span_)
      .field("task_id", task->id.str())
      .field("service_id", service_id_text(*task))
      .field("slot", task->slot)
      .field("from", core::to_string(task->status.state))
      .field("to", core::to_string(core::TaskState::Shutdown))
      .message("task belongs to an outdated service revision and is desired shutdown");
  if (co_await commit(std::move(updated), task, kShutdownWhat)) forget_task(task->id);
}

asio::awaitable<void> SchedulerLoop::abandon(TaskRef task) {
  if (verdict(*task) == Verdict::Outdated) {
    co_await shutdown_outdated(std::move(task));
    co_return;
  }
  // The orchestrators' task reaper removes it; writing it here would race the reaper.
  VORN_DEBUG(kSchedulerTarget)
      .in(span_)
      .field("task_id", task->id.str())
      .field("service_id", service_id_text(*task))
      .field("desired", core::to_string(task->desired_state))
      .message("task is desired stopped before it was ever placed; leaving it to the reaper");
  forget_task(task->id);
}

asio::awaitable<bool> SchedulerLoop::commit(core::Task updated, const TaskRef& record,
                                            std::string_view what) {
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(updated)}));
  auto outcome = co_await store_.propose(std::move(actions));
  if (outcome) co_return true;
  // No retry here: the next pass decides again from the task as the store now holds it.
  if (outcome.error().kind() == cluster::ProposeError::Kind::Rejected) {
    VORN_DEBUG(kSchedulerTarget)
        .in(span_)
        .field("task_id", record->id.str())
        .field("what", what)
        .field("rejection", outcome.error().message())
        .message("decision raced another writer; re-queueing");
  } else {
    VORN_WARN(kSchedulerTarget)
        .in(span_)
        .field("task_id", record->id.str())
        .field("what", what)
        .field("error", outcome.error().message())
        .message("scheduling deferred");
  }
  requeue(record->id);
  co_return false;
}

// ---- preassigned tasks -------------------------------------------------------------------------

asio::awaitable<void> SchedulerLoop::process_preassigned() {
  std::vector<TaskRef> snapshot;
  snapshot.reserve(preassigned_.size());
  for (const auto& [id, task] : preassigned_) snapshot.push_back(task);
  Pipeline pipeline;
  for (TaskRef& task : snapshot) {
    if (is_desired_stopped_pending(*task)) {
      co_await abandon(std::move(task));
      continue;
    }
    pipeline.set_task(*task);
    const core::Id node_id = *task->node_id;
    switch (fits_on_node(nodes_, node_id, pipeline)) {
      case NodeFit::Unknown:
        // Its node may still appear; the task waits, never placed elsewhere.
        break;
      case NodeFit::Refused:
        co_await record_error(std::move(task), pipeline.explain(),
                              "preassigned node refused the task");
        break;
      case NodeFit::Fits:
        co_await confirm_preassigned(std::move(task), node_id);
        break;
    }
  }
}

asio::awaitable<void> SchedulerLoop::confirm_preassigned(TaskRef task, core::Id node_id) {
  if (!node_is_current(node_id)) co_return;
  // Reserved before the write, so that later checks of this pass see it.
  nodes_.at(node_id).add_task(task);
  core::Task updated = restated(*task, core::TaskState::Assigned, kConfirmedMessage);
  VORN_INFO(kSchedulerTarget)
      .in(span_)
      .field("task_id", task->id.str())
      .field("service_id", service_id_text(*task))
      .field("node_id", node_id.str())
      .field("from", core::to_string(task->status.state))
      .field("to", core::to_string(core::TaskState::Assigned))
      .message("{}", kConfirmedMessage);
  if (co_await commit(std::move(updated), task, kConfirmWhat)) {
    preassigned_.erase(task->id);
  } else {
    release_on(node_id, task->id);
  }
}

}  // namespace vorn::sched
