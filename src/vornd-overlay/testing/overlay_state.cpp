/*
 * Builds overlay records with fixed, predictable values and writes them straight into a manager's
 * records, so a test can start from a chosen state. Each seeding coroutine takes the records lock
 * for its one edit and releases it on return. A network has to be seeded before an attachment can
 * be added to it. The two factories at the end assemble a network manager and an overlay manager
 * from tool paths, a runner and a clock that the test may supply.
 */
#include "vornd-overlay/testing/overlay_state.hpp"

#include "vorn-base/process/counting_runner.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::daemon::overlay_manager::testing {

// Dereferences the parse result unchecked, so the text must be a valid IPv4 address.
core::Ipv4Addr ip(const char* text) { return *core::Ipv4Addr::parse(text); }
// Repeats one character 25 times: the same character gives the same id, and different characters
// give ids that cannot collide.
core::Id id_of(char c) { return core::Id::checked(std::string(25, c)); }

core::Network overlay_network(char id, std::string name, bool encrypted,
                              std::optional<std::uint16_t> port,
                              std::vector<core::NetworkKey> keys) {
  core::Network network;
  network.id = id_of(id);
  network.spec.annotations.name = std::move(name);
  network.spec.driver = core::NetworkDriver::Overlay;
  network.spec.encrypted = encrypted;
  // Every record starts with the same VNI; a test that needs several distinct networks overwrites
  // it afterwards.
  network.vni = 4096;
  network.vxlan_port = port;
  network.keys = std::move(keys);
  return network;
}

Identity identity(const core::Id& node, const char* address) {
  // The prefix keeps the host bits of the address, as a measured one does; canonical() is applied
  // before host 254 is picked from the /24.
  UnderlayFacts facts{"em0", ip(address), 1500, *core::Ipv4Cidr::create(ip(address), 24)};
  return Identity{node, facts, ip(address), *facts.prefix.canonical().host(254)};
}

boost::asio::awaitable<void> seed_identity(OverlayManager& manager,
                                           std::optional<Identity> identity) {
  auto held = co_await manager.records().lock();
  manager.records().get(held).identity = std::move(identity);
}

boost::asio::awaitable<void> seed_network(OverlayManager& manager, NetworkState state) {
  auto held = co_await manager.records().lock();
  // Copied first, because the key would otherwise refer into the state that is moved from in the
  // same call.
  const core::Id id = state.network.id;
  manager.records().get(held).networks.insert_or_assign(id, std::move(state));
}

// The ids are references and the coroutine body does not start until it is awaited, so both must
// live until then. The network must already be recorded, since at() throws for an unknown key; an
// existing attachment of the same task is replaced.
boost::asio::awaitable<void> seed_attached(OverlayManager& manager, const core::Id& network,
                                           const core::Id& task, Attached attached) {
  auto held = co_await manager.records().lock();
  manager.records().get(held).networks.at(network).attached.insert_or_assign(task,
                                                                             std::move(attached));
}

boost::asio::awaitable<void> forget_network(OverlayManager& manager, const core::Id& network) {
  auto held = co_await manager.records().lock();
  manager.records().get(held).networks.erase(network);
}

NetworkState with_peers(core::Network network, const std::vector<core::Ipv4Addr>& peers) {
  NetworkState state(std::move(network));
  // Task and node ids advance together: the first peer gets task 'a' on node 'k', the second task
  // 'b' on node 'l'. All endpoints share one overlay address and differ in their VTEP.
  char task = 'a';
  for (const auto& peer : peers) {
    dispatcher::NetworkEndpoint endpoint;
    endpoint.task_id = id_of(task);
    endpoint.node_id = id_of(static_cast<char>(task + 10));
    endpoint.vtep = peer;
    endpoint.addr = ip("10.0.0.9");
    state.endpoints.emplace(endpoint.task_id, endpoint);
    ++task;
  }
  return state;
}

core::Id numbered_id(char kind, int n) {
  std::string text(25, '0');
  text[0] = kind;
  // Fills digits from the right and stops before index 0, which holds the kind. For n = 42 it
  // writes '2' at 24 and '4' at 23, leaving zeros between; n = 0 leaves all zeros.
  for (int i = 24; n > 0 && i > 0; --i, n /= 10) text[i] = static_cast<char>('0' + n % 10);
  return core::Id::checked(text);
}

std::shared_ptr<net::NetworkManager> stand_in_network_manager(
    const std::string& tool_prefix, std::filesystem::path ipam_dir,
    std::shared_ptr<vorn::CommandRunner> runner) {
  // One runner is shared by all three tools, so a runner given by the test sees their commands in
  // a single sequence.
  if (!runner) runner = vorn::counted_system_runner();
  net::NetworkManagerConfig cfg{.network_name = "vorn",
                                .bridge = "vorn0",
                                .group = "vorn",
                                .ipam_dir = std::move(ipam_dir),
                                .egress_if = std::nullopt,
                                .pf_mode = net::PfMode::Disabled,
                                .pool = *net::parse_subnet("10.88.0.0/16")};
  return net::NetworkManager::open_with(std::move(cfg),
                                        net::Ifconfig(tool_prefix + "/sbin/ifconfig", runner),
                                        net::Route(tool_prefix + "/sbin/route", runner),
                                        net::PfCtl(tool_prefix + "/sbin/pfctl", runner));
}

std::shared_ptr<OverlayManager> test_manager(boost::asio::any_io_executor executor,
                                             OverlayTools tools, std::string exe,
                                             std::shared_ptr<net::NetworkManager> net,
                                             std::shared_ptr<Clock> clock,
                                             std::shared_ptr<agent::TaskDb> task_db) {
  OverlaySettings settings;
  // A null clock leaves the default in the settings untouched, whereas a null task_db or net is
  // handed on as it is.
  if (clock) settings.clock = std::move(clock);
  settings.task_db = std::move(task_db);
  settings.executor = std::move(executor);
  settings.net = std::move(net);
  // The lambda owns a copy of the path, so it stays valid after this function returns.
  return OverlayManager::create_with(
      std::move(settings), std::move(tools),
      [exe]() -> tl::expected<std::string, std::error_code> { return exe; });
}

}  // namespace vorn::daemon::overlay_manager::testing
