#include "vorn-orchestrator/restart.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include "vorn-base/assert.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-orchestrator/node_enforcer.hpp"
#include "vorn-orchestrator/propose.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

const LoopTexts kRestartTexts{
    .target = kRestartTarget,
    .span = "orchestrator.restart",
    .stopped = "restart supervisor stopped",
    .lagged = "watch feed lagged; re-syncing from a full pass",
    .label = "restart task",
    .deferred = "restart deferred",
};

std::string_view display_text(Trigger trigger) {
  switch (trigger) {
    case Trigger::NodeGone:
      return "node object is gone";
    case Trigger::NodeDown:
      return "node is down";
    case Trigger::NodeDraining:
      return "node is draining";
    case Trigger::TaskTerminated:
      return "task terminated";
    case Trigger::ConstraintsUnmet:
      return "node no longer satisfies the placement constraints";
    case Trigger::TaskStopped:
      return "task stopped outside its service";
  }
  return "task terminated";
}

TriggerClass class_of(Trigger trigger) {
  switch (trigger) {
    case Trigger::TaskTerminated:
    case Trigger::TaskStopped:
      return TriggerClass::Task;
    case Trigger::ConstraintsUnmet:
      return TriggerClass::Constraints;
    case Trigger::NodeGone:
    case Trigger::NodeDown:
    case Trigger::NodeDraining:
      break;
  }
  return TriggerClass::Node;
}

std::string_view reason_name(EvictionReason reason) {
  switch (reason) {
    case EvictionReason::NodeGone:
      return "node object is gone";
    case EvictionReason::NodeDown:
      return "node is down";
    case EvictionReason::NodeDraining:
      return "node is draining";
    case EvictionReason::PlacementConstraints:
      break;
  }
  return "placement constraints";
}

RestartKey RestartKey::of(const core::Task& task) {
  RestartKey key{task.service_id.value_or(core::Id()), task.slot, std::nullopt, task.spec_version};
  if (task.slot == 0) key.node_id = task.node_id;
  return key;
}

void RestartHistory::add(const core::Task& task) {
  if (task.spec.restart.max_attempts == 0 || !task.service_id) return;
  entries_[RestartKey::of(task)].emplace_back(task.meta.created_at, task.id.str());
}

void RestartHistory::finish() {
  for (auto& [key, list] : entries_) {
    std::sort(list.begin(), list.end());
    std::vector<Timestamp>& times = times_[key];
    times.reserve(list.size());
    for (const auto& [at, id] : list) times.push_back(at);
  }
  entries_.clear();
}

RestartHistory RestartHistory::from_view(const cluster::StoreView& view) {
  RestartHistory history;
  for (const auto& [id, task] : view.contents().objects<core::Task>()) history.add(*task);
  history.finish();
  return history;
}

RestartHistory RestartHistory::of_service(const cluster::StoreView& view,
                                          const core::Id& service_id) {
  RestartHistory history;
  for (const auto& task : view.tasks_of(service_id)) history.add(*task);
  history.finish();
  return history;
}

const std::vector<Timestamp>& RestartHistory::times(const RestartKey& key) const {
  static const std::vector<Timestamp> kNone;
  auto it = times_.find(key);
  return it == times_.end() ? kNone : it->second;
}

