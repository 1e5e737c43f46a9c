/*
 * Brings each replicated service to its number of occupied slots by creating tasks or by raising
 * their desired state to remove. Events only collect service ids; the Applied event that ends a
 * transaction takes the collected set and reconciles those services one after another, in id
 * order. A full pass builds such a set from the store itself. Each reconcile hands
 * reconcile_actions() to the proposer, and the events of the resulting commit mark the service
 * again. Work too large for one transaction thus goes on from commit to commit until a decision
 * comes out empty.
 */
#include "vorn-orchestrator/replicated.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "vorn-base/overloaded.hpp"
#include "vorn-orchestrator/propose.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

// The label names the proposal and heads the error text of a failed one. The deferred text is also
// logged by reconcile() itself, for a single service.
const LoopTexts kReplicatedTexts{
    .target = kReplicatedTarget,
    .span = "orchestrator.replicated",
    .stopped = "replicated orchestrator stopped",
    .lagged = "watch feed lagged; re-syncing from a full pass",
    .label = "replicated reconcile",
    .deferred = "reconciliation deferred",
};

namespace {

// Yields an update action and changes nothing by itself. The given time becomes the task's
// updated_at.
core::StoreAction retire(const core::Task& task, Timestamp now) {
  return update_task(
      task, [](core::Task& t) { t.desired_state = core::DesiredState::Remove; }, now);
}

// Retires the tasks of a deleted service, as many as one transaction holds: a later pass,
// woken by this transaction's commit, takes the next. One line a service and pass, however many
// tasks it has.
void retire_all_of_deleted(const TaskList& tasks, const core::Id& service_id, Timestamp now,
                           const logging::Span& span, std::vector<core::StoreAction>& out) {
  std::size_t left = 0;
  std::size_t retired = 0;
  std::size_t retired_before = 0;
  for (const auto& task : tasks) {
    if (task->desired_state == core::DesiredState::Remove) {
      ++retired_before;
      continue;
    }
    // Goes on counting instead of leaving the loop, because the log line needs the full number of
    // tasks still to retire.
    if (out.size() >= cluster::kMaxProposalActions) {
      ++left;
      continue;
    }
    out.push_back(retire(*task, now));
    ++retired;
  }
  // Nothing new to retire means no action and no log line, which is also what ends the chain of
  // passes over a deleted service.
  if (retired == 0) return;
  // A service of many tasks is retired over many transactions: its first and its last are told,
  // the ones between only at debug level.
  const bool first_or_last = retired_before == 0 || left == 0;
  // With 1,000 tasks the first pass has 0 retired before and 800 left, so it logs at info. Passes
  // two to four have 200 to 600 behind them and 600 to 200 left, so they log at debug. The fifth
  // has none left and is at info again.
  VORN_LOG_EVENT(first_or_last ? logging::Level::info : logging::Level::debug, kReplicatedTarget)
      .in(span)
      .field("service_id", service_id.str())
      .field("tasks", retired)
      .field("left", left)
      .field("to", core::to_string(core::DesiredState::Remove))
      .message("removing task of a deleted service");
}

void retire_slots(const SlotGroups& groups, const std::set<std::uint64_t>& slots,
                  const core::Id& service_id, Timestamp now, const logging::Span& span,
                  std::vector<core::StoreAction>& out) {
  for (std::uint64_t slot : slots) {
    auto group = groups.find(slot);
    if (group == groups.end()) continue;
    for (const auto& task : group->second) {
      if (task->desired_state == core::DesiredState::Remove) continue;
      // The rest goes in a later transaction (and is logged then).
      if (out.size() >= cluster::kMaxProposalActions) return;
      out.push_back(retire(*task, now));
      VORN_INFO(kReplicatedTarget)
          .in(span)
          .field("service_id", service_id.str())
          .field("task_id", task->id.str())
          .field("slot", slot)
          .field("node_id", optional_id_text(task->node_id))
          .field("from", core::to_string(task->desired_state))
          .field("to", core::to_string(core::DesiredState::Remove))
          .message("removing task from a scaled-down slot");
    }
  }
}

void create_slots(const core::Service& service, const std::set<std::uint64_t>& occupied,
                  std::uint64_t count, Timestamp now, const logging::Span& span,
                  std::vector<core::StoreAction>& out) {
  // Fills the lowest free numbers first: with slots 1, 2 and 4 occupied and one task missing, the
  // new task gets slot 3. Numbering starts at 1, so slot 0 is never handed out. Tasks are built
  // without a node.
  for (std::uint64_t slot = 1; count > 0; ++slot) {
    if (occupied.contains(slot)) continue;
    core::Task task = build_task(service, slot, std::nullopt, now);
    VORN_INFO(kReplicatedTarget)
        .in(span)
        .field("service_id", service.id.str())
        .field("service", service.spec.annotations.name)
        .field("task_id", task.id.str())
        .field("slot", slot)
        .field("desired", core::to_string(task.desired_state))
        .message("creating task");
    out.push_back(core::StoreAction::create(core::StoreObject{std::move(task)}));
    --count;
  }
}

}  // namespace

