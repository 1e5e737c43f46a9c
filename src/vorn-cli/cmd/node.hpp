// `vorn node`: list, inspect, update, remove, promote and demote the cluster's nodes. Every node
// argument may be "self", the node whose daemon answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/node.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::node {

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const NodeCommand& command);

// The reference unchanged, unless it is exactly "self": then the answering node's ID from GET
// /info, or "self" again when that request fails in any way.
boost::asio::awaitable<std::string> resolve_self(const Host& host, std::string reference);

// Fetches the node, runs `change` on a copy of its specification and posts it back with the
// node's version. A failing change sends nothing.
boost::asio::awaitable<void> update(const Host& host, const std::string& reference,
                                    const std::function<void(api::cluster::NodeSpec&)>& change);

// The change of `vorn node update`: labels added (the last of a key wins), then removed, then
// availability and role.
void apply(api::cluster::NodeSpec& spec, const UpdateArgs& args);

// Sets each node's role in turn ("manager" or "worker"), reporting failures one per line.
boost::asio::awaitable<std::uint8_t> set_role(const Host& host, Streams& streams,
                                              const std::vector<std::string>& nodes,
                                              const std::string& role);
boost::asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams,
                                             const InspectArgs& args);
boost::asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args);

// The whole `ls` output; the node whose ID is `self_id` (when not empty) is marked.
std::string render(const std::vector<api::cluster::Node>& nodes, const std::string& self_id,
                   const LsArgs& args);
// The text view of one node.
std::string pretty(const api::cluster::Node& node);

}  // namespace vorn::cli::cmd::node