namespace {

constexpr std::string_view kRestartReason = "restart";
constexpr std::string_view kConditionNotMet = "restart condition not met";
constexpr std::string_view kMaxAttempts = "max restart attempts reached";
constexpr std::string_view kContainerNodeGone = "the container's node is gone";

// A task that wants to run may be given up on a node; one that ended or is being stopped not.
bool wanted_and_live(const core::Task& task) {
  return wants_to_run(task.desired_state) && !core::is_terminal(task.status.state);
}

bool ended_while_wanted(const core::Task& task) {
  return task.desired_state == core::DesiredState::Running && core::is_terminal(task.status.state);
}

bool belongs_to_job(const core::Task& task, const cluster::StoreView& view) {
  if (!task.service_id) return false;
  const Shared<core::Service> service = view.service(*task.service_id);
  return service && is_job_service(*service);
}

Shared<core::Node> node_of(const core::Task& task, const cluster::StoreView& view) {
  return task.node_id ? view.node(*task.node_id) : nullptr;
}

// Whether `task` belongs to one of the current slots of a replicated service (not a container).
bool in_replicated_slots(const core::Task& task, const core::Service& service) {
  const auto* mode = std::get_if<core::ServiceMode::Replicated>(&service.spec.mode.value);
  return mode && task.slot >= 1 && task.slot <= mode->replicas && !is_container_task(task);
}

// What a slot's tasks (those not being removed) say about refilling it: whether one still wants
// to run, and which is the newest (by creation time, then id).
struct SlotSummary {
  bool wanted = false;
  const core::Task* newest = nullptr;

  void add(const core::Task& task) {
    if (task.desired_state == core::DesiredState::Remove) return;
    if (wants_to_run(task.desired_state)) wanted = true;
    if (!newest || newest->meta.created_at < task.meta.created_at ||
        (newest->meta.created_at == task.meta.created_at && newest->id < task.id)) {
      newest = &task;
    }
  }
  bool refills(const core::Task& task) const { return !wanted && newest && newest->id == task.id; }
};

// The decision on a task the service's slot no longer wants, given its slot's summary.
bool stopped_in_slot(const core::Task& task, const core::Service* service,
                     const SlotSummary& slot) {
  return task.desired_state == core::DesiredState::Shutdown && service &&
         in_replicated_slots(task, *service) && slot.refills(task);
}

// The reason an ended task is looked at: a container's node that is gone, else its end.
Trigger ended_trigger(const core::Task& task, const cluster::StoreView& view) {
  if (is_container_task(task) && task.node_id && !view.node(*task.node_id)) {
    return Trigger::NodeGone;
  }
  return Trigger::TaskTerminated;
}

}  // namespace

bool stopped_from_outside(const core::Task& task, const cluster::StoreView& view) {
  if (task.desired_state != core::DesiredState::Shutdown || !task.service_id) return false;
  const Shared<core::Service> service = view.service(*task.service_id);
  if (!service || !in_replicated_slots(task, *service)) return false;
  const TaskList tasks = view.tasks_of(*task.service_id);
  SlotSummary slot;
  for (const auto& other : tasks) {
    if (other->slot == task.slot) slot.add(*other);
  }
  return slot.refills(task);
}

std::optional<Trigger> task_trigger(const core::Task& task, const core::Node* node,
                                    const cluster::StoreView& view) {
  if (!task.node_id || core::code(task.desired_state) > core::code(core::DesiredState::Running) ||
      core::is_terminal(task.status.state)) {
    return std::nullopt;
  }
  if (!node) return Trigger::NodeGone;
  // A standalone container stays on its node through a drain or a label change: replacing it
  // would give it a new id and a fresh root.
  const bool container = is_container_task(task);
  if (node->spec.availability == core::Availability::Drain && !container) {
    return Trigger::NodeDraining;
  }
  if (node->status.state == core::NodeState::Down) return Trigger::NodeDown;
  if (!task.service_id || container) return std::nullopt;
  const Shared<core::Service> service = view.service(*task.service_id);
  if (!service) return std::nullopt;
  if (constraints_unmet(service->spec.task, task, *node)) return Trigger::ConstraintsUnmet;
  return std::nullopt;
}

bool still_applicable(const core::Task& task, Trigger trigger, const cluster::StoreView& view) {
  if (trigger == Trigger::TaskTerminated) return ended_while_wanted(task);
  // A container that ended on a node now gone is still stopped for good (its desired state says
  // it will not run again), though the node's own rule below looks only at live tasks.
  if (ended_while_wanted(task)) return ended_trigger(task, view) == trigger;
  if (trigger == Trigger::TaskStopped) return stopped_from_outside(task, view);
  return task_trigger(task, node_of(task, view).get(), view).has_value();
}

