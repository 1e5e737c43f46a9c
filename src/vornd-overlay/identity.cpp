// Who this node is on the overlay: the underlay measured for the advertised address and the
// blackhole default remote of every VTEP chosen on it, adopted whenever the cluster runtime is
// built; a node that joined another cluster drops the overlays of the old one.
#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay {

boost::asio::awaitable<Measured> OverlayManager::measure(core::Ipv4Addr address) const {
  const UnderlayFacts facts = co_await tools_.underlay.facts(address);
  core::Ipv4Addr blackhole;
  if (blackhole_) {
    if (auto refused = check_blackhole(facts, *blackhole_)) throw std::move(*refused);
    VORN_INFO(kOverlayTarget)
        .field("blackhole", blackhole_->to_string())
        .message("using the configured overlay blackhole default remote");
    blackhole = *blackhole_;
  } else {
    // The top host of the prefix: /30 and smaller leave no host that is surely not a peer.
    if (facts.prefix.prefix_len() >= 30) {
      throw UnderlayError::prefix_too_small(facts.prefix, facts.iface);
    }
    blackhole = core::Ipv4Addr::from_u32(facts.prefix.broadcast().to_u32() - 1);
    if (blackhole == facts.address) throw UnderlayError::blackhole_is_self(blackhole, facts.prefix);
  }
  VORN_INFO(kOverlayTarget)
      .field("iface", facts.iface)
      .field("vtep", address.to_string())
      .field("prefix", facts.prefix.to_string())
      .field("underlay_mtu", static_cast<std::uint64_t>(facts.mtu))
      .field("overlay_mtu", static_cast<std::uint64_t>(facts.mtu < 50 ? 0 : facts.mtu - 50))
      .field("blackhole", blackhole.to_string())
      .message(
          "underlay measured: overlay MTU is the underlay's minus 50, and the blackhole default "
          "remote is the top host of the underlay prefix");
  co_return Measured{facts, blackhole};
}

boost::asio::awaitable<void> OverlayManager::adopt_identity(
    core::Id node_id, std::optional<std::string> advertise_addr) {
  std::optional<Identity> identity;
  const auto address = advertise_addr ? underlay_address(*advertise_addr) : std::nullopt;
  if (!address) {
    VORN_WARN(kOverlayTarget)
        .field("node_id", node_id.str())
        .message(
            "this node publishes no underlay address, so it can host no overlay network: set "
            "advertise_addr in vornd.toml");
  } else {
    try {
      const Measured measured = co_await measure(*address);
      identity = Identity{node_id, measured.facts, *address, measured.blackhole};
    } catch (const UnderlayError& e) {
      VORN_WARN(kOverlayTarget)
          .field("node_id", node_id.str())
          .field("vtep", address->to_string())
          .field("error", OverlayError::wrap(OverlayError::Kind::Underlay, e).message())
          .message(
              "cannot measure this node's underlay, so it can host no overlay network; bridge "
              "networks are unaffected");
    }
  }
  std::vector<core::Id> stale;
  {
    auto held = co_await mutex_.lock();
    // An empty slot never counts as a change: the previous measurement may simply have failed.
    const bool changed = inner_.identity && inner_.identity->node_id != node_id;
    // Replaced first, so the teardown below already runs under the new identity.
    inner_.identity = std::move(identity);
    if (changed) {
      VORN_WARN(kOverlayTarget)
          .field("node_id", node_id.str())
          .message(
              "this node joined a different cluster; tearing down the overlays of the "
              "previous one");
      for (const auto& [id, state] : inner_.networks) stale.push_back(id);
    }
  }
  for (const auto& id : stale) {
    try {
      co_await remove_network(id);
    } catch (const OverlayError& e) {
      VORN_ERROR(kOverlayTarget)
          .field("network_id", id.str())
          .field("error", e.message())
          .message("cannot tear down a stale overlay");
    }
  }
}

}  // namespace vorn::daemon::overlay