std::vector<core::StoreAction> reconcile_actions(const cluster::StoreView& view,
                                                 const core::Id& service_id, Timestamp now,
                                                 const logging::Span& span) {
  const TaskList tasks = view.tasks_of(service_id);
  const Shared<core::Service> service = view.service(service_id);
  std::vector<core::StoreAction> out;
  // Tasks whose service is not in the view belong to a deleted one and are all retired, whatever
  // their slot.
  if (!service) {
    retire_all_of_deleted(tasks, service_id, now, span, out);
  } else {
    const auto* mode = std::get_if<core::ServiceMode::Replicated>(&service->spec.mode.value);
    // A service in another mode yields no actions; its tasks are neither counted nor touched.
    if (!mode) return out;
    const SlotGroups groups = group_by_slot(tasks);
    std::set<std::uint64_t> occupied;
    for (const auto& [slot, group] : groups) occupied.insert(slot);
    const std::set<std::uint64_t> removed = slots_to_remove(groups, occupied, mode->replicas);
    retire_slots(groups, removed, service_id, now, span, out);
    // Sizes are unsigned, so both subtractions are guarded against wrapping below zero. With 4
    // replicas and slots 1, 2 and 4 occupied, kept is 3 and missing is 1. With 1 replica and three
    // slots, two are removed, kept is 1 and nothing is missing.
    const std::uint64_t kept = occupied.size() - std::min(occupied.size(), removed.size());
    const std::uint64_t missing = mode->replicas > kept ? mode->replicas - kept : 0;
    // The slots being retired are still in the occupied set, so a new task does not take the
    // number of a slot emptied in the same transaction. The count is capped beforehand so that a
    // service with a huge replica count does not build tasks that no transaction could hold.
    create_slots(*service, occupied, std::min<std::uint64_t>(missing, cluster::kMaxProposalActions),
                 now, span, out);
  }
  // The commit of what is kept re-marks the service through its task events, so the rest is
  // decided at that transaction's end.
  cut_to_transaction_limits(out);
  return out;
}

ReplicatedOrchestrator::ReplicatedOrchestrator(cluster::ClusterStore store,
                                               std::shared_ptr<Clock> clock,
                                               Clock::duration reconcile_interval)
    : store_(std::move(store)),
      clock_(std::move(clock)),
      reconcile_interval_(reconcile_interval),
      span_(std::string(kReplicatedTexts.span)) {}

// Taking the orchestrator by value puts it in this coroutine's frame, where it outlives the loop
// that works on it by reference.
asio::awaitable<void> ReplicatedOrchestrator::run(ReplicatedOrchestrator self,
                                                  CancellationToken token) {
  co_await run_frame(self.store_.watch(), std::move(token), self.clock_, self.reconcile_interval_,
                     kReplicatedTexts, self.span_, self);
}

