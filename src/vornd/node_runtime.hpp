// Builds the node runtime (vorn-node): the host probes, then the node-local parts wired in
// start-up order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vorn-base/async/cancel.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-platform/sysctl.hpp"
#include "vornd/config.hpp"

namespace vorn::daemon {

using NodeRuntime = vorn::node::NodeRuntime;

// The devfs ruleset, IP forwarding, Linux ABI and racct probes, then the node-local parts in
// start-up order: the image store, the egress interface, then the address manager and bridge
// network, the overlay manager, the volume store and space listing, the jail runtime and its
// executor, the node agent (worker, health and exec registries, log streamer, dependency store)
// and the published-port proxy. Throws vorn::Error.
// `shutdown` is the daemon's shutdown token; the overlay's DNS responders end with it.
boost::asio::awaitable<NodeRuntime> build_node_runtime(const Config& config,
                                                       const platform::Sysctl& sysctl,
                                                       CancellationToken shutdown = {});

// Ends the node agent's task managers at the daemon's stop; running containers stay.
boost::asio::awaitable<void> finish_task_managers(NodeRuntime& node);

}  // namespace vorn::daemon
