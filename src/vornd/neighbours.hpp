// The daemon's parts that are whole programs of their own: the cluster runtime, metrics and
// sweeps, the full engine API and the ARP helper. (The node-local parts are the node runtime's,
// vorn-node; the leader-only components are cluster::LeaderComponent.)
// Each is a slot that its component fills when it lands. An empty slot skips its start-up and
// shutdown steps, and nothing is logged as if they had run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/http.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-net/addr.hpp"
#include "vorn-platform/hostinfo.hpp"
#include "vornd-session/host_describer.hpp"
#include "vornd/config.hpp"

namespace vorn::node {
struct NodeRuntime;
}  // namespace vorn::node

namespace vorn::daemon {

using NodeRuntime = vorn::node::NodeRuntime;
struct BuiltNode;

// What the started cluster runtime reports about this node.
struct ClusterStarted {
  std::string node_id;
  std::string node_addr;
};

// The cluster runtime: the cluster boot after the locked start, the start-up reconciliation,
// publishing the runtime and its supervisor; at stop, the supervisor's end and the runtime's
// shutdown.
class ClusterNeighbour {
 public:
  virtual ~ClusterNeighbour() = default;
  virtual boost::asio::awaitable<ClusterStarted> start(const Config& config, const BuiltNode& node,
                                                       std::shared_ptr<HostDescriber> describer,
                                                       CancellationToken shutdown,
                                                       std::optional<cluster::Dek> dek) = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
};

// Metrics and sweeps: the metrics registry, the periodic node sweeps, the metrics collector
// and the metrics endpoint.
class MetricsNeighbour {
 public:
  virtual ~MetricsNeighbour() = default;
  virtual void install_registry() = 0;
  virtual std::vector<JoinHandle<void>> spawn_sweeps(boost::asio::any_io_executor executor,
                                                     const BuiltNode& node,
                                                     CancellationToken shutdown,
                                                     std::optional<net::SocketAddr> metrics_addr,
                                                     const platform::hostinfo::HostInfo& host,
                                                     const ClusterStarted& cluster) = 0;
};

// The full engine API: the engine backend and the full route table.
class EngineApiNeighbour {
 public:
  virtual ~EngineApiNeighbour() = default;
  virtual api::Router router(api::ApiState state, std::shared_ptr<const NodeRuntime> node) = 0;
};

struct Neighbours {
  std::shared_ptr<ClusterNeighbour> cluster;
  std::shared_ptr<MetricsNeighbour> metrics;
  std::shared_ptr<EngineApiNeighbour> engine_api;
  // The ARP helper child's entry; answers the exit status.
  int (*arp_helper)() = nullptr;
};

// The neighbours this vornd is built with: the cluster (with its built-in leader components),
// the engine API, the metrics and the ARP helper.
Neighbours built_neighbours();

}  // namespace vorn::daemon
