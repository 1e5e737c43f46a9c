// The node-local network as the daemon starts it: one network manager for the daemon's life,
// opened from the configuration with the egress interface found at start, its bridge network
// brought up before anything attaches a task. The engine backend reads task addresses through the
// network library's address manager over it (vorn-net/addresses.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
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

net::PfMode pf_mode_of(PfModeConfig mode);

// The manager's configuration from the daemon's: the network name names the network, the bridge
// ("<name>0") and the interface group; the plan lives in `<state_dir>/net`.
net::NetworkManagerConfig network_manager_config(const Config& config,
                                                 std::optional<std::string> egress_if);

// The node agent's network seam over the shared manager: node-local task interfaces only, the
// jail end named after the host end ("epair<N>a" -> "epair<N>b"), and every manager failure as
// the agent's NetError with the same text and the manager's error as its cause.
class ManagerTaskNetwork final : public agent::TaskNetwork {
 public:
  explicit ManagerTaskNetwork(std::shared_ptr<net::NetworkManager> manager)
      : manager_(std::move(manager)) {}
  boost::asio::awaitable<std::vector<agent::OwnedIface>> list_owned() const override;
  boost::asio::awaitable<agent::TaskAttachment> attach_task(std::string task_id, std::string jail,
                                                            bool isolated) const override;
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

// The jail ARP helper child of the executable `exe` ("__jail-arp"; in the daemon its own path)
// as the node-local network's way into a jail's table.
std::shared_ptr<net::JailNeighbours> jail_arp_neighbours(std::string exe);
// jail_arp_neighbours of this executable. Throws vorn::Error when its path cannot be resolved.
std::shared_ptr<net::JailNeighbours> own_jail_arp_neighbours();

// Opens the network manager, pinning the jails' gateways through `neighbours`, brings up the
// node-local bridge network and logs "node-local network ready"; fills the node runtime's
// address seam and its one published-port proxy, and answers the shared manager.
// Throws vorn::Error "failed to open the node-local network manager" or "failed to bring up the
// node-local bridge network" over the cause.
boost::asio::awaitable<std::shared_ptr<net::NetworkManager>> start_node_network(
    node::NodeRuntime& node, const Config& config, std::optional<std::string> egress_if,
    std::shared_ptr<net::JailNeighbours> neighbours);

}  // namespace vorn::daemon
