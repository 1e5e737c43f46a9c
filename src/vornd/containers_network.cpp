/*
 * Starts the node-local network and adapts its manager to the callers in the daemon.
 * start_node_network opens the manager from the configuration, gives it the way into the jails'
 * ARP tables, awaits the bridge and only then fills the node runtime, so a start that throws
 * leaves the runtime's address seam and proxy as they were. ManagerTaskNetwork forwards the
 * agent's calls to that shared manager and awaits each one through agent_net_call, which turns the
 * manager's errors into the agent's.
 */
#include "vornd/containers_network.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-core/state_layout.hpp"
#include "vorn-net/addresses.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-platform/platform.hpp"
#include "vornd/node.hpp"

namespace vorn::daemon {

net::PfMode pf_mode_of(PfModeConfig mode) {
  switch (mode) {
    case PfModeConfig::enforce:
      return net::PfMode::Enforce;
    case PfModeConfig::check:
      return net::PfMode::CheckOnly;
    case PfModeConfig::disabled:
      return net::PfMode::Disabled;
  }
  // Reached only by a value that matches no case above, such as one cast from an integer; it is
  // then treated as check-only, which never enforces.
  return net::PfMode::CheckOnly;
}

net::NetworkManagerConfig network_manager_config(const Config& config,
                                                 std::optional<std::string> egress_if) {
  return net::NetworkManagerConfig{.network_name = config.network_name,
                                   .bridge = fmt::format("{}0", config.network_name),
                                   .group = config.network_name,
                                   .ipam_dir = core::StateLayout(config.state_dir).net(),
                                   .egress_if = std::move(egress_if),
                                   .pf_mode = pf_mode_of(config.pf_mode),
                                   .pool = config.network_pool,
                                   .network_prefix = config.network_pool.prefix_len()};
}

namespace {

// Runs a manager operation for the agent: its NetError comes back as the agent's, same text,
// the manager's error as the cause.
template <typename T>
boost::asio::awaitable<T> agent_net_call(boost::asio::awaitable<T> op) {
  std::optional<net::NetError> failed;
  try {
    // Returning the awaited expression directly also works for T = void, so the same template
    // serves the operations that answer nothing. An exception other than net::NetError passes
    // through unchanged.
    co_return co_await std::move(op);
  } catch (const net::NetError& e) {
    failed = e;
  }
  // Success has left at the co_return, so `failed` is set here. The handler is over by now, which
  // is why the cause is built from the copy and not taken from std::current_exception().
  throw agent::NetError(failed->message(), std::make_exception_ptr(*failed));
}

// The jail ARP helper child as the node-local network's way into a jail's table.
class HelperNeighbours final : public net::JailNeighbours {
 public:
  explicit HelperNeighbours(overlay::arphelper::ArpHelper helper) : helper_(std::move(helper)) {}

  // Sends a batch of one entry and succeeds only if the helper reports no failure and at least one
  // entry added. The three ways to fail end in `failed`, so the caller sees one NeighbourError
  // form that names the address, the MAC and the jail.
  boost::asio::awaitable<void> pin(std::string jail, core::Ipv4Addr address,
                                   core::MacAddr mac) override {
    overlay::arp::ArpBatch batch;
    batch.adds.emplace_back(address, mac);
    std::optional<std::string> failed;
    try {
      // `jail` is not moved, since the error text below still needs it; the batch is not used
      // again.
      const overlay::arp::ArpApplied applied = co_await helper_.apply(jail, std::move(batch));
      if (!applied.failures.empty()) {
        failed = fmt::format("{}", fmt::join(applied.failures, "; "));
      } else if (applied.added.empty()) {
        // An answer without failures is not enough: one entry was asked for, so an empty `added`
        // means the gateway was not pinned.
        failed = "the helper installed nothing";
      }
    } catch (const overlay::arp::ArpError& e) {
      failed = e.message();
    }
    if (failed) {
      throw net::NeighbourError(fmt::format("pinning {} at {} in jail '{}' failed: {}",
                                            address.to_string(), mac.to_string(), jail, *failed));
    }
  }

