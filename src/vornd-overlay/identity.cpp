// Who this node is on the overlay: the underlay measured for the advertised address and the
// blackhole default remote of every VTEP chosen on it.
#include <fmt/format.h>

#include "vorn-base/log.hpp"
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

}  // namespace vorn::daemon::overlay
