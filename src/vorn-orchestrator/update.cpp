/*
 * Plans and drives rolling updates of replicated and global services. Updater turns store events,
 * due wake-ups and full passes into reconcile calls, and each of those proposes the actions that
 * update::plan derives from one store view. A plan sorts the service's tasks into slots, gives
 * each slot a phase, checks for too many failures and for completion, and only then starts or
 * settles slots within the parallelism budget. The roll's progress is read back from the tasks and
 * the service's update status on every pass, so the updater itself remembers little more than when
 * to look at a service again. Slot actions and the status change that reports them travel in one
 * transaction.
 */
#include "vorn-orchestrator/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "vorn-base/assert.hpp"
#include "vorn-orchestrator/dirty.hpp"
#include "vorn-orchestrator/propose.hpp"
#include "vorn-sched/filters.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

const LoopTexts kUpdateTexts{
    .target = kUpdateTarget,
    .span = "orchestrator.update",
    .stopped = "rolling updater stopped",
    .lagged = "watch feed lagged; re-syncing from a full pass",
    .label = "rolling update",
    .deferred = "rolling update deferred",
};

namespace update {

namespace {

using core::UpdateStateKind;

// A stop-first replacement waits this long at most for its predecessor to stop.
constexpr Duration kPredecessorWait = Duration::from_seconds(60);
// Slot actions one plan holds at most: one more is the status action.
constexpr std::size_t kSlotActionCap = cluster::kMaxProposalActions - 1;
constexpr std::string_view kReplacedReason = "replaced by an updated task";
constexpr std::string_view kDuplicateReason = "duplicate task in an updated slot";

// Falls back to zero when duration_since gives no span. Such a task reads as having just changed,
// so a wait on it runs in full instead of being skipped.
Duration elapsed_since(Timestamp now, Timestamp then) {
  return now.duration_since(then).value_or(Duration::zero());
}

// Start of the monitoring window and of the delay between batches: the applied time when the
// status has one, else the status timestamp.
Timestamp up_since(const core::Task& task) {
  return task.status.applied_at.value_or(task.status.timestamp);
}

// Compares state codes, so a state further along than the initial one counts too. With initial
// state ready, a ready task is up; with running it must have reached running. Callers pass clean
// tasks, which build_slot_views limits to non-terminal states, so an ended task is not taken for
// one that is up.
bool is_up(const core::Task& task, core::DesiredState initial) {
  return core::code(task.status.state) >= core::code(core::as_task_state(initial));
}

// True only with a status present. Code that has tested in_progress therefore reads
// service.update_status without another check.
bool in_progress_state(const std::optional<core::UpdateStatus>& status) {
  return status && (status->state == UpdateStateKind::Updating ||
                    status->state == UpdateStateKind::RollbackStarted);
}

// Doubled braces print as single ones: 500 and 1024 give "{nano_cpus: 500, memory_bytes: 1024}".
std::string resources_text(const std::optional<core::Resources>& resources) {
  if (!resources) return "none";
  return fmt::format("{{nano_cpus: {}, memory_bytes: {}}}", resources->nano_cpus,
                     resources->memory_bytes);
}

std::string_view order_text(core::UpdateOrder order) {
  return order == core::UpdateOrder::StartFirst ? "start-first" : "stop-first";
}

std::string_view failure_action_text(core::FailureAction action) {
  switch (action) {
    case core::FailureAction::Continue:
      return "continue";
    case core::FailureAction::Rollback:
      return "rollback";
    case core::FailureAction::Pause:
      break;
  }
  return "pause";
}

// Keeps the earlier of two wake-ups; an unset wake takes the first candidate. With 5 seconds set,
// a candidate of 2 replaces it and one of 8 does not.
void lower_wake(std::optional<Duration>& wake, Duration candidate) {
  if (!wake || candidate < *wake) wake = candidate;
}

// Takes a plain function pointer, so callers can pass only lambdas without captures.
std::uint64_t count_phases(const std::vector<Phase>& phases, bool (*which)(const Phase&)) {
  return static_cast<std::uint64_t>(std::count_if(phases.begin(), phases.end(), which));
}

// Complete counts as a failure because these tasks are meant to keep running, job services being
// turned away by plan. Shutdown does not count: the roll itself asks for it when it replaces a
// task.
bool counts_as_failure(core::TaskState state) {
  return state == core::TaskState::Complete || state == core::TaskState::Failed ||
         state == core::TaskState::Rejected || state == core::TaskState::Orphaned;
}

// Builds one view per slot that has a task in scope, in slot key order. A slot without such a task
// gets no view, so the result can be shorter than the scope's total. The views hold plain pointers
// into `tasks`, which must outlive them.
std::vector<SlotView> build_slot_views(const PlanContext& context, const TaskList& tasks) {
  const core::Service& service = context.service;
  // The tasks in scope in slot key order, the view's order kept within a slot. Sorted as small
  // records that point at their task's node id: a roll sorts every task of its service, and
  // keys holding their own node ids would copy and move each one.
  struct Keyed {
    std::uint64_t slot;
    const core::Id* node;  // a global task's node (slot 0), else null
    std::size_t seq;       // the view's order
    const core::Task* task;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(tasks.size());
  for (const auto& task : tasks) {
    if (task->desired_state == core::DesiredState::Remove) continue;
    const core::Id* node = nullptr;
    if (task->slot == 0) {
      // A slot-0 task is keyed by its node, so one without a node belongs to no slot yet.
      if (!task->node_id) continue;
      node = &*task->node_id;
    }
    if (!context.scope.contains(task->slot, node)) continue;
    // The sequence number is the count of tasks kept so far; skipped tasks leave no gap and the
    // order still rises.
    keyed.push_back(Keyed{task->slot, node, keyed.size(), task.get()});
  }
  // std::sort does not keep equal elements in order, so the sequence number decides last. That
  // keeps the view's order within a slot.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.slot != b.slot) return a.slot < b.slot;
    if ((a.node == nullptr) != (b.node == nullptr)) return a.node == nullptr;
    if (a.node && *a.node != *b.node) return *a.node < *b.node;
    return a.seq < b.seq;
  });
  std::vector<SlotView> out;
  const auto same_slot = [](const SlotKey& key, const Keyed& k) {
    return key.slot == k.slot && (k.node ? key.node && *key.node == *k.node : !key.node);
  };
  for (const Keyed& k : keyed) {
    const core::Task* task = k.task;
    // Tasks of one slot are adjacent after the sort, so comparing with the last view is enough to
    // tell whether a new one begins.
    if (out.empty() || !same_slot(out.back().key, k)) {
      SlotKey key{k.slot, k.node ? std::optional<core::Id>(*k.node) : std::nullopt};
      out.push_back(SlotView{std::move(key), {}, {}, {}, false, false});
    }
    SlotView& slot = out.back();
    // Set by any task at the service's spec version, even one that has ended or is being stopped.
    // It records that the slot already had its replacement, which keeps slot_work from creating
    // another.
    if (task->spec_version == service.spec_version) slot.has_current = true;
    const bool terminal = core::is_terminal(task->status.state);
    // Decides whether an ended task leaves its slot open for the roll. It does when the task was
    // still held below the initial state, when its restart condition is none, or when it completed
    // under on-failure. A failed task at running with another restart condition leaves the flag
    // alone.
    auto end_test = [&] {
      const auto condition = task->spec.restart.condition;
      if (core::code(task->desired_state) < core::code(context.initial) ||
          condition == core::RestartCondition::None ||
          (condition == core::RestartCondition::OnFailure &&
           task->status.state == core::TaskState::Complete)) {
        slot.ended = true;
      }
    };
    switch (task->desired_state) {
      case core::DesiredState::Ready:
      case core::DesiredState::Running:
        if (terminal) {
          end_test();
        } else {
          // Null for a task without a node, and the dirty check gets that null too. Dirty tasks
          // must be replaced; clean ones may stay.
          const Shared<core::Node> node =
              task->node_id ? context.view.node(*task->node_id) : nullptr;
          (is_task_dirty(service, *task, node.get()) ? slot.dirty_tasks : slot.clean_tasks)
              .push_back(task);
        }
        break;
      case core::DesiredState::Complete:
        // A task still on its way to complete enters no list, so the roll neither stops it nor
        // counts it as a replacement.
        if (terminal) end_test();
        break;
      case core::DesiredState::Shutdown:
        // A task stopped for good leaves its slot to be filled: a roll covers that slot too.
        if (terminal) {
          slot.ended = true;
        } else {
          slot.stopping_tasks.push_back(task);
        }
        break;
      case core::DesiredState::Remove:
        break;
    }
  }
  return out;
}

// The tests run in order and the first match wins, from work still to do towards a slot that has
// settled. Pending slots are the ones slot_work acts on. The flag beside Pending is false when
// nothing current exists yet, so a replacement has still to be created.
Phase phase_of(const PlanContext& context, const SlotView& slot) {
  using K = Phase::Kind;
  if (!slot.dirty_tasks.empty()) return {K::Pending, slot.has_current};
  if (slot.clean_tasks.empty()) {
    // The replacement was created but is no longer live, so the slot is watched rather than filled
    // a second time.
    if (slot.has_current) return {K::Monitoring};
    if (slot.ended) return {K::Pending, false};
    // No live task and no reason to fill the slot: during a roll it is waited for, otherwise it is
    // left out of account as idle.
    return {context.in_progress ? K::Monitoring : K::Idle};
  }
  // Several clean tasks in one slot are pending work, since settle_slot has to stop all but the
  // newest.
  if (slot.clean_tasks.size() > 1) return {K::Pending, true};
  const core::Task& task = *slot.clean_tasks.front();
  // A replacement still held at ready while the service starts its tasks at running has yet to be
  // promoted by settle_slot.
  if (core::code(task.desired_state) < core::code(context.initial)) return {K::Pending, true};
  // The single clean task carries another spec version but needs no replacement, so the slot is
  // done without being monitored.
  if (!slot.has_current) return {K::Done};
  if (!is_up(task, context.initial)) return {K::Monitoring};
  // With a window of 5 seconds, a task up for 3 is still monitored and one up for exactly 5 is
  // done.
  return elapsed_since(context.now, up_since(task)) >= context.window ? Phase{K::Done}
                                                                      : Phase{K::Monitoring};
}

// The newest clean task: by creation time, then state code, then id.
const core::Task* newest_task(const TaskRefs& tasks) {
  // The list must not be empty, because the result of max_element is dereferenced unchecked.
  // settle_slot is called only for slots with a clean task.
  return *std::max_element(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
    if (a->meta.created_at != b->meta.created_at) return a->meta.created_at < b->meta.created_at;
    if (a->status.state != b->status.state) {
      return core::code(a->status.state) < core::code(b->status.state);
    }
    return a->id < b->id;
  });
}

