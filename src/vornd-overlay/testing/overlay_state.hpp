// Test support for the overlay manager: network records, state seeding (identity, networks,
// attachments) and a manager whose wrappers the test chooses, over a hostsim root.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay_manager::testing {

core::Ipv4Addr ip(const char* text);
core::Id id_of(char c);

// An overlay network record with its VXLAN port and keys (none: not allocated yet).
core::Network overlay_network(char id, std::string name, bool encrypted,
                              std::optional<std::uint16_t> port = std::nullopt,
                              std::vector<core::NetworkKey> keys = {});

// This node's identity on an em0 underlay at `address`/24.
Identity identity(const core::Id& node, const char* address);

boost::asio::awaitable<void> seed_identity(OverlayManager& manager,
                                           std::optional<Identity> identity);
boost::asio::awaitable<void> seed_network(OverlayManager& manager, NetworkState state);
boost::asio::awaitable<void> seed_attached(OverlayManager& manager, const core::Id& network,
                                           const core::Id& task, Attached attached);
boost::asio::awaitable<void> forget_network(OverlayManager& manager, const core::Id& network);

// A network state with one remote endpoint per peer VTEP (tasks on other nodes).
NetworkState with_peers(core::Network network, const std::vector<core::Ipv4Addr>& peers);

// "<kind>" followed by `n` in 24 decimal digits: ids for thousands of tasks or nodes.
core::Id numbered_id(char kind, int n);
// The node-local network manager over the ifconfig, route and pfctl stand-ins below
// `tool_prefix` (pf off), its address plan in `ipam_dir`; every tool run goes through `runner`
// (the system's when none is given).
std::shared_ptr<net::NetworkManager> stand_in_network_manager(
    const std::string& tool_prefix, std::filesystem::path ipam_dir,
    std::shared_ptr<vorn::CommandRunner> runner = nullptr);

// A manager over `tools` with a fixed executable path; the tools of OverlayTools::system reach
// the hostsim stand-ins through the tool prefix.
// `net` is the node-local network manager the sweep works through (none: every sweep fails);
// `task_db` the node agent's task records the start-up reconciliation reads (none: no agent).
std::shared_ptr<OverlayManager> test_manager(boost::asio::any_io_executor executor,
                                             OverlayTools tools,
                                             std::string exe = "/usr/local/sbin/vornd",
                                             std::shared_ptr<net::NetworkManager> net = nullptr,
                                             std::shared_ptr<Clock> clock = nullptr,
                                             std::shared_ptr<agent::TaskDb> task_db = nullptr);

}  // namespace vorn::daemon::overlay_manager::testing
