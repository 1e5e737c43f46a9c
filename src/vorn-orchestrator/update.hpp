// The rolling updater: replaces, slot by slot, the out-of-date tasks of a replicated or global
// service under its update policy, watches each replacement for a monitor window, pauses or rolls
// back when too many fail, and pushes changed resource limits into live tasks without replacing
// them. `update::plan` decides one service from one view and keeps nothing between calls: the
// roll's state lives in the store (desired states, spec versions, the service's update status)
// and in the wake-up delay the plan returns, which `Updater` turns into a timed re-plan.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-orchestrator/frame.hpp"
#include "vorn-orchestrator/service_marks.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kUpdateTarget = "vorn_orchestrator::update";
extern const LoopTexts kUpdateTexts;

namespace update {

// The slots an update covers: replicated slots 1 to `replicas`, or the nodes that can run a
// global service now (active, ready, meeting its placement requirements).
struct UpdateScope {
  enum class Kind { Replicated, Global };
  Kind kind = Kind::Replicated;
  std::uint64_t replicas = 0;
  std::set<core::Id> nodes;

  // None for a job service.
  static std::optional<UpdateScope> of(const cluster::StoreView& view,
                                       const core::Service& service);
  bool contains(const SlotKey& key) const;
  // The same for a key's parts: `node` is a global task's node, null for a slot.
  bool contains(std::uint64_t slot, const core::Id* node) const;
  std::uint64_t total() const;
  std::string_view noun() const;
};

// Tasks of the view a plan reads (the view outlives the plan).
using TaskRefs = std::vector<const core::Task*>;

// One slot's tasks, sorted for the decision (view order kept within each list).
struct SlotView {
  SlotKey key;
  TaskRefs clean_tasks;     // live, wanted, not dirty
  TaskRefs dirty_tasks;     // live, wanted, dirty
  TaskRefs stopping_tasks;  // live, desired `shutdown`
  bool has_current = false;
  bool ended = false;
};

struct Phase {
  enum class Kind { Pending, Monitoring, Done, Idle };
  Kind kind = Kind::Idle;
  bool started = false;  // Pending only: the replacement exists or the slot is being settled

