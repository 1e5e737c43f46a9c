// The node's networking parts: the address manager, the overlay manager and the proxy of
// published ports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/network.hpp"

namespace vorn::node {

// The addresses of this node's networks as last recorded.
class LocalIpam {
 public:
  virtual ~LocalIpam() = default;
  virtual std::optional<core::Ipv4Addr> address_of(std::string_view network,
                                                   const core::Id& task_id) const = 0;
  virtual std::optional<core::Ipv4Cidr> subnet(std::string_view network) const = 0;
};

// The address manager: reads its state afresh on each open.
class AddressManager {
 public:
  virtual ~AddressManager() = default;
  // The addresses recorded under `dir` for networks drawn from `pool`; blocking. Throws on
  // failure.
  virtual std::shared_ptr<const LocalIpam> open(const std::filesystem::path& dir,
                                                core::Ipv4Cidr pool) const = 0;
  // What `open` answers when the manager holds it in memory and can tell it without blocking;
  // null when only `open` can.
  virtual std::shared_ptr<const LocalIpam> held(const std::filesystem::path& /*dir*/,
                                                core::Ipv4Cidr /*pool*/) const {
    return nullptr;
  }
};

// One local task a start-up reconciliation wants recorded on an overlay network.
struct WantedOverlayTask {
  core::Id task_id;
  std::string jail;
  core::Ipv4Addr address;
};

// One overlay network a start-up reconciliation wants on this node, with its local tasks.
struct WantedOverlayNetwork {
  core::Network network;
  std::vector<WantedOverlayTask> tasks;
};

// What a sweep of overlay leftovers did.
struct OverlaySweepReport {
  std::vector<std::string> destroyed_epairs;
  std::vector<std::string> destroyed_bridges;
  std::vector<std::string> destroyed_vteps;
  std::size_t adopted_epairs = 0;
  std::size_t adopted_bridges = 0;
};

// The overlay networks' data plane on this node.
class OverlayManager {
 public:
  virtual ~OverlayManager() = default;
  // Adopts `node_id` as this node's overlay identity, its underlay measured for the advertised
  // address, then starts the background loops (the DNS feed, the periodic resync), which end when
  // `token` is cancelled. Never fails: without a usable underlay the node hosts no overlay.
  virtual boost::asio::awaitable<std::vector<JoinHandle<void>>> start(
      core::Id node_id, std::optional<std::string> advertise_addr, CancellationToken token) = 0;
  // Records every wanted network and local task, then sweeps what no record accounts for.
  // Never fails: a failed sweep gives an empty report.
  virtual boost::asio::awaitable<OverlaySweepReport> reconcile_startup(
      std::vector<WantedOverlayNetwork> wanted) = 0;
};

// A proxied port: published port, then protocol (tcp first).
struct ProxyKey {
  std::uint16_t port = 0;
  core::PortProtocol protocol = core::PortProtocol::Tcp;
  friend auto operator<=>(const ProxyKey&, const ProxyKey&) = default;
};

// One member: a task's address and its target port.
using ProxyEndpoint = std::pair<core::Ipv4Addr, std::uint16_t>;
// What the port sweep wants served: per key, the members in the order it visited them.
using ProxyWanted = std::map<ProxyKey, std::vector<ProxyEndpoint>>;

// The proxy that serves the published ports of this node's tasks whose service asks for the
// PROXY protocol.
class PortProxy {
 public:
  virtual ~PortProxy() = default;
  // Makes the listeners equal to the tcp keys of `wanted` and their members equal to its
  // endpoints; a port that cannot be bound is tried again on the next call. Never fails.
  // Listeners are started on the caller's executor.
  virtual boost::asio::awaitable<void> update(ProxyWanted wanted) = 0;
};

}  // namespace vorn::node