void stop_each(const PlanContext& context, const SlotView& slot, const TaskRefs& tasks,
               std::string_view reason, std::vector<core::StoreAction>& out) {
  // Tasks already asked to stop yield no action from shut_down, so repeated passes do not write
  // them again.
  for (const auto& task : tasks) {
    if (auto stop =
            shut_down(context.service, slot.key.slot, *task, reason, context.now, context.span)) {
      out.push_back(std::move(*stop));
    }
  }
}

// The work of one slot whose replacement exists.
std::vector<core::StoreAction> settle_slot(const PlanContext& context, const SlotView& slot,
                                           std::optional<Duration>& wake) {
  std::vector<core::StoreAction> out;
  // Exactly one clean task survives. The others are stopped first, whatever the update order, so
  // two passes on the same view keep the same task.
  const core::Task* kept = newest_task(slot.clean_tasks);
  for (const auto& task : slot.clean_tasks) {
    if (task == kept) continue;
    if (auto stop = shut_down(context.service, slot.key.slot, *task, kDuplicateReason, context.now,
                              context.span)) {
      out.push_back(std::move(*stop));
    }
  }
  if (context.policy.order == core::UpdateOrder::StartFirst) {
    // Start-first lets old and new tasks overlap: the old ones are stopped only once the kept task
    // is up, and until then this adds nothing for them.
    if (is_up(*kept, context.initial))
      stop_each(context, slot, slot.dirty_tasks, kReplacedReason, out);
    return out;
  }
  // Promotion has to wait for a later pass. Only after these stops are committed do the old tasks
  // show up among the stopping ones, where the wait below can see them.
  if (!slot.dirty_tasks.empty()) {
    stop_each(context, slot, slot.dirty_tasks, kReplacedReason, out);
    return out;
  }
  // The kept task is already at its initial desired state, so there is nothing to promote.
  if (core::code(kept->desired_state) >= core::code(context.initial)) return out;
  std::optional<Duration> blocked_for;
  for (const auto& task : slot.stopping_tasks) {
    // A task on a node marked down cannot report its stop, and runs nowhere the cluster can
    // reach: it counts as stopped.
    const Shared<core::Node> node = task->node_id ? context.view.node(*task->node_id) : nullptr;
    if (node && node->status.state == core::NodeState::Down) continue;
    // shut_down goes through update_task, which stamps updated_at, so this measures the time since
    // the stop was asked for.
    const Duration stopping = elapsed_since(context.now, task->meta.updated_at);
    // A predecessor stopping for 45 seconds blocks for another 15. After 60 it no longer blocks,
    // so a node that never reports the stop cannot hold the slot for good.
    if (stopping < kPredecessorWait) {
      const Duration rest = kPredecessorWait.saturating_sub(stopping);
      // Keeps the shortest remaining wait. With 15 and 40 seconds left the service is planned
      // again after 15, and that pass finds the other one still blocking.
      if (!blocked_for || rest < *blocked_for) blocked_for = rest;
    }
  }
  if (blocked_for) {
    lower_wake(wake, *blocked_for);
  } else if (auto raised = promote(context, slot, *kept)) {
    out.push_back(std::move(*raised));
  }
  return out;
}

