/*
 * Deletes tasks that are wanted removed and prunes the oldest finished tasks of each slot. Store
 * events and full scans both pass through mark(), which collects task ids and slots in two sets,
 * and a deadline gathers the marks into batches. flush() then has reap_actions() decide on a fresh
 * view and proposes the result through propose_with_retry. A mark is only a reason to look again:
 * each decision re-reads the tasks, and whatever cannot be finished yet stays marked for a later
 * flush.
 */
#include "vorn-orchestrator/reaper.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "vorn-base/overloaded.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-orchestrator/propose.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

const LoopTexts kReaperTexts{
    .target = kReaperTarget,
    .span = "orchestrator.reaper",
    .stopped = "task reaper stopped",
    .lagged = "watch feed lagged; re-syncing from a full scan",
    .label = "reap tasks",
    .deferred = "task reaping deferred",
};

namespace {

constexpr std::uint64_t kDefaultHistoryLimit = 5;

bool desired_is_stopping(core::DesiredState d) {
  return d == core::DesiredState::Complete || d == core::DesiredState::Shutdown ||
         d == core::DesiredState::Remove;
}

bool is_new_or_pending(core::TaskState s) {
  return s == core::TaskState::New || s == core::TaskState::Pending;
}

// Relies on the order of the state codes: every state from Complete upwards is taken as ended, so
// a new state must be numbered to fit.
bool at_least_complete(core::TaskState s) {
  return core::code(s) >= core::code(core::TaskState::Complete);
}

// Finished, or never got past pending and is not wanted any more. Tasks between assigned and
// running are never history.
bool is_history_candidate(const core::Task& task) {
  const core::TaskState s = task.status.state;
  if (core::code(s) > core::code(core::TaskState::Running)) return true;
  return is_new_or_pending(s) && desired_is_stopping(task.desired_state);
}

// A removed task from assigned up to running waits until its agent has stopped it.
bool is_deletable_removed(const core::Task& task) {
  if (task.desired_state != core::DesiredState::Remove) return false;
  return is_new_or_pending(task.status.state) || at_least_complete(task.status.state);
}

// Ages go by applied_at where it is set, and otherwise by the status's own timestamp.
Timestamp status_time(const core::Task& task) {
  return task.status.applied_at.value_or(task.status.timestamp);
}

// The label that marks a service created for a standalone container.
constexpr const char* kContainerLabel = "vorn.autostart";

core::StoreAction remove_task(const core::Id& id) {
  return core::StoreAction::remove(core::ObjectKind::Task, id);
}

// Takes the group by value because it is filtered and sorted here. With a limit of 5 and 7 history
// tasks, the two oldest are removed.
void prune_slot(const cluster::StoreView& view, const SlotTuple& slot, TaskList group,
                const logging::Span& span, std::vector<core::StoreAction>& out) {
  const Shared<core::Service> service = view.service(slot.service_id);
  // The service may already be gone; history_limit() then falls back to the default, so the tasks
  // it left behind are still pruned.
  const std::uint64_t limit = history_limit(service.get());
  // A standalone container is the slot's first task for its whole life (its id is the one the
  // client was given at create): that task stays while the container does.
  if (service && service->spec.annotations.labels.contains(kContainerLabel) && !group.empty()) {
    // The first task must be found before the filter below. If it were still running, the filter
    // would drop it and the oldest finished task would be spared in its place. Equal creation
    // times are settled by id, so each pass picks the same task.
    const auto first =
        std::min_element(group.begin(), group.end(), [](const auto& a, const auto& b) {
          if (a->meta.created_at != b->meta.created_at)
            return a->meta.created_at < b->meta.created_at;
          return a->id.str() < b->id.str();
        });
    group.erase(first);
  }
  std::erase_if(group, [](const Shared<core::Task>& t) { return !is_history_candidate(*t); });
  if (group.size() <= limit) return;
  // Oldest first, with the id as tie-breaker, so that a repeated decision picks the same tasks.
  std::sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
    const Timestamp ta = status_time(*a);
    const Timestamp tb = status_time(*b);
    if (ta != tb) return ta < tb;
    return a->id.str() < b->id.str();
  });
  // The return above guarantees more tasks than the limit, so this unsigned subtraction cannot
  // wrap.
  const std::size_t excess = group.size() - limit;
  for (std::size_t i = 0; i < excess; ++i) {
    const core::Task& task = *group[i];
    VORN_INFO(kReaperTarget)
        .in(span)
        .field("task_id", task.id.str())
        .field("service_id", slot.service_id.str())
        .field("slot", slot.slot)
        .field("state", core::to_string(task.status.state))
        .field("limit", limit)
        .message("pruning task history");
    out.push_back(remove_task(task.id));
  }
}

}  // namespace

