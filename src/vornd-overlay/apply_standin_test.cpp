// One encrypted ingress network through apply_network and its removal on the hostsim stand-ins
// (state mode): every tool is the real wrapper over its stand-in, the ARP helper is a real child,
// and each step is checked against the simulated host's own state and command log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/segment.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
using Json = nlohmann::json;
namespace t = testing;
namespace fs = std::filesystem;

// One logged stand-in run: the tool's FreeBSD path and its arguments joined by blanks.
struct StandInRun {
  std::string tool;
  std::string args;
};

struct ApplyOnStandIns : hostsim::testing::SimRootFixture {
  void SetUp() override {
    SimRootFixture::SetUp();
    network_manager = t::stand_in_network_manager(VORN_TEST_TOOL_PREFIX, sim / "state" / "net",
                                                  vorn::counted_system_runner());
    // A vnet jail "J" (jid 1) as the jail stand-in registers one.
    vorn::platform::sim::replace_jail_table(
        sim, Json{{"next_jid", 2}, {"jails", {{"J", {{"jid", 1}, {"state", "ACTIVE"}}}}}});
    std::ofstream(sim / "resolv.conf") << "";

    auto tools = OverlayTools::system("vorn");
    tools.dns.port = dns_port;
    tools.dns.resolv_conf = (sim / "resolv.conf").string();
    // The gateway exists on the simulated bridge only, so the listener binds loopback in its
    // place; what the responder asked for is kept, with the commands run before it.
    tools.dns.binder = [this](const boost::asio::any_io_executor& executor,
                              const vorn::overlay::dns::Udp::endpoint& wanted) {
      bound.emplace_back(wanted, log_runs().size());
      return vorn::overlay::dns::bind_udp(
          executor,
          vorn::overlay::dns::Udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    };
    manager =
        t::test_manager(io.get_executor(), std::move(tools), VORN_TEST_ARP_CHILD, network_manager);
    run(t::seed_identity(*manager, t::identity(me, "192.0.2.10")));
  }

  static dispatcher::NetworkEndpoint endpoint(char task, char node, const char* addr,
                                              const char* vtep) {
    dispatcher::NetworkEndpoint e;
    e.task_id = t::id_of(task);
    e.node_id = t::id_of(node);
    e.addr = t::ip(addr);
    e.vtep = t::ip(vtep);
    return e;
  }
  // Network net1: encrypted on port 4800 with two keys, the ingress network, one task on each
  // of the nodes p and q, whose gateways are listed too.
  dispatcher::NetworkAssignment assignment() const {
    std::vector<core::NetworkKey> keys{{1, {}, false}, {2, {}, true}};
    keys[0].key.fill(0x11);
    keys[1].key.fill(0x22);
    dispatcher::NetworkAssignment a;
    a.network = t::overlay_network('n', "net1", true, 4800, std::move(keys));
    a.network.subnet = "10.0.9.0/24";
    a.network.spec.ingress = true;
    a.network.node_gateways = {{me, "10.0.9.2"}, {p, "10.0.9.3"}, {q, "10.0.9.4"}};
    for (const auto& e : {endpoint('a', 'p', "10.0.9.6", "192.0.2.11"),
                          endpoint('b', 'q', "10.0.9.7", "192.0.2.12")}) {
      a.endpoints.emplace(e.task_id, e);
    }
    a.gateways.emplace(p, dispatcher::GatewayAttachment{p, t::ip("10.0.9.3"), t::ip("192.0.2.11")});
    a.gateways.emplace(q, dispatcher::GatewayAttachment{q, t::ip("10.0.9.4"), t::ip("192.0.2.12")});
    return a;
  }

  Json dump(const char* kind) {
    const auto out = ctl({"dump", kind});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return Json::parse(out.out);
  }
  std::vector<StandInRun> log_runs() const {
    std::vector<StandInRun> out;
    std::ifstream in(sim / "commands.log");
    for (std::string line; std::getline(in, line);) {
      const Json entry = Json::parse(line);
      std::string args;
      for (const auto& arg : entry["args"])
        args += (args.empty() ? "" : " ") + arg.get<std::string>();
      out.push_back({entry["tool"].get<std::string>(), args});
    }
    return out;
  }
  // The first logged run of `tool` whose arguments begin with `args`; the log's size without one.
  static std::size_t first_run(const std::vector<StandInRun>& runs, std::string_view tool,
                               std::string_view args) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].tool == tool && runs[i].args.starts_with(args)) return i;
    }
    return runs.size();
  }
  // The runs that make, destroy, rename, address or move something, load a module, or change
  // IPsec, pf or the host ARP table. The settings every pass repeats (description, up, mtu, addm
  // of a member) are left out: the state dumps show they change nothing.
  static std::vector<std::string> changing_runs(const std::vector<StandInRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) {
      const bool changes =
          (r.tool == "/sbin/setkey" && r.args == "-c") || r.tool == "/sbin/kldload" ||
          (r.tool == "/sbin/pfctl" && r.args.find(" -f ") != std::string::npos) ||
          (r.tool == "/usr/sbin/arp" && !r.args.starts_with("-n ") && r.args != "-an") ||
          (r.tool == "/sbin/ifconfig" && (r.args.find("create") != std::string::npos ||
                                          r.args.find("destroy") != std::string::npos ||
                                          r.args.find(" name ") != std::string::npos ||
                                          r.args.find(" inet ") != std::string::npos ||
                                          r.args.find(" vnet ") != std::string::npos));
      if (changes) out.push_back(r.tool + " " + r.args);
    }
    return out;
  }
  // The rules loaded in the guard's anchor.
  static std::size_t guard_rules(const Json& pf) {
    const Json anchor = pf["anchors"].value("vorn/guard", Json::object());
    std::size_t rules = 0;
    for (const auto& line : anchor.value("lines", Json::array())) {
      if (line.value("class", "") != "blank") ++rules;
    }
    return rules;
  }
  // Task c starts in jail J: its epair made by the network manager and recorded as an attach
  // leaves it.
  void attach_local_task() {
    const auto segment = segment_of(assignment().network, me, 1416);
    ASSERT_TRUE(segment) << segment.error().message();
    const net::OverlayEpair epair = run(network_manager->attach_task_overlay(
        segment->segment, net::OverlayAttach::make(t::id_of('c').str(), "J", t::ip("10.0.9.5"))));
    run(t::seed_attached(*manager, t::id_of('n'), t::id_of('c'),
                         Attached{"J", {epair.epair_a, epair.epair_b}, t::ip("10.0.9.5")}));
  }
  void clear_log() { ASSERT_EQ(ctl({"log", "--clear"}).exit_code, 0); }

  // The simulated host without its tables: every stack's interfaces minus their forwarding
  // entries, and nothing of the neighbours.
  static Json without_tables(Json net) {
    for (auto& [key, stack] : net["stacks"].items()) {
      stack.erase("neighbours");
      for (auto& [name, iface] : stack["ifaces"].items()) iface.erase("fdb");
    }
    return net;
  }
  static std::set<std::string> made_ifaces(const Json& net, const std::string& stack) {
    std::set<std::string> out;
    for (const auto& [name, iface] : net["stacks"][stack]["ifaces"].items()) {
      if (!iface.value("local", false)) out.insert(name);
    }
    return out;
  }
  static std::map<std::string, std::string> fdb_of(const Json& iface) {
    std::map<std::string, std::string> out;
    for (const auto& row : iface.value("fdb", Json::array())) {
      out.emplace(row.at("mac").get<std::string>(), row.at("remote").get<std::string>());
    }
    return out;
  }
  static std::map<std::string, std::string> neighbours_of(const Json& net,
                                                          const std::string& stack) {
    std::map<std::string, std::string> out;
    if (!net["stacks"].contains(stack)) return out;
    const Json table = net["stacks"][stack].value("neighbours", Json::object());
    for (const auto& [addr, entry] : table.items())
      out.emplace(addr, entry.at("mac").get<std::string>());
    return out;
  }
  static std::string mac_of(const char* addr) { return core::derived_mac(t::ip(addr)).to_string(); }
  // The peers the stand-in's SAs and policies name, as "src>dst" and "dst:port".
  static std::pair<std::multiset<std::string>, std::multiset<std::string>> security(
      const Json& ipsec) {
    std::multiset<std::string> sas, sps;
    for (const auto& sa : ipsec.value("sad", Json::array()))
      sas.insert(sa.at("src").get<std::string>() + ">" + sa.at("dst").get<std::string>());
    for (const auto& sp : ipsec.value("spd", Json::array()))
      sps.insert(sp.at("dst").get<std::string>() + ":" + sp.at("dst_port").get<std::string>());
    return {sas, sps};
  }

  logging::ScopedCapture capture;
  const core::Id me = t::id_of('m');
  const core::Id p = t::id_of('p');
  const core::Id q = t::id_of('q');
  std::uint16_t dns_port = vorn::testing::reserve_ports();
  std::vector<std::pair<vorn::overlay::dns::Udp::endpoint, std::size_t>> bound;
  std::shared_ptr<net::NetworkManager> network_manager;
  std::shared_ptr<OverlayManager> manager;
};

