/*
 * Brings an assignment sink in line with what a manager assigned, from either a complete snapshot
 * or a diff, and records what succeeded: a fingerprint for each task and the last programmed
 * assignment for each network. The records let unchanged items be skipped, and they change only
 * after the sink has succeeded, so a failed item is tried again when it is next sent. Secrets,
 * configs and networks are put in place before the tasks that may need them, and tasks are
 * released before networks are torn down. Tasks run several at a time, the rest one by one. A
 * failure ends the pass, and what was done before it stays recorded.
 */
#include "vorn-dispatcher/agent/applier.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "vorn-base/async/bounded.hpp"

namespace vorn::dispatcher {

namespace {

// Runs `each(i)` for every i below `count`, at most kTasksAtOnce at a time, on one strand (the
// runs share the applier's records, and only their waits overlap). Every run is made; the answer
// is the failure of the lowest index, once all have ended.
template <class Each>
Awaitable<ApplyResult> for_each_task(std::size_t count, Each each) {
  // One slot per index keeps the answer independent of which run ends first: if index 5 fails
  // before index 2 does, the failure of 2 is still the one returned.
  std::vector<std::optional<ApplyError>> failures(count);
  // Captures by reference, which holds because this frame stays suspended in the co_await below
  // while the runs use `each` and `failures`.
  const auto run = [&](std::size_t i) -> Awaitable<void> {
    ApplyResult result = co_await each(i);
    if (!result) failures[i] = std::move(result.error());
  };
  co_await for_each_bounded(count, kTasksAtOnce, run);
  for (auto& failure : failures) {
    if (failure) co_return tl::unexpected(std::move(*failure));
  }
  co_return ApplyResult{};
}

// INFO "applying an assigned task"; `from` is absent for a task not applied before.
void log_applying_task(const logging::Span& span, const core::Task& task,
                       const std::optional<core::DesiredState>& from) {
  // Checked first so that the id and state texts are not built when nobody listens at this level.
  if (!logging::enabled(logging::Level::info, kAgentTarget)) return;
  logging::Event event(logging::Level::info, kAgentTarget);
  (void)std::move(event).in(span).field("task_id", task.id.str());
  // The event is kept in a variable because some fields are conditional. std::move is only a cast
  // here, so the same event goes on collecting fields until message() ends it.
  if (task.service_id) (void)std::move(event).field("service_id", task.service_id->str());
  if (from) (void)std::move(event).field("from", core::to_string(*from));
  (void)std::move(event)
      .field("to", core::to_string(task.desired_state))
      .field("observed", core::to_string(task.status.state));
  std::move(event).message("applying an assigned task");
}

// INFO "re-programming a network: its endpoint table moved" with the three counts.
void log_reprogramming_network(const logging::Span& span, const NetworkAssignment& network,
                               const NetworkAssignment& previous) {
  const EndpointChanges changes = network.endpoint_changes(previous);
  VORN_INFO(kAgentTarget)
      .in(span)
      .field("network_id", network.network.id.str())
      .field("endpoints", network.endpoints.size())
      .field("added", changes.added.size())
      .field("removed", changes.removed.size())
      .field("moved", changes.moved.size())
      .message("re-programming a network: its endpoint table moved");
}

// WARN for a change that carries no object where one is needed.
void log_change_without_object(const logging::Span& span, const AssignmentChange& change,
                               std::string_view message) {
  VORN_WARN(kAgentTarget)
      .in(span)
      .field("kind", debug_name(change.kind))
      .field("id", change.id.str())
      .message("{}", message);
}

}  // namespace

Awaitable<ApplyResult> AssignmentApplier::apply_task(AssignmentSink& sink, core::Task task,
                                                     const logging::Span& span) {
  // Taken before the task is moved into the sink, because it is needed for the record afterwards.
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
    // Copied out so that nothing points into `tasks_` across the co_await below, during which
    // other runs may change the map.
    from = existing->second.desired;
  }
  log_applying_task(span, task, from);
  core::Id id = task.id;
  auto applied = co_await sink.apply_task(std::move(task));
  if (!applied) {
    co_return tl::unexpected(ApplyError(ApplyError::Kind::ApplyTask, id.str(), applied.error()));
  }
  // Recorded only now. Had the fingerprint been stored before the sink answered, a failed task
  // would look applied and be skipped the next time it is sent.
  tasks_.insert_or_assign(std::move(id), std::move(fingerprint));
  co_return ApplyResult{};
}

// Does not ask whether the task is in `tasks_`, because a snapshot also releases tasks that only
// the sink knows; erasing an unknown id does nothing. `id` is a reference held across a co_await,
// so the caller must keep it alive until the run ends.
Awaitable<ApplyResult> AssignmentApplier::remove_task(AssignmentSink& sink, const core::Id& id,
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
  tasks_.erase(id);
  co_return ApplyResult{};
}