// The history kept is the allowed attempts plus one: 3 attempts give 4, while 0 attempts or no
// service give 5. The largest value is returned as it is, since adding one would wrap it to zero.
std::uint64_t history_limit(const core::Service* service) {
  if (!service || service->spec.task.restart.max_attempts == 0) return kDefaultHistoryLimit;
  const std::uint64_t attempts = service->spec.task.restart.max_attempts;
  return attempts == std::numeric_limits<std::uint64_t>::max() ? attempts : attempts + 1;
}

// Changes nothing but the log, so it can be run again on each retry. Deletions come before pruning
// in the result, so a later cut to the transaction limits drops pruning first.
std::vector<core::StoreAction> reap_actions(const cluster::StoreView& view,
                                            const std::vector<core::Id>& removed,
                                            const std::vector<SlotTuple>& slots,
                                            const logging::Span& span) {
  std::vector<core::StoreAction> out;
  std::set<core::Id> deleted;
  // One line a service and decision: a removal of many tasks takes many transactions, and a
  // line a task (again at every decision for those not yet taken) would bury the log.
  struct Deletions {
    std::size_t tasks = 0;
    std::size_t left = 0;
  };
  std::map<std::string, Deletions> by_service;
  for (const core::Id& id : removed) {
    const Shared<core::Task> task = view.task(id);
    // A task that is gone or still being stopped by its agent is skipped without being forgotten;
    // flush() decides which ids stay marked.
    if (!task || !is_deletable_removed(*task)) continue;
    Deletions& counts =
        by_service[task->service_id ? task->service_id->str() : std::string("None")];
    // The rest goes in a later transaction (and is logged then).
    if (out.size() >= cluster::kMaxProposalActions) {
      ++counts.left;
      continue;
    }
    ++counts.tasks;
    deleted.insert(id);
    out.push_back(remove_task(id));
  }
  for (const auto& [service_id, counts] : by_service) {
    if (counts.tasks == 0) continue;
    // A decision that leaves deletions to the next one is told only at debug level: the one that
    // finishes them is told.
    VORN_LOG_EVENT(counts.left == 0 ? logging::Level::info : logging::Level::debug, kReaperTarget)
        .in(span)
        .field("service_id", service_id)
        .field("tasks", counts.tasks)
        .field("left", counts.left)
        .message("deleting removed task");
  }
  // Without marked slots there is no need to walk every task in the store.
  if (slots.empty()) return out;
  std::map<SlotTuple, TaskList> groups;
  // Groups exist only for the marked slots, so one pass over the tasks is enough to fill them and
  // other slots are ignored.
  for (const SlotTuple& slot : slots) groups.emplace(slot, TaskList{});
  for (auto& task : view.tasks()) {
    // A task already being deleted must not join its slot's group: it would count towards the
    // history and could be removed twice in one transaction.
    if (!task->service_id || deleted.contains(task->id)) continue;
    auto group = groups.find(SlotTuple::of(*task));
    if (group != groups.end()) group->second.push_back(std::move(task));
  }
  for (auto& [slot, group] : groups) prune_slot(view, slot, std::move(group), span, out);
  return out;
}

TaskReaper::TaskReaper(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
                       Clock::duration reconcile_interval, Clock::duration batch,
                       std::uint64_t force_at)
    : deadline_(clock),
      force_at_(force_at),
      store_(std::move(store)),
      clock_(std::move(clock)),
      batch_(batch),
      reconcile_interval_(reconcile_interval),
      span_(std::string(kReaperTexts.span)) {}

// `self` is taken by value, so the reaper lives in this coroutine's frame for as long as run_frame
// is awaited.
asio::awaitable<void> TaskReaper::run(TaskReaper self, CancellationToken token) {
  co_await run_frame(self.store_.watch(), std::move(token), self.clock_, self.reconcile_interval_,
                     kReaperTexts, self.span_, self);
}

