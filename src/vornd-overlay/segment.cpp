/*
 * Turns a network record into the segment that the bridge code programs on one node, or into the
 * first reason it cannot be programmed yet. segment_of walks the record in a fixed order, and the
 * values it passes on at the end have all been checked on the way. The other two functions stand
 * apart from it: one works out the MTU a caller passes in, the other compares peer endpoints with
 * this node's blackhole address.
 */
#include "vornd-overlay/segment.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"
#include "vorn-overlay/dataplane/vxlan.hpp"

namespace vorn::daemon::overlay {

std::uint32_t segment_mtu(std::uint32_t underlay_mtu, bool encrypted) {
  const std::uint32_t overhead = encrypted ? 84 : 50;
  // The values are unsigned, so without the guard an underlay of 40 minus 50 would wrap to a huge
  // MTU. An underlay of 1500 gives 1450 plain and 1416 encrypted.
  return underlay_mtu < overhead ? 0 : underlay_mtu - overhead;
}

tl::expected<SegmentOf, OverlayError> segment_of(const core::Network& network,
                                                 const core::Id& node_id, std::uint32_t mtu) {
  const std::string& name = network.spec.annotations.name;
  const auto not_ready = [&name](std::string reason) {
    return tl::unexpected(OverlayError::not_ready(name, std::move(reason)));
  };
  // Checked first, so a record that lacks everything reports the VNI. Both interface names are
  // built from it below.
  if (!network.vni) return not_ready("the allocator has assigned it no VNI yet");
  // A plain network skips both checks, so a missing port or keyring never holds it back.
  if (network.spec.encrypted) {
    if (!network.vxlan_port) {
      return not_ready(
          "it is encrypted but the allocator has not assigned it a VXLAN port yet. Encrypted "
          "networks get one per network from the 4790-4999 space, so this resolves itself within "
          "an allocator pass");
    }
    if (network.keys.empty()) {
      return not_ready(
          "it is encrypted but the leader has not shipped its keyring yet. Without keys there is "
          "no outbound security policy to program, and attaching now would send cleartext VXLAN "
          "onto the wire, so this waits for the next keyring write");
    }
  }
  if (!network.subnet) return not_ready("the allocator has assigned it no subnet yet");
  const auto subnet = core::Ipv4Cidr::parse(*network.subnet);
  if (!subnet) {
    return not_ready(fmt::format("its subnet {} is not a usable IPv4 CIDR: {}",
                                 vorn::quoted(*network.subnet), subnet.error().message()));
  }
  // Looked up by this node's id: a gateway held by another node does not count.
  const auto gateway_text = network.node_gateways.find(node_id);
  if (gateway_text == network.node_gateways.end()) {
    return not_ready(
        "this node holds no gateway address on it yet. One is allocated when the node's first "
        "task on the network is scheduled, so this resolves itself within an allocator pass");
  }
  const auto gateway = core::Ipv4Addr::parse(gateway_text->second);
  if (!gateway) {
    return not_ready(fmt::format("this node's gateway {} is not a usable IPv4 address: {}",
                                 vorn::quoted(gateway_text->second),
                                 "invalid IPv4 address syntax"));
  }
  const std::uint32_t vni = *network.vni;
  // The MTU goes in unchanged, so the caller must already have taken the encapsulation overhead
  // off.
  return SegmentOf{net::OverlaySegment{name, net::overlay_bridge_name(vni),
                                       vorn::overlay::vtep_iface_name(vni), *subnet, *gateway, mtu},
                   vni};
}

std::optional<OverlayError> check_blackhole_against_peers(const NetworkState& state,
                                                          const Identity& identity) {
  // The endpoint map is ordered by task id, so the first match is the smallest task id.
  for (const auto& [task, endpoint] : state.endpoints) {
    if (endpoint.vtep == identity.blackhole) {
      return OverlayError::blackhole_is_a_peer(identity.blackhole, endpoint.node_id);
    }
  }
  return std::nullopt;
}

}  // namespace vorn::daemon::overlay
