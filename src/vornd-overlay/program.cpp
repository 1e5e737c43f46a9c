// One recorded network programmed on this node: the VTEP, the bridge with this node's gateway,
// then the forwarding and ARP tables. A network not programmable yet is a normal waiting state.
#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"
#include "vornd-overlay/programming.hpp"
#include "vornd-overlay/segment.hpp"

namespace vorn::daemon::overlay_manager {

NetworkProgramming::NetworkProgramming(OverlayRecords& records, ProgrammingTools tools)
    : records_(records),
      vxlan_(std::move(tools.vxlan)),
      ftable_(std::move(tools.ftable)),
      ftable_reader_(std::move(tools.ftable_reader)),
      host_arp_(std::move(tools.host_arp)),
      arp_helper_(
          std::make_shared<vorn::overlay::arphelper::ArpHelper>(std::move(tools.arp_helper))),
      programmer_(ftable_, ftable_reader_, arp_helper_),
      net_(std::move(tools.net)) {}

boost::asio::awaitable<net::OverlaySegment> NetworkProgramming::ensure_segment(
    NetworkState& state, const Identity& identity) {
  const std::uint32_t mtu = segment_mtu(identity.facts.mtu, state.network.spec.encrypted);
  auto derived = segment_of(state.network, identity.node_id, mtu);
  if (!derived) throw derived.error();
  if (auto refused = check_blackhole_against_peers(state, identity)) throw std::move(*refused);
  const net::OverlaySegment segment = derived->segment;
  co_await ensure_vtep(state, identity, segment, derived->vni, mtu);
  if (!net_) {
    throw OverlayError::wrap(OverlayError::Kind::Net,
                             Error("the node-local network manager is not available on this build "
                                   "yet, so no overlay bridge can be made"));
  }
  std::optional<OverlayError> failed;
  try {
    co_await net_->ensure_overlay_segment(segment);
  } catch (const net::NetError& e) {
    failed = OverlayError::wrap(OverlayError::Kind::Net, e);
  }
  if (failed) throw std::move(*failed);
  VORN_DEBUG(kOverlayTarget)
      .field("network", segment.network)
      .field("bridge", segment.bridge)
      .field("gateway", segment.gateway.to_string())
      .field("mtu", static_cast<std::uint64_t>(segment.mtu))
      .message("overlay segment ready on this node");
  state.segment_ready = true;
  co_return segment;
}

boost::asio::awaitable<void> NetworkProgramming::program(NetworkState& state,
                                                         const Identity& identity) {
  std::optional<net::OverlaySegment> segment;
  try {
    segment = co_await ensure_segment(state, identity);
  } catch (const OverlayError& e) {
    if (e.kind() != OverlayError::Kind::NotReady) throw;
    VORN_INFO(kOverlayTarget)
        .field("error", e.message())
        .message("overlay network recorded but not programmed yet");
    co_return;
  }
  co_await reconcile_tables(state, identity, *segment);
}

}  // namespace vorn::daemon::overlay_manager
