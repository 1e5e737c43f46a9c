// The anchor vorn/isolate: a workload's traffic stays within the networks it joined. The host
// routes nothing from one of the node's networks (the node-local bridge, each overlay bridge) to
// another, and the node-local bridge carries nothing between a port of the isolated group (a
// service task's way out) and any other port: such a task reaches its gateway and, through it,
// the outside. What the host redirects for a published port passes (`rdr pass`), as does every
// connection pf already passed.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {

namespace {

std::string address_list(const std::vector<std::string>& items) {
  if (items.size() == 1) return items.front();
  return fmt::format("{{ {} }}", fmt::join(items, ", "));
}

}  // namespace

std::string isolation_rules(const IsolatedNetworks& networks, std::string_view node_network,
                            std::string_view isolated_group) {
  if (networks.empty()) return {};
  std::vector<std::string> subnets;
  subnets.reserve(networks.size());
  for (const auto& [_, network] : networks) subnets.push_back(network.subnet.to_string());
  const std::string all = address_list(subnets);
  std::string out;
  for (const auto& [_, network] : networks) {
    out += fmt::format("pass in quick on {} inet from any to {}\n", network.bridge,
                       network.gateway.to_string());
    out += fmt::format("block drop in quick on {} inet from any to {}\n", network.bridge, all);
  }
  const auto local = networks.find(node_network);
  if (local == networks.end()) return out;
  const std::string gateway = local->second.gateway.to_string();
  out += fmt::format("pass in quick on {} inet from any to {}\n", isolated_group, gateway);
  out += fmt::format("block drop in quick on {} inet from any to {}\n", isolated_group, all);
  out += fmt::format("pass out quick on {} inet from {} to any\n", isolated_group, gateway);
  out += fmt::format("block drop out quick on {} inet from {} to any\n", isolated_group, all);
  return out;
}

std::string NetworkManager::isolated_group() const { return config_.group + "_iso"; }

boost::asio::awaitable<void> NetworkManager::isolate_network(std::string network,
                                                             IsolatedNetwork where) {
  auto guard = co_await isolation_mutex_.lock();
  isolated_networks_.insert_or_assign(std::move(network), std::move(where));
  keep_responders();
  co_await write_isolation();
}

boost::asio::awaitable<void> NetworkManager::forget_isolated_network(std::string_view network) {
  auto guard = co_await isolation_mutex_.lock();
  const auto found = isolated_networks_.find(network);
  if (found == isolated_networks_.end()) co_return;
  isolated_networks_.erase(found);
  keep_responders();
  co_await write_isolation();
}

void NetworkManager::keep_responders() {
  std::set<core::Ipv4Addr> gateways;
  for (const auto& [name, network] : isolated_networks_) {
    if (name != config_.network_name) gateways.insert(network.gateway);
  }
  std::lock_guard lock(mesh_mutex_);
  responders_ = std::move(gateways);
}

boost::asio::awaitable<void> NetworkManager::write_isolation() {
  std::string rules = isolation_rules(isolated_networks_, config_.network_name, isolated_group());
  if (isolation_applied_ == rules) co_return;
  co_await apply_pf(kIsolationAnchor, rules);
  VORN_INFO(kManagerTarget)
      .field("networks", isolated_networks_.size())
      .message("network isolation rules loaded");
  isolation_applied_ = std::move(rules);
}

}  // namespace vorn::net
