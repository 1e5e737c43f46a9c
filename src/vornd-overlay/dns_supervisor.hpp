// DnsSupervisor: owns the node's one embedded DNS responder. It binds it on the gateway
// addresses the overlay asks for, rebinds it (a full stop and start, re-reading the host's
// resolvers) whenever that set changes, and stops it when the set empties. It never fails its
// caller: failures are logged and the next call with the same set retries.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vorn-base/async/async_mutex.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-core/id.hpp"
#include "vorn-overlay/dns/endpoints.hpp"
#include "vorn-overlay/dns/scopes.hpp"
#include "vorn-overlay/dns/server.hpp"

namespace vorn::daemon::overlay_manager {

// Each listener address with the network whose gateway address it is, in ascending order.
using GatewayBinds = std::map<boost::asio::ip::address_v4, core::Id>;

class DnsSupervisor {
 public:
  struct Options {
    std::string resolv_conf = {};  // the host's resolver file; empty: platform::host_resolv_conf()
    std::uint16_t port = 53;       // the listeners' UDP port
    // How listener sockets are bound (tests put failing sockets in front).
    vorn::overlay::dns::DatagramBinder binder = vorn::overlay::dns::bind_udp;
  };

  DnsSupervisor(boost::asio::any_io_executor executor, vorn::overlay::dns::EndpointTable endpoints,
                vorn::overlay::dns::ScopeTable scopes, CancellationToken shutdown, Options options);
  DnsSupervisor(boost::asio::any_io_executor executor, vorn::overlay::dns::EndpointTable endpoints,
                vorn::overlay::dns::ScopeTable scopes, CancellationToken shutdown)
      : DnsSupervisor(std::move(executor), std::move(endpoints), std::move(scopes),
                      std::move(shutdown), Options{}) {}

  // Makes the responder listen on exactly the keys of `wanted`, or stops it for an empty set.
  // Calls never overlap: each holds the supervisor's lock for its whole run.
  boost::asio::awaitable<void> set_binds(GatewayBinds wanted);

 private:
  struct RunningDns {
    vorn::overlay::dns::DnsServer server;
    CancellationToken token;
  };

  boost::asio::awaitable<void> stop_running();
  boost::asio::awaitable<std::vector<vorn::overlay::dns::Udp::endpoint>> read_upstreams();

  boost::asio::any_io_executor executor_;
  vorn::overlay::dns::EndpointTable endpoints_;
  vorn::overlay::dns::ScopeTable scopes_;
  CancellationToken shutdown_;
  Options options_;

  AsyncMutex mutex_;
  // Guarded by mutex_.
  std::optional<RunningDns> running_;
  GatewayBinds binds_;
};

}  // namespace vorn::daemon::overlay_manager
