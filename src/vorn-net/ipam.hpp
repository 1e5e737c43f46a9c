// The node's own address plan: named local networks, each owning one block carved out of a pool
// (a /24 unless the owner asks for larger ones, up to the whole pool), and inside it one IPv4
// address per attached task. One small JSON file per network keeps the plan
// across restarts; every change rewrites that network's file before the call returns, staged and
// renamed, the file flushed before its rename (Durability::file: after a power loss the file
// holds the plan from before the change or from after it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-core/net.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::net {

inline constexpr std::string_view kIpamTarget = "vorn_net::ipam";
// Local networks are /24 unless their owner carves larger ones; the pool must be at least as
// large as one network. Files of /24 networks stay readable whatever the owner carves.
inline constexpr std::uint8_t kNetworkPrefix = 24;

// The gateway of a local network or of its pool, the address the bridge carries. Both are /24 or
// wider (`open_with_pool` refuses a pool narrower than one network), so there always is one.
core::Ipv4Addr local_gateway(const core::Ipv4Cidr& subnet);

// One local network, in memory and in its file.
struct NetworkState {
  std::string name;
  core::Ipv4Cidr subnet;
  // Task id -> address, in byte order of the task id.
  std::map<std::string, core::Ipv4Addr> allocations;

  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

// 1 to 64 characters of [a-z0-9._-], not starting with '.'.
bool valid_network_name(std::string_view name);

// The file text: indented by two blanks per level, keys name, subnet, allocations, no final line
// feed.
std::string render_network_file(const NetworkState& state);
// Reads the file text leniently (keys in any order, unknown keys, the array form); throws
// json::JsonError.
NetworkState parse_network_file(std::string_view text);
// Reads and checks one network file against the pool; its subnet is a /`network_prefix` or a
// /24.
tl::expected<NetworkState, IpamError> load_network_file(
    const std::filesystem::path& path, const core::Ipv4Cidr& pool,
    std::uint8_t network_prefix = kNetworkPrefix);

// Not thread-safe: its owner keeps it behind a lock and holds it for one call at a time.
class LocalIpam {
 public:
  // Creates the directory if need be and loads every "*.json" file in it; any bad file fails.
  // New networks get /`network_prefix` subnets (at most /24, at least the pool). A stored /24
  // network that starts such a block, alone in it, grows to the whole block: its addresses stay
  // as they were, and its file says so at its next change.
  static tl::expected<LocalIpam, IpamError> open_with_pool(
      const std::filesystem::path& dir, core::Ipv4Cidr pool,
      std::uint8_t network_prefix = kNetworkPrefix);

  // The network's subnet, carving and storing a new network when it does not exist.
  tl::expected<core::Ipv4Cidr, IpamError> ensure_network(std::string_view name);
  // The task's address in the network (created if missing), the lowest free one for a new task.
  tl::expected<core::Ipv4Addr, IpamError> allocate(std::string_view network,
                                                   std::string_view task_id);
  // Frees the task's address in every network; the (network, address) pairs freed, in name order.
  tl::expected<std::vector<std::pair<std::string, core::Ipv4Addr>>, IpamError> release(
      std::string_view task_id);

  std::optional<core::Ipv4Addr> address_of(std::string_view network,
                                           std::string_view task_id) const;
  std::optional<core::Ipv4Cidr> subnet(std::string_view network) const;
  // Whether the open grew the network's stored subnet (interfaces set up for the smaller one
  // need their address again).
  bool widened(std::string_view network) const;

  const std::filesystem::path& dir() const noexcept { return dir_; }
  const core::Ipv4Cidr& pool() const noexcept { return pool_; }
  std::uint8_t network_prefix() const noexcept { return network_prefix_; }
  const std::map<std::string, NetworkState, std::less<>>& networks() const noexcept {
    return networks_;
  }

 private:
  LocalIpam(std::filesystem::path dir, core::Ipv4Cidr pool, std::uint8_t network_prefix)
      : dir_(std::move(dir)), pool_(pool), network_prefix_(network_prefix) {}
  // Grows stored /24 networks to the carved size where that takes nothing from another network.
  void widen_stored();
  // Rewrites the network's file through "<name>.json.tmp", fsync and rename.
  tl::expected<void, IpamError> persist(const std::string& name) const;

  std::filesystem::path dir_;
  core::Ipv4Cidr pool_;
  std::uint8_t network_prefix_;
  std::map<std::string, NetworkState, std::less<>> networks_;
  std::set<std::string, std::less<>> widened_;
};

}  // namespace vorn::net