std::uint64_t restart_attempts(const core::Task& task, const RestartHistory& history) {
  const core::RestartPolicy& policy = task.spec.restart;
  if (policy.max_attempts == 0) return 0;
  const std::vector<Timestamp>& times = history.times(RestartKey::of(task));
  if (policy.window.is_zero()) return times.size();
  const Timestamp reference = task.status.applied_at.value_or(task.status.timestamp);
  std::uint64_t attempts = 0;
  for (const Timestamp& created : times) {
    const std::optional<Duration> age = reference.duration_since(created);
    if (age && *age <= policy.window) ++attempts;
  }
  return attempts;
}

RestartSupervisor::RestartSupervisor(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
                                     Clock::duration reconcile_interval)
    : reconcile_interval_(reconcile_interval),
      store_(std::move(store)),
      clock_(std::move(clock)),
      deadline_(clock_),
      span_(std::string(kRestartTexts.span)) {}

asio::awaitable<void> RestartSupervisor::run(RestartSupervisor self, CancellationToken token) {
  co_await run_frame(self.store_.watch(), std::move(token), self.clock_, self.reconcile_interval_,
                     kRestartTexts, self.span_, self);
}

bool RestartSupervisor::is_pending(const core::Id& task_id) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const PendingRestart& entry) { return entry.task_id == task_id; });
}

bool RestartSupervisor::decided(const core::Id& task_id, Trigger trigger) const {
  return handled_.contains({task_id.str(), class_of(trigger)}) || is_pending(task_id);
}

void RestartSupervisor::evaluate(const core::Task& task, Trigger trigger,
                                 const RestartHistory& history, const logging::Span& span) {
  const TriggerClass trigger_class = class_of(trigger);
  if (decided(task.id, trigger)) return;
  if ((task.slot == 0 && trigger_class != TriggerClass::Task) || !task.service_id) {
    handled_.insert({task.id.str(), trigger_class});
    return;
  }
  const core::RestartPolicy& policy = task.spec.restart;
  const std::uint64_t attempts = restart_attempts(task, history);
  bool restart = false;
  std::string_view reason = kConditionNotMet;
  if (trigger == Trigger::NodeGone && is_container_task(task)) {
    // A container runs on the node that made it: with that node gone it is not run elsewhere.
    reason = kContainerNodeGone;
  } else if (policy.condition == core::RestartCondition::None) {
    reason = kConditionNotMet;
  } else if (policy.condition == core::RestartCondition::OnFailure &&
             task.status.state == core::TaskState::Complete) {
    reason = kConditionNotMet;
  } else if (policy.max_attempts == 0 || attempts < policy.max_attempts) {
    restart = true;
    reason = kRestartReason;
  } else {
    reason = kMaxAttempts;
  }
  handled_.insert({task.id.str(), trigger_class});

  if (!restart && trigger_class == TriggerClass::Task) {
    VORN_INFO(kRestartTarget)
        .in(span)
        .field("task_id", task.id.str())
        .field("service_id", task.service_id->str())
        .field("slot", task.slot)
        .field("node_id", optional_id_text(task.node_id))
        .field("state", core::to_string(task.status.state))
        .field("trigger", display_text(trigger))
        .field("attempts", attempts)
        .field("reason", reason)
        .message("task not restarted");
    return;
  }
  // A draining node's tasks go at once: the node is being emptied on purpose.
  const Duration delay =
      restart && trigger != Trigger::NodeDraining ? policy.delay : Duration::zero();
  VORN_INFO(kRestartTarget)
      .in(span)
      .field("task_id", task.id.str())
      .field("service_id", task.service_id->str())
      .field("slot", task.slot)
      .field("node_id", optional_id_text(task.node_id))
      .field("state", core::to_string(task.status.state))
      .field("trigger", display_text(trigger))
      .field("attempts", attempts)
      .field("delay_ms", whole_millis(delay))
      .field("reason", reason)
      .message("{}",
               restart ? "scheduling replacement task" : "stopping task without a replacement");
  const Clock::time_point due = saturating_add(
      clock_->now(), std::chrono::duration_cast<Clock::duration>(delay.to_chrono_saturated()));
  pending_.push_back(PendingRestart{task.id, due, restart, trigger});
}

