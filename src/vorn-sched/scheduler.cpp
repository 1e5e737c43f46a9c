// The scheduler's handle, its loop and the mirror the loop keeps from the change feed. The pass
// and its writes are in scheduler_pass.cpp.
#include "vorn-sched/scheduler.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "vorn-base/async/select.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-core/task.hpp"

namespace vorn::sched {

namespace asio = boost::asio;

namespace {

// Whole milliseconds of a setting, for the start line (settings are never negative).
std::uint64_t whole_milliseconds(Clock::duration d) {
  // The cast truncates toward zero, so 1500 microseconds is logged as 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative count cast straight to unsigned would wrap to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Live on a node (or waiting for one): pending to running.
bool is_live_state(core::TaskState s) {
  // Relies on the declaration order of TaskState: any state that sorts between Pending and Running
  // counts as live, both ends included.
  return s >= core::TaskState::Pending && s <= core::TaskState::Running;
}

}  // namespace

bool is_desired_stopped_pending(const core::Task& task) {
  return task.status.state == core::TaskState::Pending &&
         task.desired_state > core::DesiredState::Complete;
}

std::string_view service_id_text(const core::Task& task) {
  return task.service_id ? std::string_view(task.service_id->str()) : std::string_view();
}

// ---- handle ------------------------------------------------------------------------------------

Scheduler Scheduler::spawn(asio::any_io_executor executor, cluster::ClusterStore store,
                           CancellationToken token, std::shared_ptr<Clock> clock) {
  return spawn_with_config(std::move(executor), std::move(store), SchedulerConfig{},
                           std::move(token), std::move(clock));
}

Scheduler Scheduler::spawn_with_config(asio::any_io_executor executor, cluster::ClusterStore store,
                                       SchedulerConfig config, CancellationToken token,
                                       std::shared_ptr<Clock> clock) {
  VORN_INFO(kTarget)
      .field("debounce_ms", whole_milliseconds(config.debounce))
      .field("max_debounce_ms", whole_milliseconds(config.max_debounce))
      .message("starting scheduler");
  // The loop and the token are by-value parameters, not captures, so they live in the coroutine's
  // frame. The closure itself is gone once this function returns, while the coroutine is still
  // running.
  auto owned = [](SchedulerLoop loop, CancellationToken token) -> asio::awaitable<void> {
    co_await loop.run(std::move(token));
  };
  return Scheduler(vorn::spawn<void>(
      executor,
      owned(SchedulerLoop(std::move(store), config, std::move(clock)), std::move(token))));
}

// Takes the handle by value so that it stays alive in this frame while the loop is awaited. An
// error outcome is logged, not passed on, and the closing line is written either way.
asio::awaitable<void> Scheduler::join(Scheduler scheduler) {
  auto outcome = co_await scheduler.handle_.join();
  if (!outcome) {
    VORN_WARN(kTarget)
        .field("error", outcome.error().message())
        .message("scheduler did not stop cleanly");
  }
  VORN_INFO(kTarget).message("scheduler stopped");
}

SchedulerComponent::SchedulerComponent(asio::any_io_executor executor, std::shared_ptr<Clock> clock,
                                       SchedulerConfig config)
    : executor_(std::move(executor)), clock_(std::move(clock)), config_(config) {}

JoinHandle<void> SchedulerComponent::start(cluster::ClusterStore store,
                                           CancellationToken token) const {
  return Scheduler::spawn_with_config(executor_, std::move(store), config_, std::move(token),
                                      clock_)
      .handle();
}

// ---- loop --------------------------------------------------------------------------------------

SchedulerLoop::SchedulerLoop(cluster::ClusterStore store, SchedulerConfig config,
                             std::shared_ptr<Clock> clock)
    : tick_at_(clock),
      store_(std::move(store)),
      config_(config),
      clock_(std::move(clock)),
      span_(std::string(kSchedulerSpan)) {}

// Wall time goes into task records and failure records; the debounce deadlines use the clock's
// now() instead, and the two must not be mixed.
Timestamp SchedulerLoop::wall_now() const {
  return Timestamp::from_system_clock(clock_->wall_now());
}

asio::awaitable<void> SchedulerLoop::run(CancellationToken token) {
  // Subscribed before the first read: no change between the read and the subscription is lost.
  cluster::StoreWatcher watcher = store_.watch();
  // The mirror must be filled before the request below, because request_pass does nothing while
  // both waiting maps are empty. Tasks that were already pending at the start may produce no event
  // of their own to trigger a pass.
  resync();
  request_pass();
  for (;;) {
    // The index follows the argument order: 0 is cancellation, 1 the debounce deadline, 2 a feed
    // item. Passes and feed events are handled in this one coroutine, so no event changes the
    // mirror while a pass is suspended on a write.
    auto ready = co_await select(on_cancelled(token), on_deadline(tick_at_), on_recv(watcher));
    if (ready.index() == 0) break;
    if (ready.index() == 1) {
      co_await tick();
      continue;
    }
    auto item = std::move(std::get<2>(ready));
    if (item && *item) {
      observe(*item);
      continue;
    }
    if (!item && item.error().is_closed()) break;
    // Lost events; a null event is a store replaced by a snapshot, a change of unknown extent.
    const std::uint64_t missed = item ? 1 : item.error().missed;
    VORN_WARN(kSchedulerTarget)
        .in(span_)
        .field("missed", missed)
        .message("watch feed lagged; re-syncing the mirror");
    resync();
    // The Applied event that would have asked for a pass may be among the lost ones.
    request_pass();
  }
  VORN_DEBUG(kSchedulerTarget).in(span_).message("scheduler stopped");
}

void SchedulerLoop::request_pass() {
  // With nothing waiting no new deadline is set, but one that is already armed stays armed.
  if (queued_.empty() && preassigned_.empty()) return;
  const Clock::time_point now = clock_->now();
  // Set by the first request and kept until tick() resets it. With 50 ms and 1 s, requests at 0
  // and 40 ms arm the pass for 50 and then 90 ms; if they keep coming, one at 980 ms arms it for
  // 1000, not 1030, so a steady stream of transactions cannot postpone the pass forever.
  if (!hard_deadline_) hard_deadline_ = now + config_.max_debounce;
  tick_at_.arm_at(std::min(*hard_deadline_, now + config_.debounce));
}

// ---- mirror ------------------------------------------------------------------------------------

void SchedulerLoop::observe(const cluster::SharedEvent& event) {
  // The records alias the event: the mirror shares the feed's copy of every object it keeps.
  auto object_changed = [&](const core::StoreObject& object) {
    if (const auto* node = std::get_if<core::Node>(&object.value)) {
      observe_node(NodeRef(event, node));
    } else if (const auto* task = std::get_if<core::Task>(&object.value)) {
      observe_task(TaskRef(event, task));
    }
  };
  std::visit(Overloaded{
                 [&](const core::StoreEvent::Created& e) { object_changed(e.object); },
                 [&](const core::StoreEvent::Updated& e) { object_changed(e.object); },
                 [&](const core::StoreEvent::Removed& e) {
                   if (e.kind == core::ObjectKind::Node) {
                     // Its tasks stay tracked: a node that comes back records them again.
                     nodes_.erase(e.id);
                   } else if (e.kind == core::ObjectKind::Task) {
                     forget_task(e.id);
                   }
                 },
                 // Once per transaction, never per object.
                 [&](const core::StoreEvent::Applied&) { request_pass(); },
             },
             event->value);
}

void SchedulerLoop::observe_node(NodeRef node) {
  // A known node is updated in place; the scan of tracked tasks below is needed just for a node
  // that enters the mirror.
  if (auto found = nodes_.find(node->id); found != nodes_.end()) {
    found->second.set_node(std::move(node));
    return;
  }
  // Copied first, because the record is moved into the NodeInfo on the next line.
  const core::Id id = node->id;
  NodeInfo info(std::move(node), wall_now());
  // Tasks placed on the node before the mirror knew it.
  for (const auto& [task_id, task] : tracked_) {
    // A pending task that names this node is still waiting in preassigned_. It is added to the
    // node when confirm_preassigned reserves it, so counting it here would be too early.
    if (task->node_id == id && task->status.state > core::TaskState::Pending) info.add_task(task);
  }
  nodes_.emplace(id, std::move(info));
}

// Sorts a task by state and node: finished tasks leave the mirror, tasks without a node wait in
// queued_, pending ones with a node wait in preassigned_, and the rest are counted on their node.
// A live task is in tracked_ in each of these cases.
void SchedulerLoop::observe_task(TaskRef task) {
  const core::TaskState state = task->status.state;
  const core::Id& id = task->id;
  if (state < core::TaskState::Pending) return;
  if (state > core::TaskState::Running) {
    // The first final state removes the task from tracked_, so a later update of the same failed
    // task stops here and its failure is not counted twice.
    if (!tracked_.contains(id)) return;
    const bool failed = state == core::TaskState::Failed || state == core::TaskState::Rejected;
    // Must be tested before forget_task below, which erases the id from preassigned_ids_.
    if (failed && !preassigned_ids_.contains(id) && task->node_id) {
      if (auto node = nodes_.find(*task->node_id); node != nodes_.end()) {
        record_failure(*task, node->second);
      }
    }
    forget_task(id);
    return;
  }
  if (!task->node_id) {
    // Clears what an earlier record left behind, such as a preassigned entry or a place on a node,
    // before the task is queued again.
    forget_task(id);
    tracked_.insert_or_assign(id, task);
    queued_.insert_or_assign(id, std::move(task));
    return;
  }
  if (state != core::TaskState::Pending) {
    // The id is left in preassigned_ids_ on purpose: a failure that arrives after the task has
    // moved on must still be recognised as one of a preassigned task. If the node is unknown, the
    // tracked_ entry lets observe_node add the task later.
    queued_.erase(id);
    preassigned_.erase(id);
    tracked_.insert_or_assign(id, task);
    if (auto node = nodes_.find(*task->node_id); node != nodes_.end()) {
      node->second.add_task(std::move(task));
    }
    return;
  }
  const core::Id kept = id;  // `task` is moved below
  // Has to come before the inserts, since it erases the same id from all the maps they fill.
  forget_task(kept);
  preassigned_ids_.insert(kept);
  tracked_.insert_or_assign(kept, task);
  preassigned_.insert_or_assign(kept, std::move(task));
}

void SchedulerLoop::record_failure(const core::Task& task, NodeInfo& node) {
  const ServiceRevision group = ServiceRevision::of(task);
  const Timestamp now = wall_now();
  // Recorded before the count is read, so the count includes this failure. Failures are grouped by
  // service revision.
  node.record_failure(group, now);
  const std::uint64_t failures = node.recent_failures(group, now);
  VORN_DEBUG(kSchedulerTarget)
      .in(span_)
      .field("task_id", task.id.str())
      .field("service_id", service_id_text(task))
      .field("node_id", node.node().id.str())
      .field("state", core::to_string(task.status.state))
      .field("failures", failures)
      .message("recorded a task failure against the node");
  // Once, when the count reaches the level at which the node ordering moves the node back.
  if (failures == kFailuresThatCount) {
    VORN_WARN(kSchedulerTarget)
        .in(span_)
        .field("node_id", node.node().id.str())
        .field("service_id", service_id_text(task))
        .field("failures", failures)
        .message("underweighting node: repeated failures of this service revision");
  }
}

void SchedulerLoop::resync() {
  const Timestamp now = wall_now();
  std::map<core::Id, FailureRecord> failures;
  // Failure records are copied out before nodes_ is cleared, because the nodes read from the store
  // are bare records and rebuilding from them alone would forget every past failure.
  for (const auto& [id, info] : nodes_) failures.emplace(id, info.failures());
  std::vector<NodeRef> nodes;
  std::vector<TaskRef> tasks;
  {
    // Nodes and tasks come from the same view, so the two lists agree with each other.
    const cluster::StoreView view = store_.view();
    nodes = view.nodes();
    tasks = view.tasks();
  }
  nodes_.clear();
  for (NodeRef& node : nodes) {
    // Taken by id before the node is moved. A node without an earlier record starts with an empty
    // one, and the records of nodes that are gone are dropped with the map.
    auto carried = failures.extract(node->id);
    const core::Id id = node->id;
    nodes_.emplace(id, NodeInfo(std::move(node), now,
                                carried ? std::move(carried.mapped()) : FailureRecord{}));
  }
  tracked_.clear();
  queued_.clear();
  preassigned_.clear();
  preassigned_ids_.clear();
  for (TaskRef& task : tasks) {
    if (!is_live_state(task->status.state) || is_desired_stopped_pending(*task)) continue;
    const core::Id id = task->id;
    tracked_.insert_or_assign(id, task);
    if (!task->node_id) {
      queued_.insert_or_assign(id, std::move(task));
    } else if (task->status.state == core::TaskState::Pending) {
      preassigned_ids_.insert(id);
      preassigned_.insert_or_assign(id, std::move(task));
    } else if (auto node = nodes_.find(*task->node_id); node != nodes_.end()) {
      // Needs nodes_ to be rebuilt already. A task whose node is not in the mirror stays in
      // tracked_ alone until observe_node finds it.
      node->second.add_task(std::move(task));
    }
  }
  VORN_DEBUG(kSchedulerTarget)
      .in(span_)
      .field("nodes", nodes_.size())
      .field("queued", queued_.size())
      .field("preassigned", preassigned_.size())
      .field("tracked", tracked_.size())
      .message("scheduler mirror synced");
}

// Removes every trace of the task and returns the last record, or nothing if it was not tracked.
std::optional<TaskRef> SchedulerLoop::forget_task(const core::Id& task_id) {
  queued_.erase(task_id);
  preassigned_.erase(task_id);
  preassigned_ids_.erase(task_id);
  auto found = tracked_.find(task_id);
  if (found == tracked_.end()) return std::nullopt;
  TaskRef record = std::move(found->second);
  tracked_.erase(found);
  // The node comes from the mirrored record. A task placed by the current pass still has a record
  // without a node, so assign gives that reservation back itself through release_on.
  if (record->node_id) release_on(*record->node_id, task_id);
  return record;
}

void SchedulerLoop::release_on(const core::Id& node_id, const core::Id& task_id) {
  if (auto node = nodes_.find(node_id); node != nodes_.end()) node->second.remove_task(task_id);
}

// Puts a task back for a later pass; schedule_batch has emptied queued_ by then, so an unplaced
// task would otherwise be lost.
void SchedulerLoop::requeue_object(TaskRef task) {
  const core::Id id = task->id;
  const core::TaskState state = task->status.state;
  // The task has finished or is already placed, so there is nothing left to decide. Its tracked_
  // entry is left for the feed to update.
  if (!is_live_state(state) || (task->node_id && state != core::TaskState::Pending)) {
    queued_.erase(id);
    preassigned_.erase(id);
  } else if (!task->node_id) {
    tracked_.insert_or_assign(id, task);
    queued_.insert_or_assign(id, std::move(task));
  } else {
    tracked_.insert_or_assign(id, task);
    preassigned_ids_.insert(id);
    preassigned_.insert_or_assign(id, std::move(task));
  }
  // Arms the deadline and does not run a pass here. During a pass tick() has already reset both
  // deadlines, so this opens a new debounce window.
  request_pass();
}

// Reads the task from the store again, because the mirror's record may carry a version that has
// just lost to another writer. A task no longer stored is forgotten.
void SchedulerLoop::requeue(const core::Id& task_id) {
  TaskRef task;
  {
    const cluster::StoreView view = store_.view();
    task = view.task(task_id);
  }
  if (task) {
    requeue_object(std::move(task));
    return;
  }
  forget_task(task_id);
  request_pass();
}

bool SchedulerLoop::node_is_current(const core::Id& node_id) const {
  const auto mirrored = nodes_.find(node_id);
  if (mirrored == nodes_.end()) return false;
  // Uses the version the mirror holds now, for callers such as confirm_preassigned that have no
  // placement to take it from.
  return node_is_current(node_id, mirrored->second.node().meta.version);
}

bool SchedulerLoop::node_is_current(const core::Id& node_id, core::Version mirrored) const {
  NodeRef stored;
  {
    const cluster::StoreView view = store_.view();
    stored = view.node(node_id);
  }
  // Any difference counts, not just a change that matters to placement: mirrored at 7 and stored
  // at 9 is false, and so is a node that was removed.
  return stored && stored->meta.version == mirrored;
}

}  // namespace vorn::sched
