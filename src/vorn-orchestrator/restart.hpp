// The restart supervisor: replaces a task that ended while still wanted running, and refills a
// replicated slot whose last task was stopped from outside its service (a container stop), as far
// as the restart policy allows; and it gives up the live tasks of a node that can no longer run
// them (gone, down, draining, or no longer meeting the placement constraints), replacing them in
// their slot when the policy allows. Decisions are taken per event and queued with a due time (the
// policy's delay); each is proposed on its own when due, re-decided from a fresh view. Job services
// are the jobs loop's, and node reasons do not apply to global (slot 0) tasks.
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
#include <utility>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-orchestrator/frame.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kRestartTarget = "vorn_orchestrator::restart";
extern const LoopTexts kRestartTexts;

// Why a task is looked at.
enum class Trigger {
  NodeGone,
  NodeDown,
  NodeDraining,
  TaskTerminated,
  ConstraintsUnmet,
  // The slot's last task was told to shut down by someone other than its service's loops (its
  // own scale-down and removal retire tasks instead): the slot has no task that wants to run.
  TaskStopped,
};
// Two triggers of one class count as the same reason: a task is decided once per class.
enum class TriggerClass { Task, Node, Constraints };

std::string_view display_text(Trigger trigger);
TriggerClass class_of(Trigger trigger);

// Why a node's tasks are looked at together.
enum class EvictionReason : std::uint8_t {
  NodeGone = 0,
  NodeDown = 1,
  NodeDraining = 2,
  PlacementConstraints = 3,
};
std::string_view reason_name(EvictionReason reason);

// A decided stop, with or without a replacement, waiting for its due time.
struct PendingRestart {
  core::Id task_id;
  Clock::time_point due;
  bool restart = false;
  Trigger trigger = Trigger::TaskTerminated;
};

// The identity of a slot for counting attempts: a new specification starts a fresh count, and a
// global task counts per node.
struct RestartKey {
  core::Id service_id;
  std::uint64_t slot = 0;
  std::optional<core::Id> node_id;
  std::optional<std::uint64_t> spec_version;

  // The key of a task that has a service.
  static RestartKey of(const core::Task& task);
  friend auto operator<=>(const RestartKey&, const RestartKey&) = default;
  friend bool operator==(const RestartKey&, const RestartKey&) = default;
};

// The creation times of the tasks of every key, ascending; only tasks whose policy limits
// attempts are counted.
class RestartHistory {
 public:
  static RestartHistory from_view(const cluster::StoreView& view);
  // The same for the keys of one service: what a decision about one of its tasks needs.
  static RestartHistory of_service(const cluster::StoreView& view, const core::Id& service_id);

  // The creation times of the key's tasks (empty when it has none).
  const std::vector<Timestamp>& times(const RestartKey& key) const;

 private:
  void add(const core::Task& task);
  void finish();

  std::map<RestartKey, std::vector<std::pair<Timestamp, std::string>>> entries_;
  std::map<RestartKey, std::vector<Timestamp>> times_;
};

// The node reason that applies to a wanted, live task on `node` (null: the node is gone), or none.
std::optional<Trigger> task_trigger(const core::Task& task, const core::Node* node,
                                    const cluster::StoreView& view);
// Whether the task is the newest task of a replicated slot (one of its service's current slots)
// that no task wants to run any more, told to shut down from outside: the slot is to be refilled
// as its restart policy allows. Never a standalone container's task: a stopped container stays
// stopped.
bool stopped_from_outside(const core::Task& task, const cluster::StoreView& view);
// Whether a decided action still makes sense when it falls due.
bool still_applicable(const core::Task& task, Trigger trigger, const cluster::StoreView& view);
// The tasks counted against the policy's limit for the task's reference time (`applied_at`, else
// the status time): every one of the key when the window is zero, else those created within the
// window before it, both ends included.
std::uint64_t restart_attempts(const core::Task& task, const RestartHistory& history);

class RestartSupervisor final : public LoopBody {
 public:
  RestartSupervisor(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
                    Clock::duration reconcile_interval);

  static boost::asio::awaitable<void> run(RestartSupervisor self, CancellationToken token);

  // The new version of an updated task.
  void observe_task(const core::Task& task);
  // A created node (no previous version) or an updated one.
  void observe_node(const core::Node& node, const core::Node* previous);
  void evict_node_tasks(const core::Id& node_id, EvictionReason reason);
  // The decision for one task: only changes `handled` and `pending`, and logs.
  void evaluate(const core::Task& task, Trigger trigger, const RestartHistory& history,
                const logging::Span& span);
  // Acts on every entry that is due, one after the other.
  boost::asio::awaitable<void> fire_due();
  // Proposes the stop of the task, and its replacement when asked for.
  boost::asio::awaitable<void> restart(core::Id task_id, bool restart, Trigger trigger);

  // Decides for every task of the store (marks and pending entries stay).
  boost::asio::awaitable<void> full_pass() override;
  boost::asio::awaitable<void> on_event(const core::StoreEvent& event) override;
  Deadline* deadline() override;
  boost::asio::awaitable<void> on_deadline() override { return fire_due(); }

  const std::vector<PendingRestart>& pending() const noexcept { return pending_; }
  const std::set<std::pair<std::string, TriggerClass>>& handled() const noexcept {
    return handled_;
  }
  const logging::Span& span() const noexcept { return span_; }

 private:
  bool is_pending(const core::Id& task_id) const;
  // Whether the task was decided for any reason, or waits for its action.
  bool handled_any(const core::Id& task_id) const;
  // A task told to shut down: refilled when it was its slot's last and stopped from outside.
  void observe_stopped(const core::Task& task);
  bool decided(const core::Id& task_id, Trigger trigger) const;

  std::vector<PendingRestart> pending_;
  Clock::duration reconcile_interval_;
  cluster::ClusterStore store_;
  std::shared_ptr<Clock> clock_;
  std::set<std::pair<std::string, TriggerClass>> handled_;
  Deadline deadline_;
  logging::Span span_;
};

}  // namespace vorn::orchestrator
