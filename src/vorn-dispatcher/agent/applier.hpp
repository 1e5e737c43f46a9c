// What the node last applied of its assignments, and the application of snapshots and
// increments through the node's sink. The applier outlives sessions: an unchanged task or
// network in a new session's snapshot is not handed to the node again.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-dispatcher/agent/sink.hpp"
#include "vorn-dispatcher/error.hpp"
#include "vorn-dispatcher/messages.hpp"

namespace vorn::dispatcher {

inline constexpr std::string_view kAgentTarget = "vorn_dispatcher::agent";

inline constexpr std::string_view kAbsentFromSnapshot = "absent from the assignment snapshot";
inline constexpr std::string_view kTaskWithdrawn = "no longer assigned to this node";
inline constexpr std::string_view kNetworkWithdrawn =
    "no task on this node is attached to it any more";

using ApplyResult = tl::expected<void, ApplyError>;

// Tasks handed to the sink at once, within one kind of change: each hand-over waits for the
// node's durable record of the task or, for a removal, for the task's teardown, so one after
// another a service of 500 replicas took 50 s and more to go. The node bounds the teardowns
// themselves.
inline constexpr std::size_t kTasksAtOnce = 16;

class AssignmentApplier {
 public:
  const std::map<core::Id, TaskFingerprint>& tasks() const { return tasks_; }
  const std::map<core::Id, NetworkAssignment>& networks() const { return networks_; }
  bool initialized() const { return initialized_; }

  // Skips a task whose fingerprint was applied already; records the fingerprint only once the
  // sink succeeded, so a failed task is applied again when it next arrives.
  Awaitable<ApplyResult> apply_task(AssignmentSink& sink, core::Task task,
                                    const logging::Span& span = {});
  // Hands the task to the sink whether or not it was applied here.
  Awaitable<ApplyResult> remove_task(AssignmentSink& sink, const core::Id& id, std::string_view why,
                                     const logging::Span& span = {});
  // Skips an assignment equal to the one last handed over; records it once the sink succeeded.
  Awaitable<ApplyResult> apply_network(AssignmentSink& sink, NetworkAssignment network,
                                       const logging::Span& span = {});
  // Only a network this applier handed to the sink is torn down.
  Awaitable<ApplyResult> remove_network(AssignmentSink& sink, const core::Id& id,
                                        std::string_view why, const logging::Span& span = {});

  // Replaces secrets and configs, applies networks, rebuilds the task set on the first snapshot,
  // applies tasks, releases tasks and networks the snapshot no longer names and tells the sink
  // which networks remain. Tasks are applied, and released, kTasksAtOnce at a time: every one is
  // handed over, and the first failure in their order is the answer. Otherwise the first error
  // ends it; what was done stays done.
  Awaitable<ApplyResult> apply_snapshot(AssignmentSink& sink,
                                        std::vector<AssignmentChange> changes);
  // Every removal before any update: removals tasks, networks, configs, secrets; updates
  // secrets, configs, networks, tasks. Tasks go kTasksAtOnce at a time, as in apply_snapshot;
  // otherwise the first error ends it.
  Awaitable<ApplyResult> apply_diff(AssignmentSink& sink, std::vector<AssignmentChange> changes);

 private:
  std::map<core::Id, TaskFingerprint> tasks_;
  std::map<core::Id, NetworkAssignment> networks_;
  bool initialized_ = false;
};

}  // namespace vorn::dispatcher
