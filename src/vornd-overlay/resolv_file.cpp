// The resolver file of a container on overlay networks: this node's embedded responder on each of
// the task's networks, in attachment order, as the only nameservers.
#include <boost/asio/ip/address_v4.hpp>

#include "vorn-overlay/dns/resolv.hpp"
#include "vornd-overlay/attachments.hpp"

namespace vorn::daemon::overlay_manager {

boost::asio::awaitable<std::optional<std::string>> TaskAttachments::resolv_conf(
    const core::Task& task) {
  std::vector<vorn::overlay::dns::IpAddress> responders;
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    if (!inner.identity) co_return std::nullopt;
    const core::Id& me = inner.identity->node_id;
    for (const auto& attachment : task.networks) {
      const auto found = inner.networks.find(attachment.network_id);
      if (found == inner.networks.end()) continue;
      const auto& gateways = found->second.network.node_gateways;
      const auto gateway = gateways.find(me);
      if (gateway == gateways.end()) continue;
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address_v4(gateway->second, ec);
      if (ec) continue;
      responders.emplace_back(address);
    }
  }
  if (responders.empty()) co_return std::nullopt;
  // An unreadable host file still gives a file: the responders alone.
  auto host = co_await vorn::overlay::dns::HostResolvConf::read(host_resolv_conf_);
  auto file = vorn::overlay::dns::OverlayResolvConf::from_host(
      std::move(responders), host ? *host : vorn::overlay::dns::HostResolvConf{});
  if (const auto& dns = task.spec.container.dns_config) {
    file = std::move(file).with_task_dns(*dns);
  }
  co_return file.render();
}

}  // namespace vorn::daemon::overlay_manager
