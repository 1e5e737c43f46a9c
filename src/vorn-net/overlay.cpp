#include "vorn-net/overlay.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/text/text.hpp"

namespace vorn::net {

namespace {

constexpr std::size_t kOverlayIfnameMax = 15;
constexpr std::uint32_t kOverlayEtherMin = 46;

std::string ip_list(const std::vector<core::Ipv4Addr>& addrs) {
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(a.to_string());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> texts;
  for (const auto& s : items) texts.push_back(vorn::quoted(s));
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

std::string optional_quoted(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", vorn::quoted(*text)) : "None";
}

const char* kind_name(OverlayError::Kind kind) {
  switch (kind) {
    case OverlayError::Kind::InvalidSegment:
      return "InvalidSegment";
    case OverlayError::Kind::InvalidAttachment:
      return "InvalidAttachment";
    case OverlayError::Kind::VtepMissing:
      return "VtepMissing";
    case OverlayError::Kind::VtepUnhealthy:
      return "VtepUnhealthy";
    case OverlayError::Kind::VtepBelongsToAnotherNetwork:
      return "VtepBelongsToAnotherNetwork";
    case OverlayError::Kind::MtuMismatch:
      return "MtuMismatch";
    case OverlayError::Kind::MacMismatch:
      return "MacMismatch";
    case OverlayError::Kind::AddressMissing:
      return "AddressMissing";
    case OverlayError::Kind::IfaceNotUsable:
      return "IfaceNotUsable";
    case OverlayError::Kind::MemberMissing:
      return "MemberMissing";
    case OverlayError::Kind::NotOurs:
      return "NotOurs";
  }
  return "";
}

// An interface name of the segment: 1 to 15 bytes and no white space.
std::optional<std::string> ifname_problem(std::string_view role, std::string_view name) {
  if (name.empty() || name.size() > kOverlayIfnameMax) {
    return fmt::format("{} interface name {} must be 1..={} characters (IFNAMSIZ - 1)", role,
                       vorn::quoted(name), kOverlayIfnameMax);
  }
  if (contains_whitespace(name)) {
    return fmt::format("{} interface name {} contains whitespace", role, vorn::quoted(name));
  }
  return std::nullopt;
}

}  // namespace

std::string Stack::display() const {
  return jail ? fmt::format("in jail '{}'", *jail) : "on the host";
}

std::string Stack::debug() const {
  return jail ? fmt::format("Jail({})", vorn::quoted(*jail)) : "Host";
}

OverlayError OverlayError::invalid_segment(std::string network, std::string reason) {
  OverlayError e(Kind::InvalidSegment,
                 fmt::format("overlay network '{}': invalid segment: {}", network, reason),
                 network);
  e.debug_fields_ =
      fmt::format("network: {}, reason: {}", vorn::quoted(network), vorn::quoted(reason));
  return e;
}

OverlayError OverlayError::invalid_attachment(std::string network, std::string task_id,
                                              std::string reason) {
  OverlayError e(Kind::InvalidAttachment,
                 fmt::format("overlay network '{}': invalid attachment for task {}: {}", network,
                             task_id, reason),
                 network);
  e.debug_fields_ = fmt::format("network: {}, task_id: {}, reason: {}", vorn::quoted(network),
                                vorn::quoted(task_id), vorn::quoted(reason));
  return e;
}

OverlayError OverlayError::vtep_missing(std::string network, std::string vtep) {
  OverlayError e(
      Kind::VtepMissing,
      fmt::format("overlay network '{}': VTEP interface '{}' does not exist. The vxlan interface "
                  "is created and owned by vorn-overlay and vorn-net "
                  "only bridges it; program the VTEP first, then ensure the segment",
                  network, vtep),
      network);
  e.iface_ = vtep;
  e.debug_fields_ = fmt::format("network: {}, vtep: {}", vorn::quoted(network), vorn::quoted(vtep));
  return e;
}

OverlayError OverlayError::vtep_unhealthy(std::string network, std::string vtep,
                                          std::string flags) {
  OverlayError e(
      Kind::VtepUnhealthy,
      fmt::format(
          "overlay network '{}': VTEP interface '{}' is not usable (flags={}): vxlan(4) reports UP "
          "and `ifconfig` exits 0 for an interface it refused to initialize, and RUNNING is the "
          "only health signal. The reason is in "
          "/var/log/messages; expect `cannot initialize interface: destination address type is "
          "not supported` (no vxlanremote) or `network identifier <vni> already exists in this "
          "socket`. Bridging it would build an overlay that carries nothing while looking "
          "correct",
          network, vtep, flags),
      network);
  e.iface_ = vtep;
  e.debug_fields_ = fmt::format("network: {}, vtep: {}, flags: {}", vorn::quoted(network),
                                vorn::quoted(vtep), vorn::quoted(flags));
  return e;
}

OverlayError OverlayError::vtep_belongs_to_another_network(std::string network, std::string vtep,
                                                           std::string other, std::string descr) {
  OverlayError e(Kind::VtepBelongsToAnotherNetwork,
                 fmt::format("overlay network '{}': interface '{}' is the VTEP of network '{}' "
                             "(description {}); bridging it here would join two overlay networks "
                             "into one L2 segment",
                             network, vtep, other, vorn::quoted(descr)),
                 network);
  e.iface_ = vtep;
  e.debug_fields_ =
      fmt::format("network: {}, vtep: {}, other: {}, descr: {}", vorn::quoted(network),
                  vorn::quoted(vtep), vorn::quoted(other), vorn::quoted(descr));
  return e;
}

OverlayError OverlayError::mtu_mismatch(std::string network, std::string iface, Stack stack,
                                        std::uint32_t want, std::uint32_t got) {
  OverlayError e(
      Kind::MtuMismatch,
      fmt::format("overlay network '{}': interface '{}' {} has mtu {}, expected {}. On the "
                  "overlay this is not cosmetic: a too-large MTU still works, but every full-size "
                  "frame is fragmented and reassembled, doubling the packet count and amplifying "
                  "loss, invisibly to every functional test and to throughput",
                  network, iface, stack.display(), got, want),
      network);
  e.debug_fields_ =
      fmt::format("network: {}, iface: {}, stack: {}, want: {}, got: {}", vorn::quoted(network),
                  vorn::quoted(iface), stack.debug(), want, got);
  e.iface_ = std::move(iface);
  e.stack_ = std::move(stack);
  return e;
}

OverlayError OverlayError::mac_mismatch(std::string network, std::string iface, Stack stack,
                                        core::MacAddr want, std::string got) {
  OverlayError e(
      Kind::MacMismatch,
      fmt::format("overlay network '{}': interface '{}' {} has ether {}, expected the derived {}. "
                  "The MAC is a wire format: unicast VXLAN never floods, so every node programs "
                  "static FDB and ARP entries from mac(ip) computed out of store state; a "
                  "kernel-assigned address there is unreachable from "
                  "every other node",
                  network, iface, stack.display(), got, want.to_string()),
      network);
  e.debug_fields_ =
      fmt::format("network: {}, iface: {}, stack: {}, want: {}, got: {}", vorn::quoted(network),
                  vorn::quoted(iface), stack.debug(), want.to_string(), vorn::quoted(got));
  e.iface_ = std::move(iface);
  e.stack_ = std::move(stack);
  return e;
}

OverlayError OverlayError::address_missing(std::string network, std::string iface, Stack stack,
                                           core::Ipv4Addr want, std::vector<core::Ipv4Addr> got) {
  OverlayError e(Kind::AddressMissing,
                 fmt::format("overlay network '{}': interface '{}' {} does not carry {}; it has {}",
                             network, iface, stack.display(), want.to_string(), ip_list(got)),
                 network);
  e.debug_fields_ =
      fmt::format("network: {}, iface: {}, stack: {}, want: {}, got: {}", vorn::quoted(network),
                  vorn::quoted(iface), stack.debug(), want.to_string(), ip_list(got));
  e.iface_ = std::move(iface);
  e.stack_ = std::move(stack);
  return e;
}

OverlayError OverlayError::iface_not_usable(std::string network, std::string iface, Stack stack,
                                            std::string flags, bool up, bool running) {
  OverlayError e(
      Kind::IfaceNotUsable,
      fmt::format("overlay network '{}': interface '{}' {} is not usable (flags={}): UP={}, "
                  "RUNNING={}. A bridge member that is not UP forwards nothing while still "
                  "showing RUNNING, and `ifconfig <bridge> addm "
                  "<member> up` brings up the bridge, not the member",
                  network, iface, stack.display(), flags, up, running),
      network);
  e.debug_fields_ = fmt::format("network: {}, iface: {}, stack: {}, flags: {}, up: {}, running: {}",
                                vorn::quoted(network), vorn::quoted(iface), stack.debug(),
                                vorn::quoted(flags), up, running);
  e.iface_ = std::move(iface);
  e.stack_ = std::move(stack);
  return e;
}

OverlayError OverlayError::member_missing(std::string network, std::string bridge,
                                          std::string member, std::vector<std::string> members) {
  OverlayError e(Kind::MemberMissing,
                 fmt::format("overlay network '{}': bridge '{}' does not have '{}' as a member; "
                             "its members are {}",
                             network, bridge, member, quoted_list(members)),
                 network);
  e.debug_fields_ =
      fmt::format("network: {}, bridge: {}, member: {}, members: {}", vorn::quoted(network),
                  vorn::quoted(bridge), vorn::quoted(member), quoted_list(members));
  e.iface_ = std::move(bridge);
  return e;
}

OverlayError OverlayError::not_ours(std::string network, std::string iface,
                                    std::optional<std::string> descr, std::string expected) {
  OverlayError e(Kind::NotOurs,
                 fmt::format("overlay network '{}': refusing to destroy interface '{}': its "
                             "description is {}, expected {}; Vorn only destroys interfaces "
                             "carrying its own ownership marker",
                             network, iface, optional_quoted(descr), vorn::quoted(expected)),
                 network);
  e.debug_fields_ =
      fmt::format("network: {}, iface: {}, descr: {}, expected: {}", vorn::quoted(network),
                  vorn::quoted(iface), optional_quoted(descr), vorn::quoted(expected));
  e.iface_ = std::move(iface);
  return e;
}

std::string OverlayError::debug() const {
  return fmt::format("{} {{ {} }}", kind_name(kind_), debug_fields_);
}

void OverlaySegment::validate() const {
  const auto invalid = [&](std::string reason) {
    return OverlayError::invalid_segment(network, std::move(reason));
  };
  if (!valid_marker_segment(network)) {
    throw invalid(fmt::format(
        "network name {} must be non-empty and contain no ':' (the ownership marker grammar "
        "separates on it)",
        vorn::quoted(network)));
  }
  if (auto problem = ifname_problem("bridge", bridge)) throw invalid(std::move(*problem));
  if (auto problem = ifname_problem("VTEP", vtep)) throw invalid(std::move(*problem));
  if (bridge == vtep) {
    throw invalid(fmt::format("bridge and VTEP are the same interface {}", vorn::quoted(bridge)));
  }
  const std::string net = subnet.to_string();
  const std::string gw = gateway.to_string();
  if (subnet.prefix_len() > 30) {
    throw invalid(fmt::format("subnet {} has no room for a gateway and endpoints", net));
  }
  if (subnet.prefix_len() > 0 && !subnet.contains(gateway)) {
    throw invalid(fmt::format("gateway {} is outside the network's subnet {}", gw, net));
  }
  if (gateway == subnet.network() || gateway == subnet.broadcast()) {
    throw invalid(fmt::format("gateway {} is the network or broadcast address of {}", gw, net));
  }
  if (gateway == subnet.gateway()) {
    throw invalid(fmt::format(
        "gateway {} is the reserved .1 of {}: on an overlay that address belongs to nobody, "
        "because every node's bridge is on one L2 segment and a shared gateway address is a "
        "duplicate address; the ARP race then decides whose DNS responder answers and whose host "
        "takes the other node's egress traffic. Each node gets its own "
        "address from Network::node_gateways",
        gw, net));
  }
  if (mtu < kOverlayEtherMin) {
    throw invalid(fmt::format("mtu {} is below ETHERMIN ({}); did the underlay measurement fail?",
                              mtu, kOverlayEtherMin));
  }
}

std::string OverlaySegment::gateway_cidr() const {
  return fmt::format("{}/{}", gateway.to_string(), subnet.prefix_len());
}

std::string overlay_bridge_name(std::uint32_t vni) { return fmt::format("vorn-br{}", vni); }

bool valid_marker_segment(std::string_view text) {
  return !text.empty() && text.find(':') == std::string_view::npos;
}

void Expected::check(const IfaceState& state) const {
  const bool is_up = state.is_up(), is_running = state.is_running();
  if ((up && !is_up) || (running && !is_running)) {
    throw OverlayError::iface_not_usable(std::string(network), state.name, stack,
                                         state.rendered_flags(), is_up, is_running);
  }
  if (state.mtu != mtu) {
    throw OverlayError::mtu_mismatch(std::string(network), state.name, stack, mtu, state.mtu);
  }
  if (ether && state.ether != ether) {
    throw OverlayError::mac_mismatch(std::string(network), state.name, stack, *ether,
                                     state.ether ? state.ether->to_string() : "(none)");
  }
  if (address && std::find(state.inet.begin(), state.inet.end(), *address) == state.inet.end()) {
    throw OverlayError::address_missing(std::string(network), state.name, stack, *address,
                                        state.inet);
  }
  if (member &&
      std::find(state.members.begin(), state.members.end(), *member) == state.members.end()) {
    throw OverlayError::member_missing(std::string(network), state.name, std::string(*member),
                                       state.members);
  }
}

}  // namespace vorn::net