Awaitable<ApplyResult> AssignmentApplier::apply_network(AssignmentSink& sink,
                                                        NetworkAssignment network,
                                                        const logging::Span& span) {
  // A copy, since it serves as the key in the same call that moves `network` into the record.
  const core::Id id = network.network.id;
  if (const auto existing = networks_.find(id); existing != networks_.end()) {
    // The whole assignment is compared, so any difference, not just a new endpoint, leads to
    // programming the network again.
    if (existing->second == network) {
      VORN_TRACE(kAgentTarget)
          .in(span)
          .field("network_id", id.str())
          .message("network already programmed as assigned");
      co_return ApplyResult{};
    }
    log_reprogramming_network(span, network, existing->second);
  } else {
    VORN_INFO(kAgentTarget)
        .in(span)
        .field("network_id", id.str())
        .field("name", network.network.spec.annotations.name)
        .field("endpoints", network.endpoints.size())
        .message("programming a newly assigned network");
  }
  // Passed without a move because the same object becomes the record below.
  auto applied = co_await sink.apply_network(network);
  if (!applied) {
    co_return tl::unexpected(
        ApplyError(ApplyError::Kind::ProgramNetwork, id.str(), applied.error()));
  }
  networks_.insert_or_assign(id, std::move(network));
  co_return ApplyResult{};
}

Awaitable<ApplyResult> AssignmentApplier::remove_network(AssignmentSink& sink, const core::Id& id,
                                                         std::string_view why,
                                                         const logging::Span& span) {
  // An unknown network counts as success, so a repeated removal does not end the pass.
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
  networks_.erase(id);
  co_return ApplyResult{};
}

