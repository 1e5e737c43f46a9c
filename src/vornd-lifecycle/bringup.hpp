// A manager's bring-up: the boot decision over what lies in the state directory (mint a first
// identity, resume the manager, or refuse with how to recover) and the assembly of the manager
// runtime (consensus node with the internal mTLS server and its Dispatcher and NodeCA services,
// dispatcher, co-located dispatcher socket, NodeCA bootstrap endpoint, leadership watch, autolock
// reconciler, agent session, certificate renewal).
//
// The manager-side dispatcher, the agent session, the orchestrators and the scheduler enter
// through one seam each: a seam left empty (a bring-up assembled without that neighbour, as some
// tests are) logs one WARN naming it and adds no handle.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-proto/dispatcher.hpp"
#include "vornd-lifecycle/cluster_options.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"
#include "vornd-lifecycle/leadership.hpp"
#include "vornd-lifecycle/state_files.hpp"
#include "vornd-session/agent.hpp"
#include "vornd-session/host_describer.hpp"

namespace vorn::node {
struct NodeRuntime;
}  // namespace vorn::node

namespace vorn::daemon {

using NodeRuntime = vorn::node::NodeRuntime;

// The manager-side dispatcher: the service and the spawn of its sweep and status loops.
struct DispatcherParts {
  std::shared_ptr<proto::v1::Dispatcher> service;
  std::function<std::vector<JoinHandle<void>>(CancellationToken)> spawn;
  // The agent sessions open at this dispatcher now.
  std::function<std::size_t()> open_sessions;
};

// The node overlay's part in one cluster runtime: adopts this node's identity (its id and
// advertised address), then starts the loops that end with the runtime's token.
using OverlayStart = std::function<boost::asio::awaitable<std::vector<JoinHandle<void>>>(
    std::string node_id, std::optional<std::string> advertise_addr, CancellationToken token)>;

struct ClusterSeams {
  std::function<DispatcherParts(cluster::ClusterStore, std::string node_id)> dispatcher;
  // The node's agent; empty: no session is opened (one WARN says so).
  AgentSeam agent;
  leadership::LeaderParts leader;
  // Empty: the node has no overlay.
  OverlayStart overlay;
};

struct Bringup {
  std::optional<std::string> data_addr;
  const ClusterOptions* config = nullptr;
  std::shared_ptr<const NodeRuntime> node;
  std::shared_ptr<HostDescriber> describer;
  std::shared_ptr<ClusterSlot> slot;
  CancellationToken shutdown;
  std::optional<cluster::Dek> unlocked_dek;
  ClusterSeams seams;
};

// A runtime's TLS footing: its certificate's subject and the live identity its servers and
// channels read. Throws vorn::Error.
struct NodeTls {
  ca::PeerIdentity subject;
  std::shared_ptr<ca::LiveIdentity> live;
};
NodeTls node_tls(const ca::NodeIdentity& node_identity);

// Runs the overlay start of `bringup` (when it has one) for a runtime, keeping its loops in
// `tasks`; before the node's agent session opens, so the first assignments find the identity.
boost::asio::awaitable<void> start_overlay(const Bringup& bringup, std::string node_id,
                                           CancellationToken token,
                                           std::vector<JoinHandle<void>>& tasks);

// Assembles the manager runtime; with a join target the node enters that manager's consensus
// group (a refused join leaves the consensus directory empty). A step failing after the
// consensus node started stops what was started, in shutdown order, before the error is thrown.
// Throws vorn::Error.
boost::asio::awaitable<ClusterRuntime> bring_up(ca::NodeIdentity identity, const Bringup& bringup,
                                                std::optional<std::string> join_target = {});

// The start decision. Throws vorn::Error.
boost::asio::awaitable<ClusterRuntime> start(const Bringup& bringup);

// The cluster boot after the locked start: advertise address, the bring-up context, the start
// decision. Throws vorn::Error "cluster bring-up failed" over the cause.
boost::asio::awaitable<ClusterRuntime> boot_cluster(
    const ClusterOptions& config, std::shared_ptr<const NodeRuntime> node,
    std::shared_ptr<HostDescriber> describer, std::shared_ptr<ClusterSlot> slot,
    CancellationToken shutdown, std::optional<cluster::Dek> unlocked, ClusterSeams seams);

}  // namespace vorn::daemon
