// `vorn build`: a Vornfile built into an image in this node's store, in this process; the daemon
// is only asked whether the image would be missing on other nodes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::api::cluster {
struct SystemInfo;
}

namespace vorn::cli::cmd::build {

// The build and its report. The builder's events go wherever logging is installed.
boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const BuildArgs& args);
// The same with the builder's INFO events shown on standard error as text lines.
boost::asio::awaitable<std::uint8_t> execute_logged(const Host& host, Streams& streams,
                                                    const BuildArgs& args);

// `message`, followed by `hint` (its own line when `own_line`, else after a space) only when the
// message tells of a refused permission and the user is not root: the one case sudo mends.
std::string with_root_hint(std::string message, std::string_view hint, bool own_line, bool is_root);

// The build context of a build file: its directory, "." for a bare name.
std::string context_of(const std::string& file);

// Writes the node-local warning when the daemon answers /info and it applies; never fails.
boost::asio::awaitable<void> warn_local_only_if_multi_node(const Host& host, Streams& streams,
                                                           const std::string& name);
// The warning for an active swarm node that is a worker or one of several nodes.
std::optional<std::string> node_local_store_warning(const api::cluster::SystemInfo& info,
                                                    const std::string& name);

}  // namespace vorn::cli::cmd::build
