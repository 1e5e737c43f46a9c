// The node runtime: the node's long-lived local machinery, built once at start and shared for the
// daemon's lifetime whatever the node's cluster role.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "vorn-base/cancel.hpp"
#include "vorn-net/subnet.hpp"
#include "vornd/config.hpp"
#include "vornd/sysctl.hpp"

namespace vorn::agent {
class TaskDb;
}  // namespace vorn::agent

namespace vorn::daemon {

class ContainersNeighbour;

// The component types of the container machinery; their own libraries define them.
struct Executor;
struct Worker;
struct OverlayManager;
struct ProxyManager;
struct DependencyStore;

struct Datasets {
  std::string root;
  std::string layers;
  std::string containers;
  std::string volumes;
};

struct NodeRuntime {
  // Components: empty until their libraries fill them (neighbours.hpp).
  std::shared_ptr<Executor> executor;
  std::shared_ptr<Worker> worker;
  std::shared_ptr<OverlayManager> overlay;
  std::shared_ptr<agent::TaskDb> task_db;
  std::shared_ptr<ProxyManager> proxy;
  std::shared_ptr<DependencyStore> deps;
  Datasets datasets;
  std::filesystem::path state_dir;
  std::filesystem::path net_dir;
  std::string network_name;
  bool linux_emulation = false;
  bool racct_enabled = false;
  net::SubnetV4 network_pool;

  NodeRuntime(const NodeRuntime&) = delete;
  NodeRuntime& operator=(const NodeRuntime&) = delete;
  NodeRuntime(NodeRuntime&&) = default;
  explicit NodeRuntime(net::SubnetV4 pool) : network_pool(pool) {}
  // Releases the components in the order they are listed (members alone would go in reverse).
  ~NodeRuntime();
};

namespace node {

// Builds the node runtime: devfs ruleset, IP forwarding, Linux ABI and racct probes, egress
// interface; the container machinery when `containers` is set. Throws vorn::Error.
boost::asio::awaitable<NodeRuntime> build(const Config& config, const Sysctl& sysctl,
                                          const CancellationToken& shutdown,
                                          std::shared_ptr<ContainersNeighbour> containers);

}  // namespace node

}  // namespace vorn::daemon