// The longest prefix of whole slot lists that fits one transaction beside a status action.
void cut_at_slot_boundaries(const core::Service& service, Timestamp now,
                            std::vector<core::StoreAction>& actions,
                            const std::vector<std::size_t>& boundaries) {
  // Trims the slot actions without splitting a slot's list, because a slot's create and its stops
  // belong in one transaction. `boundaries` holds the running action count after each slot, in
  // rising order.
  if (actions.empty()) return;
  std::vector<core::StoreAction> probe;
  probe.reserve(actions.size() + 1);
  // A status action with room to spare for the message it will carry.
  probe.push_back(status_action(service, UpdateStateKind::Updating, std::string(256, 'x'), now));
  for (auto& action : actions) probe.push_back(std::move(action));
  cut_to_transaction_limits(probe);
  // The status action at the front of the probe is not a slot action, so it is taken off the
  // count.
  const std::size_t fits = probe.size() - 1;
  std::size_t keep = 0;
  // With boundaries 2, 4 and 6 and room for 5 actions, the loop stops at 6 and keeps 4: two whole
  // slots, and the third waits for the next pass.
  for (std::size_t end : boundaries) {
    if (end > fits) break;
    keep = end;
  }
  // A single slot too large for any transaction stays, so that the store refuses it openly.
  if (keep == 0 && !boundaries.empty()) keep = std::min(boundaries.front(), fits);
  // The elements were moved into the probe, so the emptied list is filled again from there. Index
  // 0 is the stand-alone status action and is not copied back.
  actions.clear();
  for (std::size_t i = 1; i <= keep; ++i) actions.push_back(std::move(probe[i]));
}

}  // namespace

// Says which slots the roll covers. Empty for a mode that is neither replicated nor global, which
// makes plan return without actions.
std::optional<UpdateScope> UpdateScope::of(const cluster::StoreView& view,
                                           const core::Service& service) {
  UpdateScope scope;
  if (const auto* replicated =
          std::get_if<core::ServiceMode::Replicated>(&service.spec.mode.value)) {
    scope.kind = Kind::Replicated;
    scope.replicas = replicated->replicas;
    return scope;
  }
  if (!std::holds_alternative<core::ServiceMode::Global>(service.spec.mode.value)) {
    return std::nullopt;
  }
  scope.kind = Kind::Global;
  const auto requirements = sched::PlacementRequirements::of(service.spec);
  for (const auto& node : view.nodes()) {
    // A global service is rolled only on nodes that can run it now. A node that is drained or goes
    // down leaves the scope, so its task is no longer waited for and the total shrinks.
    if (node->spec.availability == core::Availability::Active &&
        node->status.state == core::NodeState::Ready && requirements.satisfied_by(*node)) {
      scope.nodes.insert(node->id);
    }
  }
  return scope;
}

bool UpdateScope::contains(const SlotKey& key) const {
  return contains(key.slot, key.node ? &*key.node : nullptr);
}

bool UpdateScope::contains(std::uint64_t slot, const core::Id* node) const {
  // With 3 replicas slots 1 to 3 are in scope. Slot 4, left over from a larger count, and slot 0
  // are not, nor is any key that carries a node.
  if (kind == Kind::Replicated) return !node && slot >= 1 && slot <= replicas;
  return node && nodes.contains(*node);
}

std::uint64_t UpdateScope::total() const {
  return kind == Kind::Replicated ? replicas : static_cast<std::uint64_t>(nodes.size());
}

std::string_view UpdateScope::noun() const { return kind == Kind::Replicated ? "slots" : "nodes"; }

