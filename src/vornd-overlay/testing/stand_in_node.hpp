// Test fixture: one node's overlay manager over the hostsim stand-ins (state mode) with a real
// node-local network manager, a manual clock, vnet jails registered as the jail stand-in does,
// and a DNS responder whose binds always fail and are counted, so every listener refresh shows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager::testing {

struct StandInNode : hostsim::testing::SimRootFixture {
  void SetUp() override {
    SimRootFixture::SetUp();
    network_manager = stand_in_network_manager(VORN_TEST_TOOL_PREFIX, sim / "state" / "net");
    manager = make_manager(tools());
  }

  OverlayTools tools() {
    auto tools = OverlayTools::system("vorn");
    tools.dns.port = 0;
    tools.dns.resolv_conf = (sim / "no-such-resolv.conf").string();
    tools.dns.binder = [binds = binds](const boost::asio::any_io_executor&,
                                       const vorn::overlay::dns::Udp::endpoint&)
        -> tl::expected<std::shared_ptr<vorn::overlay::dns::DatagramSocket>,
                        boost::system::error_code> {
      ++*binds;
      return tl::unexpected(boost::asio::error::address_in_use);
    };
    tools.host_resolv_conf = (sim / "resolv.conf").string();
    return tools;
  }
  std::shared_ptr<OverlayManager> make_manager(OverlayTools tools) {
    return test_manager(io.get_executor(), std::move(tools), VORN_TEST_ARP_HELPER_BIN,
                        network_manager, clock, task_db);
  }

  // An ACTIVE vnet jail in the stand-in's table.
  void add_jail(const std::string& name, int jid) {
    nlohmann::json jails{{"next_jid", jid + 1}, {"jails", nlohmann::json::object()}};
    if (std::filesystem::exists(sim / "jails.json"))
      jails = vorn::platform::sim::read_jail_table(sim);
    jails["jails"][name] = {{"jid", jid}, {"state", "ACTIVE"}};
    vorn::platform::sim::replace_jail_table(sim, jails);
  }
  // Network `name` with VNI `vni`, subnet 10.0.<third>.0/24 and this node's gateway .2 there.
  core::Network network(char id, std::string name, std::uint32_t vni, int third) {
    auto record = overlay_network(id, std::move(name), false, 4789);
    record.vni = vni;
    record.subnet = fmt::format("10.0.{}.0/24", third);
    record.node_gateways.emplace(me, fmt::format("10.0.{}.2", third));
    return record;
  }
  void with_identity() { run(seed_identity(*manager, identity(me, "192.0.2.10"))); }
  void record(core::Network record, bool ready = false) {
    NetworkState state(std::move(record));
    state.segment_ready = ready;
    run(seed_network(*manager, std::move(state)));
  }
  static core::Task task(char id, std::vector<core::NetworkAttachment> networks) {
    core::Task task;
    task.id = id_of(id);
    task.networks = std::move(networks);
    return task;
  }
  static core::NetworkAttachment on(char network, std::vector<std::string> addresses) {
    return core::NetworkAttachment{id_of(network), std::move(addresses), {}};
  }
  // The stand-ins' command log since the last call, one rendered command a line.
  std::string log() {
    auto out = ctl({"log"});
    EXPECT_EQ(ctl({"log", "--clear"}).exit_code, 0);
    return out.out;
  }
  static std::size_t lines_with(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  bool exists(const std::string& iface) { return tool("/sbin/ifconfig", {iface}).exit_code == 0; }
  std::map<core::Id, NetworkState> networks() {
    return run([this]() -> boost::asio::awaitable<std::map<core::Id, NetworkState>> {
      auto held = co_await manager->records().lock();
      co_return manager->records().get(held).networks;
    }());
  }
  std::optional<Attached> attached(char network, char task) {
    const auto all = networks();
    const auto found = all.find(id_of(network));
    if (found == all.end()) return std::nullopt;
    const auto record = found->second.attached.find(id_of(task));
    if (record == found->second.attached.end()) return std::nullopt;
    return record->second;
  }
  // Every refresh with a ready gateway tries the (failing) bind again and says so once.
  std::size_t refreshes() const {
    return capture.count({.level = logging::Level::error,
                          .message_contains = "cannot bind the overlay DNS responder"});
  }
  void fault(std::vector<std::string> args) {
    args.insert(args.begin(), {"fault", "add"});
    ASSERT_EQ(ctl(args).exit_code, 0);
  }

  logging::ScopedCapture capture;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<std::atomic<std::size_t>> binds = std::make_shared<std::atomic<std::size_t>>(0);
  const core::Id me = id_of('m');
  std::shared_ptr<net::NetworkManager> network_manager;
  // The node agent's task records that make_manager hands on; none by default.
  std::shared_ptr<agent::TaskDb> task_db;
  std::shared_ptr<OverlayManager> manager;
};

}  // namespace vorn::daemon::overlay_manager::testing
