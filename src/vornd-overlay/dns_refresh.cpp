// The DNS listener refresh: the responder listens on this node's gateway of every overlay
// network whose segment is in place here.
#include "vorn-base/log/log.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay {

boost::asio::awaitable<void> OverlayManager::refresh_dns() {
  GatewayBinds wanted;
  {
    auto held = co_await mutex_.lock();
    if (inner_.identity) {
      for (const auto& [id, state] : inner_.networks) {
        if (!state.segment_ready) continue;
        const auto gateway = state.network.node_gateways.find(inner_.identity->node_id);
        if (gateway == state.network.node_gateways.end()) continue;
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address_v4(gateway->second, ec);
        if (ec) continue;
        // Two networks with one address: the later one in id order wins.
        wanted.insert_or_assign(address, id);
      }
    }
  }
  // Never under the state lock: the supervisor's own lock is taken inside.
  co_await dns_.set_binds(std::move(wanted));
}

}  // namespace vorn::daemon::overlay
