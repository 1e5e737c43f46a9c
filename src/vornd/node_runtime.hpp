// Builds the node runtime (vorn-node): the host probes, then the node-local parts wired in
// start-up order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vorn-base/async/cancel.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-platform/sysctl.hpp"
#include "vornd/config.hpp"

namespace vorn::net {
class NetworkManager;
}  // namespace vorn::net

namespace vorn::agent {
class TaskDb;
class Rctl;
}  // namespace vorn::agent

namespace vorn::runtime {
class Runtime;
class Jails;
}  // namespace vorn::runtime

namespace vorn::storage {
class ContainerFsStore;
}  // namespace vorn::storage

namespace vorn::dispatcher {
class SessionReporter;
class AssignmentSink;
}  // namespace vorn::dispatcher

namespace vorn::daemon {

using NodeRuntime = vorn::node::NodeRuntime;

// What the builder made: the node runtime, published once and only read from then on, and the
// handles the daemon's own wiring keeps (none of them is a node part).
struct BuiltNode {
  // The node's task database itself: the overlay's DNS feed reads it (the runtime holds its
  // records for the other readers).
  std::shared_ptr<agent::TaskDb> task_db;
  // The node-local network manager behind the address manager: the start-up and port sweeps
  // reach the task interfaces and the port redirects through it.
  std::shared_ptr<net::NetworkManager> network;
  // The task root file systems (the node agent clones them): the start-up and dataset sweeps
  // list and destroy the ones no task claims.
  std::shared_ptr<const storage::ContainerFsStore> container_fs;
  // The node's one jail runtime, ocijail over <state_dir>/ocijail: the agent creates and runs
  // its containers, the exec registry runs processes in them, the sweeps list and delete the
  // ones left behind.
  std::shared_ptr<runtime::Runtime> jail_runtime;
  // The host's jails (jls), which the agent and the start-up sweep read.
  std::shared_ptr<const runtime::Jails> jails;
  // The node's rctl: the agent's limits, the start-up sweep's orphan rules, the metrics' usages.
  std::shared_ptr<const agent::Rctl> rctl;
  // The node's status outbox: the task managers enqueue into it, every agent session reports
  // from it. Lives as long as the daemon.
  std::shared_ptr<dispatcher::SessionReporter> reporter;
  // Where the agent applies its assignments (a PartsSink over the node agent's worker, the
  // overlay and the dependency store).
  std::shared_ptr<dispatcher::AssignmentSink> assignment_sink;
  // Declared last, so its parts go first.
  std::shared_ptr<const NodeRuntime> runtime;
};

// The devfs ruleset, IP forwarding, Linux ABI and racct probes, then the node-local parts in
// start-up order, each made once: the image store, the egress interface, then the address
// manager and bridge network, the overlay manager, the volume store and space listing, the jail
// runtime, jls and rctl, the node agent (executor, worker, health registry, dependency store), the
// exec registry and log streamer, the published-port proxy, and the agent's status outbox and
// assignment sink.
// Throws vorn::Error.
// `shutdown` is the daemon's shutdown token; the overlay's DNS responders end with it.
boost::asio::awaitable<BuiltNode> build_node_runtime(const Config& config,
                                                     const platform::Sysctl& sysctl,
                                                     CancellationToken shutdown = {});

// Ends the node agent's task managers at the daemon's stop; running containers stay.
boost::asio::awaitable<void> finish_task_managers(const NodeRuntime& node);

}  // namespace vorn::daemon
