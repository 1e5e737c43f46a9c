// The scheduler: a leader-only loop that places pending tasks on nodes.
//
// It keeps a mirror of the nodes and of the live tasks, fed by the store's change feed, and runs a
// pass at most once per debounce interval while transactions keep arriving (at the latest
// `max_debounce` after the first request). A pass decides from the mirror alone; the store is read
// again only to rebuild the mirror, to re-check one node or service just before a write, or to
// re-read one task after a failed write. Every decision is written as its own version-checked
// transaction of one task update; a decision that raced another writer is re-read and decided
// again by the next pass.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/leader_component.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-sched/node_info.hpp"
#include "vorn-sched/placement.hpp"

namespace vorn::sched {

// The target of the start and join lines (outside the loop's span).
inline constexpr std::string_view kTarget = "vorn_sched";
// The target of everything the loop logs, inside its span "scheduler".
inline constexpr std::string_view kSchedulerTarget = "vorn_sched::scheduler";
inline constexpr std::string_view kSchedulerSpan = "scheduler";

struct SchedulerConfig {
  // Quiet time after the last store transaction before a pass runs.
  Clock::duration debounce = std::chrono::milliseconds(50);
  // Longest delay between the first request for a pass and the pass.
  Clock::duration max_debounce = std::chrono::seconds(1);
};

// What becomes of a task that fits no node or is desired stopped before it was placed.
enum class Verdict {
  Schedule,     // place it normally (and say why it does not fit)
  Outdated,     // pending, desired stopped, of an older revision than its service: shut it down
  ServiceGone,  // its service no longer exists: drop it
};

using TaskMap = std::map<core::Id, TaskRef>;

// A `pending` task whose desired state is above `complete`: never to be placed.
bool is_desired_stopped_pending(const core::Task& task);
// The task's service id as a log field's text (empty for a task without a service).
std::string_view service_id_text(const core::Task& task);

// The loop's state, owned by its task alone.
class SchedulerLoop {
 public:
  SchedulerLoop(cluster::ClusterStore store, SchedulerConfig config, std::shared_ptr<Clock> clock);

  // Subscribes to the feed, builds the mirror and runs until `token` is cancelled or the feed
  // closes. A pass in progress runs to its end before cancellation is noticed. The loop must
  // outlive the run (Scheduler's task owns it).
  boost::asio::awaitable<void> run(CancellationToken token);

  // The mirror's operations.
  void request_pass();
  std::optional<TaskRef> forget_task(const core::Id& task_id);
  void requeue_object(TaskRef task);
  void requeue(const core::Id& task_id);
  bool node_is_current(const core::Id& node_id) const;
  // The same check for a node the mirror holds at `mirrored`, the version a placement of this
  // pass read from it (the mirror takes no feed event during a pass, so it is the mirror's too).
  bool node_is_current(const core::Id& node_id, core::Version mirrored) const;
  // One feed event; `event` stays alive in the mirror records that alias it.
  void observe(const cluster::SharedEvent& event);
  void resync();

  // One pass and its steps.
  boost::asio::awaitable<void> tick();
  boost::asio::awaitable<void> schedule_batch();
  boost::asio::awaitable<void> schedule_group(std::vector<TaskRef> tasks);
  boost::asio::awaitable<void> assign(Assignment placement);
  boost::asio::awaitable<void> no_suitable_node(std::vector<TaskRef> tasks,
                                                std::string explanation);
  Verdict verdict(const core::Task& task) const;
  boost::asio::awaitable<void> record_error(TaskRef task, std::string reason,
                                            std::string_view what);
  boost::asio::awaitable<void> shutdown_outdated(TaskRef task);
  boost::asio::awaitable<void> abandon(TaskRef task);
  // Proposes `updated` as one transaction; false (and the task re-read and requeued) when it was
  // not applied.
  boost::asio::awaitable<bool> commit(core::Task updated, const TaskRef& record,
                                      std::string_view what);

  // Tasks that reached `pending` with their node already chosen.
  boost::asio::awaitable<void> process_preassigned();
  boost::asio::awaitable<void> confirm_preassigned(TaskRef task, core::Id node_id);

  std::optional<Clock::time_point> tick_at() const { return tick_at_.at(); }
  const NodeMap& nodes() const noexcept { return nodes_; }
  const TaskMap& tracked() const noexcept { return tracked_; }
  const TaskMap& queued() const noexcept { return queued_; }
  const TaskMap& preassigned() const noexcept { return preassigned_; }
  const std::set<core::Id>& preassigned_ids() const noexcept { return preassigned_ids_; }

 private:
  void observe_node(NodeRef node);
  void observe_task(TaskRef task);
  void record_failure(const core::Task& task, NodeInfo& node);
  void release_on(const core::Id& node_id, const core::Id& task_id);
  // A copy of the record with a new status of the scheduler's own, both times now.
  core::Task restated(const core::Task& record, core::TaskState state,
                      std::string_view message) const;
  Timestamp wall_now() const;

  Deadline tick_at_;
  std::optional<Clock::time_point> hard_deadline_;
  NodeMap nodes_;
  TaskMap tracked_;
  TaskMap queued_;
  TaskMap preassigned_;
  // Tasks seen pending with a node: their failures never count against the node.
  std::set<core::Id> preassigned_ids_;
  cluster::ClusterStore store_;
  SchedulerConfig config_;
  std::shared_ptr<Clock> clock_;
  logging::Span span_;
};

// The handle of the running loop. Dropping it leaves the loop running; only the token stops it.
class Scheduler {
 public:
  // With the default settings (50 ms debounce, 1 s at most).
  static Scheduler spawn(boost::asio::any_io_executor executor, cluster::ClusterStore store,
                         CancellationToken token, std::shared_ptr<Clock> clock = Clock::system());
  static Scheduler spawn_with_config(boost::asio::any_io_executor executor,
                                     cluster::ClusterStore store, SchedulerConfig config,
                                     CancellationToken token,
                                     std::shared_ptr<Clock> clock = Clock::system());
  // Awaits the loop and logs how it ended. Never fails.
  static boost::asio::awaitable<void> join(Scheduler scheduler);

  // The loop's task, for a caller that joins and logs it itself.
  JoinHandle<void> handle() const { return handle_; }

 private:
  explicit Scheduler(JoinHandle<void> handle) : handle_(std::move(handle)) {}
  JoinHandle<void> handle_;
};

// The scheduler as a leader-only component. The handle it answers is the loop's own: whoever
// joins it logs how the scheduler ended.
class SchedulerComponent final : public cluster::LeaderComponent {
 public:
  explicit SchedulerComponent(boost::asio::any_io_executor executor,
                              std::shared_ptr<Clock> clock = Clock::system(),
                              SchedulerConfig config = {});
  JoinHandle<void> start(cluster::ClusterStore store, CancellationToken token) const override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
  SchedulerConfig config_;
};

}  // namespace vorn::sched
