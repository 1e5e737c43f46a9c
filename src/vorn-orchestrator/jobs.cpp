#include "vorn-orchestrator/jobs.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "vorn-base/assert.hpp"
#include "vorn-orchestrator/propose.hpp"
#include "vorn-sched/filters.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

const LoopTexts kJobsTexts{
    .target = kJobsTarget,
    .span = "orchestrator.jobs",
    .stopped = "jobs orchestrator stopped",
    .lagged = "watch feed lagged; re-syncing from a full pass",
    .label = "job reconcile",
    .deferred = "job reconciliation deferred",
};

namespace jobs {

namespace {

constexpr std::string_view kRetryReason = "retrying a failed run";
constexpr std::string_view kStartReason = "starting a run";

// Wanted to run or to have run to its end: a job run's desired states before it is stopped.
bool wanted_run(core::DesiredState desired) {
  return wants_to_run(desired) || desired == core::DesiredState::Complete;
}

core::StoreAction stop_run(const core::Task& task, Timestamp now) {
  return update_task(
      task, [](core::Task& t) { t.desired_state = core::DesiredState::Shutdown; }, now);
}

enum class NodeRating { Eligible, Held, NotEligible };

NodeRating rate_job_node(const core::Node* node, const sched::PlacementRequirements& requirements) {
  if (!node) return NodeRating::NotEligible;
  switch (node->spec.availability) {
    case core::Availability::Drain:
      return NodeRating::NotEligible;
    case core::Availability::Pause:
      return NodeRating::Held;
    case core::Availability::Active:
      break;
  }
  if (node->status.state == core::NodeState::Down || !requirements.satisfied_by(*node)) {
    return NodeRating::NotEligible;
  }
  return node->status.state == core::NodeState::Ready ? NodeRating::Eligible : NodeRating::Held;
}

bool takes_global_job(const core::Node& node, const sched::PlacementRequirements& requirements) {
  return node.spec.availability == core::Availability::Active &&
         node.status.state == core::NodeState::Ready && requirements.satisfied_by(node);
}

}  // namespace

std::string_view to_string(UnitPhase phase) {
  switch (phase) {
    case UnitPhase::Done:
      return "done";
    case UnitPhase::Busy:
      return "busy";
    case UnitPhase::Retry:
      return "retry";
    case UnitPhase::Exhausted:
      return "exhausted";
    case UnitPhase::Start:
      break;
  }
  return "start";
}

NodePass plan_replicated(const cluster::StoreView& view, const core::Service& service,
                         const TaskList& tasks, Timestamp now, const logging::Span& span) {
  NodePass pass;
  for (const auto& task : tasks) {
    if (!task->node_id || !wants_to_run(task->desired_state) ||
        core::is_terminal(task->status.state)) {
      continue;
    }
    const Shared<core::Node> node = view.node(*task->node_id);
    if (node && node->spec.availability != core::Availability::Drain &&
        node->status.state != core::NodeState::Down) {
      continue;
    }
    pass.excluded.insert(task->id);
    pass.stops.push_back(stop_run(*task, now));
    VORN_INFO(kJobsTarget)
        .in(span)
        .field("service_id", service.id.str())
        .field("service", service.spec.annotations.name)
        .field("task_id", task->id.str())
        .field("slot", task->slot)
        .field("node_id", task->node_id->str())
        .field("reason", "node can no longer run this task")
        .message("stopping a job task; its slot is retried elsewhere");
  }
  return pass;
}

NodePass plan_global(const cluster::StoreView& view, const core::Service& service,
                     const TaskList& tasks, Timestamp now, const logging::Span& span) {
  NodePass pass;
  const auto requirements = sched::PlacementRequirements::of(service.spec);
  for (const auto& task : tasks) {
    if (!task->node_id) continue;
    const Shared<core::Node> node = view.node(*task->node_id);
    const NodeRating rating = rate_job_node(node.get(), requirements);
    if (rating == NodeRating::Eligible) continue;
    pass.excluded.insert(task->id);
    if (rating == NodeRating::Held || core::is_terminal(task->status.state) ||
        !wanted_run(task->desired_state)) {
      continue;
    }
    pass.stops.push_back(stop_run(*task, now));
    VORN_INFO(kJobsTarget)
        .in(span)
        .field("service_id", service.id.str())
        .field("service", service.spec.annotations.name)
        .field("task_id", task->id.str())
        .field("node_id", task->node_id->str())
        .field("reason", "node is no longer eligible for this global job")
        .message("stopping a global job task");
  }
  return pass;
}

namespace {

// Where a task goes in its unit, in the order the unit map keeps the lists.
enum class RunList : std::uint8_t { Current = 0, Stale = 1, Stopping = 2, Ended = 3 };

// One task of the unit map before the sort: its unit, its list and its place in the input.
struct KeyedRun {
  std::uint64_t slot = 0;
  const core::Id* node = nullptr;  // set for a slot-0 task, which is keyed by its node
  RunList list = RunList::Current;
  std::uint32_t index = 0;
  const core::Task* task = nullptr;
};

// The unit's list of each RunList value.
constexpr RunRefs UnitView::*kListOf[] = {&UnitView::current, &UnitView::stale, &UnitView::stopping,
                                          &UnitView::ended_runs};

bool same_unit(const KeyedRun& a, const KeyedRun& b) {
  return a.slot == b.slot && (a.node == b.node || (a.node && b.node && *a.node == *b.node));
}

// Unit key, then list; within a list input order, except ended runs, which go oldest first (then
// by task id). A total order, so an unstable sort gives the one stable result.
bool keyed_run_before(const KeyedRun& a, const KeyedRun& b) {
  if (a.slot != b.slot) return a.slot < b.slot;
  if (a.node != b.node) {
    if (!a.node || !b.node) return !a.node;
    if (const auto order = *a.node <=> *b.node; order != 0) return order < 0;
  }
  if (a.list != b.list) return a.list < b.list;
  if (a.list == RunList::Ended) {
    if (a.task->meta.created_at != b.task->meta.created_at) {
      return a.task->meta.created_at < b.task->meta.created_at;
    }
    if (a.task->id != b.task->id) return a.task->id < b.task->id;
  }
  return a.index < b.index;
}

// Sorts the runs into unit order. A job's slots run densely from 1, so slot-keyed runs are placed
// by counting (linear in the runs); only runs sharing a unit, and node-keyed runs, are compared.
void sort_keyed_runs(std::vector<KeyedRun>& runs) {
  const auto by_node = std::partition(runs.begin(), runs.end(),
                                      [](const KeyedRun& run) { return run.node != nullptr; });
  std::sort(runs.begin(), by_node, keyed_run_before);
  const std::span<KeyedRun> slotted(by_node, runs.end());
  std::uint64_t top = 0;
  for (const KeyedRun& run : slotted) top = std::max(top, run.slot);
  if (top > 2 * slotted.size() + 1024) {
    std::sort(slotted.begin(), slotted.end(), keyed_run_before);
    return;
  }
  std::vector<std::uint32_t> first(top + 2, 0);
  for (const KeyedRun& run : slotted) ++first[run.slot + 1];
  for (std::size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
  std::vector<KeyedRun> placed(slotted.size());
  std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
  for (const KeyedRun& run : slotted) placed[fill[run.slot]++] = run;
  for (std::size_t slot = 0; slot + 1 < first.size(); ++slot) {
    if (first[slot + 1] - first[slot] > 1) {
      std::sort(placed.begin() + first[slot], placed.begin() + first[slot + 1], keyed_run_before);
    }
  }
  std::copy(placed.begin(), placed.end(), slotted.begin());
}

}  // namespace

UnitMap bucketize(const TaskList& tasks, std::uint64_t spec_version,
                  const std::set<core::Id>& excluded) {
  std::vector<KeyedRun> keyed;
  keyed.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const core::Task& task = *tasks[i];
    if (task.desired_state == core::DesiredState::Remove) continue;
    if (task.slot == 0 && !task.node_id) continue;  // no unit
    if (!excluded.empty() && excluded.contains(task.id)) continue;
    const bool current = task.spec_version && *task.spec_version == spec_version;
    const bool terminal = core::is_terminal(task.status.state);
    // An old run that ended is no part of the job any more.
    if (terminal && !current) continue;
    RunList list = current ? RunList::Current : RunList::Stale;
    if (terminal) {
      list = RunList::Ended;
    } else if (core::code(task.desired_state) >= core::code(core::DesiredState::Shutdown)) {
      list = RunList::Stopping;
    }
    keyed.push_back(KeyedRun{.slot = task.slot,
                             .node = task.slot == 0 ? &*task.node_id : nullptr,
                             .list = list,
                             .index = static_cast<std::uint32_t>(i),
                             .task = &task});
  }
  sort_keyed_runs(keyed);