TEST_F(ApplyOnStandIns, AFirstApplyBuildsEveryLayerInOrder) {
  run(manager->apply_network(assignment()));

  // The order: IPsec, the VTEP, the bridge with the gateway, the tables, the DNS listener.
  const auto runs = log_runs();
  const std::size_t sad = first_run(runs, "/sbin/setkey", "-D");
  const std::size_t secured = first_run(runs, "/sbin/setkey", "-c");
  const std::size_t vtep = first_run(runs, "/sbin/ifconfig", "vxlan create vxlanid 4096");
  const std::size_t bridge = first_run(runs, "/sbin/ifconfig", "bridge create name vorn-br4096");
  const std::size_t gateway = first_run(runs, "/sbin/ifconfig", "vorn-br4096 inet 10.0.9.2");
  const std::size_t fdb = first_run(runs, "/sbin/sysctl", "-n net.link.vxlan.0.ftable.dump");
  const std::size_t host_arp = first_run(runs, "/usr/sbin/arp", "-f /dev/stdin");
  ASSERT_LT(host_arp, runs.size());
  EXPECT_LT(sad, secured);
  EXPECT_LT(secured, vtep);
  EXPECT_LT(vtep, bridge);
  EXPECT_LT(bridge, gateway);
  EXPECT_LT(gateway, fdb);
  EXPECT_LT(fdb, host_arp);
  ASSERT_EQ(bound.size(), 1U);
  EXPECT_EQ(bound[0].first,
            vorn::overlay::dns::Udp::endpoint(boost::asio::ip::make_address("10.0.9.2"), dns_port));
  EXPECT_EQ(bound[0].second, runs.size());  // after every command of the pass

  // IPsec with both peers on the network's port, and the cleartext guard.
  const auto [sas, sps] = security(dump("ipsec"));
  EXPECT_EQ(sps, (std::multiset<std::string>{"192.0.2.11:4800", "192.0.2.12:4800"}));
  for (const char* peer : {"192.0.2.11", "192.0.2.12"}) {
    // Sent with the primary key, received with either.
    EXPECT_EQ(sas.count(std::string("192.0.2.10>") + peer), 1U) << peer;
    EXPECT_EQ(sas.count(std::string(peer) + ">192.0.2.10"), 2U) << peer;
  }
  EXPECT_EQ(sas.size(), 6U);
  EXPECT_GT(guard_rules(dump("pf")), 0U);

  const Json net = dump("net");
  EXPECT_EQ(made_ifaces(net, "host"), (std::set<std::string>{"vorn-br4096", "vorn-vx4096"}));
  const Json& host = net["stacks"]["host"]["ifaces"];
  EXPECT_TRUE(host["enc0"]["up"].get<bool>());
  const Json& vx = host["vorn-vx4096"];
  EXPECT_EQ(vx["description"], "vorn:vxlan:net1");
  EXPECT_EQ(vx["mtu"], 1416);
  EXPECT_TRUE(vx["up"].get<bool>());
  EXPECT_EQ(vx["vxlan"]["vni"], 4096);
  EXPECT_EQ(vx["vxlan"]["local"], "192.0.2.10");
  EXPECT_EQ(vx["vxlan"]["remote"], "192.0.2.254");
  EXPECT_EQ(vx["vxlan"]["local_port"], 4800);
  EXPECT_FALSE(vx["vxlan"]["learn"].get<bool>());
  const Json& br = host["vorn-br4096"];
  EXPECT_EQ(br["description"], "vorn:overlay:net1");
  EXPECT_EQ(br["members"], Json::array({"vorn-vx4096"}));
  EXPECT_EQ(br["inet"], Json::parse(R"([{"addr": "10.0.9.2", "len": 24}])"));
  // Every remote endpoint and gateway behind its node's VTEP; the host reaches the remote tasks.
  EXPECT_EQ(fdb_of(vx), (std::map<std::string, std::string>{{mac_of("10.0.9.3"), "192.0.2.11"},
                                                            {mac_of("10.0.9.4"), "192.0.2.12"},
                                                            {mac_of("10.0.9.6"), "192.0.2.11"},
                                                            {mac_of("10.0.9.7"), "192.0.2.12"}}));
  EXPECT_EQ(neighbours_of(net, "host"),
            (std::map<std::string, std::string>{{"10.0.9.6", mac_of("10.0.9.6")},
                                                {"10.0.9.7", mac_of("10.0.9.7")}}));
  run([&]() -> boost::asio::awaitable<void> {
    auto held = co_await manager->records().lock();
    const NetworkState& state = manager->records().get(held).networks.at(t::id_of('n'));
    EXPECT_TRUE(state.segment_ready);
    EXPECT_EQ(state.unit, std::optional<std::uint32_t>(0));
    EXPECT_EQ(state.host_arp.size(), 2U);
  }());
}

