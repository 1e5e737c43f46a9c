// What the node last applied of its assignments, and the application of snapshots and
// increments through the node's sink. The applier outlives sessions: an unchanged task or
// network in a new session's snapshot is not handed to the node again.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-dispatcher/error.hpp"
#include "vorn-dispatcher/messages.hpp"
#include "vorn-dispatcher/sink.hpp"

namespace vorn::dispatcher {

inline constexpr std::string_view kAgentTarget = "vorn_dispatcher::agent";

// These reasons only fill the "why" field of the release and teardown events; no code branches on
// them.
inline constexpr std::string_view kAbsentFromSnapshot = "absent from the assignment snapshot";
inline constexpr std::string_view kTaskWithdrawn = "no longer assigned to this node";
inline constexpr std::string_view kNetworkWithdrawn =
    "no task on this node is attached to it any more";

using ApplyResult = tl::expected<void, ApplyError>;

// Both maps are read before a co_await on the sink and written after it, with no lock, so calls on
// one applier must not overlap. Each record is changed only after the sink reported success, which
// makes the maps a statement of what the node accepted and not of what the manager asked for.
class AssignmentApplier {
 public:
  const std::map<core::Id, TaskFingerprint>& tasks() const { return tasks_; }
  const std::map<core::Id, NetworkAssignment>& networks() const { return networks_; }
  bool initialized() const { return initialized_; }

  // Skips a task whose fingerprint was applied already; records the fingerprint only once the
  // sink succeeded, so a failed task is applied again when it next arrives.
  template <AssignmentSink S>
  Awaitable<ApplyResult> apply_task(S& sink, core::Task task, const logging::Span& span = {});
  // Hands the task to the sink whether or not it was applied here.
  template <AssignmentSink S>
  Awaitable<ApplyResult> remove_task(S& sink, const core::Id& id, std::string_view why,
                                     const logging::Span& span = {});
  // Skips an assignment equal to the one last handed over; records it once the sink succeeded.
  template <AssignmentSink S>
  Awaitable<ApplyResult> apply_network(S& sink, NetworkAssignment network,
                                       const logging::Span& span = {});
  // Only a network this applier handed to the sink is torn down.
  template <AssignmentSink S>
  Awaitable<ApplyResult> remove_network(S& sink, const core::Id& id, std::string_view why,
                                        const logging::Span& span = {});

  // Replaces secrets and configs, applies networks, rebuilds the task set on the first snapshot,
  // applies tasks, releases tasks and networks the snapshot no longer names and tells the sink
  // which networks remain. The first error ends it; what was done stays done.
  template <AssignmentSink S>
  Awaitable<ApplyResult> apply_snapshot(S& sink, std::vector<AssignmentChange> changes);
  // Every removal before any update: removals tasks, networks, configs, secrets; updates
  // secrets, configs, networks, tasks. The first error ends it.
  template <AssignmentSink S>
  Awaitable<ApplyResult> apply_diff(S& sink, std::vector<AssignmentChange> changes);

