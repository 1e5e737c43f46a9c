// This node's bridge of an overlay network: accepted VTEP, bridge with marker and group, the VTEP
// as member, the overlay MTU, exactly this node's gateway of the subnet, the derived MAC, up, and
// both interfaces verified. Every step reads before it writes or accepts work already done, so a
// pass over a correct bridge changes nothing.
#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {

std::string NetworkManager::overlay_network_descr(std::string_view network) const {
  return fmt::format("{}:{}:{}", config_.group, "overlay", network);
}

void NetworkManager::check_vtep_identity(const OverlaySegment& segment,
                                         const IfaceState& vtep) const {
  if (!vtep.description) {
    VORN_WARN(kOverlayTarget)
        .field("vtep", vtep.name)
        .message(
            "VTEP carries no ownership marker; Vorn's own VTEPs are described "
            "'<group>:{}:<network>'",
            "vxlan");
    return;
  }
  const auto kind = classify_marker(config_.group, *vtep.description);
  if (kind && kind->type == OwnedKind::Type::Vtep) {
    if (kind->network == segment.network) return;
    throw OverlayError::vtep_belongs_to_another_network(segment.network, vtep.name, kind->network,
                                                        *vtep.description);
  }
  VORN_WARN(kOverlayTarget)
      .field("vtep", vtep.name)
      .field("descr", *vtep.description)
      .message("VTEP's description is not a '<group>:{}:<network>' marker", "vxlan");
}

boost::asio::awaitable<std::optional<IfaceState>> NetworkManager::ensure_overlay_bridge_iface(
    const OverlaySegment& segment) {
  const std::string marker = overlay_network_descr(segment.network);
  auto state = co_await ifconfig_.state_if_exists(segment.bridge);
  if (!state) {
    co_await ifconfig_.create_bridge(segment.bridge);
    co_await ifconfig_.set_group(segment.bridge, config_.group);
    co_await ifconfig_.set_descr(segment.bridge, marker);
    co_return std::nullopt;
  }
  if (!state->description) {
    co_await ifconfig_.set_descr(segment.bridge, marker);
  } else if (*state->description != marker) {
    // A leftover of this system (an earlier network with the same VNI) is taken over; anything
    // else on that name belongs to someone else.
    if (!classify_marker(config_.group, *state->description)) {
      throw OverlayError::not_ours(segment.network, segment.bridge, state->description, marker);
    }
    co_await ifconfig_.set_descr(segment.bridge, marker);
  }
  if (!state->in_group(config_.group)) co_await ifconfig_.set_group(segment.bridge, config_.group);
  VORN_DEBUG(kOverlayTarget).message("adopted existing overlay bridge");
  co_return state;
}

boost::asio::awaitable<IfaceState> NetworkManager::ensure_gateway_address(
    const OverlaySegment& segment) {
  IfaceState state = co_await ifconfig_.state(segment.bridge);
  std::vector<core::Ipv4Addr> kept;
  for (const auto& addr : state.inet) {
    if (addr == segment.gateway) continue;
    if (!segment.subnet.contains(addr)) {
      kept.push_back(addr);
      continue;
    }
    VORN_WARN(kOverlayTarget)
        .field("stale", addr.to_string())
        .field("gateway", segment.gateway.to_string())
        .message(
            "overlay bridge carries an address of this network's subnet that is not this node's "
            "gateway; removing it. Every node's bridge is on one L2 segment, so a leftover address "
            "answers ARP for another node's gateway and takes its traffic");
    co_await ifconfig_.remove_inet(segment.bridge, addr);
  }
  if (std::find(state.inet.begin(), state.inet.end(), segment.gateway) == state.inet.end()) {
    // A plain "inet" assignment replaces the first address; addresses of other subnets that the
    // bridge still carries must stay, so the gateway then joins them as an alias.
    if (kept.empty()) {
      co_await ifconfig_.add_inet(segment.bridge, segment.gateway_cidr());
    } else {
      co_await ifconfig_.add_inet_alias(segment.bridge, segment.gateway_cidr());
    }
  }
  const core::MacAddr mac = core::derived_mac(segment.gateway);
  if (state.ether != mac) co_await ifconfig_.set_ether(segment.bridge, mac);
  co_return state;
}

boost::asio::awaitable<OverlayBridge> NetworkManager::ensure_overlay_segment(
    const OverlaySegment& segment) {
  const logging::Span span("ensure_overlay_segment", {{"network", segment.network},
                                                      {"bridge", segment.bridge},
                                                      {"vtep", segment.vtep},
                                                      {"gateway", segment.gateway.to_string()},
                                                      {"mtu", segment.mtu}});
  try {
    segment.validate();
    if (segment.mtu >= 1500) {
      VORN_WARN(kOverlayTarget)
          .field("mtu", segment.mtu)
          .in(span)
          .message(
              "overlay MTU is at or above a standard Ethernet underlay's: unless this underlay "
              "really is jumbo, the 50 bytes of VXLAN encapsulation were forgotten. That "
              "configuration works, and it fragments every full-size frame, doubling packet "
              "counts and amplifying loss, invisibly");
    }
    const auto vtep = co_await ifconfig_.state_if_exists(segment.vtep);
    if (!vtep) throw OverlayError::vtep_missing(segment.network, segment.vtep);
    // A VTEP the driver refused still shows UP: RUNNING is the health signal.
    if (!vtep->is_running() || !vtep->is_up()) {
      throw OverlayError::vtep_unhealthy(segment.network, segment.vtep, vtep->rendered_flags());
    }
    check_vtep_identity(segment, *vtep);
    // What the adopted bridge already shows is not written again, so a pass over a correct
    // bridge changes nothing; a member, an MTU or an up state that drifted is set again.
    const std::optional<IfaceState> found = co_await ensure_overlay_bridge_iface(segment);
    const bool member = found && std::find(found->members.begin(), found->members.end(),
                                           segment.vtep) != found->members.end();
    bool added = false;
    if (!member) added = co_await ifconfig_.bridge_addm_if_absent(segment.bridge, segment.vtep);
    if (!found || added || found->mtu != segment.mtu) {
      co_await ifconfig_.set_mtu(segment.bridge, segment.mtu);
    }
    const IfaceState addressed = co_await ensure_gateway_address(segment);
    if (!found || !addressed.is_up()) co_await ifconfig_.up(segment.bridge);
    // The states are read before the expectations are built: no temporary lives across a
    // suspension.
    const IfaceState bridge = co_await ifconfig_.state(segment.bridge);
    const Expected bridge_check{
        Stack::host(), segment.network, segment.mtu,     true,
        true,          std::nullopt,    segment.gateway, std::string_view(segment.vtep)};
    bridge_check.check(bridge);
    const IfaceState vtep_state = co_await ifconfig_.state(segment.vtep);
    const Expected vtep_check{Stack::host(), segment.network, segment.mtu,  true,
                              true,          std::nullopt,    std::nullopt, std::nullopt};
    vtep_check.check(vtep_state);
  } catch (...) {
    rethrow_as_net_error();
  }
  IsolatedNetwork isolated{segment.bridge, segment.subnet, segment.gateway};
  co_await isolate_network(segment.network, std::move(isolated));
  VORN_INFO(kOverlayTarget).in(span).message("overlay segment ensured");
  co_return OverlayBridge{segment.network, segment.bridge,  segment.vtep,
                          segment.subnet,  segment.gateway, segment.mtu};
}

}  // namespace vorn::net
