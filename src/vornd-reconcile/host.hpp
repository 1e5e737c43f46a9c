// What the sweeps read and change on this node, behind one seam: the daemon's adapter reaches the
// mount tools, the container datasets, the task database and the node agent; tests record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-node/network.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-role/cluster_slot.hpp"
#include "vorn-runtime/mounts.hpp"
#include "vorn-runtime/runtime_state.hpp"

namespace vorn::net {
class NetworkManager;
}  // namespace vorn::net

namespace vorn::storage {
class ContainerFsStore;
}  // namespace vorn::storage

namespace vorn::runtime {
class Runtime;
class Jails;
}  // namespace vorn::runtime

namespace vorn::agent {
class Rctl;
}  // namespace vorn::agent

namespace vorn::daemon::reconcile {

inline constexpr std::string_view kTarget = "vornd::reconcile";

// Task id texts, compared as bytes.
using ClaimSet = std::set<std::string>;

class SweepHost {
 public:
  virtual ~SweepHost() = default;

  // The node's containers dataset (each task's root file system is a child named by its id).
  virtual std::string containers_dataset() const = 0;
  // Where that dataset is mounted. Throws.
  virtual boost::asio::awaitable<std::string> containers_mountpoint() const = 0;
  // The mount table. Throws.
  virtual boost::asio::awaitable<std::vector<runtime::MountEntry>> list_mounts() const = 0;
  // From a fresh listing, unmounts the mounts below `root` of the given tasks, deepest first;
  // answers the mount points unmounted. Throws only when the listing fails.
  virtual boost::asio::awaitable<std::vector<std::string>> unmount_tasks_under(
      std::string root, ClaimSet tasks) const = 0;
  // The child names of the containers dataset. Throws.
  virtual boost::asio::awaitable<std::vector<std::string>> list_container_datasets() const = 0;
  // Destroys one task's root file system recursively. Throws.
  virtual boost::asio::awaitable<void> destroy_container_dataset(std::string task_id) const = 0;

  // The ids of the local task database's records. Throws when the database cannot be read.
  virtual boost::asio::awaitable<std::vector<std::string>> local_task_ids() const = 0;
  // Whether the local task database holds a record of the task now. Throws when unreadable.
  virtual bool has_local_record(const std::string& task_id) const = 0;
  // The tasks the node agent drives now.
  virtual boost::asio::awaitable<std::set<std::string>> driven_task_ids() const = 0;

  // Whether this node runs containers (and so can have left containers and rules behind).
  virtual bool has_containers() const = 0;
  // Every container the jail runtime's state database knows. Throws.
  virtual boost::asio::awaitable<std::vector<runtime::RuntimeState>> list_containers() const = 0;
  // Where the named dataset is mounted. Throws.
  virtual boost::asio::awaitable<std::string> mountpoint_of(std::string dataset) const = 0;
  // Deletes a container with force, then what it left mounted below `rootfs`. Throws.
  virtual boost::asio::awaitable<void> delete_container(std::string id,
                                                        std::string rootfs) const = 0;
  // The names of the host's jails, the dying ones included. Throws.
  virtual boost::asio::awaitable<std::set<std::string>> live_prisons() const = 0;
  // Removes the rules of task jails not in `live`; the jails purged. Throws when the rules
  // cannot be listed.
  virtual boost::asio::awaitable<std::vector<std::string>> purge_orphan_rules(
      std::set<std::string> live) const = 0;

  // Whether the node-local network manager is running here.
  virtual bool has_network() const = 0;
  // Destroys the task interfaces of tasks not in `live`; their names. Throws.
  virtual boost::asio::awaitable<std::vector<std::string>> destroy_orphan_interfaces(
      ClaimSet live) const = 0;
  // One forced pass of the published-port convergence over the tasks `core` knows: the
  // redirects it installed, or none when it failed (logged) or was skipped. Throws.
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> republish_ports(
      const role::ClusterCore& cluster_now) const = 0;

  // Whether the overlay manager runs here.
  virtual bool has_overlay() const = 0;
  // The overlay's start-up sweep: adopts the interfaces the wanted networks' local tasks claim,
  // destroys the other overlay leftovers, and answers what went. Never fails.
  virtual boost::asio::awaitable<node::OverlaySweepReport> reconcile_overlay(
      std::vector<node::WantedOverlayNetwork> wanted) const = 0;
};

// The node's machinery the sweeps drive, as the node runtime's builder made it for the agent.
struct HostParts {
  // Null: no network manager runs here.
  std::shared_ptr<net::NetworkManager> network;
  // The task root file systems; null: none here.
  std::shared_ptr<const storage::ContainerFsStore> container_fs;
  // The node agent's own jail runtime, so the containers it created are listed. Required.
  std::shared_ptr<runtime::Runtime> jail_runtime;
  // The host's jails (jls). Required.
  std::shared_ptr<const runtime::Jails> jails;
  // Required.
  std::shared_ptr<const agent::Rctl> rctl;
};

// The daemon's host over its node runtime and `parts`: the system mount tools and zfs, the task
// database and the worker, the jail runtime, jls and rctl, and the network manager and the
// container file system store when given. A part the runtime lacks, or not given, answers empty
// listings and refuses changes.
std::shared_ptr<const SweepHost> runtime_host(std::shared_ptr<const node::NodeRuntime> node,
                                              HostParts parts);

}  // namespace vorn::daemon::reconcile