 private:
  // Holds the tasks the sink accepted plus those the rebuild reported as already driven, each with
  // the fingerprint that decides whether it is applied again.
  std::map<core::Id, TaskFingerprint> tasks_;
  // Keeps the whole assignment, because any difference in it, endpoints included, means
  // programming the network again.
  std::map<core::Id, NetworkAssignment> networks_;
  // Turns true once the sink's rebuild has succeeded and is not reset here, so later snapshots on
  // the same applier skip the rebuild.
  bool initialized_ = false;
};

// ---------------------------------------------------------------------------------------------

namespace detail {
// INFO "applying an assigned task"; `from` is absent for a task not applied before.
void log_applying_task(const logging::Span& span, const core::Task& task,
                       const std::optional<core::DesiredState>& from);
// INFO "re-programming a network: its endpoint table moved" with the three counts.
void log_reprogramming_network(const logging::Span& span, const NetworkAssignment& network,
                               const NetworkAssignment& previous);
// WARN for a change that carries no object where one is needed.
void log_change_without_object(const logging::Span& span, const AssignmentChange& change,
                               std::string_view message);
}  // namespace detail

template <AssignmentSink S>
Awaitable<ApplyResult> AssignmentApplier::apply_task(S& sink, core::Task task,
                                                     const logging::Span& span) {
  // Taken before the task is moved into the sink, and stored only if the sink succeeds.
  TaskFingerprint fingerprint = TaskFingerprint::of(task);
  std::optional<core::DesiredState> from;
  if (const auto existing = tasks_.find(task.id); existing != tasks_.end()) {
    if (existing->second == fingerprint) {
      VORN_TRACE(kAgentTarget)
          .in(span)
          .field("task_id", task.id.str())
          .message("task already applied as it stands");
      co_return ApplyResult{};
    }
    // An empty `from` in the log thus means that this applier had no record of the task, while a
    // value is the desired state it was last recorded with.
    from = existing->second.desired;
  }
  detail::log_applying_task(span, task, from);
  // The id is copied because the task is moved away on the next line, and both the error and the
  // record still need it.
  core::Id id = task.id;
  auto applied = co_await sink.apply_task(std::move(task));
  if (!applied) {
    co_return tl::unexpected(ApplyError(ApplyError::Kind::ApplyTask, id.str(), applied.error()));
  }
  tasks_.insert_or_assign(std::move(id), std::move(fingerprint));
  co_return ApplyResult{};
}

// Does not consult tasks_ first, since the worker may hold a task this applier has no record of;
// apply_snapshot passes such ids too.
template <AssignmentSink S>
Awaitable<ApplyResult> AssignmentApplier::remove_task(S& sink, const core::Id& id,
                                                      std::string_view why,
                                                      const logging::Span& span) {
  VORN_INFO(kAgentTarget)
      .in(span)
      .field("task_id", id.str())
      .field("why", why)
      .message("releasing a task");
  auto removed = co_await sink.remove_task(id);
  if (!removed) {
    co_return tl::unexpected(ApplyError(ApplyError::Kind::RemoveTask, id.str(), removed.error()));
  }
  // Reached only after success. A task whose release failed keeps its record, so the next snapshot
  // that does not name it tries the release again. Erasing an id that was not recorded does
  // nothing.
  tasks_.erase(id);
  co_return ApplyResult{};
}

template <AssignmentSink S>
Awaitable<ApplyResult> AssignmentApplier::apply_network(S& sink, NetworkAssignment network,
                                                        const logging::Span& span) {
  const core::Id id = network.network.id;
  if (const auto existing = networks_.find(id); existing != networks_.end()) {
    if (existing->second == network) {
      VORN_TRACE(kAgentTarget)
          .in(span)
          .field("network_id", id.str())
          .message("network already programmed as assigned");
      co_return ApplyResult{};
    }
    detail::log_reprogramming_network(span, network, existing->second);
  } else {
    VORN_INFO(kAgentTarget)
        .in(span)
        .field("network_id", id.str())
        .field("name", network.network.spec.annotations.name)
        .field("endpoints", network.endpoints.size())
        .message("programming a newly assigned network");
  }
  // Passed without a move, because the same assignment is recorded below once the sink has
  // accepted it.
  auto applied = co_await sink.apply_network(network);
  if (!applied) {
    co_return tl::unexpected(
        ApplyError(ApplyError::Kind::ProgramNetwork, id.str(), applied.error()));
  }
  networks_.insert_or_assign(id, std::move(network));
  co_return ApplyResult{};
}

template <AssignmentSink S>
Awaitable<ApplyResult> AssignmentApplier::remove_network(S& sink, const core::Id& id,
                                                         std::string_view why,
                                                         const logging::Span& span) {
  // Unlike remove_task, an unknown id ends here as a success and the sink is not called. A
  // repeated removal of the same network is therefore harmless: the first one erases the record
  // and the second stops at this check.
  if (!networks_.contains(id)) {
    VORN_DEBUG(kAgentTarget)
        .in(span)
        .field("network_id", id.str())
        .message("asked to remove a network this node never programmed; nothing to do");
    co_return ApplyResult{};
  }
  VORN_INFO(kAgentTarget)
      .in(span)
      .field("network_id", id.str())
      .field("why", why)
      .message("tearing down a network");
  auto removed = co_await sink.remove_network(id);
  if (!removed) {
    co_return tl::unexpected(
        ApplyError(ApplyError::Kind::RemoveNetwork, id.str(), removed.error()));
  }
  // A failed teardown returns before this, so the network stays recorded and a later removal still
  // reaches the sink.
  networks_.erase(id);
  co_return ApplyResult{};
}

template <AssignmentSink S>
Awaitable<ApplyResult> AssignmentApplier::apply_snapshot(S& sink,
                                                         std::vector<AssignmentChange> changes) {
  const logging::Span span("apply_snapshot", {{"changes", changes.size()}});
  std::vector<core::Secret> secrets;
  std::vector<core::Config> configs;
  std::vector<NetworkAssignment> networks;
  std::vector<core::Task> tasks;
  // Everything is sorted by type before the first sink call, so the order of the steps below does
  // not depend on the order of the changes in the message.
  for (AssignmentChange& change : changes) {
    if (!change.item) {
      detail::log_change_without_object(span, change,
                                        "a complete snapshot carried a removal; ignoring it");
      continue;
    }
    // The variant holds shared pointers to const objects. That is why each object is copied out,
    // and why const is stripped from the element type: without it no is_same test would match and
    // every object would fall through to the task branch.
    std::visit(
        [&](const auto& object) {
          using T = std::remove_const_t<typename std::decay_t<decltype(object)>::element_type>;
          if constexpr (std::is_same_v<T, core::Secret>) {
            secrets.push_back(*object);
          } else if constexpr (std::is_same_v<T, core::Config>) {
            configs.push_back(*object);
          } else if constexpr (std::is_same_v<T, NetworkAssignment>) {
            networks.push_back(*object);
          } else {
            tasks.push_back(*object);
          }
        },
        *change.item);
  }
  // Drops the shared pointers; from here on the function works on its own copies.
  changes.clear();

  // Called even when the lists are empty: a snapshot without secrets replaces the stored set with
  // an empty one. Secrets and configs come first so that they are in place before any task is
  // started.
  sink.reset_secrets(std::move(secrets));
  sink.reset_configs(std::move(configs));

  // The ids are collected before the next loop moves the assignments away; the teardown near the
  // end still needs them.
  TaskIdSet wanted_networks;
  for (const NetworkAssignment& network : networks) wanted_networks.insert(network.network.id);
  for (NetworkAssignment& network : networks) {
    if (auto applied = co_await apply_network(sink, std::move(network), span); !applied) {
      co_return applied;
    }
  }

  TaskIdSet wanted_tasks;
  for (const core::Task& task : tasks) wanted_tasks.insert(task.id);
  // The rebuild gets the ids the snapshot names and answers what the worker already drives.
  // Recording that first lets the loop below skip unchanged tasks. With a and b wanted and only a
  // driven with an equal fingerprint, a is skipped and b is applied.
  if (!initialized_) {
    auto driving = co_await sink.init(wanted_tasks);
    // On failure initialized_ stays false, so the next snapshot attempts the rebuild again.
    if (!driving) {
      co_return tl::unexpected(ApplyError(ApplyError::Kind::Rebuild, "", driving.error()));
    }
    initialized_ = true;
    for (auto& [id, fingerprint] : *driving) tasks_.insert_or_assign(id, fingerprint);
  }
  for (core::Task& task : tasks) {
    if (auto applied = co_await apply_task(sink, std::move(task), span); !applied) {
      co_return applied;
    }
  }

  // Joins what the sink reports with what is recorded here, so a task known to only one side is
  // released too. With a wanted, the sink holding a and b, and tasks_ holding a and c, the set is
  // a, b, c, and b and c are released.
  TaskIdSet known = co_await sink.task_ids();
  for (const auto& entry : tasks_) known.insert(entry.first);
  // Walks the separate set because remove_task erases from tasks_, which would invalidate an
  // iterator into that map and a reference to its key.
  for (const core::Id& id : known) {
    if (wanted_tasks.contains(id)) continue;
    if (auto removed = co_await remove_task(sink, id, kAbsentFromSnapshot, span); !removed) {
      co_return removed;
    }
  }

  // Collected first for the same reason: remove_network erases from networks_ while the loop below
  // runs.
  std::vector<core::Id> absent_networks;
  for (const auto& entry : networks_) {
    if (!wanted_networks.contains(entry.first)) absent_networks.push_back(entry.first);
  }
  for (const core::Id& id : absent_networks) {
    if (auto removed = co_await remove_network(sink, id, kAbsentFromSnapshot, span); !removed) {
      co_return removed;
    }
  }

  // Built from networks_ after the teardowns, since the snapshot's own list has been moved from.
  // An error in any earlier step returns before this, so the sink hears of the synced set only
  // after a complete snapshot.
  std::vector<NetworkAssignment> remaining;
  remaining.reserve(networks_.size());
  for (const auto& entry : networks_) remaining.push_back(entry.second);
  co_await sink.networks_synced(std::move(remaining));
  co_return ApplyResult{};
}

template <AssignmentSink S>
Awaitable<ApplyResult> AssignmentApplier::apply_diff(S& sink,
                                                     std::vector<AssignmentChange> changes) {
  const logging::Span span("apply_diff", {{"changes", changes.size()}});
  // Returns pointers into `changes`, in message order. They stay valid across the co_awaits
  // because the vector belongs to this coroutine and is not modified.
  const auto walk = [&changes](AssignmentKind kind, ChangeAction action) {
    std::vector<const AssignmentChange*> picked;
    for (const AssignmentChange& change : changes) {
      if (change.kind == kind && change.action == action) picked.push_back(&change);
    }
    return picked;
  };

  // Four passes do the removals before any update. For an update of task t, an update of secret s
  // and a removal of task u, in that order, u is released, then s is stored, then t is applied.
  for (const AssignmentChange* change : walk(AssignmentKind::Task, ChangeAction::Remove)) {
    if (auto removed = co_await remove_task(sink, change->id, kTaskWithdrawn, span); !removed) {
      co_return removed;
    }
  }
  for (const AssignmentChange* change : walk(AssignmentKind::Network, ChangeAction::Remove)) {
    if (auto removed = co_await remove_network(sink, change->id, kNetworkWithdrawn, span);
        !removed) {
      co_return removed;
    }
  }
  // Configs and secrets go after the tasks that were withdrawn, so a task being released does not
  // lose them first. These calls return nothing and cannot end the diff with an error.
  for (const AssignmentChange* change : walk(AssignmentKind::Config, ChangeAction::Remove)) {
    sink.remove_config(change->id);
  }
  for (const AssignmentChange* change : walk(AssignmentKind::Secret, ChangeAction::Remove)) {
    sink.remove_secret(change->id);
  }

  // Dependencies before their users: a task in the same diff finds its secrets, configs and
  // networks already handed over.
  constexpr AssignmentKind kUpdateOrder[] = {AssignmentKind::Secret, AssignmentKind::Config,
                                             AssignmentKind::Network, AssignmentKind::Task};
  for (const AssignmentKind kind : kUpdateOrder) {
    for (const AssignmentChange* change : walk(kind, ChangeAction::Update)) {
      if (!change->item) {
        detail::log_change_without_object(span, *change,
                                          "an update change carried no object; ignoring it");
        continue;
      }
      // Starts as a success, which is what the secret and config branches leave in it; only
      // networks and tasks can replace it with an error.
      ApplyResult result;
      // The branch follows the type of the object held, while `kind` only selected the change for
      // this pass.
      if (const auto* secret = std::get_if<std::shared_ptr<const core::Secret>>(&*change->item)) {
        sink.put_secret(**secret);
      } else if (const auto* config =
                     std::get_if<std::shared_ptr<const core::Config>>(&*change->item)) {
        sink.put_config(**config);
      } else if (const auto* network =
                     std::get_if<std::shared_ptr<const NetworkAssignment>>(&*change->item)) {
        // The object is shared and const, so the applier receives a copy it can move from.
        result = co_await apply_network(sink, **network, span);
      } else {
        const auto& task = std::get<std::shared_ptr<const core::Task>>(*change->item);
        result = co_await apply_task(sink, *task, span);
      }
      // Changes after the failed one are not attempted, and those before it stay applied and
      // recorded.
      if (!result) co_return result;
    }
  }
  co_return ApplyResult{};
}

}  // namespace vorn::dispatcher
