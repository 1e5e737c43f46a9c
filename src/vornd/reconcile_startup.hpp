// The start-up reconciliation as the daemon's start runs it: once, after the cluster bring-up and
// before the engine API sees the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "vorn-node/node_runtime.hpp"
#include "vorn-role/cluster_slot.hpp"
#include "vornd-reconcile/host.hpp"

namespace vorn::daemon {

struct BuiltNode;

// The parts of the node the sweeps drive, as the builder made them: the network manager, the
// task root file systems, the jail runtime, jls and rctl.
reconcile::HostParts sweep_parts(const BuiltNode& built);

// On a manager the configured node name is published first; then the node's leftovers are
// removed and what went is reported, over the node runtime and the builder's `parts`. Never
// fails: each step logs its own trouble.
boost::asio::awaitable<void> reconcile_after_bringup(const role::ClusterCore& cluster_now,
                                                     std::shared_ptr<const node::NodeRuntime> node,
                                                     reconcile::HostParts parts,
                                                     std::string node_name);

}  // namespace vorn::daemon
