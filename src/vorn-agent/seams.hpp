// What a task controller reaches of its neighbours besides the image store (the image library's
// own seam, vorn-image/images.hpp): the layer store, the container root file systems, the node's
// network manager and the overlay hooks. store_seams.hpp adapts the storage library's types; the
// network manager's and the overlay's interfaces are declared here (TaskNetwork, TaskOverlay).
// Doubles live in vorn-agent/testing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn-agent/bundle/bundle.hpp"
#include "vorn-base/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/task.hpp"
#include "vorn-image/images.hpp"
#include "vorn-net/pf_rules.hpp"
#include "vorn-node/agent.hpp"
#include "vorn-storage/chain.hpp"
#include "vorn-storage/layers.hpp"

namespace vorn::agent {

// The layer store: makes every layer a sealed dataset, bottom first, and answers the top
// layer's chain id. Failures are storage::LayerStoreError.
class LayerSeam {
 public:
  virtual ~LayerSeam() = default;
  virtual boost::asio::awaitable<storage::ChainId> apply_image(
      std::vector<storage::LayerSource> layers) const = 0;
};

// The container root file systems. Failures are storage::ContainerFsError.
class ContainerFsSeam {
 public:
  virtual ~ContainerFsSeam() = default;
  // Clones the top layer's final snapshot for the task; the clone's mountpoint.
  virtual boost::asio::awaitable<std::filesystem::path> create(
      std::string task_id, storage::ChainId top_layer) const = 0;
  virtual boost::asio::awaitable<void> destroy(std::string task_id) const = 0;
};

// An interface the network manager made for a task.
struct OwnedIface {
  std::string name;
  std::string task_id;
  bool operator==(const OwnedIface&) const = default;
};

// What attaching a task to the node's network gave it.
struct TaskAttachment {
  std::string host_iface;
  std::string jail_iface;
  core::Ipv4Addr address;
  bool operator==(const TaskAttachment&) const = default;
};

class NetError : public Error {
 public:
  using Error::Error;
};

// The node-local network manager. Failures are NetError.
class TaskNetwork {
 public:
  virtual ~TaskNetwork() = default;
  virtual boost::asio::awaitable<std::vector<OwnedIface>> list_owned() const = 0;
  // An isolated task (a service's, not a container's) has the bridge only as its way out.
  virtual boost::asio::awaitable<TaskAttachment> attach_task(std::string task_id, std::string jail,
                                                             bool isolated) const = 0;
  virtual boost::asio::awaitable<void> detach_task(std::string task_id, std::string host_iface,
                                                   core::Ipv4Addr address) const = 0;
  virtual boost::asio::awaitable<void> publish_ports(std::string task_id,
                                                     std::vector<net::PortPublish> ports) const = 0;
  virtual boost::asio::awaitable<void> unpublish_ports(std::string task_id) const = 0;
};

// The overlay hooks of a task's network set-up; failures are errors shown with their own text.
class TaskOverlay {
 public:
  virtual ~TaskOverlay() = default;
  // The resolver file the overlay wants in the container (its whole text), none for the host's.
  virtual boost::asio::awaitable<std::optional<std::string>> resolv_conf(
      const core::Task& task) const = 0;
  virtual boost::asio::awaitable<void> attach(const core::Task& task, std::string jail) const = 0;
  virtual boost::asio::awaitable<void> detach(std::string task_id) const = 0;
};

}  // namespace vorn::agent