// While a rollback runs its own policy applies. If the service sets none, the defaults below are
// used and not the update policy.
core::UpdateConfig effective_policy(const core::Service& service) {
  const bool rolling_back =
      service.update_status && service.update_status->state == UpdateStateKind::RollbackStarted;
  const std::optional<core::UpdateConfig>& chosen =
      rolling_back ? service.spec.rollback : service.spec.update;
  if (chosen) return *chosen;
  core::UpdateConfig defaults;
  defaults.parallelism = 1;
  defaults.delay = Duration::zero();
  defaults.failure_action = core::FailureAction::Pause;
  defaults.monitor = Duration::from_seconds(5);
  defaults.max_failure_ratio = 0;
  defaults.order = core::UpdateOrder::StopFirst;
  return defaults;
}

// Either way the window is longer than the delay, unless the addition saturates. Delay 0 with
// monitor 5 gives 5 seconds; delay 10 with monitor 5 gives 11.
Duration monitor_window(const core::UpdateConfig& policy) {
  if (policy.delay < policy.monitor) return policy.monitor;
  return policy.delay.saturating_add(Duration::from_seconds(1));
}

// Handles a change of resource limits or reservations without replacing tasks: live tasks get the
// new values in place. A task that differs in a way that needs a replacement is left to the roll.
// An empty action list means no task needed a resize.
Plan resize_plan(const cluster::StoreView& view, const core::Service& service,
                 const TaskList& tasks, Timestamp now) {
  Plan out;
  const core::ResourceRequirements& wanted = service.spec.task.resources;
  HotResizes resized{service.id.str(),
                     service.spec.annotations.name,
                     resources_text(wanted.limits),
                     resources_text(wanted.reservations),
                     {}};
  for (const auto& task : tasks) {
    // The first transaction's worth; their commit marks the service and the rest follow.
    if (out.actions.size() >= cluster::kMaxProposalActions) break;
    // Only tasks that are wanted and still live can take new resources.
    if (!wants_to_run(task->desired_state) || core::is_terminal(task->status.state)) continue;
    const core::ResourceRequirements& has = task->spec.resources;
    if (has.limits == wanted.limits && has.reservations == wanted.reservations) continue;
    const Shared<core::Node> node = task->node_id ? view.node(*task->node_id) : nullptr;
    if (is_task_dirty(service, *task, node.get())) continue;  // the roll replaces it
    // Pushed together with its action below, so entry i of the log list always describes action i.
    resized.tasks.emplace_back(task->id.str(), optional_id_text(task->node_id));
    out.actions.push_back(update_task(
        *task,
        [&](core::Task& t) {
          t.spec.resources = wanted;
          // The spec version moves along with the resources, so build_slot_views then counts the
          // task as current.
          t.spec_version = service.spec_version;
        },
        now));
  }
  if (out.actions.empty()) return out;
  cut_to_transaction_limits(out.actions);
  // The cut may have dropped actions from the end. Shortening the log list to the same length
  // keeps it from naming tasks that are not in the transaction.
  resized.tasks.resize(out.actions.size());
  out.resized = std::move(resized);
  return out;
}

// Called by reconcile after a commit, and not while planning, so a resize that was refused or
// planned again is not reported as done.
void log_committed(const Plan& plan, const logging::Span& span) {
  if (!plan.resized) return;
  const HotResizes& resized = *plan.resized;
  for (const auto& [task_id, node_id] : resized.tasks) {
    VORN_INFO(kUpdateTarget)
        .in(span)
        .field("service_id", resized.service_id)
        .field("service", resized.service)
        .field("task_id", task_id)
        .field("node_id", node_id)
        .field("limits", resized.limits)
        .field("reservations", resized.reservations)
        .message("hot resize: resources pushed to the live task, no roll");
  }
}

// Ends the roll when too many tasks at the current spec version have failed. Returns a plan
// holding one status or rollback action, or nothing when the roll may go on. Slot work is not
// mixed in, as plan returns this verdict at once.
std::optional<Plan> failure_verdict(const PlanContext& context, const TaskList& tasks,
                                    const std::vector<Phase>& phases) {
  const core::Service& service = context.service;
  // Failures matter only during a roll and under a policy that reacts to them. Passing this test
  // also means update_status is present for the code below.
  if (!context.in_progress || context.policy.failure_action == core::FailureAction::Continue ||
      tasks.empty()) {
    return std::nullopt;
  }
  std::uint64_t failures = 0;
  // Counts tasks and not slots, so a slot whose replacement failed twice adds two and the ratio
  // can exceed 1. Old-version failures are ignored because they say nothing about the new spec.
  for (const auto& task : tasks) {
    if (task->spec_version == service.spec_version && counts_as_failure(task->status.state)) {
      ++failures;
    }
  }
  if (failures == 0) return std::nullopt;
  // At least 1, so the division below holds even when none of the service's tasks is in scope and
  // the phase list is empty.
  const std::uint64_t slots = std::max<std::uint64_t>(
      1, count_phases(phases, [](const Phase& p) { return p.kind != Phase::Kind::Idle; }));
  const float ratio = static_cast<float>(failures) / static_cast<float>(slots);
  // A ratio equal to the limit is still within budget. Two failures over four slots make 0.5,
  // which passes a limit of 0.5 and trips one of 0.25. With the default limit of 0 the first
  // failure trips it.
  if (context.policy.max_failure_ratio >= ratio) {
    VORN_DEBUG(kUpdateTarget)
        .in(context.span)
        .field("service_id", service.id.str())
        .field("failures", failures)
        .field("slots", slots)
        .message("task failures are within the update's budget");
    return std::nullopt;
  }
  if (service.update_status->state == UpdateStateKind::RollbackStarted) {
    // A failing rollback is never rolled back again.
    VORN_WARN(kUpdateTarget)
        .in(context.span)
        .field("service_id", service.id.str())
        .field("service", service.spec.annotations.name)
        .field("failures", failures)
        .field("slots", slots)
        .field("from", "rollback_started")
        .field("to", "rollback_paused")
        .message("rollback failed; pausing rather than rolling back again");
    return Plan{
        {status_action(service, UpdateStateKind::RollbackPaused,
                       fmt::format("rollback paused: {} of {} tasks failed", failures, slots),
                       context.now)},
        std::nullopt,
        std::nullopt};
  }
  // rollback_action decides between restoring the previous spec and pausing when there is none.
  if (context.policy.failure_action == core::FailureAction::Rollback) {
    return Plan{{rollback_action(service, failures, slots, context.now, context.span)},
                std::nullopt,
                std::nullopt};
  }
  VORN_WARN(kUpdateTarget)
      .in(context.span)
      .field("service_id", service.id.str())
      .field("service", service.spec.annotations.name)
      .field("failures", failures)
      .field("slots", slots)
      .field("from", "updating")
      .field("to", "paused")
      .message("update paused by task failures");
  return Plan{{status_action(service, UpdateStateKind::Paused,
                             fmt::format("update paused: {} of {} tasks failed", failures, slots),
                             context.now)},
              std::nullopt,
              std::nullopt};
}

