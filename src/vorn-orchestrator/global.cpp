/*
 * Keeps one wanted task of each global service on every node that may take one, and stops those on
 * nodes that no longer qualify. Changes from the feed are gathered as marks, and a closing point
 * turns them into a set of services to reconcile; the full pass takes all global services instead.
 * Both ways end in reconcile, which has a plan computed from a store view and proposes it. The
 * plan depends only on that view, so work that was cut or failed is found again by a later run.
 */
#include "vorn-orchestrator/global.hpp"

#include <utility>
#include <variant>

#include "vorn-base/assert.hpp"
#include "vorn-orchestrator/propose.hpp"
#include "vorn-orchestrator/task.hpp"
#include "vorn-sched/filters.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

// Has static lifetime, which run_frame needs because it keeps a reference to the texts.
const LoopTexts kGlobalTexts{
    .target = kGlobalTarget,
    .span = "orchestrator.global",
    .stopped = "global orchestrator stopped",
    .lagged = "watch feed lagged; re-syncing from a full pass",
    .label = "global reconcile",
    .deferred = "global reconciliation deferred",
};

namespace {

constexpr std::string_view kNotEligible = "node is no longer eligible for this global service";

bool is_global_service(const core::Service& service) {
  return std::holds_alternative<core::ServiceMode::Global>(service.spec.mode.value);
}

// Whether a node keeps the global tasks it has: a paused node always does, a drained or missing
// one never, an active one while it is not down and still meets the requirements.
bool node_keeps_global_tasks(const core::Node* node,
                             const sched::PlacementRequirements& requirements) {
  if (!node) return false;
  switch (node->spec.availability) {
    case core::Availability::Drain:
      return false;
    case core::Availability::Pause:
      return true;
    case core::Availability::Active:
      break;
  }
  // Any state but down is enough to keep tasks, so a node that is neither ready nor down is not
  // emptied.
  return node->status.state != core::NodeState::Down && requirements.satisfied_by(*node);
}

// Stricter than keeping: the node must be active and ready. A paused node therefore keeps its task
// but gets no new one.
bool node_takes_global_task(const core::Node& node,
                            const sched::PlacementRequirements& requirements) {
  return node.spec.availability == core::Availability::Active &&
         node.status.state == core::NodeState::Ready && requirements.satisfied_by(node);
}

bool group_has_wanted_task(const TaskList* group) {
  if (!group) return false;
  for (const auto& task : *group) {
    // Looks at the desired state only. A task that has failed but is still wanted counts, so no
    // second one is created beside it.
    if (wants_to_run(task->desired_state)) return true;
  }
  return false;
}

}  // namespace

namespace global {

// Plans the stops first and the creations second, so creations get only the room that is left. A
// missing service, or one that is not global, gives an empty plan.
std::vector<core::StoreAction> reconcile_actions(const cluster::StoreView& view,
                                                 const core::Id& service_id, Timestamp now,
                                                 const logging::Span& span) {
  std::vector<core::StoreAction> out;
  const Shared<core::Service> service = view.service(service_id);
  if (!service || !is_global_service(*service)) return out;
  const sched::PlacementRequirements requirements = sched::PlacementRequirements::of(service->spec);
  const NodeGroups groups = group_by_node(view.tasks_of(service_id));
  // Logged actions stop at the transaction's count limit: what is left is decided again.
  auto room = [&out] { return out.size() < cluster::kMaxProposalActions; };

  for (const auto& [node_id, group] : groups) {
    // Null when the node is gone from the store; its tasks are then stopped like those of a
    // drained node.
    const Shared<core::Node> node = view.node(node_id);
    if (node_keeps_global_tasks(node.get(), requirements)) continue;
    for (const auto& task : group) {
      // Leaves only the inner loop. The outer one goes on, but adds nothing more, because the plan
      // does not shrink here.
      if (!room()) break;
      // Tasks already told to stop, or already finished, need no action; without this test each
      // pass would plan the same stops again.
      if (!wants_to_run(task->desired_state) || core::is_terminal(task->status.state)) continue;
      out.push_back(update_task(
          *task, [](core::Task& t) { t.desired_state = core::DesiredState::Shutdown; }, now));
      VORN_INFO(kGlobalTarget)
          .in(span)
          .field("service_id", service_id.str())
          .field("service", service->spec.annotations.name)
          .field("task_id", task->id.str())
          .field("slot", task->slot)
          .field("node_id", node_id.str())
          .field("from", core::to_string(task->desired_state))
          .field("to", core::to_string(core::DesiredState::Shutdown))
          .field("reason", kNotEligible)
          .message("stopping a global task");
    }
  }

  for (const auto& node : view.nodes()) {
    if (!room()) break;
    if (!node_takes_global_task(*node, requirements)) continue;
    auto group = groups.find(node->id);
    // A node without a group has no task of this service at all. One whose tasks are all unwanted
    // is treated the same and gets a new task.
    if (group_has_wanted_task(group == groups.end() ? nullptr : &group->second)) continue;
    // Global tasks all use slot 0; the node id tells them apart.
    core::Task task = build_task(*service, 0, node->id, now);
    VORN_INFO(kGlobalTarget)
        .in(span)
        .field("service_id", service_id.str())
        .field("service", service->spec.annotations.name)
        .field("task_id", task.id.str())
        .field("slot", std::uint64_t{0})
        .field("node_id", node->id.str())
        .field("desired", core::to_string(task.desired_state))
        .message("creating a global task for a node that has none");
    // The task is moved away here, so the log lines above have to read it first.
    out.push_back(core::StoreAction::create(core::StoreObject{std::move(task)}));
  }
  // The commit of what is kept marks the service again through its task events.
  cut_to_transaction_limits(out);
  VORN_ASSERT(out.size() <= cluster::kMaxProposalActions, "a global plan of {} actions",
              out.size());
  return out;
}

}  // namespace global