bool RestartSupervisor::handled_any(const core::Id& task_id) const {
  // Task is the first class: the task's entries, if any, start there.
  std::pair<std::string, TriggerClass> first{task_id.str(), TriggerClass::Task};
  const auto it = handled_.lower_bound(first);
  return (it != handled_.end() && it->first == first.first) || is_pending(task_id);
}

void RestartSupervisor::observe_stopped(const core::Task& task) {
  // A stop this supervisor decided itself was a decision on the task already.
  if (handled_any(task.id)) return;
  RestartHistory history;
  {
    const cluster::StoreView view = store_.view();
    if (!stopped_from_outside(task, view)) return;
    history = RestartHistory::of_service(view, *task.service_id);
  }
  evaluate(task, Trigger::TaskStopped, history, span_);
}

void RestartSupervisor::observe_task(const core::Task& task) {
  if (task.desired_state == core::DesiredState::Shutdown) {
    observe_stopped(task);
    return;
  }
  const bool ended = ended_while_wanted(task);
  if (!ended && (core::is_terminal(task.status.state) || !task.node_id ||
                 core::code(task.desired_state) > core::code(core::DesiredState::Running))) {
    return;
  }
  Trigger trigger = Trigger::TaskTerminated;
  RestartHistory history;
  {
    const cluster::StoreView view = store_.view();
    if (belongs_to_job(task, view)) return;
    if (ended) {
      trigger = ended_trigger(task, view);
    } else {
      const std::optional<Trigger> found = task_trigger(task, node_of(task, view).get(), view);
      if (!found) return;
      trigger = *found;
    }
    // Repeated events about a decided task cost no history.
    if (decided(task.id, trigger)) return;
    if (task.service_id) history = RestartHistory::of_service(view, *task.service_id);
  }
  evaluate(task, trigger, history, span_);
}

void RestartSupervisor::observe_node(const core::Node& node, const core::Node* previous) {
  if (node.spec.availability == core::Availability::Drain) {
    evict_node_tasks(node.id, EvictionReason::NodeDraining);
    return;
  }
  if (node.status.state == core::NodeState::Down) {
    evict_node_tasks(node.id, EvictionReason::NodeDown);
    return;
  }
  // Usable again: a later loss of the node is decided anew.
  const bool node_marks = std::any_of(handled_.begin(), handled_.end(), [](const auto& entry) {
    return entry.second != TriggerClass::Task;
  });
  if (node_marks) {
    const cluster::StoreView view = store_.view();
    std::erase_if(handled_, [&](const auto& entry) {
      if (entry.second == TriggerClass::Task) return false;
      const Shared<core::Task> task = view.task(core::Id::checked(entry.first));
      return task && task->node_id == node.id;
    });
  }
  if (!previous || previous->spec.labels != node.spec.labels ||
      previous->spec.availability != node.spec.availability) {
    evict_node_tasks(node.id, EvictionReason::PlacementConstraints);
  }
}

