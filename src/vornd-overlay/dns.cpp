// The DNS part: the responder listens on this node's gateway of every overlay
// network whose segment is in place here.
#include "vornd-overlay/dns.hpp"

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::daemon::overlay_manager {

DnsService::DnsService(OverlayRecords& records, boost::asio::any_io_executor executor,
                       CancellationToken shutdown, DnsSupervisor::Options options)
    : records_(records),
      supervisor_(std::move(executor), endpoints_, scopes_, std::move(shutdown),
                  std::move(options)) {}

DnsService::~DnsService() = default;

boost::asio::awaitable<void> DnsService::refresh_dns() {
  GatewayBinds wanted;
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    if (inner.identity) {
      for (const auto& [id, state] : inner.networks) {
        if (!state.segment_ready) continue;
        const auto gateway = state.network.node_gateways.find(inner.identity->node_id);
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
  co_await supervisor_.set_binds(std::move(wanted));
}

}  // namespace vorn::daemon::overlay_manager
