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

inline constexpr std::string_view kDefaultStore = "/var/db/vorn/images";
inline constexpr std::string_view kDefaultCacheDir = "/var/db/vorn/build-cache";
// The file a development daemon's start script (scripts/run-dev) leaves beside the daemon's
// socket on a Linux machine: the simulated host the daemon runs on, the tools' stand-ins and the
// daemon's image store and build cache, as one JSON object.
inline constexpr std::string_view kSimulatedHostFile = "simulated-host.json";

// The simulated host named beside a daemon's socket.
struct SimulatedHost {
  std::string hostsim_root;  // VORN_HOSTSIM_ROOT of the daemon
  std::string tool_prefix;   // VORN_TOOL_PREFIX of the daemon
  std::string image_store;   // the daemon's image store
  std::string build_cache;   // where builds for that daemon keep their cache
};

// The simulated host of kSimulatedHostFile in the directory of `socket`; none when there is no
// such file. A file that cannot be read or lacks a member is an error naming it.
std::optional<SimulatedHost> simulated_host_beside(const std::string& socket);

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