void RestartSupervisor::evict_node_tasks(const core::Id& node_id, EvictionReason reason) {
  std::vector<std::pair<Shared<core::Task>, Trigger>> kept;
  RestartHistory history;
  {
    const cluster::StoreView view = store_.view();
    const Shared<core::Node> node = view.node(node_id);
    for (const auto& [id, task] : view.contents().objects<core::Task>()) {
      if (task->node_id != node_id || belongs_to_job(*task, view)) continue;
      switch (reason) {
        case EvictionReason::NodeGone:
          if (wanted_and_live(*task)) kept.emplace_back(task, Trigger::NodeGone);
          break;
        case EvictionReason::NodeDown:
          if (wanted_and_live(*task)) kept.emplace_back(task, Trigger::NodeDown);
          break;
        case EvictionReason::NodeDraining:
          if (wanted_and_live(*task) && !is_container_task(*task)) {
            kept.emplace_back(task, Trigger::NodeDraining);
          }
          break;
        case EvictionReason::PlacementConstraints:
          if (auto trigger = task_trigger(*task, node.get(), view))
            kept.emplace_back(task, *trigger);
          break;
      }
    }
    if (kept.empty()) return;
    history = RestartHistory::from_view(view);
  }
  const logging::Span eviction =
      span_.child("node_eviction", {{"node_id", node_id.str()},
                                    {"reason", reason_name(reason)},
                                    {"tasks", static_cast<std::uint64_t>(kept.size())}});
  VORN_INFO(kRestartTarget)
      .in(eviction)
      .message("node can no longer run these tasks; giving them up");
  for (const auto& [task, trigger] : kept) evaluate(*task, trigger, history, eviction);
}

asio::awaitable<void> RestartSupervisor::full_pass() {
  std::vector<std::pair<Shared<core::Task>, Trigger>> work;
  RestartHistory history;
  {
    const cluster::StoreView view = store_.view();
    std::erase_if(handled_,
                  [&](const auto& entry) { return !view.task(core::Id::checked(entry.first)); });
    // The slots of the stopped tasks, summarised once for the whole pass.
    std::map<SlotTuple, SlotSummary> slots;
    for (const auto& [id, task] : view.contents().objects<core::Task>()) {
      if (task->desired_state == core::DesiredState::Shutdown) slots[SlotTuple::of(*task)];
    }
    if (!slots.empty()) {
      for (const auto& [id, task] : view.contents().objects<core::Task>()) {
        auto slot = slots.find(SlotTuple::of(*task));
        if (slot != slots.end()) slot->second.add(*task);
      }
    }
    for (const auto& [id, task] : view.contents().objects<core::Task>()) {
      if (belongs_to_job(*task, view)) continue;
      if (task->desired_state == core::DesiredState::Shutdown) {
        if (!task->service_id) continue;
        const Shared<core::Service> service = view.service(*task->service_id);
        if (stopped_in_slot(*task, service.get(), slots.at(SlotTuple::of(*task)))) {
          work.emplace_back(task, Trigger::TaskStopped);
        }
      } else if (ended_while_wanted(*task)) {
        work.emplace_back(task, ended_trigger(*task, view));
      } else if (auto trigger = task_trigger(*task, node_of(*task, view).get(), view)) {
        work.emplace_back(task, *trigger);
      }
    }
    history = RestartHistory::from_view(view);
  }
  for (const auto& [task, trigger] : work) evaluate(*task, trigger, history, span_);
  co_return;
}

asio::awaitable<void> RestartSupervisor::on_event(const core::StoreEvent& event) {
  std::visit(Overloaded{
                 [&](const core::StoreEvent::Created& e) {
                   if (const auto* node = std::get_if<core::Node>(&e.object.value)) {
                     observe_node(*node, nullptr);
                   }
                 },
                 [&](const core::StoreEvent::Updated& e) {
                   if (const auto* task = std::get_if<core::Task>(&e.object.value)) {
                     observe_task(*task);
                   } else if (const auto* node = std::get_if<core::Node>(&e.object.value)) {
                     const core::Node* previous =
                         e.previous ? std::get_if<core::Node>(&e.previous->value) : nullptr;
                     observe_node(*node, previous);
                   }
                 },
                 [&](const core::StoreEvent::Removed& e) {
                   if (e.kind == core::ObjectKind::Node) {
                     evict_node_tasks(e.id, EvictionReason::NodeGone);
                   }
                 },
                 [](const core::StoreEvent::Applied&) {},
             },
             event.value);
  co_return;
}