TEST_F(ApplyOnStandIns, TheSameAgainChangesNothingAndOneMoreEndpointOnlyTheTables) {
  run(manager->apply_network(assignment()));
  const Json net = dump("net");
  const Json ipsec = dump("ipsec");
  const Json pf = dump("pf");

  // The same assignment again: every layer is checked, nothing is made or set anew.
  clear_log();
  run(manager->apply_network(assignment()));
  EXPECT_EQ(changing_runs(log_runs()), std::vector<std::string>{});
  EXPECT_EQ(first_run(log_runs(), "/usr/sbin/arp", ""), log_runs().size());
  EXPECT_EQ(dump("net"), net);
  EXPECT_EQ(dump("ipsec"), ipsec);
  EXPECT_EQ(dump("pf"), pf);
  EXPECT_EQ(bound.size(), 1U);  // the responder kept its listener

  // A task starts on this node (its epair made and recorded as an attach leaves it), and its
  // endpoint arrives: only its jail's table is filled, by the helper child, with every other
  // endpoint and this node's gateway (the responder's address).
  ASSERT_NO_FATAL_FAILURE(attach_local_task());
  const Json attached = dump("net");
  auto local = assignment();
  const auto own = endpoint('c', 'm', "10.0.9.5", "192.0.2.10");
  local.endpoints.emplace(own.task_id, own);
  clear_log();
  run(manager->apply_network(local));
  EXPECT_EQ(changing_runs(log_runs()), std::vector<std::string>{});
  const Json with_jail = dump("net");
  EXPECT_EQ(without_tables(with_jail), without_tables(attached));
  EXPECT_EQ(with_jail["stacks"]["host"], attached["stacks"]["host"]);  // no FDB or host entry
  EXPECT_EQ(neighbours_of(with_jail, "1"),
            (std::map<std::string, std::string>{{"10.0.9.2", mac_of("10.0.9.2")},
                                                {"10.0.9.3", mac_of("10.0.9.3")},
                                                {"10.0.9.4", mac_of("10.0.9.4")},
                                                {"10.0.9.6", mac_of("10.0.9.6")},
                                                {"10.0.9.7", mac_of("10.0.9.7")}}));

  // One more task on node p: one forwarding entry, one host and one jail entry; IPsec stays.
  auto more = local;
  const auto added = endpoint('d', 'p', "10.0.9.8", "192.0.2.11");
  more.endpoints.emplace(added.task_id, added);
  clear_log();
  run(manager->apply_network(more));
  EXPECT_EQ(changing_runs(log_runs()), (std::vector<std::string>{"/usr/sbin/arp -f /dev/stdin"}));
  const Json grown = dump("net");
  EXPECT_EQ(without_tables(grown), without_tables(with_jail));
  auto fdb = fdb_of(with_jail["stacks"]["host"]["ifaces"]["vorn-vx4096"]);
  fdb.emplace(mac_of("10.0.9.8"), "192.0.2.11");
  EXPECT_EQ(fdb_of(grown["stacks"]["host"]["ifaces"]["vorn-vx4096"]), fdb);
  auto host = neighbours_of(with_jail, "host");
  host.emplace("10.0.9.8", mac_of("10.0.9.8"));
  EXPECT_EQ(neighbours_of(grown, "host"), host);
  auto jail = neighbours_of(with_jail, "1");
  jail.emplace("10.0.9.8", mac_of("10.0.9.8"));
  EXPECT_EQ(neighbours_of(grown, "1"), jail);
  EXPECT_EQ(dump("ipsec"), ipsec);
  EXPECT_EQ(bound.size(), 1U);
}