GlobalOrchestrator::GlobalOrchestrator(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
                                       Clock::duration reconcile_interval)
    : reconcile_interval_(reconcile_interval),
      store_(std::move(store)),
      clock_(std::move(clock)),
      span_(std::string(kGlobalTexts.span)) {}

// Takes `self` by value: the object then lives in this coroutine's frame, and the reference
// run_frame holds to it as the loop body stays valid until the loop ends.
asio::awaitable<void> GlobalOrchestrator::run(GlobalOrchestrator self, CancellationToken token) {
  co_await run_frame(self.store_.watch(), std::move(token), self.clock_, self.reconcile_interval_,
                     kGlobalTexts, self.span_, self);
}

// Returns copied ids, so the view is released before the caller starts to wait on proposals.
std::vector<core::Id> GlobalOrchestrator::global_services() const {
  std::vector<core::Id> out;
  const cluster::StoreView view = store_.view();
  for (const auto& service : view.services()) {
    if (is_global_service(*service)) out.push_back(service->id);
  }
  return out;
}

asio::awaitable<void> GlobalOrchestrator::full_pass() {
  const std::vector<core::Id> ids = global_services();
  VORN_DEBUG(kGlobalTarget)
      .in(span_)
      .field("services", static_cast<std::uint64_t>(ids.size()))
      .message("full global reconciliation pass");
  // One service after the other. The ids may be out of date by the time their turn comes; a
  // service removed meanwhile just yields an empty plan.
  for (const core::Id& id : ids) co_await reconcile(id);
}

asio::awaitable<void> GlobalOrchestrator::observe(const core::StoreEvent& event) {
  if (!marks_.fold(event)) co_return;
  // A node change can alter the answer for any global service, so all of them are marked. The
  // exchange clears the flag, or each later event that folds would mark them all again.
  if (std::exchange(marks_.nodes_changed, false)) {
    for (core::Id& id : global_services()) marks_.dirty.insert(std::move(id));
  }
  // The marks are taken out before the first wait, and the set removes duplicates: a service
  // touched by five events is reconciled once.
  const std::set<core::Id> marked = std::exchange(marks_.dirty, {});
  for (const core::Id& id : marked) co_await reconcile(id);
}

// The id is taken by value because the decision below refers to it while the proposal is awaited.
asio::awaitable<void> GlobalOrchestrator::reconcile(core::Id service_id) {
  // The view comes in as an argument and the time is read inside, so each call decides on the
  // state and moment it is given.
  Decide decide = [this, &service_id](const cluster::StoreView& view) {
    return global::reconcile_actions(view, service_id,
                                     Timestamp::from_system_clock(clock_->wall_now()), span_);
  };
  auto outcome = co_await propose_with_retry(store_, std::string(kGlobalTexts.label),
                                             std::move(decide), span_);
  // A failed proposal is only reported and the loop goes on; the next full pass takes up the
  // service again.
  if (!outcome) {
    VORN_WARN(kGlobalTarget)
        .in(span_)
        .field("service_id", service_id.str())
        .field("error", outcome.error().message())
        .message("{}", kGlobalTexts.deferred);
  }
}

}  // namespace vorn::orchestrator
