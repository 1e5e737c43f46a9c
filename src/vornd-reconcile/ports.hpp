// Published-port convergence: from a list of tasks, which ports this node publishes to which
// endpoints, handed to the network manager (pf redirects in vorn/rdr) and to the proxy (ports
// whose service asks for the PROXY protocol); and the sweep that runs it every 5 s, forced once a
// minute, and at once after any task or network change in the store.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/task.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-net/proxy.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-role/cluster_slot.hpp"
#include "vornd-reconcile/host.hpp"

namespace vorn::agent {
class TaskDb;
}

namespace vorn::daemon::reconcile {

inline constexpr auto kPortSweepPeriod = std::chrono::seconds(5);
// Every this many ticks the pass reloads the anchor even when its text is unchanged.
inline constexpr std::uint32_t kPortSweepForcedEvery = 12;
inline constexpr std::uint16_t kMeshMss = 1410;

using TaskList = std::vector<std::shared_ptr<const core::Task>>;

// The ingress network's routing mesh on this node.
struct MeshContext {
  std::string bridge;
  core::Ipv4Addr gateway;
  std::uint16_t mss = kMeshMss;
  core::Ipv4Cidr subnet;
  std::string network_id;
  friend bool operator==(const MeshContext&, const MeshContext&) = default;
};

// From the first network flagged ingress: this node's gateway on it, its subnet and VNI; none
// when any of them is missing or does not parse.
std::optional<MeshContext> mesh_context(const cluster::StoreView& view, const std::string& node_id);

// The records of the local task database, whatever their state; none, with one WARN, when the
// database cannot be read (an unreadable database claims nothing it could be said to lack).
// Empty without a database.
boost::asio::awaitable<std::optional<TaskList>> local_tasks(const node::TaskRecords* db);

// What the pass changes on this node and what it asks of the node agent.
class PortsHost {
 public:
  virtual ~PortsHost() = default;
  // False without a network manager: the pass then updates the proxy only.
  virtual bool has_network() const = 0;
  // NetworkManager::reconcile_published_ports. Throws net::NetError.
  virtual boost::asio::awaitable<net::PortsConverged> reconcile_published_ports(
      std::optional<net::MeshEgress> mesh, ClaimSet claims, net::WantedRedirects wanted,
      bool force) = 0;
  virtual std::optional<core::Ipv4Addr> address_of(std::string_view network,
                                                   std::string_view task_id) = 0;
  // The tasks the node agent drives now (none without an agent).
  virtual boost::asio::awaitable<std::set<std::string>> task_ids() = 0;
};

// The daemon's host over its network manager and the agent's worker (either may be null).
std::shared_ptr<PortsHost> ports_host(std::shared_ptr<net::NetworkManager> network,
                                      std::shared_ptr<node::Worker> worker);

// What a pass reaches on this node.
struct PortsNode {
  std::shared_ptr<PortsHost> host;
  std::shared_ptr<node::PortProxy> proxy;  // null: no proxied port is served
  std::shared_ptr<const node::TaskRecords> task_db;
  std::string network_name;  // the node-local bridge network
};

// The node runtime's parts with the given host.
PortsNode ports_node(const node::NodeRuntime& node, std::shared_ptr<PortsHost> host);

// This node's tasks that are assigned or later: still active, and finished.
struct TaskVerdicts {
  ClaimSet active;
  ClaimSet finished;
};
TaskVerdicts task_verdicts(const TaskList& tasks, const std::string& node_id);

// The task's address on the node-local network; none with a DEBUG line.
std::optional<core::Ipv4Addr> address_of_local(PortsHost& host, std::string_view network,
                                               std::string_view task_id);

// "t1=8080/tcp->10.0.0.2:80 t2=..." in task-id order; "none" when empty.
std::string describe_redirects(const net::WantedRedirects& wanted);

// What a pass decides: the task ids whose entries survive, the redirects and the proxied ports.
struct PortsPlan {
  ClaimSet claims;
  net::WantedRedirects wanted;
  net::ProxyWanted proxied;
};
boost::asio::awaitable<PortsPlan> plan_ports(const TaskList& tasks,
                                             const std::optional<MeshContext>& mesh,
                                             const std::string& node_id, PortsHost& host,
                                             std::string_view network);

// One pass over `tasks`: the proxy's wanted ports, then the redirects through the network
// manager. The manager's answer, or none when it failed (logged) or there is no network.
boost::asio::awaitable<std::optional<net::PortsConverged>> reconcile_ports_over(
    const TaskList& tasks, const std::optional<MeshContext>& mesh, const std::string& node_id,
    const PortsNode& node, bool force);

// A pass's inputs from the cluster core: the store's tasks and mesh on a manager, the local task
// database on a worker. `skipped` when the worker's database cannot be read: nothing changes.
struct PortsPass {
  bool skipped = false;
  std::optional<net::PortsConverged> converged;
};
boost::asio::awaitable<PortsPass> reconcile_ports(const PortsNode& node,
                                                  const role::ClusterCore& cluster_now, bool force);

// The cluster core published now, or null.
using PortsCoreSource = std::function<std::shared_ptr<const role::ClusterCore>()>;

// The port sweep: a pass 5 s after the start and every 5 s (late ticks delay the next), every
// 12th tick forced, and an unforced one at once after a task or network change in the store of
// the core published at that moment; until `token` is cancelled. Each pass is recorded in the
// metrics ("skipped" without a core or a readable database).
boost::asio::awaitable<void> run_port_sweep(PortsCoreSource core_source, PortsNode node,
                                            std::shared_ptr<Clock> clock, CancellationToken token);
JoinHandle<void> spawn_port_sweep(const boost::asio::any_io_executor& executor,
                                  std::shared_ptr<role::ClusterSlot> slot, PortsNode node,
                                  CancellationToken token);

}  // namespace vorn::daemon::reconcile