  UnitMap map;
  map.runs_.reserve(keyed.size());
  for (const KeyedRun& run : keyed) map.runs_.push_back(run.task);
  const core::Task* const* base = map.runs_.data();
  for (std::size_t at = 0; at < keyed.size();) {
    std::size_t unit_end = at;
    while (unit_end < keyed.size() && same_unit(keyed[at], keyed[unit_end])) ++unit_end;
    UnitView unit;
    for (std::size_t from = at; from < unit_end;) {
      std::size_t to = from;
      while (to < unit_end && keyed[to].list == keyed[from].list) ++to;
      unit.*kListOf[static_cast<std::size_t>(keyed[from].list)] = RunRefs(base + from, to - from);
      from = to;
    }
    UnitKey key{keyed[at].slot, std::nullopt};
    if (keyed[at].node) key.node = *keyed[at].node;
    map.units_.emplace_back(std::move(key), unit);
    at = unit_end;
  }
  return map;
}

UnitPhase unit_phase(const UnitView* unit, const core::RestartPolicy& policy) {
  if (unit && (!unit->current.empty() || !unit->stale.empty() || !unit->stopping.empty())) {
    return UnitPhase::Busy;
  }
  if (!unit || unit->ended_runs.empty()) return UnitPhase::Start;
  if (unit->ended_runs.back()->status.state == core::TaskState::Complete) return UnitPhase::Done;
  // With max_attempts N a unit gets its first run and up to N more.
  if (policy.condition == core::RestartCondition::None ||
      (policy.max_attempts != 0 && unit->ended_runs.size() > policy.max_attempts)) {
    return UnitPhase::Exhausted;
  }
  return UnitPhase::Retry;
}

core::StoreAction start_unit(const core::Service& service, const UnitKey& unit,
                             std::string_view reason, Timestamp now, const logging::Span& span) {
  core::Task task = build_task(service, unit.slot, unit.node, now);
  // The run belongs to the job's iteration that its service reports.
  task.job_iteration = service.spec_version;
  VORN_INFO(kJobsTarget)
      .in(span)
      .field("service_id", service.id.str())
      .field("service", service.spec.annotations.name)
      .field("task_id", task.id.str())
      .field("slot", unit.slot)
      .field("node_id", optional_id_text(unit.node))
      .field("desired", core::to_string(task.desired_state))
      .field("reason", reason)
      .message("creating a job task");
  return core::StoreAction::create(core::StoreObject{std::move(task)});
}

namespace {

// plan_units before the cut: `plan` cuts once, after the node pass's stops join the list.
Decision decide_units(const core::Service& service, const Shape& shape, const UnitMap& units,
                      Timestamp now, const logging::Span& span) {
  Decision decision;
  decision.notes.spec_version = service.spec_version;
  std::uint64_t active = 0;
  for (const auto& [key, unit] : units) {
    for (const auto& task : unit.stale) {
      if (!wanted_run(task->desired_state)) continue;
      decision.actions.push_back(stop_run(*task, now));
      VORN_INFO(kJobsTarget)
          .in(span)
          .field("service_id", service.id.str())
          .field("service", service.spec.annotations.name)
          .field("task_id", task->id.str())
          .field("slot", key.slot)
          .field("node_id", optional_id_text(task->node_id))
          .field("from", core::to_string(task->desired_state))
          .field("to", core::to_string(core::DesiredState::Shutdown))
          .message("job updated: stopping the old run");
    }
    // Old runs still count against the limit until they have stopped.
    active += unit.current.size() + unit.stale.size();
  }
  std::uint64_t budget = shape.max_concurrent > active ? shape.max_concurrent - active : 0;
  budget = std::min<std::uint64_t>(budget, cluster::kMaxProposalActions);

  const core::RestartPolicy& policy = service.spec.task.restart;
  std::vector<UnitPhase> phases;
  phases.reserve(shape.units.size());
  // Both lists ascend by key: one merge walk finds every unit's tasks.
  VORN_ASSERT(std::is_sorted(shape.units.begin(), shape.units.end()),
              "the units of job {} are not in key order", service.id.str());
  auto next = units.begin();
  for (const UnitKey& key : shape.units) {
    while (next != units.end() && next->first < key) ++next;
    const bool found = next != units.end() && next->first == key;
    phases.push_back(unit_phase(found ? &next->second : nullptr, policy));
  }
  // Retries first: a unit that ran and failed goes before one that never ran.
  for (const auto& [wanted, reason] :
       {std::pair{UnitPhase::Retry, kRetryReason}, std::pair{UnitPhase::Start, kStartReason}}) {
    for (std::size_t i = 0; i < shape.units.size() && budget > 0; ++i) {
      if (phases[i] != wanted) continue;
      decision.actions.push_back(start_unit(service, shape.units[i], reason, now, span));
      --budget;
    }
  }
  for (std::size_t i = 0; i < shape.units.size(); ++i) {
    if (phases[i] == UnitPhase::Exhausted) decision.notes.exhausted.push_back(shape.units[i]);
  }
  if (!shape.units.empty() &&
      std::all_of(phases.begin(), phases.end(), [](UnitPhase p) { return p == UnitPhase::Done; })) {
    decision.notes.completed = shape.units.size();
  }
  return decision;
}

}  // namespace

Decision plan_units(const core::Service& service, const Shape& shape, const UnitMap& units,
                    Timestamp now, const logging::Span& span) {
  Decision decision = decide_units(service, shape, units, now, span);
  cut_to_transaction_limits(decision.actions);
  return decision;
}

Decision plan(const cluster::StoreView& view, const core::Id& service_id, Timestamp now,
              const logging::Span& span) {
  const Shared<core::Service> service = view.service(service_id);
  if (!service || !is_job_service(*service)) return {};
  const TaskList tasks = view.tasks_of(service_id);
  NodePass pass;
  Shape shape;
  if (const auto* mode = std::get_if<core::ServiceMode::ReplicatedJob>(&service->spec.mode.value)) {
    pass = plan_replicated(view, *service, tasks, now, span);
    const std::uint64_t total = mode->total_completions.value_or(0);
    const std::uint64_t concurrent = mode->max_concurrent.value_or(0);
    shape.max_concurrent = concurrent == 0 ? 1 : concurrent;
    shape.units.reserve(total == 0 ? 1 : total);
    for (std::uint64_t slot = 1; slot <= (total == 0 ? 1 : total); ++slot) {
      shape.units.push_back(UnitKey{slot, std::nullopt});
    }
  } else {
    pass = plan_global(view, *service, tasks, now, span);
    const auto requirements = sched::PlacementRequirements::of(service->spec);
    for (const auto& node : view.nodes()) {
      if (takes_global_job(*node, requirements)) shape.units.push_back(UnitKey{0, node->id});
    }
    std::sort(shape.units.begin(), shape.units.end());
    shape.max_concurrent = std::numeric_limits<std::uint64_t>::max();
  }
  const auto units = bucketize(tasks, service->spec_version, pass.excluded);
  Decision decision = decide_units(*service, shape, units, now, span);
  // The node pass's stops go first; the whole list is one transaction.
  decision.actions.insert(decision.actions.begin(), std::make_move_iterator(pass.stops.begin()),
                          std::make_move_iterator(pass.stops.end()));
  cut_to_transaction_limits(decision.actions);
  VORN_ASSERT(decision.actions.size() <= cluster::kMaxProposalActions, "a job plan of {} actions",
              decision.actions.size());
  return decision;
}

}  // namespace jobs

