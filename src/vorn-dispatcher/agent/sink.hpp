// The seam between the agent session and the node's machinery: what the assignment applier
// needs from the node (AssignmentSink, an interface), and what the node's sink needs of each of
// its parts (the worker, the networks, the dependency store; node_sink.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/task.hpp"
#include "vorn-core/task_state.hpp"
#include "vorn-dispatcher/assignment.hpp"
#include "vorn-dispatcher/error.hpp"

namespace vorn::dispatcher {

inline constexpr std::string_view kSinkTarget = "vorn_dispatcher::sink";

// What the node acts on of an applied task: a change elsewhere (its status, the rest of its
// spec, its meta) does not make it applied again. The stop signal is among it: a kill in the
// middle of a stop's grace changes only that, and the node must end the container at once.
struct TaskFingerprint {
  core::DesiredState desired = core::DesiredState::Ready;
  core::ResourceRequirements resources;
  std::optional<std::string> stop_signal;

  static TaskFingerprint of(const core::Task& task) {
    return TaskFingerprint{task.desired_state, task.spec.resources,
                           task.spec.container.stop_signal};
  }
  bool operator==(const TaskFingerprint&) const = default;
};

using TaskIdSet = std::set<core::Id>;
using DrivenTasks = std::map<core::Id, TaskFingerprint>;

// The worker's rebuild from its local task database, by the decision taken for each record.
struct InitReport {
  std::vector<core::Id> resumed;
  std::vector<core::Id> reattached;
  std::vector<core::Id> died_while_down;
  std::vector<core::Id> removed;
  // Every task the worker drives after the rebuild.
  DrivenTasks driving;
};

template <class T>
using Awaitable = boost::asio::awaitable<T>;
template <class T = void>
using WorkerResult = tl::expected<T, WorkerError>;

// What the applier hands the node: tasks, networks, secrets and configs, and the worker's
// rebuild on the first snapshot. The node's sinks (node_sink.hpp) and the test sinks implement
// it; the session and the applier hold it by reference.
class AssignmentSink {
 public:
  virtual ~AssignmentSink() = default;
  virtual Awaitable<WorkerResult<DrivenTasks>> init(TaskIdSet live) = 0;
  virtual Awaitable<TaskIdSet> task_ids() = 0;
  virtual Awaitable<WorkerResult<>> apply_task(core::Task task) = 0;
  virtual Awaitable<WorkerResult<>> remove_task(core::Id id) = 0;
  virtual Awaitable<WorkerResult<>> apply_network(NetworkAssignment network) = 0;
  virtual Awaitable<WorkerResult<>> remove_network(core::Id id) = 0;
  virtual Awaitable<void> networks_synced(std::vector<NetworkAssignment> networks) = 0;
  virtual void put_config(core::Config config) = 0;
  virtual void remove_config(const core::Id& id) = 0;
  virtual void put_secret(core::Secret secret) = 0;
  virtual void remove_secret(const core::Id& id) = 0;
  virtual void reset_configs(std::vector<core::Config> configs) = 0;
  virtual void reset_secrets(std::vector<core::Secret> secrets) = 0;
};

// The node agent's worker as the node's sink drives it.
template <class W>
concept SinkWorker = requires(W& worker, TaskIdSet live, core::Task task, core::Id id) {
  { worker.init_from_disk(std::move(live)) } -> std::same_as<Awaitable<WorkerResult<InitReport>>>;
  { worker.task_ids() } -> std::same_as<Awaitable<TaskIdSet>>;
  { worker.apply(std::move(task)) } -> std::same_as<Awaitable<WorkerResult<>>>;
  { worker.remove(id) } -> std::same_as<Awaitable<WorkerResult<>>>;
};

// The node agent's store of the secrets and configs its tasks use.
template <class D>
concept SinkDependencies = requires(D& deps, core::Config config, core::Secret secret, core::Id id,
                                    std::vector<core::Config> configs,
                                    std::vector<core::Secret> secrets) {
  deps.put_config(std::move(config));
  deps.remove_config(id);
  deps.put_secret(std::move(secret));
  deps.remove_secret(id);
  deps.reset_configs(std::move(configs));
  deps.reset_secrets(std::move(secrets));
};

// The node's overlay networks as the sink hands them over: each assignment, each removal, the
// first complete snapshot, and every change of the local task set.
template <class N>
concept SinkNetworks = requires(N& networks, NetworkAssignment network, core::Id id,
                                std::vector<NetworkAssignment> all) {
  { networks.on_network_assigned(std::move(network)) } -> std::same_as<Awaitable<void>>;
  { networks.on_network_removed(std::move(id)) } -> std::same_as<Awaitable<void>>;
  { networks.sweep_after_snapshot(std::move(all)) } -> std::same_as<Awaitable<void>>;
  networks.tasks_changed();
};

}  // namespace vorn::dispatcher
