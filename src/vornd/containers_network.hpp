// The node-local network as the daemon starts it: one network manager for the daemon's life,
// opened from the configuration with the egress interface found at start, its bridge network
// brought up before anything attaches a task. The engine backend reads task addresses through a
// second, read-only address plan on the same directory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn-agent/seams.hpp"
#include "vorn-net/ipam.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-node/network.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vornd-reconcile/ports.hpp"
#include "vornd/config.hpp"

namespace vorn::daemon {

inline constexpr std::string_view kNodeTarget = "vornd::node";

net::PfMode pf_mode_of(PfModeConfig mode);

// The manager's configuration from the daemon's: the network name names the network, the bridge
// ("<name>0") and the interface group; the plan lives in `<state_dir>/net`.
net::NetworkManagerConfig network_manager_config(const Config& config,
                                                 std::optional<std::string> egress_if);

// The backend's view of the address plan: the network files as they were when it was opened.
class ReadOnlyIpam final : public node::LocalIpam {
 public:
  explicit ReadOnlyIpam(net::LocalIpam ipam) : ipam_(std::move(ipam)) {}
  std::optional<core::Ipv4Addr> address_of(std::string_view network,
                                           const core::Id& task_id) const override;
  std::optional<core::Ipv4Cidr> subnet(std::string_view network) const override;
  const net::LocalIpam& plan() const noexcept { return ipam_; }

 private:
  net::LocalIpam ipam_;
};

// A read-only plan on each call: a copy of the daemon's network manager's plan when it is the
// one asked for (the last copy handed out again while the plan still holds the same networks),
// else the files opened afresh (blocking). Keeps the daemon's network manager alive with the
// node runtime that holds it.
class LocalAddresses final : public node::AddressManager {
 public:
  explicit LocalAddresses(std::shared_ptr<net::NetworkManager> manager)
      : manager_(std::move(manager)) {}
  // Throws net::IpamError.
  std::shared_ptr<const node::LocalIpam> open(const std::filesystem::path& dir,
                                              core::Ipv4Cidr pool) const override;
  // The copy of the manager's plan when it is the one asked for.
  std::shared_ptr<const node::LocalIpam> held(const std::filesystem::path& dir,
                                              core::Ipv4Cidr pool) const override;

 private:
  std::shared_ptr<net::NetworkManager> manager_;
  mutable std::mutex copied_mutex_;
  mutable std::shared_ptr<const ReadOnlyIpam> copied_;
};

// The node agent's network seam over the shared manager: node-local task interfaces only, the
// jail end named after the host end ("epair<N>a" -> "epair<N>b"), and every manager failure as
// the agent's NetError with the same text and the manager's error as its cause.
class ManagerTaskNetwork final : public agent::TaskNetwork {
 public:
  explicit ManagerTaskNetwork(std::shared_ptr<net::NetworkManager> manager)
      : manager_(std::move(manager)) {}
  boost::asio::awaitable<std::vector<agent::OwnedIface>> list_owned() const override;
  boost::asio::awaitable<agent::TaskAttachment> attach_task(std::string task_id,
                                                            std::string jail) const override;
  boost::asio::awaitable<void> detach_task(std::string task_id, std::string host_iface,
                                           core::Ipv4Addr address) const override;
  boost::asio::awaitable<void> publish_ports(std::string task_id,
                                             std::vector<net::PortPublish> ports) const override;
  boost::asio::awaitable<void> unpublish_ports(std::string task_id) const override;

 private:
  std::shared_ptr<net::NetworkManager> manager_;
};

// The port sweep's host over the daemon's network manager (null: none runs here) and the node
// runtime's worker.
std::shared_ptr<reconcile::PortsHost> node_ports_host(const node::NodeRuntime& node,
                                                      std::shared_ptr<net::NetworkManager> network);

// Opens the network manager, brings up the node-local bridge network and logs "node-local
// network ready"; fills the node runtime's address seam and its one published-port proxy, and
// answers the shared manager.
// Throws vorn::Error "failed to open the node-local network manager" or "failed to bring up the
// node-local bridge network" over the cause.
boost::asio::awaitable<std::shared_ptr<net::NetworkManager>> start_node_network(
    node::NodeRuntime& node, const Config& config, std::optional<std::string> egress_if);

}  // namespace vorn::daemon
