// The dispatcher's one way of changing a stored node: an optimistic read-edit-propose loop that
// re-reads and re-applies its edit after a sequence conflict, at most five times.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-base/clock.hpp"
#include "vorn-cluster/store.hpp"
#include "vorn-core/node.hpp"

namespace vorn::dispatcher {

inline constexpr std::string_view kManagerTarget = "vorn_dispatcher::manager";
inline constexpr int kNodeUpdateAttempts = 5;

// Changes the private copy it is given; answers whether it changed anything.
using NodeEdit = std::function<bool(core::Node&)>;

// True when a proposal carrying the change was applied; false when nothing was written (no
// change, the node is gone, five conflicts in a row); or the store's error, answered at once.
boost::asio::awaitable<tl::expected<bool, cluster::ProposeError>> update_node(
    const cluster::ClusterStore& store, const core::Id& node_id, std::string_view what,
    const NodeEdit& edit, const Clock& clock);

// Ready with "session registered"; a non-empty address and a given description replace the
// stored ones (an empty address never clears one).
NodeEdit mark_ready(std::optional<core::NodeDescription> description, std::string addr);
// The node's status `state` and `message` as given, each when it differs.
NodeEdit set_node_state(core::NodeState state, std::string message);

// The status message the dispatcher writes with each node state.
std::string_view node_state_message(core::NodeState state);

}  // namespace vorn::dispatcher