JobsOrchestrator::JobsOrchestrator(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
                                   Clock::duration reconcile_interval)
    : reconcile_interval_(reconcile_interval),
      store_(std::move(store)),
      clock_(std::move(clock)),
      span_(std::string(kJobsTexts.span)) {}

asio::awaitable<void> JobsOrchestrator::run(JobsOrchestrator self, CancellationToken token) {
  co_await run_frame(self.store_.watch(), std::move(token), self.clock_, self.reconcile_interval_,
                     kJobsTexts, self.span_, self);
}

std::vector<core::Id> JobsOrchestrator::job_services() const {
  std::vector<core::Id> out;
  const cluster::StoreView view = store_.view();
  for (const auto& service : view.services()) {
    if (is_job_service(*service)) out.push_back(service->id);
  }
  return out;
}

asio::awaitable<void> JobsOrchestrator::observe(const core::StoreEvent& event) {
  if (!marks_.fold(event)) co_return;
  if (std::exchange(marks_.nodes_changed, false)) {
    for (core::Id& id : job_services()) marks_.dirty.insert(std::move(id));
  }
  const std::set<core::Id> marked = std::exchange(marks_.dirty, {});
  for (const core::Id& id : marked) co_await reconcile(id);
}

asio::awaitable<void> JobsOrchestrator::full_pass() {
  const std::vector<core::Id> ids = job_services();
  VORN_DEBUG(kJobsTarget)
      .in(span_)
      .field("services", static_cast<std::uint64_t>(ids.size()))
      .message("full jobs reconciliation pass");
  const std::set<core::Id> jobs(ids.begin(), ids.end());
  std::erase_if(reported_completions_,
                [&](const Completion& entry) { return !jobs.contains(entry.first); });
  std::erase_if(reported_failures_,
                [&](const Failure& entry) { return !jobs.contains(std::get<0>(entry)); });
  for (const core::Id& id : ids) co_await reconcile(id);
}

