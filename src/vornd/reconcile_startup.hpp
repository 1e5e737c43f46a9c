// The start-up reconciliation as the daemon's start runs it: once, after the cluster bring-up and
// before the engine API sees the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "vorn-node/node_runtime.hpp"
#include "vorn-role/cluster_slot.hpp"

namespace vorn::net {
class NetworkManager;
}  // namespace vorn::net

namespace vorn::storage {
class ContainerFsStore;
}  // namespace vorn::storage

namespace vorn::daemon {

// On a manager the configured node name is published first; then the node's leftovers are
// removed and what went is reported; the task interfaces are `network`'s (null: the node has no
// network manager) and the task root file systems `container_fs`'s. Never fails: each step logs
// its own trouble.
boost::asio::awaitable<void> reconcile_after_bringup(
    const role::ClusterCore& core, std::shared_ptr<const node::NodeRuntime> node,
    std::shared_ptr<net::NetworkManager> network,
    std::shared_ptr<const storage::ContainerFsStore> container_fs, std::string node_name);

}  // namespace vorn::daemon