Awaitable<ApplyResult> AssignmentApplier::apply_snapshot(AssignmentSink& sink,
                                                         std::vector<AssignmentChange> changes) {
  const logging::Span span("apply_snapshot", {{"changes", changes.size()}});
  std::vector<core::Secret> secrets;
  std::vector<core::Config> configs;
  std::vector<NetworkAssignment> networks;
  std::vector<core::Task> tasks;
  for (AssignmentChange& change : changes) {
    // A snapshot expresses removal by leaving an item out, so an entry without an object has no
    // meaning here and must not fail the rest.
    if (!change.item) {
      log_change_without_object(span, change, "a complete snapshot carried a removal; ignoring it");
      continue;
    }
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
  changes.clear();

  // Both are called even with an empty list, and before any task is applied.
  sink.reset_secrets(std::move(secrets));
  sink.reset_configs(std::move(configs));

  // Collected before the loop because each assignment is moved away in it. The set is needed again
  // at the end to find networks to tear down.
  TaskIdSet wanted_networks;
  for (const NetworkAssignment& network : networks) wanted_networks.insert(network.network.id);
  for (NetworkAssignment& network : networks) {
    // A failure here returns before any task has been applied or released.
    if (auto applied = co_await apply_network(sink, std::move(network), span); !applied) {
      co_return applied;
    }
  }

  TaskIdSet wanted_tasks;
  for (const core::Task& task : tasks) wanted_tasks.insert(task.id);
  // Runs with the first snapshot only. The flag is set after success, so a failed init is repeated
  // with the next snapshot.
  if (!initialized_) {
    auto driving = co_await sink.init(wanted_tasks);
    if (!driving) {
      co_return tl::unexpected(ApplyError(ApplyError::Kind::Rebuild, "", driving.error()));
    }
    initialized_ = true;
    // The sink reports the tasks it already drives. With their fingerprints recorded, apply_task
    // skips those that the snapshot leaves unchanged.
    for (auto& [id, fingerprint] : *driving) tasks_.insert_or_assign(id, fingerprint);
  }
  // Each index runs once, so moving the task out is fine; its id was saved in `wanted_tasks`
  // above.
  const auto apply_one = [&](std::size_t i) { return apply_task(sink, std::move(tasks[i]), span); };
  if (auto applied = co_await for_each_task(tasks.size(), apply_one); !applied) co_return applied;

  // Joins the sink's tasks with the recorded ones, so that neither side's leftovers are missed.
  // With A and B recorded, B and C in the sink and only B wanted, both A and C are released.
  TaskIdSet known = co_await sink.task_ids();
  for (const auto& entry : tasks_) known.insert(entry.first);
  std::vector<core::Id> absent;
  for (const core::Id& id : known) {
    if (!wanted_tasks.contains(id)) absent.push_back(id);
  }
  const auto release_one = [&](std::size_t i) {
    return remove_task(sink, absent[i], kAbsentFromSnapshot, span);
  };
  if (auto removed = co_await for_each_task(absent.size(), release_one); !removed) {
    co_return removed;
  }

  // The ids are copied out first because remove_network erases from `networks_`, which must not
  // happen while it is being iterated, and because it takes the id by reference.
  std::vector<core::Id> absent_networks;
  for (const auto& entry : networks_) {
    if (!wanted_networks.contains(entry.first)) absent_networks.push_back(entry.first);
  }
  for (const core::Id& id : absent_networks) {
    if (auto removed = co_await remove_network(sink, id, kAbsentFromSnapshot, span); !removed) {
      co_return removed;
    }
  }

  // Reached only when every step succeeded, so `networks_` now holds exactly the networks of the
  // snapshot. The sink gets copies, as the records stay in use.
  std::vector<NetworkAssignment> remaining;
  remaining.reserve(networks_.size());
  for (const auto& entry : networks_) remaining.push_back(entry.second);
  co_await sink.networks_synced(std::move(remaining));
  co_return ApplyResult{};
}

Awaitable<ApplyResult> AssignmentApplier::apply_diff(AssignmentSink& sink,
                                                     std::vector<AssignmentChange> changes) {
  const logging::Span span("apply_diff", {{"changes", changes.size()}});
  // Picks the changes of one kind and action in the order they were sent. The result points into
  // `changes`, which must therefore stay unmodified until the end of the method.
  const auto walk = [&changes](AssignmentKind kind, ChangeAction action) {
    std::vector<const AssignmentChange*> picked;
    for (const AssignmentChange& change : changes) {
      if (change.kind == kind && change.action == action) picked.push_back(&change);
    }
    return picked;
  };

  // Named, unlike the other walks, because `release_one` indexes it while the runs are under way.
  const std::vector<const AssignmentChange*> withdrawn =
      walk(AssignmentKind::Task, ChangeAction::Remove);
  const auto release_one = [&](std::size_t i) {
    return remove_task(sink, withdrawn[i]->id, kTaskWithdrawn, span);
  };
  if (auto removed = co_await for_each_task(withdrawn.size(), release_one); !removed) {
    co_return removed;
  }
  // Comes after all withdrawn tasks have been released, so no network is taken from under a task
  // that is leaving in the same diff.
  for (const AssignmentChange* change : walk(AssignmentKind::Network, ChangeAction::Remove)) {
    if (auto removed = co_await remove_network(sink, change->id, kNetworkWithdrawn, span);
        !removed) {
      co_return removed;
    }
  }
  for (const AssignmentChange* change : walk(AssignmentKind::Config, ChangeAction::Remove)) {
    sink.remove_config(change->id);
  }
  for (const AssignmentChange* change : walk(AssignmentKind::Secret, ChangeAction::Remove)) {
    sink.remove_secret(change->id);
  }

  // Tasks are missing here because they come last and run several at a time, while these kinds are
  // handled one after another.
  constexpr AssignmentKind kUpdateOrder[] = {AssignmentKind::Secret, AssignmentKind::Config,
                                             AssignmentKind::Network};
  for (const AssignmentKind kind : kUpdateOrder) {
    for (const AssignmentChange* change : walk(kind, ChangeAction::Update)) {
      if (!change->item) {
        log_change_without_object(span, *change, "an update change carried no object; ignoring it");
        continue;
      }
      // Starts as success and is only replaced for a network; putting a secret or config returns
      // nothing to check.
      ApplyResult result;
      if (const auto* secret = std::get_if<std::shared_ptr<const core::Secret>>(&*change->item)) {
        sink.put_secret(**secret);
      } else if (const auto* config =
                     std::get_if<std::shared_ptr<const core::Config>>(&*change->item)) {
        sink.put_config(**config);
      } else {
        const auto& network = std::get<std::shared_ptr<const NetworkAssignment>>(*change->item);
        result = co_await apply_network(sink, *network, span);
      }
      if (!result) co_return result;
    }
  }
  std::vector<std::shared_ptr<const core::Task>> updated;
  for (const AssignmentChange* change : walk(AssignmentKind::Task, ChangeAction::Update)) {
    if (!change->item) {
      log_change_without_object(span, *change, "an update change carried no object; ignoring it");
      continue;
    }
    updated.push_back(std::get<std::shared_ptr<const core::Task>>(*change->item));
  }
  // The task is copied for the call, since the shared object is const and cannot be moved from as
  // in the snapshot.
  const auto apply_one = [&](std::size_t i) { return apply_task(sink, *updated[i], span); };
  co_return co_await for_each_task(updated.size(), apply_one);
}

}  // namespace vorn::dispatcher