// Has three outcomes: nothing while a slot still has work, an empty plan when all is settled and
// no roll was running, and a plan with the closing status when a roll ends. Both plans make the
// caller stop there.
std::optional<Plan> finished(const PlanContext& context, const std::vector<Phase>& phases) {
  // An empty phase list passes this test as well, so a running roll whose scope holds no tasks is
  // closed as completed.
  if (!std::all_of(phases.begin(), phases.end(), [](const Phase& p) { return p.finished(); })) {
    return std::nullopt;
  }
  const core::Service& service = context.service;
  if (!context.in_progress) return Plan{};
  const UpdateStateKind from = service.update_status->state;
  // Only updating and rollback started count as in progress, so anything other than updating here
  // is a rollback.
  const UpdateStateKind to = from == UpdateStateKind::Updating ? UpdateStateKind::Completed
                                                               : UpdateStateKind::RollbackCompleted;
  VORN_INFO(kUpdateTarget)
      .in(context.span)
      .field("service_id", service.id.str())
      .field("service", service.spec.annotations.name)
      .field("slots", context.scope.total())
      .field("from", rec::enum_name(from))
      .field("to", rec::enum_name(to))
      .field("image", service.spec.task.container.image)
      .message("rolling update finished");
  return Plan{
      {status_action(service, to, progress_message(to, phases, context.scope), context.now)},
      std::nullopt,
      std::nullopt};
}

// Creates the replacement for a slot that has no clean task. Stop-first puts the stops of the old
// tasks into the same list; start-first leaves them running for settle_slot to stop later.
std::vector<core::StoreAction> start_slot(const PlanContext& context, const SlotView& slot) {
  std::vector<core::StoreAction> out;
  const bool stop_first = context.policy.order == core::UpdateOrder::StopFirst;
  core::Task replacement = build_task(context.service, slot.key.slot, slot.key.node, context.now);
  // Stop-first: the replacement waits as `ready` until what it replaces has stopped.
  replacement.desired_state =
      stop_first && (!slot.dirty_tasks.empty() || !slot.stopping_tasks.empty())
          ? core::DesiredState::Ready
          : context.initial;
  VORN_INFO(kUpdateTarget)
      .in(context.span)
      .field("service_id", context.service.id.str())
      .field("service", context.service.spec.annotations.name)
      .field("task_id", replacement.id.str())
      .field("slot", slot.key.slot)
      .field("replaces", static_cast<std::uint64_t>(slot.dirty_tasks.size()))
      .field("order", order_text(context.policy.order))
      .field("image", replacement.spec.container.image)
      .field("to", core::to_string(replacement.desired_state))
      .message("updating slot: replacement task created");
  // The log call above reads the replacement, so the move into the action has to come after it.
  out.push_back(core::StoreAction::create(core::StoreObject{std::move(replacement)}));
  if (stop_first) stop_each(context, slot, slot.dirty_tasks, kReplacedReason, out);
  return out;
}

std::optional<core::StoreAction> promote(const PlanContext& context, const SlotView& slot,
                                         const core::Task& kept) {
  // settle_slot calls this only for a kept task below the initial state. A clean task is at ready
  // or running, so the state it lacks is running.
  auto raised = raise_desired_state(kept, core::DesiredState::Running, context.now);
  if (!raised) return std::nullopt;
  VORN_INFO(kUpdateTarget)
      .in(context.span)
      .field("service_id", context.service.id.str())
      .field("service", context.service.spec.annotations.name)
      .field("task_id", kept.id.str())
      .field("slot", slot.key.slot)
      .field("node_id", optional_id_text(kept.node_id))
      .field("from", core::to_string(kept.desired_state))
      .field("to", core::to_string(core::DesiredState::Running))
      .message("updating slot: promoting the replacement, its predecessor has stopped");
  return raised;
}

// Turns phases into actions. Phase i belongs to slot i, so both lists must come from the same pass
// in the same order. An empty budget means no limit; only new replacements use it up. `wake` is
// lowered to the earliest moment a slot needs another look.
std::vector<core::StoreAction> slot_work(const PlanContext& context,
                                         const std::vector<SlotView>& slots,
                                         const std::vector<Phase>& phases,
                                         std::optional<std::uint64_t> budget,
                                         std::optional<Duration>& wake) {
  VORN_ASSERT(slots.size() == phases.size(), "{} slots with {} phases", slots.size(),
              phases.size());
  std::vector<core::StoreAction> out;
  std::vector<std::size_t> boundaries;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const SlotView& slot = slots[i];
    const Phase& phase = phases[i];
    if (phase.kind == Phase::Kind::Monitoring) {
      // Time passing changes this slot's phase without any store event, so a wake-up is set for
      // the end of its window. Up for 3 seconds of 5 means waking in 2.
      if (slot.clean_tasks.size() == 1 && is_up(*slot.clean_tasks.front(), context.initial)) {
        const Duration up = elapsed_since(context.now, up_since(*slot.clean_tasks.front()));
        lower_wake(wake, context.window.saturating_sub(up));
      }
      continue;
    }
    if (phase.kind != Phase::Kind::Pending) continue;
    std::vector<core::StoreAction> list;
    // A replacement exists, so the slot is settled even with no budget left. Otherwise slots
    // already begun could not finish while new ones are held back.
    if (!slot.clean_tasks.empty()) {
      list = settle_slot(context, slot, wake);
    } else {
      // A slot that got its current task already waits for the restart supervisor.
      if (slot.has_current || (budget && *budget == 0)) continue;
      list = start_slot(context, slot);
      if (budget) --*budget;
    }
    if (list.empty()) continue;
    // A slot's list goes in whole or not at all. The cap leaves room for the status action that
    // publish_progress puts in front.
    if (out.size() + list.size() > kSlotActionCap) {
      VORN_DEBUG(kUpdateTarget)
          .in(context.span)
          .field("service_id", context.service.id.str())
          .field("slot", slot.key.slot)
          .field("actions", static_cast<std::uint64_t>(out.size()))
          .message("transaction is full; the rest of the batch waits for the next pass");
      break;
    }
    for (auto& action : list) out.push_back(std::move(action));
    // Marks the end of this slot's list, which the final cut uses as a place where it may stop.
    boundaries.push_back(out.size());
  }
  // The loop has capped only the number of actions; this applies the transaction limits to the
  // same list, allowing for a status action.
  cut_at_slot_boundaries(context.service, context.now, out, boundaries);
  return out;
}

