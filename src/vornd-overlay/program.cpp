// An assigned network becomes kernel state in a fixed order: IPsec, the VTEP, the bridge with this
// node's gateway, the forwarding and ARP tables, then the DNS listeners. Programming never fails
// the assignment itself: what fails is left to the periodic resync and the next task attach.
#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/segment.hpp"

namespace vorn::daemon::overlay {

boost::asio::awaitable<net::OverlaySegment> OverlayManager::ensure_segment(
    NetworkState& state, const Identity& identity) {
  const std::uint32_t mtu = segment_mtu(identity.facts.mtu, state.network.spec.encrypted);
  auto derived = segment_of(state.network, identity.node_id, mtu);
  if (!derived) throw derived.error();
  // Refused before any interface is made, so a default remote that is also a peer's endpoint never
  // reaches a VTEP from here.
  if (auto refused = check_blackhole_against_peers(state, identity)) throw std::move(*refused);
  const net::OverlaySegment segment = derived->segment;
  co_await ensure_vtep(state, identity, segment, derived->vni, mtu);
  if (!net_) {
    throw OverlayError::wrap(OverlayError::Kind::Net,
                             Error("the node-local network manager is not available on this build "
                                   "yet, so no overlay bridge can be made"));
  }
  // A `NetError` is turned into an `OverlayError` because the callers in this file catch only that
  // type.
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
  // Reached only when the VTEP and the bridge both succeeded. A failure above leaves the flag as
  // an earlier pass set it.
  state.segment_ready = true;
  co_return segment;
}

boost::asio::awaitable<void> OverlayManager::program(NetworkState& state,
                                                     const Identity& identity) {
  std::optional<net::OverlaySegment> segment;
  try {
    segment = co_await ensure_segment(state, identity);
  } catch (const OverlayError& e) {
    // Only NotReady ends normally, so `apply_network` counts it as success; every other kind goes
    // up to the caller. Without a segment the tables are skipped.
    if (e.kind() != OverlayError::Kind::NotReady) throw;
    VORN_INFO(kOverlayTarget)
        .field("error", e.message())
        .message("overlay network recorded but not programmed yet");
    co_return;
  }
  co_await reconcile_tables(state, identity, *segment);
}

boost::asio::awaitable<void> OverlayManager::apply_network(
    dispatcher::NetworkAssignment assignment) {
  const core::Id network_id = assignment.id();
  const logging::Span span(
      "apply_network", {{"network_id", network_id.str()},
                        {"network", assignment.network.spec.annotations.name},
                        {"endpoints", static_cast<std::uint64_t>(assignment.endpoints.size())}});
  // A network of another driver needs no identity: only its id is kept, and neither IPsec nor DNS
  // is touched.
  if (assignment.network.spec.driver != core::NetworkDriver::Overlay) {
    VORN_DEBUG(kOverlayTarget)
        .in(span)
        .message("not an overlay network; nothing to program on this node");
    auto held = co_await mutex_.lock();
    inner_.non_overlay.insert(network_id);
    co_return;
  }
  Identity identity;
  {
    auto held = co_await mutex_.lock();
    // Checked before the map is changed, so an assignment that comes too early leaves no record.
    if (!inner_.identity) throw OverlayError::no_identity();
    identity = *inner_.identity;
    auto found = inner_.networks.find(network_id);
    if (found == inner_.networks.end()) {
      // `NetworkState` has no default constructor, hence the explicit emplace, with a copy because
      // the record is moved just below. For a known network only these three members are replaced;
      // its attachments, clone unit and table record survive a repeated assignment.
      found = inner_.networks.emplace(network_id, NetworkState(assignment.network)).first;
    }
    found->second.network = std::move(assignment.network);
    found->second.endpoints = std::move(assignment.endpoints);
    found->second.gateways = std::move(assignment.gateways);
  }
  // Runs with the state lock released, as the IPsec pass holds that lock itself, and after the new
  // endpoints are stored.
  co_await reconcile_security();
  std::exception_ptr failed;
  {
    auto held = co_await mutex_.lock();
    // Looked up again because the lock was free during the IPsec pass, and a removal in that time
    // would leave the earlier iterator dangling.
    auto found = inner_.networks.find(network_id);
    if (found == inner_.networks.end()) co_return;  // removed meanwhile
    try {
      co_await program(found->second, identity);
    } catch (const OverlayError&) {
      // Kept for later, since `co_await` is not allowed inside a handler and the DNS refresh must
      // follow a failure too, once the lock is released.
      failed = std::current_exception();
    }
  }
  co_await refresh_dns();
  if (failed) std::rethrow_exception(failed);
}

boost::asio::awaitable<void> OverlayManager::on_network_assigned(
    dispatcher::NetworkAssignment assignment) {
  // Taken before the assignment is moved away, because the error log still needs it.
  const core::Id network_id = assignment.id();
  try {
    co_await apply_network(std::move(assignment));
  } catch (const OverlayError& e) {
    VORN_ERROR(kOverlayTarget)
        .field("network_id", network_id.str())
        .field("error", e.message())
        .message(
            "cannot program this node's segment of an overlay network; the periodic resync and "
            "the next task attach will retry");
  }
  // Reached after success and after a logged `OverlayError` alike.
  feed_.notify_one();
}

}  // namespace vorn::daemon::overlay
