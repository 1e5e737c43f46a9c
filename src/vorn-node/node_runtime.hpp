// The node runtime: the node's long-lived local machinery, built once at start and shared for the
// daemon's lifetime whatever the node's cluster role.
//
// Every node-local part is an interface of this library that its own library implements; the
// daemon's builder wires them in start-up order, checks that none is left null and then publishes
// the runtime, which its readers hold as const from then on and use without testing a part.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "vorn-core/net.hpp"
#include "vorn-image/images.hpp"
#include "vorn-node/agent.hpp"
#include "vorn-node/exec.hpp"
#include "vorn-node/layers.hpp"
#include "vorn-node/network.hpp"
#include "vorn-node/storage.hpp"
#include "vorn-node/tasks.hpp"

namespace vorn {
class TaskGroup;
}  // namespace vorn

namespace vorn::node {

struct Datasets {
  std::string root;
  std::string layers;
  std::string containers;
  std::string volumes;
};

struct NodeRuntime {
  // The parts, in the order they are released (see the destructor).
  std::shared_ptr<const Executor> executor;
  std::shared_ptr<Worker> worker;
  std::shared_ptr<OverlayManager> overlay;
  // The node's task database as its readers see it (the agent writes it).
  std::shared_ptr<const TaskRecords> task_db;
  std::shared_ptr<PortProxy> proxy;
  std::shared_ptr<const HealthRegistry> health;
  std::shared_ptr<const image::ImageSeam> images;
  // The image layers' datasets, for the image prune.
  std::shared_ptr<const LayerDatasets> layers;
  std::shared_ptr<const VolumeStore> volumes;
  std::shared_ptr<const SpaceListing> space;
  std::shared_ptr<const AddressManager> addresses;
  std::shared_ptr<const ExecRegistry> execs;
  std::shared_ptr<const LogStreamer> logs;
  // The work a request starts and leaves running on the node (image pulls, exec runs), so that
  // the daemon's stop ends it; null: such requests are refused.
  std::shared_ptr<TaskGroup> requests;

  Datasets datasets;
  std::filesystem::path state_dir;
  std::filesystem::path net_dir;
  std::string network_name;
  bool linux_emulation = false;
  bool racct_enabled = false;
  core::Ipv4Cidr network_pool;

  NodeRuntime(const NodeRuntime&) = delete;
  NodeRuntime& operator=(const NodeRuntime&) = delete;
  NodeRuntime(NodeRuntime&&) = default;
  explicit NodeRuntime(core::Ipv4Cidr pool) : network_pool(pool) {}
  // Releases the parts in the order they are listed (members alone would go in reverse).
  ~NodeRuntime();
};

// Ends the work requests left running: every task is stopped where it waits, and this returns
// once all of them have ended. Nothing of that work runs afterwards.
boost::asio::awaitable<void> stop_requests(const NodeRuntime& node);

}  // namespace vorn::node