// Adds the service's status change to the slot work, so the store never shows replacements of a
// new roll without the status that announces them.
Plan publish_progress(const PlanContext& context, const std::vector<Phase>& phases,
                      std::vector<core::StoreAction> actions, std::optional<Duration> wake) {
  const core::Service& service = context.service;
  if (!context.in_progress) {
    // Without slot work no roll has begun: the status stays as it is and only the wake-up is
    // passed on.
    if (actions.empty()) return Plan{{}, wake, std::nullopt};
    const core::UpdateConfig& policy = context.policy;
    VORN_INFO(kUpdateTarget)
        .in(context.span)
        .field("service_id", service.id.str())
        .field("service", service.spec.annotations.name)
        .field("slots", context.scope.total())
        .field("dirty",
               count_phases(phases, [](const Phase& p) { return p.kind == Phase::Kind::Pending; }))
        .field("parallelism", policy.parallelism)
        .field("delay_ms", whole_millis(policy.delay))
        .field("monitor_ms", whole_millis(context.window))
        .field("order", order_text(policy.order))
        .field("failure_action", failure_action_text(policy.failure_action))
        .field("image", service.spec.task.container.image)
        .message("rolling update started");
    // Written with the first slot actions. From the next view on the service counts as in
    // progress, which switches on the failure and completion steps.
    actions.insert(actions.begin(),
                   status_action(service, UpdateStateKind::Updating,
                                 progress_message(UpdateStateKind::Updating, phases, context.scope),
                                 context.now));
  } else {
    const UpdateStateKind state = service.update_status->state;
    std::string message = progress_message(state, phases, context.scope);
    // An unchanged message is not written again, so a pass with nothing to do yields no actions at
    // all.
    if (message != service.update_status->message) {
      actions.insert(actions.begin(),
                     status_action(service, state, std::move(message), context.now));
    }
  }
  return Plan{std::move(actions), wake, std::nullopt};
}

// Builds an update of a full service copy, so everything but the status and updated_at stays as it
// was read. The status is built afresh, and its times follow from the old and the new state.
core::StoreAction status_action(const core::Service& service, UpdateStateKind state,
                                std::string message, Timestamp now) {
  core::Service copy = service;
  copy.meta.updated_at = now;
  core::UpdateStatus status;
  status.state = state;
  status.message = std::move(message);
  const std::optional<core::UpdateStatus>& old = service.update_status;
  if (!old) {
    status.started_at = now;
  } else if (old->state == state) {
    // A new progress message in the same state is not a new start, so the original start time is
    // kept.
    status.started_at = old->started_at;
  } else if (state == UpdateStateKind::Updating || state == UpdateStateKind::RollbackStarted) {
    // Entering updating or rollback started from another state begins a new run. A roll started at
    // 100, completed at 160 and followed by another at 200 shows 100 until then, and 200
    // afterwards.
    status.started_at = now;
  } else {
    status.started_at = old->started_at;
  }
  // The paused states get an end time too. The two running states leave it empty, since the status
  // was built without one.
  if (state != UpdateStateKind::Updating && state != UpdateStateKind::RollbackStarted) {
    status.completed_at = now;
  }
  copy.update_status = std::move(status);
  return core::StoreAction::update(core::StoreObject{std::move(copy)});
}

// Puts the previous spec back and marks the service as rolling back. From then on the ordinary
// planning steps carry the rollback out, with the old spec as the wanted one.
core::StoreAction rollback_action(const core::Service& service, std::uint64_t failures,
                                  std::uint64_t slots, Timestamp now, const logging::Span& span) {
  // With nothing to go back to, the service is paused under a message that says so.
  if (!service.previous_spec) {
    VORN_WARN(kUpdateTarget)
        .in(span)
        .field("service_id", service.id.str())
        .field("service", service.spec.annotations.name)
        .field("failures", failures)
        .field("slots", slots)
        .message("rollback requested with no previous spec; pausing instead");
    return status_action(
        service, UpdateStateKind::Paused,
        fmt::format(
            "update paused: {} of {} tasks failed and there is no previous spec to roll back to",
            failures, slots),
        now);
  }
  core::Service copy = service;
  copy.spec = *service.previous_spec;
  // The previous spec is now the current one. Clearing it leaves no spec that a later call could
  // restore by mistake.
  copy.previous_spec.reset();
  copy.meta.updated_at = now;
  copy.update_status =
      core::UpdateStatus{UpdateStateKind::RollbackStarted, now, std::nullopt,
                         fmt::format("rolling back: {} of {} tasks failed", failures, slots)};
  VORN_WARN(kUpdateTarget)
      .in(span)
      .field("service_id", service.id.str())
      .field("service", service.spec.annotations.name)
      .field("failures", failures)
      .field("slots", slots)
      .field("image", copy.spec.task.container.image)
      .field("from", "updating")
      .field("to", "rollback_started")
      .message("update failed; rolling back to the previous spec");
  return core::StoreAction::update(core::StoreObject{std::move(copy)});
}

