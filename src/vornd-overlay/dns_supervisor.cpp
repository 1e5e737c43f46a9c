#include "vornd-overlay/dns_supervisor.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-overlay/dns/resolv.hpp"
#include "vorn-platform/platform.hpp"
#include "vornd-overlay/error.hpp"

namespace vorn::daemon::overlay_manager {

namespace {

using vorn::overlay::dns::Udp;

constexpr std::string_view kSupervisorTarget = kOverlayTarget;
constexpr std::uint16_t kUpstreamPort = 53;
// The responder's tuning: the wait for one upstream, the upstreams tried per query, the
// forwards in flight and waiting for a place, and the TTL of every answer. A resolver keeps a
// hundred or more queries outstanding (dnsmasq holds 150 in flight): they wait their turn
// rather than fail.
constexpr std::chrono::milliseconds kUpstreamTimeout{2000};
constexpr std::size_t kMaxUpstreams = 2;
constexpr std::size_t kForwardPermits = 256;
constexpr std::size_t kForwardWaiting = 4096;
constexpr std::uint32_t kAnswerTtl = 30;

std::string addresses_text(const std::vector<Udp::endpoint>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += vorn::overlay::dns::endpoint_text(addresses[i]);
  }
  return out + "]";
}

std::string gateways_text(const GatewayBinds& binds) {
  std::string out = "{";
  for (const auto& [address, network] : binds) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", address.to_string(), network.str());
  }
  return out + "}";
}

}  // namespace

DnsSupervisor::DnsSupervisor(boost::asio::any_io_executor executor,
                             vorn::overlay::dns::EndpointTable endpoints,
                             vorn::overlay::dns::ScopeTable scopes, CancellationToken shutdown,
                             Options options)
    : executor_(std::move(executor)),
      endpoints_(std::move(endpoints)),
      scopes_(std::move(scopes)),
      shutdown_(std::move(shutdown)),
      options_(std::move(options)) {
  if (options_.resolv_conf.empty()) options_.resolv_conf = platform::host_resolv_conf();
}

boost::asio::awaitable<void> DnsSupervisor::stop_running() {
  auto running = std::exchange(running_, std::nullopt);
  if (!running) co_return;
  running->token.cancel();
  // The server's join reports listeners that did not end cleanly and waits for the forwards
  // still in flight, so that no old socket holds an address the rebind is about to take.
  co_await running->server.join();
  VORN_INFO(kSupervisorTarget).message("stopped the overlay DNS responder to rebind it");
}

boost::asio::awaitable<std::vector<Udp::endpoint>> DnsSupervisor::read_upstreams() {
  std::vector<Udp::endpoint> upstreams;
  auto host = co_await vorn::overlay::dns::HostResolvConf::read(options_.resolv_conf);
  if (!host) {
    VORN_WARN(kSupervisorTarget)
        .field("path", options_.resolv_conf)
        .field("error", logging::display(host.error().text()))
        .message(
            "cannot read the host resolvers; container queries for names outside the cluster "
            "will get NXDOMAIN");
    co_return upstreams;
  }
  for (const auto& address : host->nameservers) upstreams.emplace_back(address, kUpstreamPort);
  co_return upstreams;
}

boost::asio::awaitable<void> DnsSupervisor::set_binds(GatewayBinds wanted) {
  auto guard = co_await mutex_.lock();
  // A responder whose listener gave up is not running any more: the same set binds it again.
  const bool serving = running_ && running_->server.all_listening();
  if (wanted == binds_ && (serving || wanted.empty())) co_return;
  co_await stop_running();
  binds_ = std::move(wanted);
  if (binds_.empty()) {
    VORN_INFO(kSupervisorTarget).message("no overlay network on this node; DNS responder stopped");
    co_return;
  }
  auto upstreams = co_await read_upstreams();
  std::vector<Udp::endpoint> listeners;
  for (const auto& entry : binds_) listeners.emplace_back(entry.first, options_.port);
  CancellationToken token = shutdown_.child();
  auto bound = vorn::overlay::dns::DnsServer::bind_with(
      executor_,
      vorn::overlay::dns::DnsServerConfig{.listeners = std::move(listeners),
                                          .upstream_timeout = kUpstreamTimeout,
                                          .max_upstreams = kMaxUpstreams,
                                          .forward_permits = kForwardPermits,
                                          .forward_waiting = kForwardWaiting,
                                          .ttl = kAnswerTtl,
                                          .upstreams = std::move(upstreams),
                                          .endpoints = endpoints_,
                                          .scopes = scopes_,
                                          .cancel = token},
      options_.binder);
  if (!bound) {
    VORN_ERROR(kSupervisorTarget)
        .field("error", logging::display(bound.error().text()))
        .message(
            "cannot bind the overlay DNS responder; containers on this node will not resolve "
            "service names. The gateway address must be on the overlay bridge before the "
            "socket can bind");
    co_return;
  }
  VORN_INFO(kSupervisorTarget)
      .field("addrs", logging::display(addresses_text(bound->addresses())))
      .field("networks", binds_.size())
      .field("gateways", logging::display(gateways_text(binds_)))
      .message("overlay DNS responder listening");
  running_.emplace(RunningDns{std::move(*bound), std::move(token)});
}

}  // namespace vorn::daemon::overlay_manager