TEST_F(ApplyOnStandIns, RemovalLeavesNothingBehind) {
  run(manager->apply_network(assignment()));
  ASSERT_NO_FATAL_FAILURE(attach_local_task());
  run(manager->apply_network(assignment()));
  ASSERT_FALSE(neighbours_of(dump("net"), "1").empty());

  run(manager->on_network_removed(t::id_of('n')));
  EXPECT_FALSE(capture.contains({.level = Level::error}));
  const Json net = dump("net");
  EXPECT_EQ(made_ifaces(net, "host"), std::set<std::string>{});
  EXPECT_EQ(made_ifaces(net, "1"), std::set<std::string>{});
  EXPECT_EQ(neighbours_of(net, "host"), (std::map<std::string, std::string>{}));
  EXPECT_EQ(neighbours_of(net, "1"), (std::map<std::string, std::string>{}));
  const auto [sas, sps] = security(dump("ipsec"));
  EXPECT_TRUE(sas.empty());
  EXPECT_TRUE(sps.empty());
  EXPECT_EQ(guard_rules(dump("pf")), 0U) << dump("pf");
  EXPECT_TRUE(capture.contains(
      {.level = Level::info, .message = "no overlay network on this node; DNS responder stopped"}));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "overlay torn down",
                           .fields = {{"report",
                                       "destroyed 1 epair(s), 1 bridge(s), 1 vtep(s); adopted 0 "
                                       "epair(s), 0 bridge(s)"}}}),
            1U);
  run([&]() -> boost::asio::awaitable<void> {
    auto held = co_await manager->records().lock();
    EXPECT_TRUE(manager->records().get(held).networks.empty());
  }());
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