// Counts done phases against the scope's total. With 5 replicas, 4 slots that have tasks and 2 of
// them done, the text is "updating: 2 of 5 slots updated", because a slot without tasks still
// belongs to the total.
std::string progress_message(UpdateStateKind state, const std::vector<Phase>& phases,
                             const UpdateScope& scope) {
  const std::uint64_t updated =
      count_phases(phases, [](const Phase& p) { return p.kind == Phase::Kind::Done; });
  switch (state) {
    case UpdateStateKind::Updating:
      return fmt::format("updating: {} of {} {} updated", updated, scope.total(), scope.noun());
    case UpdateStateKind::Completed:
      return fmt::format("update completed: {} {} updated", scope.total(), scope.noun());
    case UpdateStateKind::Paused:
      return "update paused";
    case UpdateStateKind::RollbackStarted:
      return fmt::format("rolling back: {} of {} {} rolled back", updated, scope.total(),
                         scope.noun());
    case UpdateStateKind::RollbackCompleted:
      return fmt::format("rollback completed: {} {} rolled back", scope.total(), scope.noun());
    case UpdateStateKind::RollbackPaused:
      break;
  }
  return "rollback paused";
}

// Asks a task to stop by moving its desired state to shutdown. `slot` and `reason` serve the log
// alone.
std::optional<core::StoreAction> shut_down(const core::Service& service, std::uint64_t slot,
                                           const core::Task& task, std::string_view reason,
                                           Timestamp now, const logging::Span& span) {
  // A task at shutdown needs no second write, and one at remove must not be brought back down to
  // shutdown.
  if (task.desired_state == core::DesiredState::Shutdown ||
      task.desired_state == core::DesiredState::Remove) {
    return std::nullopt;
  }
  VORN_INFO(kUpdateTarget)
      .in(span)
      .field("service_id", service.id.str())
      .field("service", service.spec.annotations.name)
      .field("task_id", task.id.str())
      .field("slot", slot)
      .field("node_id", optional_id_text(task.node_id))
      .field("from", core::to_string(task.desired_state))
      .field("to", core::to_string(core::DesiredState::Shutdown))
      .field("reason", reason)
      .message("updating slot: stopping the task it replaces");
  return update_task(
      task, [](core::Task& t) { t.desired_state = core::DesiredState::Shutdown; }, now);
}

// Decides one pass for one service from a single view and writes nothing to the store itself. The
// steps run in a fixed order and the first that yields a result ends the pass: exclusions,
// in-place resizes, the failure verdict, completion, and last the slot work.
Plan plan(const cluster::StoreView& view, const core::Id& service_id, Timestamp now,
          const logging::Span& span) {
  const Shared<core::Service> service = view.service(service_id);
  if (!service || is_job_service(*service)) return {};
  const std::optional<UpdateScope> scope = UpdateScope::of(view, *service);
  if (!scope) return {};
  const auto& status = service->update_status;
  // A paused service is left alone, with no wake-up, until its update status changes.
  if (status && (status->state == UpdateStateKind::Paused ||
                 status->state == UpdateStateKind::RollbackPaused)) {
    return {};
  }
  const core::UpdateConfig policy = effective_policy(*service);
  const TaskList tasks = view.tasks_of(service_id);

  // A pass that resizes does nothing else. The roll is planned on a later view, in which the
  // resized tasks already carry the current spec version.
  if (Plan resizes = resize_plan(view, *service, tasks, now); !resizes.actions.empty()) {
    return resizes;
  }

  const PlanContext context{view,
                            *service,
                            *scope,
                            policy,
                            monitor_window(policy),
                            initial_desired_state(*service),
                            now,
                            span,
                            in_progress_state(status)};
  const std::vector<SlotView> slots = build_slot_views(context, tasks);
  std::vector<Phase> phases;
  phases.reserve(slots.size());
  for (const SlotView& slot : slots) phases.push_back(phase_of(context, slot));

  // The verdict comes before completion: too many failures end the roll as paused or rolled back
  // even when every slot looks finished.
  if (auto verdict = failure_verdict(context, tasks, phases)) return std::move(*verdict);
  if (auto done = finished(context, phases)) return std::move(*done);

  std::optional<std::uint64_t> budget;
  // Parallelism 0 leaves the budget empty, which slot_work reads as no limit.
  if (policy.parallelism != 0) {
    const std::uint64_t in_flight =
        count_phases(phases, [](const Phase& p) { return p.in_flight(); });
    // The minimum keeps the unsigned subtraction from wrapping. With parallelism 2, one slot in
    // flight leaves 1 and three in flight leave 0.
    budget = policy.parallelism - std::min(policy.parallelism, in_flight);
  }
  std::optional<Duration> wake;
  // A new batch starts only once the delay has passed since the last replacement came up.
  std::optional<Timestamp> latest_up;
  // Looks at the clean tasks of all slots, since the newest start anywhere holds back the whole
  // next batch.
  for (const SlotView& slot : slots) {
    for (const auto& task : slot.clean_tasks) {
      if (!is_up(*task, context.initial)) continue;
      const Timestamp since = up_since(*task);
      if (!latest_up || *latest_up < since) latest_up = since;
    }
  }
  if (latest_up && !policy.delay.is_zero()) {
    const Duration since_up = elapsed_since(now, *latest_up);
    if (since_up < policy.delay) {
      // Zero also overrides an unlimited budget, so the delay holds with parallelism 0 too. With a
      // delay of 10 seconds and a task up for 4, nothing new starts and the wake-up comes in 6.
      budget = 0;
      wake = policy.delay.saturating_sub(since_up);
    }
  }
  // slot_work may lower `wake` further, so it has to run before publish_progress copies it into
  // the plan.
  std::vector<core::StoreAction> actions = slot_work(context, slots, phases, budget, wake);
  Plan out = publish_progress(context, phases, std::move(actions), wake);
  // Holds because slot_work stops one action short of the limit and publish_progress adds at most
  // one.
  VORN_ASSERT(out.actions.size() <= cluster::kMaxProposalActions,
              "a rolling update plan of {} actions", out.actions.size());
  return out;
}

}  // namespace update

