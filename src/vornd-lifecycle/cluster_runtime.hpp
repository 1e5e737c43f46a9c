// One cluster role's running state (ClusterRuntime) and the auxiliary gRPC servers it runs
// (BootstrapServer). The part of it other components read (ClusterCore) and the slot through
// which they reach the core that currently serves are vorn-role's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/async/async_queue.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/oneshot.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/transport/forward.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"
#include "vorn-dispatcher/agent/agent_state.hpp"
#include "vorn-role/cluster_slot.hpp"
#include "vornd-identity/bootstrap_server.hpp"

namespace vorn::daemon {

using role::ClusterCore;
using role::ClusterSlot;
using role::ControlReceiver;
using role::ControlRequest;
using role::JoinRequest;
using role::kDaemonShuttingDown;
using role::LeaveRequest;
using role::ManagerCore;
using role::RoleChangeRequest;

class ClusterRuntime {
 public:
  ClusterRuntime() = default;
  ClusterRuntime(ClusterRuntime&&) noexcept = default;
  ClusterRuntime& operator=(ClusterRuntime&&) noexcept = default;

  std::optional<cluster::RaftNode> raft;
  std::vector<JoinHandle<void>> tasks;
  // What this runtime publishes in the slot once it is up.
  std::shared_ptr<const ClusterCore> published;
  CancellationToken cancel;
  std::optional<BootstrapServer> local_dispatcher;
  std::optional<BootstrapServer> bootstrap_ca;

  // Cancels the token, awaits the tasks in start order, stops the co-located dispatcher server,
  // then the bootstrap endpoint, then the consensus node. Never throws.
  static boost::asio::awaitable<void> shutdown(ClusterRuntime runtime);
};

}  // namespace vorn::daemon
