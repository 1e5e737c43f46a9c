// The cluster supervisor: the one task that replaces the node's cluster runtime while the daemon
// runs. It takes join, leave and role-change requests from the slot's control channel one at a
// time, stops the current runtime, builds the next one in the same process and publishes its
// core.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vornd-lifecycle/cluster_runtime.hpp"
#include "vornd-lifecycle/restart.hpp"

namespace vorn::daemon {

// Gives back the runtime it holds when the daemon stops it, or none when the node was left
// without one.
boost::asio::awaitable<std::optional<ClusterRuntime>> cluster_supervisor(
    ClusterRuntime first, std::shared_ptr<const Daemon> daemon, ControlReceiver control);

// Makes the node object carry the configured node name, through this manager's store.
boost::asio::awaitable<void> publish_node_name(cluster::ClusterStore store, core::Id node_id,
                                               std::string node_name);

// An error's text followed by each of its causes, separated by ": ".
std::string error_text(const std::exception_ptr& error);

}  // namespace vorn::daemon