// The deadline is built from the member clock_, as the parameter has been moved from by then.
// clock_ therefore has to be declared ahead of deadline_ in the class.
Updater::Updater(cluster::ClusterStore store, std::shared_ptr<Clock> clock, Clock::duration period)
    : store_(std::move(store)),
      period_(period),
      clock_(std::move(clock)),
      deadline_(clock_),
      span_(std::string(kUpdateTexts.span)) {}

// Takes the updater by value, so the coroutine owns it for as long as run_frame works through the
// reference to it.
asio::awaitable<void> Updater::run(Updater self, CancellationToken token) {
  co_await run_frame(self.store_.watch(), std::move(token), self.clock_, self.period_, kUpdateTexts,
                     self.span_, self);
}

asio::awaitable<void> Updater::observe(const core::StoreEvent& event) {
  if (const auto* removed = std::get_if<core::StoreEvent::Removed>(&event.value)) {
    // A removed service needs no further wake-up.
    if (removed->kind == core::ObjectKind::Service) due_.erase(removed->id);
  }
  const bool applied = marks_.fold(event);
  // A node change alone starts no pass here, so its mark is dropped rather than left to pile up.
  marks_.nodes_changed = false;
  if (!applied) co_return;
  // The marks are taken out before the first suspension, so the loop walks its own set and marks_
  // starts empty for what comes next.
  const std::set<core::Id> marked = std::exchange(marks_.dirty, {});
  for (const core::Id& id : marked) co_await reconcile(id);
}

asio::awaitable<void> Updater::fire_due() {
  const Clock::time_point now = clock_->now();
  // Due ids are collected first because reconcile adds to and erases from due_, which would upset
  // a loop running over it.
  std::vector<core::Id> ready;
  for (const auto& [id, at] : due_) {
    if (at <= now) ready.push_back(id);
  }
  for (const core::Id& id : ready) {
    // The entry is used up before planning; reconcile registers a new one if the plan asks for it.
    due_.erase(id);
    co_await reconcile(id);
  }
}

asio::awaitable<void> Updater::full_pass() {
  std::vector<core::Id> ids;
  {
    // The view lives only in this block, so it is not held across the awaits below, where each
    // reconcile reads newer ones.
    const cluster::StoreView view = store_.view();
    for (const auto& service : view.services()) ids.push_back(service->id);
  }
  VORN_DEBUG(kUpdateTarget)
      .in(span_)
      .field("services", static_cast<std::uint64_t>(ids.size()))
      .message("full update pass");
  const std::set<core::Id> present(ids.begin(), ids.end());
  // Drops wake-ups of services that no longer exist, including any whose removal event was not
  // seen.
  std::erase_if(due_, [&](const auto& entry) { return !present.contains(entry.first); });
  for (const core::Id& id : ids) co_await reconcile(id);
}

// Plans one service, proposes the result and records when to look at it again. observe, fire_due
// and full_pass all end up here.
asio::awaitable<void> Updater::reconcile(core::Id service_id) {
  std::optional<Duration> wake;
  // The last decision, whose transaction is the one that commits (if any does).
  update::Plan decided;
  // May run again on a newer view when the proposal is retried. Each run overwrites `decided` and
  // `wake`, so both belong to the last attempt.
  Decide decide = [&](const cluster::StoreView& view) {
    decided =
        update::plan(view, service_id, Timestamp::from_system_clock(clock_->wall_now()), span_);
    wake = decided.wake;
    // Only the actions are moved out; the resize details stay behind in `decided` for
    // log_committed.
    return std::move(decided.actions);
  };
  auto outcome = co_await propose_with_retry(store_, std::string(kUpdateTexts.label),
                                             std::move(decide), span_);
  if (outcome && *outcome) update::log_committed(decided, span_);
  // Other writers kept changing the service's tasks (their states, as agents report): not a
  // fault, and the service is planned again soon.
  const bool conflicted = !outcome && outcome.error().kind() == ProposeRetryError::Kind::GaveUp;
  // Zero is raised to kMinimumWake below, so repeated conflicts do not turn into a busy loop.
  if (conflicted && !wake) wake = Duration::from_millis(0);
  // Registered whatever the outcome: a plan that asked to be called back is, even after a
  // failed proposal.
  if (wake) {
    const Clock::duration after = std::max(
        kMinimumWake, std::chrono::duration_cast<Clock::duration>(wake->to_chrono_saturated()));
    // Replaces any earlier entry, even with a later time, because the newest plan knows best. The
    // addition saturates, so a huge delay cannot wrap into the past.
    due_.insert_or_assign(service_id, saturating_add(clock_->now(), after));
  } else {
    // The plan asked for no wake-up, so an older one must not fire; the next event or full pass
    // brings the service back.
    due_.erase(service_id);
  }
  if (conflicted) {
    VORN_DEBUG(kUpdateTarget)
        .in(span_)
        .field("service_id", service_id.str())
        .field("error", outcome.error().message())
        .message("the store moved on while planning; planning the service again");
  } else if (!outcome) {
    VORN_WARN(kUpdateTarget)
        .in(span_)
        .field("service_id", service_id.str())
        .field("error", outcome.error().message())
        .message("{}", kUpdateTexts.deferred);
  }
}

// Worked out anew from due_ on each call, so it follows whatever reconcile added or erased. The
// pointer refers to a member and is valid only while the updater lives.
Deadline* Updater::deadline() {
  if (due_.empty()) {
    deadline_.clear();
  } else {
    auto earliest = std::min_element(
        due_.begin(), due_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    deadline_.arm_at(earliest->second);
  }
  return &deadline_;
}

}  // namespace vorn::orchestrator