// A removed task of a service enters both sets. A task without a service has no slot entry, so it
// can be deleted on request but is never pruned as history.
void TaskReaper::mark(const core::Task& task) {
  if (task.desired_state == core::DesiredState::Remove) removed_.insert(task.id);
  if (task.service_id) dirty_slots_.insert(SlotTuple::of(task));
}

void TaskReaper::arm() {
  // Adds up both sets, so one removed service task can count as two towards force_at_.
  const std::uint64_t marked = removed_.size() + dirty_slots_.size();
  if (marked == 0) return;
  if (marked >= force_at_) {
    deadline_.force_now();
  } else if (!deadline_.is_armed()) {
    // An armed deadline is never pushed back: work flows at least once per batch period.
    deadline_.arm_at(saturating_add(clock_->now(), batch_));
  }
}

void TaskReaper::observe(const core::StoreEvent& event) {
  auto mark_object = [&](const core::StoreObject& object) {
    if (const auto* task = std::get_if<core::Task>(&object.value)) mark(*task);
  };
  std::visit(Overloaded{
                 [&](const core::StoreEvent::Created& e) { mark_object(e.object); },
                 [&](const core::StoreEvent::Updated& e) { mark_object(e.object); },
                 [&](const core::StoreEvent::Removed& e) {
                   // The id needs no further deletion. The slot is not marked, since losing a task
                   // cannot push its history over the limit.
                   if (e.kind == core::ObjectKind::Task) removed_.erase(e.id);
                 },
                 [](const core::StoreEvent::Applied&) {},
             },
             event.value);
  // Runs for every event, even one that marked nothing, so ids left over from an earlier flush get
  // a new deadline with the next event.
  arm();
}

void TaskReaper::full_scan() {
  TaskList tasks;
  {
    const cluster::StoreView view = store_.view();
    // Only shared pointers are taken here, so the view is released before the marking starts.
    tasks = view.tasks();
  }
  for (const auto& task : tasks) mark(*task);
  if (!removed_.empty() || !dirty_slots_.empty()) deadline_.force_now();
}

asio::awaitable<void> TaskReaper::flush() {
  deadline_.clear();
  if (removed_.empty() && dirty_slots_.empty()) co_return;
  // The decision may run several times, so it works on fixed copies. The slots are cleared now and
  // put back if needed; the ids stay in removed_ until their tasks are seen to be gone.
  const std::vector<core::Id> ids(removed_.begin(), removed_.end());
  const std::vector<SlotTuple> slots(dirty_slots_.begin(), dirty_slots_.end());
  dirty_slots_.clear();
  bool more = false;
  // Capturing locals by reference works because the call is awaited before they go out of scope.
  // Each attempt overwrites `more`, so the last one counts.
  Decide decide = [&](const cluster::StoreView& view) {
    auto actions = reap_actions(view, ids, slots, span_);
    // A full transaction may have left deletions for the next one.
    more = cut_to_transaction_limits(actions) || actions.size() >= cluster::kMaxProposalActions;
    return actions;
  };
  auto outcome = co_await propose_with_retry(store_, std::string(kReaperTexts.label),
                                             std::move(decide), span_);
  if (outcome) {
    const cluster::StoreView view = store_.view();
    // Success also covers a decision with nothing to propose. Ids whose task still exists, such as
    // one its agent has not stopped yet, stay for a later flush.
    std::erase_if(removed_, [&](const core::Id& id) { return !view.task(id); });
  } else {
    VORN_WARN(kReaperTarget)
        .in(span_)
        .field("error", outcome.error().message())
        .message("{}", kReaperTexts.deferred);
    // The slots were cleared above, so without this a failed proposal would lose them until they
    // are marked again.
    dirty_slots_.insert(slots.begin(), slots.end());
  }
  if (outcome && more) {
    dirty_slots_.insert(slots.begin(), slots.end());
    // Remaining work is due at once instead of waiting for another batch period.
    deadline_.force_now();
  }
}

// Flushes straight after the scan, without waiting for the deadline.
asio::awaitable<void> TaskReaper::full_pass() {
  full_scan();
  co_await flush();
}

// Only marks and arms, so a burst of events leads to one batch instead of one proposal per event.
asio::awaitable<void> TaskReaper::on_event(const core::StoreEvent& event) {
  observe(event);
  co_return;
}

}  // namespace vorn::orchestrator