Deadline* RestartSupervisor::deadline() {
  if (pending_.empty()) {
    deadline_.clear();
  } else {
    auto earliest = std::min_element(
        pending_.begin(), pending_.end(),
        [](const PendingRestart& a, const PendingRestart& b) { return a.due < b.due; });
    deadline_.arm_at(earliest->due);
  }
  return &deadline_;
}

asio::awaitable<void> RestartSupervisor::fire_due() {
  const Clock::time_point now = clock_->now();
  std::vector<PendingRestart> due;
  std::erase_if(pending_, [&](PendingRestart& entry) {
    if (entry.due > now) return false;
    due.push_back(std::move(entry));
    return true;
  });
  for (const PendingRestart& entry : due) {
    VORN_ASSERT(entry.due <= now, "a restart of task {} fired before it was due",
                entry.task_id.str());
    co_await restart(entry.task_id, entry.restart, entry.trigger);
  }
}

asio::awaitable<void> RestartSupervisor::restart(core::Id task_id, bool restart, Trigger trigger) {
  auto decide = [&](const cluster::StoreView& view) {
    std::vector<core::StoreAction> out;
    const Shared<core::Task> task = view.task(task_id);
    // A stopped slot's task is already shut down: only its replacement is left to make.
    const bool refill = trigger == Trigger::TaskStopped;
    if (!task || !still_applicable(*task, trigger, view) ||
        (!refill && core::code(task->desired_state) >= core::code(core::DesiredState::Shutdown))) {
      return out;
    }
    const Timestamp now = Timestamp::from_system_clock(clock_->wall_now());
    // The stop carries the version read: a concurrent change makes the store refuse it, and the
    // decision is taken again on what changed.
    if (!refill) {
      out.push_back(update_task(
          *task, [](core::Task& t) { t.desired_state = core::DesiredState::Shutdown; }, now));
    }
    const Shared<core::Service> service =
        task->service_id ? view.service(*task->service_id) : nullptr;
    if (restart && service) {
      core::Task replacement =
          build_task(*service, task->slot, task->slot == 0 ? task->node_id : std::nullopt, now);
      if (!refill) replacement.desired_state = task->desired_state;
      VORN_INFO(kRestartTarget)
          .in(span_)
          .field("task_id", replacement.id.str())
          .field("replaces", task->id.str())
          .field("service_id", service->id.str())
          .field("slot", task->slot)
          .field("node_id", optional_id_text(task->node_id))
          .field("trigger", display_text(trigger))
          .field("from", core::to_string(task->status.state))
          .field("to", core::to_string(replacement.desired_state))
          .message("restarting task in the same slot");
      out.push_back(core::StoreAction::create(core::StoreObject{std::move(replacement)}));
    } else {
      VORN_INFO(kRestartTarget)
          .in(span_)
          .field("task_id", task->id.str())
          .field("service_id", optional_id_text(task->service_id))
          .field("slot", task->slot)
          .field("node_id", optional_id_text(task->node_id))
          .field("trigger", display_text(trigger))
          .field("from", core::to_string(task->desired_state))
          .field("to", core::to_string(core::DesiredState::Shutdown))
          .message("stopping a task its node can no longer run");
    }
    return out;
  };
  auto outcome =
      co_await propose_with_retry(store_, std::string(kRestartTexts.label), decide, span_);
  if (!outcome) {
    VORN_WARN(kRestartTarget)
        .in(span_)
        .field("task_id", task_id.str())
        .field("error", outcome.error().message())
        .message("{}", kRestartTexts.deferred);
    handled_.erase({task_id.str(), class_of(trigger)});
  } else if (!*outcome) {
    VORN_DEBUG(kRestartTarget)
        .in(span_)
        .field("task_id", task_id.str())
        .field("trigger", display_text(trigger))
        .message("restart no longer applicable");
  }
}

}  // namespace vorn::orchestrator