asio::awaitable<void> JobsOrchestrator::reconcile(core::Id service_id) {
  // The notes of the latest plan: a re-decided proposal replaces them.
  jobs::Notes notes;
  Decide decide = [&](const cluster::StoreView& view) {
    jobs::Decision decision =
        jobs::plan(view, service_id, Timestamp::from_system_clock(clock_->wall_now()), span_);
    notes = std::move(decision.notes);
    return std::move(decision.actions);
  };
  auto outcome =
      co_await propose_with_retry(store_, std::string(kJobsTexts.label), std::move(decide), span_);
  log_notes(service_id, notes);
  if (!outcome) {
    VORN_WARN(kJobsTarget)
        .in(span_)
        .field("service_id", service_id.str())
        .field("error", outcome.error().message())
        .message("{}", kJobsTexts.deferred);
  }
}

void JobsOrchestrator::log_notes(const core::Id& service_id, const jobs::Notes& notes) {
  for (const jobs::UnitKey& unit : notes.exhausted) {
    if (!reported_failures_.insert({service_id, notes.spec_version, unit.slot, unit.node}).second) {
      continue;
    }
    VORN_WARN(kJobsTarget)
        .in(span_)
        .field("service_id", service_id.str())
        .field("slot", unit.slot)
        .field("node_id", optional_id_text(unit.node))
        .message("job unit failed past its restart budget; the job has failed there");
  }
  if (notes.completed && reported_completions_.insert({service_id, notes.spec_version}).second) {
    VORN_INFO(kJobsTarget)
        .in(span_)
        .field("service_id", service_id.str())
        .field("units", *notes.completed)
        .message("job completed");
  }
}

}  // namespace vorn::orchestrator