asio::awaitable<void> ReplicatedOrchestrator::full_pass() {
  std::set<core::Id> ids;
  {
    // The view lives only in this block and is released before the first await; each reconcile
    // then decides on a view of its own.
    const cluster::StoreView view = store_.view();
    for (const auto& service : view.services()) ids.insert(service->id);
    // Tasks left behind by a deleted service (read in place: no copy of the task table).
    for (const auto& [id, task] : view.contents().objects<core::Task>()) {
      // Many tasks of one deleted service add a single id, since the set drops duplicates. Tasks
      // without a service are skipped.
      if (task->service_id && !view.service(*task->service_id)) ids.insert(*task->service_id);
    }
  }
  VORN_DEBUG(kReplicatedTarget)
      .in(span_)
      .field("services", static_cast<std::uint64_t>(ids.size()))
      .message("full reconciliation pass");
  for (const core::Id& id : ids) co_await reconcile(id);
}

void ReplicatedOrchestrator::mark_task(const core::Task& task) {
  if (!task.service_id) return;
  task_service_.insert_or_assign(task.id.str(), *task.service_id);
  dirty_.insert(*task.service_id);
}

asio::awaitable<void> ReplicatedOrchestrator::on_event(const core::StoreEvent& event) {
  auto mark_object = [&](const core::StoreObject& object) {
    if (const auto* service = std::get_if<core::Service>(&object.value)) {
      dirty_.insert(service->id);
    } else if (const auto* task = std::get_if<core::Task>(&object.value)) {
      mark_task(*task);
    }
  };
  // The handlers are plain lambdas and cannot await, so they only note that the transaction has
  // ended; the reconciling is done in the coroutine body below.
  bool applied = false;
  std::visit(Overloaded{
                 [&](const core::StoreEvent::Created& e) { mark_object(e.object); },
                 [&](const core::StoreEvent::Updated& e) { mark_object(e.object); },
                 [&](const core::StoreEvent::Removed& e) {
                   if (e.kind == core::ObjectKind::Service) {
                     dirty_.insert(e.id);
                   } else if (e.kind == core::ObjectKind::Task) {
                     auto it = task_service_.find(e.id.str());
                     if (it != task_service_.end()) {
                       dirty_.insert(it->second);
                       // The task is gone, so its entry is dropped; otherwise the map would grow
                       // with every task that ever existed.
                       task_service_.erase(it);
                     }
                   }
                 },
                 [&](const core::StoreEvent::Applied&) { applied = true; },
             },
             event.value);
  if (!applied) co_return;
  // Emptied before the first await, so the loop walks a set of its own that no later mark can
  // change. A service marked by many events of the transaction is decided once.
  const std::set<core::Id> marked = std::exchange(dirty_, {});
  for (const core::Id& id : marked) co_await reconcile(id);
}

// The id is taken by value because the coroutine suspends: the decision refers to this copy, which
// lives until the proposal has finished.
asio::awaitable<void> ReplicatedOrchestrator::reconcile(core::Id service_id) {
  // Works from whatever view the proposer passes and reads the clock anew, so each call decides on
  // that view's state rather than on an earlier result.
  Decide decide = [this, &service_id](const cluster::StoreView& view) {
    return reconcile_actions(view, service_id, Timestamp::from_system_clock(clock_->wall_now()),
                             span_);
  };
  auto outcome = co_await propose_with_retry(store_, std::string(kReplicatedTexts.label),
                                             std::move(decide), span_);
  // The error ends here, so the remaining services of the same pass still get their turn. The
  // service is decided again when an event marks it or at the next full pass.
  if (!outcome) {
    VORN_WARN(kReplicatedTarget)
        .in(span_)
        .field("service_id", service_id.str())
        .field("error", outcome.error().message())
        .message("{}", kReplicatedTexts.deferred);
  }
}

}  // namespace vorn::orchestrator