 private:
  overlay::arphelper::ArpHelper helper_;
};

// The jail end of a node-local epair from its host end.
std::string jail_end_of(const std::string& host_iface) {
  std::string b = host_iface;
  // "epair0a" gives "epair0b"; a name that does not end in 'a' comes back unchanged. The empty
  // check comes first because back() on an empty string is undefined.
  if (!b.empty() && b.back() == 'a') b.back() = 'b';
  return b;
}

}  // namespace

boost::asio::awaitable<std::vector<agent::OwnedIface>> ManagerTaskNetwork::list_owned() const {
  std::vector<net::OwnedIface> owned = co_await agent_net_call(manager_->list_owned());
  std::vector<agent::OwnedIface> out;
  for (auto& iface : owned) {
    // The task id is read only for interfaces of the Task kind; the others are left out of the
    // agent's list.
    if (iface.kind.type != net::OwnedKind::Type::Task) continue;
    out.push_back(agent::OwnedIface{std::move(iface.name), std::move(iface.kind.task_id)});
  }
  co_return out;
}

boost::asio::awaitable<agent::TaskAttachment> ManagerTaskNetwork::attach_task(std::string task_id,
                                                                              std::string jail,
                                                                              bool isolated) const {
  // The manager's attachment also carries the gateway, which the agent's form has no place for, so
  // detach_task has to work it out again.
  const net::TaskAttachment got =
      co_await agent_net_call(manager_->attach_task(task_id, jail, isolated));
  co_return agent::TaskAttachment{got.epair_a, got.epair_b, got.ip};
}

boost::asio::awaitable<void> ManagerTaskNetwork::detach_task(std::string task_id,
                                                             std::string host_iface,
                                                             core::Ipv4Addr address) const {
  // The agent hands back only the host end and the address, so the rest of the attachment is
  // rebuilt: the jail end from the host end's name, the gateway from the subnet in the plan. When
  // the plan holds no subnet for the network, the pool is used instead.
  const auto subnet = manager_->ipam()->subnet(manager_->config().network_name);
  const net::TaskAttachment attachment{
      host_iface, jail_end_of(host_iface), address,
      net::local_gateway(subnet ? *subnet : manager_->config().pool)};
  co_await agent_net_call(manager_->detach_task(task_id, attachment));
}

boost::asio::awaitable<void> ManagerTaskNetwork::publish_ports(
    std::string task_id, std::vector<net::PortPublish> ports) const {
  co_await agent_net_call(manager_->publish_ports(task_id, std::move(ports)));
}

boost::asio::awaitable<void> ManagerTaskNetwork::unpublish_ports(std::string task_id) const {
  co_await agent_net_call(manager_->unpublish_ports(task_id));
}

std::shared_ptr<reconcile::PortsHost> node_ports_host(
    const node::NodeRuntime& node, std::shared_ptr<net::NetworkManager> network) {
  return reconcile::ports_host(std::move(network), node.worker);
}

std::shared_ptr<net::JailNeighbours> jail_arp_neighbours(std::string exe) {
  return std::make_shared<HelperNeighbours>(
      overlay::arphelper::ArpHelper(std::move(exe), {std::string(overlay::arphelper::kChildArg)},
                                    overlay::arphelper::kTimeLimit, counted_system_runner()));
}

// Right only inside the daemon, because the path is that of the running process. A test binary
// calls jail_arp_neighbours with the daemon's path instead.
std::shared_ptr<net::JailNeighbours> own_jail_arp_neighbours() {
  auto exe = platform::current_exe();
  if (!exe) {
    throw Error(
        "cannot resolve this executable's path, which is what the daemon re-executes to pin a "
        "jail's gateway in its ARP table",
        std::make_exception_ptr(std::system_error(exe.error())));
  }
  return jail_arp_neighbours(std::move(*exe));
}

boost::asio::awaitable<std::shared_ptr<net::NetworkManager>> start_node_network(
    node::NodeRuntime& node, const Config& config, std::optional<std::string> egress_if,
    std::shared_ptr<net::JailNeighbours> neighbours) {
  std::shared_ptr<net::NetworkManager> manager;
  try {
    manager = net::NetworkManager::open(network_manager_config(config, std::move(egress_if)));
  } catch (const net::NetError&) {
    throw Error("failed to open the node-local network manager")
        .with_cause(std::current_exception());
  }
  // Set before the bridge comes up and before the manager is handed out, so no task can be
  // attached through it without a way to pin its gateway.
  manager->set_jail_neighbours(std::move(neighbours));
  std::optional<net::HostNetwork> host;
  std::exception_ptr failed;
  try {
    host = co_await manager->ensure_host_network();
  } catch (const net::NetError&) {
    failed = std::current_exception();
  }
  if (failed) {
    throw Error("failed to bring up the node-local bridge network").with_cause(failed);
  }
  // `failed` was null, so ensure_host_network returned and `host` holds a value; the dereferences
  // below depend on that.
  VORN_INFO(host::kTarget)
      .field("network", config.network_name)
      .field("bridge", host->bridge)
      .field("subnet", host->subnet.to_string())
      .field("gateway", host->gateway.to_string())
      .field("pf_mode", std::string(name(config.pf_mode)))
      .message("node-local network ready");
  // Comes after both steps that can fail. The address seam shares the returned manager and so
  // reads the plan that the manager allocates from.
  node.addresses = std::make_shared<const net::LocalAddresses>(manager);
  node.proxy = net::ProxyManager::create(CancellationToken());
  co_return manager;
}

}  // namespace vorn::daemon