  bool in_flight() const { return kind == Kind::Monitoring || (kind == Kind::Pending && started); }
  bool finished() const { return kind == Kind::Done || kind == Kind::Idle; }
  friend bool operator==(const Phase&, const Phase&) = default;
};

// The hot resizes a plan holds, for their log lines: one per task, written once the transaction
// commits (log_committed), never while planning, which runs again after every conflict.
struct HotResizes {
  std::string service_id;
  std::string service;
  std::string limits;
  std::string reservations;
  // Each resized task's id and node, in the order of the plan's actions.
  std::vector<std::pair<std::string, std::string>> tasks;
};

struct Plan {
  std::vector<core::StoreAction> actions;  // one transaction, 200 at most
  std::optional<Duration> wake;            // plan again after this, whatever happens
  std::optional<HotResizes> resized;       // the actions are these hot resizes
};

// The lines of what the plan's committed transaction changed: one INFO per hot resize.
void log_committed(const Plan& plan, const logging::Span& span = {});

// The policy in force (the rollback policy while rolling back) with the defaults of an absent
// one, and its monitor window.
core::UpdateConfig effective_policy(const core::Service& service);
Duration monitor_window(const core::UpdateConfig& policy);

// The decision for one service at wall-clock time `now`.
Plan plan(const cluster::StoreView& view, const core::Id& service_id, Timestamp now,
          const logging::Span& span = {});

// What one call of `plan` decides with.
struct PlanContext {
  const cluster::StoreView& view;
  const core::Service& service;
  const UpdateScope& scope;
  core::UpdateConfig policy;
  Duration window;
  core::DesiredState initial;
  Timestamp now;
  const logging::Span& span;
  bool in_progress = false;
};

// The named steps of `plan`.
// Resources pushed into the live tasks whose limits alone changed (the first transaction's
// worth), with the resizes it holds; no actions when there is nothing to push.
Plan resize_plan(const cluster::StoreView& view, const core::Service& service,
                 const TaskList& tasks, Timestamp now);
// The plan that pauses or rolls back a failed update, or none when the update goes on.
std::optional<Plan> failure_verdict(const PlanContext& context, const TaskList& tasks,
                                    const std::vector<Phase>& phases);
// The plan of a finished roll (its closing status, or nothing), or none while slots are at work.
std::optional<Plan> finished(const PlanContext& context, const std::vector<Phase>& phases);
// The actions of the slots in phase Pending, whole slots only, within the transaction's limits;
// `wake` is lowered to what the slots wait for.
std::vector<core::StoreAction> slot_work(const PlanContext& context,
                                         const std::vector<SlotView>& slots,
                                         const std::vector<Phase>& phases,
                                         std::optional<std::uint64_t> budget,
                                         std::optional<Duration>& wake);
// A new replacement for an empty slot, and (stop-first) the stops of what it replaces.
std::vector<core::StoreAction> start_slot(const PlanContext& context, const SlotView& slot);
// The kept replacement raised to `running` once its predecessors stopped.
std::optional<core::StoreAction> promote(const PlanContext& context, const SlotView& slot,
                                         const core::Task& kept);
// The plan with the update status written when it changes.
Plan publish_progress(const PlanContext& context, const std::vector<Phase>& phases,
                      std::vector<core::StoreAction> actions, std::optional<Duration> wake);

// The service with a new update status.
core::StoreAction status_action(const core::Service& service, core::UpdateStateKind state,
                                std::string message, Timestamp now);
// The previous spec restored with status `rollback_started`, or a pause when there is none.
core::StoreAction rollback_action(const core::Service& service, std::uint64_t failures,
                                  std::uint64_t slots, Timestamp now,
                                  const logging::Span& span = {});
std::string progress_message(core::UpdateStateKind state, const std::vector<Phase>& phases,
                             const UpdateScope& scope);
// The task told to stop, or nothing when it already is (or is being removed).
std::optional<core::StoreAction> shut_down(const core::Service& service, std::uint64_t slot,
                                           const core::Task& task, std::string_view reason,
                                           Timestamp now, const logging::Span& span = {});

}  // namespace update

class Updater final : public LoopBody {
 public:
  // The shortest wait before a service is planned again.
  static constexpr Clock::duration kMinimumWake = std::chrono::milliseconds(50);

  Updater(cluster::ClusterStore store, std::shared_ptr<Clock> clock, Clock::duration period);

  static boost::asio::awaitable<void> run(Updater self, CancellationToken token);

  boost::asio::awaitable<void> observe(const core::StoreEvent& event);
  // Reconciles every service whose wake-up has come.
  boost::asio::awaitable<void> fire_due();
  boost::asio::awaitable<void> full_pass() override;
  // Plans and proposes one service and records when to plan it again.
  boost::asio::awaitable<void> reconcile(core::Id service_id);

  boost::asio::awaitable<void> on_event(const core::StoreEvent& event) override {
    return observe(event);
  }
  void on_lag() override { marks_.dirty.clear(); }
  Deadline* deadline() override;
  boost::asio::awaitable<void> on_deadline() override { return fire_due(); }

  const std::map<core::Id, Clock::time_point>& due() const noexcept { return due_; }
  const std::set<core::Id>& pending() const noexcept { return marks_.dirty; }

 private:
  // Node changes are not the updater's: a global roll sees new nodes at its next plan.
  ServiceMarks marks_;
  std::map<core::Id, Clock::time_point> due_;
  cluster::ClusterStore store_;
  Clock::duration period_;
  std::shared_ptr<Clock> clock_;
  Deadline deadline_;
  logging::Span span_;
};

}  // namespace vorn::orchestrator
