// This node's host side of the overlay networks: the values and pure rules the overlay plumbing
// shares (the segment and its checks, the derived names and markers, where an inspected interface
// lives, the verification of a freshly plumbed interface) and the overlay error with its texts.
// The operations that run commands are methods of the network manager (manager.hpp), in the
// overlay_*.cpp files; none of them takes a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"
#include "vorn-net/ifconfig_state.hpp"

namespace vorn::net {

inline constexpr std::string_view kOverlayTarget = "vorn_net::overlay";

// Where an inspected interface lives.
struct Stack {
  std::optional<std::string> jail;  // none: the host
  static Stack host() { return {}; }
  static Stack in_jail(std::string name) { return Stack{std::move(name)}; }
  // "on the host" or "in jail '<name>'".
  std::string display() const;
  // "Host" or "Jail(\"<name>\")".
  std::string debug() const;
  friend bool operator==(const Stack&, const Stack&) = default;
};

class OverlayError : public Error {
 public:
  enum class Kind {
    InvalidSegment,
    InvalidAttachment,
    VtepMissing,
    VtepUnhealthy,
    VtepBelongsToAnotherNetwork,
    MtuMismatch,
    MacMismatch,
    AddressMissing,
    IfaceNotUsable,
    MemberMissing,
    NotOurs
  };

  static OverlayError invalid_segment(std::string network, std::string reason);
  static OverlayError invalid_attachment(std::string network, std::string task_id,
                                         std::string reason);
  static OverlayError vtep_missing(std::string network, std::string vtep);
  static OverlayError vtep_unhealthy(std::string network, std::string vtep, std::string flags);
  static OverlayError vtep_belongs_to_another_network(std::string network, std::string vtep,
                                                      std::string other, std::string descr);
  static OverlayError mtu_mismatch(std::string network, std::string iface, Stack stack,
                                   std::uint32_t want, std::uint32_t got);
  static OverlayError mac_mismatch(std::string network, std::string iface, Stack stack,
                                   core::MacAddr want, std::string got);
  static OverlayError address_missing(std::string network, std::string iface, Stack stack,
                                      core::Ipv4Addr want, std::vector<core::Ipv4Addr> got);
  static OverlayError iface_not_usable(std::string network, std::string iface, Stack stack,
                                       std::string flags, bool up, bool running);
  static OverlayError member_missing(std::string network, std::string bridge, std::string member,
                                     std::vector<std::string> members);
  static OverlayError not_ours(std::string network, std::string iface,
                               std::optional<std::string> descr, std::string expected);

  Kind kind() const noexcept { return kind_; }
  const std::string& network() const noexcept { return network_; }
  const std::string& iface() const noexcept { return iface_; }
  const std::optional<Stack>& stack() const noexcept { return stack_; }
  // The variant name and its fields in declaration order.
  std::string debug() const;

 private:
  OverlayError(Kind kind, std::string message, std::string network)
      : Error(std::move(message)), kind_(kind), network_(std::move(network)) {}
  Kind kind_;
  std::string network_;
  std::string iface_;
  std::optional<Stack> stack_;
  std::string debug_fields_;
};

// One overlay network's host side on this node, handed down by the overlay manager.
struct OverlaySegment {
  std::string network;
  std::string bridge;  // vorn-br<vni>
  std::string vtep;    // vorn-vx<vni>
  core::Ipv4Cidr subnet;
  core::Ipv4Addr gateway;  // this node's own address on the network
  std::uint32_t mtu = 0;

  // Throws OverlayError::InvalidSegment with the first failed rule.
  void validate() const;
  // "<gateway>/<prefix length>".
  std::string gateway_cidr() const;
};

// "vorn-br<vni>".
std::string overlay_bridge_name(std::uint32_t vni);
// Non-empty and free of ':'.
bool valid_marker_segment(std::string_view text);

// What a freshly plumbed interface must show.
struct Expected {
  Stack stack;
  std::string_view network;
  std::uint32_t mtu = 0;
  bool up = false;
  bool running = false;
  std::optional<core::MacAddr> ether;
  std::optional<core::Ipv4Addr> address;
  std::optional<std::string_view> member;

  // Throws the first mismatch as an OverlayError.
  void check(const IfaceState& state) const;
};

// The record of an ensured overlay bridge: copies of its segment's values.
struct OverlayBridge {
  std::string network;
  std::string bridge;
  std::string vtep;
  core::Ipv4Cidr subnet;
  core::Ipv4Addr gateway;
  std::uint32_t mtu = 0;
};

// One task's attachment to one overlay network.
struct OverlayAttach {
  std::string task_id;
  std::string jail;
  core::Ipv4Addr ip;
  bool default_route = false;
  static OverlayAttach make(std::string_view task_id, std::string_view jail, core::Ipv4Addr ip) {
    return OverlayAttach{std::string(task_id), std::string(jail), ip, false};
  }
};

// What a successful overlay attach leaves for the detach.
struct OverlayEpair {
  std::string network;
  std::string epair_a;
  std::string epair_b;
  core::Ipv4Addr ip;
  std::uint32_t mtu = 0;
  core::MacAddr mac;
  friend bool operator==(const OverlayEpair&, const OverlayEpair&) = default;
};

// The overlay networks wanted on this node, each with the tasks attached to it.
using OverlayWanted = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// What a sweep destroyed, kept and found; each list in ascending name order.
struct OverlaySweep {
  std::vector<std::string> destroyed_epairs;
  std::vector<std::string> destroyed_bridges;
  std::vector<std::string> adopted_epairs;
  std::vector<std::string> adopted_bridges;
  std::vector<std::string> preserved_vteps;
  friend bool operator==(const OverlaySweep&, const OverlaySweep&) = default;
};

}  // namespace vorn::net
