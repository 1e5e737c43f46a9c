/*
 * Drives a NetworkManager over simulated ifconfig and pfctl and checks the exact commands it
 * issues, the pf rules left behind and the errors it throws. A test opens a manager on the
 * fixture's configuration, runs its coroutines to the end with run, then compares the text from
 * log with the expected command sequence. Reading the log also empties it, so an expectation
 * covers the commands since the previous read. Commands a test issues itself through sh or tool
 * land in the same log, which is why setup is followed by a bare log() before the manager acts.
 * State that must outlive one manager, the address plan and the simulated bridge, sits under the
 * sim root, so a second manager in the same test finds what the first one left.
 */
#include "vorn-net/manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/log/log_capture.hpp"

namespace vorn::net {
namespace {

namespace fs = std::filesystem;

// The manager over the real wrappers, pointed at the hostsim stand-ins (state mode).
struct ManagerSim : hostsim::testing::SimRootFixture {
  NetworkManagerConfig config(PfMode mode = PfMode::Enforce,
                              std::optional<std::string> egress = "em0") {
    return NetworkManagerConfig{.network_name = "vorn",
                                .bridge = "vorn0",
                                .group = "vorn",
                                .ipam_dir = sim / "state" / "net",
                                .egress_if = std::move(egress),
                                .pf_mode = mode,
                                .pool = *parse_subnet("10.88.0.0/16")};
  }
  // Opening reads the address plan, so this can throw NetError before there is a manager to call.
  std::shared_ptr<NetworkManager> manager(NetworkManagerConfig cfg) {
    return NetworkManager::open(std::move(cfg));
  }
  // The commands run since the last call, one rendered line each.
  std::string log() {
    // Read first, then clear: the other order would lose the commands. The output is returned even
    // when clearing fails, which is only recorded as a test failure.
    auto out = ctl({"log"});
    EXPECT_EQ(ctl({"log", "--clear"}).exit_code, 0);
    return out.out;
  }
  // ensure_host_network as a task whose result the test runner can hold.
  static boost::asio::awaitable<std::optional<HostNetwork>> ensure(
      std::shared_ptr<NetworkManager> m) {
    // The shared_ptr is taken by value so that the coroutine's frame owns a reference. A caller
    // may then pass a temporary, as in run(ensure(manager(cfg))), and the manager lives until the
    // coroutine ends.
    co_return co_await m->ensure_host_network();
  }
  static void sh(const std::string& path, std::vector<std::string> args) {
    // ASSERT_EQ needs a function returning void and leaves only this helper: after a failed setup
    // command the test is marked failed but still runs on.
    auto out = tool(path, std::move(args));
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
};

TEST_F(ManagerSim, FreshHostEnforceWithEgress) {
  auto m = manager(config());
  EXPECT_EQ(log(), "") << "open runs no command";
  logging::ScopedCapture capture;
  const HostNetwork net = *run(ensure(m));
  EXPECT_EQ(net.bridge, "vorn0");
  EXPECT_EQ(net.subnet.to_string(), "10.88.0.0/24");
  EXPECT_EQ(net.gateway.to_string(), "10.88.0.1");
  EXPECT_EQ(log(),
            "/sbin/ifconfig vorn0\n"
            "/sbin/ifconfig bridge create name vorn0\n"
            "/sbin/ifconfig vorn0 group vorn\n"
            "/sbin/ifconfig vorn0 description vorn:network:vorn\n"
            "/sbin/ifconfig vorn0\n"
            "/sbin/ifconfig vorn0 ether 02:42:0a:58:00:01\n"
            "/sbin/ifconfig vorn0 inet 10.88.0.1/24\n"
            "/sbin/ifconfig vorn0 up\n"
            "/sbin/pfctl -nf -\n"
            "/sbin/pfctl -a vorn/nat -f -\n"
            "/sbin/pfctl -nf -\n"
            "/sbin/pfctl -a vorn/isolate -f -\n");
  // The plan is stored per network, in a file named after it; later tests seed or damage that file
  // by the same name.
  EXPECT_TRUE(fs::exists(sim / "state" / "net" / "vorn.json"));
  EXPECT_EQ(capture.count({.target = "vorn_net::manager",
                           .message = "host network ensured",
                           .fields = {{"subnet", "10.88.0.0/24"}, {"gateway", "10.88.0.1"}}}),
            1U);
  const auto events = capture.matching({.message = "host network ensured"});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"ensure_host_network"});
  const auto pf = ctl({"dump", "pf"}).out;
  EXPECT_NE(pf.find("nat on em0 inet from 10.88.0.0/24 to any -> (em0)"), std::string::npos) << pf;

  // A second run only looks, brings the bridge up and reloads the NAT anchor; the isolation
  // anchor's text is the one loaded.
  const HostNetwork again = *run(ensure(m));
  EXPECT_EQ(again.subnet, net.subnet);
  // No create, description, group, ether or inet command appears, because each value read back
  // already matches. The vorn/isolate load is missing because this same manager remembers the text
  // it loaded last; a newly opened manager would load it again.
  EXPECT_EQ(log(),
            "/sbin/ifconfig vorn0\n"
            "/sbin/ifconfig vorn0\n"
            "/sbin/ifconfig -g vorn\n"
            "/sbin/ifconfig vorn0\n"
            "/sbin/ifconfig vorn0 up\n"
            "/sbin/pfctl -nf -\n"
            "/sbin/pfctl -a vorn/nat -f -\n");
}

TEST_F(ManagerSim, ForeignDescriptionIsOverwrittenAndGatewayWithOtherPrefixKept) {
  sh("/sbin/ifconfig", {"bridge", "create", "name", "vorn0"});
  sh("/sbin/ifconfig", {"vorn0", "description", "someone else"});
  sh("/sbin/ifconfig", {"vorn0", "inet", "10.88.0.1/16"});
  // Drops the three setup commands from the log, so the comparison below starts with the manager's
  // own first look.
  log();
  auto m = manager(config(PfMode::Enforce, std::nullopt));
  run(ensure(m));
  // The gateway address is present with /16 although the network is a /24, and no inet command
  // follows: the wider prefix is left alone. The group is missing, so it is added after -g vorn
  // does not list the bridge. No vorn/nat load appears because there is no egress interface.
  EXPECT_EQ(log(),
            "/sbin/ifconfig vorn0\n"
            "/sbin/ifconfig vorn0\n"
            "/sbin/ifconfig vorn0 description vorn:network:vorn\n"
            "/sbin/ifconfig -g vorn\n"
            "/sbin/ifconfig vorn0 group vorn\n"
            "/sbin/ifconfig vorn0\n"
            "/sbin/ifconfig vorn0 ether 02:42:0a:58:00:01\n"
            "/sbin/ifconfig vorn0 up\n"
            "/sbin/pfctl -nf -\n"
            "/sbin/pfctl -a vorn/isolate -f -\n");
}

// Without an egress interface there is no NAT rule (the isolation anchor is loaded whatever
// the egress); disabled, no pfctl at all.
TEST_F(ManagerSim, NoNatRuleWhenDisabledOrWithoutEgress) {
  struct Case {
    PfMode mode;
    std::optional<std::string> egress;
  };
  const Case cases[] = {{PfMode::Disabled, "em0"},
                        {PfMode::Enforce, std::nullopt},
                        {PfMode::CheckOnly, std::nullopt}};
  // The bridge and the plan survive from one case to the next, while the manager is new each time.
  // That is why the Enforce case loads vorn/isolate afresh instead of finding its text already
  // applied.
  for (const auto& c : cases) {
    logging::ScopedCapture capture;
    auto m = manager(config(c.mode, c.egress));
    run(ensure(m));
    const std::string commands = log();
    EXPECT_EQ(commands.find("vorn/nat"), std::string::npos) << commands;
    if (c.mode == PfMode::Disabled) {
      EXPECT_EQ(commands.find("pfctl"), std::string::npos);
    }
    // Compares two booleans, so it checks both directions: Enforce must load the anchor, and the
    // other two modes must not.
    EXPECT_EQ(commands.find("pfctl -a vorn/isolate -f -") != std::string::npos,
              c.mode == PfMode::Enforce)
        << commands;
    // Only the first case has both an egress and a rule to report. The other two have no NAT text,
    // so the message with these fields must be absent there.
    EXPECT_EQ(capture.count({.message = "pf disabled; rules not applied",
                             .fields = {{"anchor", "vorn/nat"},
                                        {"rules",
                                         "nat on em0 inet from 10.88.0.0/24 to any -> "
                                         "(em0)"}}}),
              c.mode == PfMode::Disabled ? 1U : 0U);
  }
}

TEST_F(ManagerSim, CheckModeValidatesOnly) {
  logging::ScopedCapture capture;
  auto m = manager(config(PfMode::CheckOnly));
  run(ensure(m));
  const std::string commands = log();
  // The validating command carries no anchor name, so this match alone could come from either
  // anchor's check. The captured message below ties the check to vorn/nat.
  EXPECT_NE(commands.find("/sbin/pfctl -nf -\n"), std::string::npos);
  EXPECT_EQ(commands.find("vorn/nat"), std::string::npos);
  EXPECT_EQ(capture.count({.message = "pf check-only; rules validated, not loaded",
                           .fields = {{"anchor", "vorn/nat"}}}),
            1U);
}

constexpr const char* kIsolationOfTwoNetworks =
    "pass in quick on vorn-br4097 inet from any to 10.100.0.2\n"
    "block drop in quick on vorn-br4097 inet from any to { 10.100.0.0/24, 10.88.0.0/24 }\n"
    "pass in quick on vorn0 inet from any to 10.88.0.1\n"
    "block drop in quick on vorn0 inet from any to { 10.100.0.0/24, 10.88.0.0/24 }\n"
    "pass in quick on vorn_iso inet from any to 10.88.0.1\n"
    "block drop in quick on vorn_iso inet from any to { 10.100.0.0/24, 10.88.0.0/24 }\n"
    "pass out quick on vorn_iso inet from 10.88.0.1 to any\n"
    "block drop out quick on vorn_iso inet from { 10.100.0.0/24, 10.88.0.0/24 } to any\n";

// The node's networks reach one another through nothing of the host, and a port of the isolated
// group reaches only its gateway; the anchor is loaded when a network comes or goes, not again.
TEST_F(ManagerSim, TheIsolationAnchorFollowsTheNodesNetworks) {
  auto m = manager(config());
  run(ensure(m));
  // Asks pfctl for the loaded rules, which is itself a logged command; it therefore shows up at
  // the end of the next expected log.
  const auto shown = [&] { return tool("/sbin/pfctl", {"-a", "vorn/isolate", "-s", "rules"}).out; };
  EXPECT_EQ(shown(),
            "pass in quick on vorn0 inet from any to 10.88.0.1\n"
            "block drop in quick on vorn0 inet from any to 10.88.0.0/24\n"
            "pass in quick on vorn_iso inet from any to 10.88.0.1\n"
            "block drop in quick on vorn_iso inet from any to 10.88.0.0/24\n"
            "pass out quick on vorn_iso inet from 10.88.0.1 to any\n"
            "block drop out quick on vorn_iso inet from 10.88.0.0/24 to any\n");
  log();
  const IsolatedNetwork ov1{"vorn-br4097", *core::Ipv4Cidr::parse("10.100.0.0/24"),
                            *core::Ipv4Addr::parse("10.100.0.2")};
  run(m->isolate_network("ov1", ov1));
  EXPECT_EQ(shown(), kIsolationOfTwoNetworks);
  EXPECT_EQ(log(),
            "/sbin/pfctl -nf -\n/sbin/pfctl -a vorn/isolate -f -\n/sbin/pfctl -a vorn/isolate -s "
            "rules\n");
  // Repeating an identical network and forgetting an unknown one both leave the anchor's text as
  // it was, so not even a validation runs.
  run(m->isolate_network("ov1", ov1));
  run(m->forget_isolated_network("ov9"));
  EXPECT_EQ(log(), "");
  run(m->forget_isolated_network("ov1"));
  EXPECT_NE(log().find("/sbin/pfctl -a vorn/isolate -f -\n"), std::string::npos);
  EXPECT_EQ(shown().find("10.100.0.0/24"), std::string::npos);
  // Without the node-local network only the bridges' rules.
  EXPECT_EQ(isolation_rules({{"ov1", ov1}}, "vorn", "vorn_iso"),
            "pass in quick on vorn-br4097 inet from any to 10.100.0.2\n"
            "block drop in quick on vorn-br4097 inet from any to 10.100.0.0/24\n");
  EXPECT_EQ(isolation_rules({}, "vorn", "vorn_iso"), "");
}

// A published DNS port leaves the responder's port of every overlay gateway of the node alone
// (the node-local gateway holds no responder), from the next write of the redirect anchor on, and
// takes it again when the network goes.
TEST_F(ManagerSim, ThePublishedResponderPortLeavesTheOverlayGateways) {
  auto m = manager(config());
  run(ensure(m));
  const PortPublish dns{53, *core::Ipv4Addr::parse("10.88.0.5"), 53, core::PortProtocol::Udp};
  const std::string pool =
      "table <vorn_p53_udp_53> persist\n"
      "rdr pass inet proto udp from any to (self) port 53 -> <vorn_p53_udp_53> port 53 "
      "round-robin\n";
  run(m->publish_ports("dns", {dns}));
  EXPECT_EQ(run(m->rdr_applied())->rules, pool);
  for (const auto& [name, bridge, subnet, gateway] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"ov1", "vorn-br4097", "10.100.0.0/24", "10.100.0.2"},
           {"ov2", "vorn-br4098", "10.101.0.0/24", "10.101.0.2"}}) {
    run(m->isolate_network(name, IsolatedNetwork{bridge, *core::Ipv4Cidr::parse(subnet),
                                                 *core::Ipv4Addr::parse(gateway)}));
  }
  // isolate_network only records the gateways for vorn/rdr and does not write that anchor.
  // Publishing the same list again causes the write that picks them up.
  run(m->publish_ports("dns", {dns}));
  // The exception must come before the rdr rule, since pf takes the first matching translation
  // rule. The gateways come from an ordered set, so their order does not depend on which network
  // was added first.
  const std::string kept = "no rdr inet proto udp from any to { 10.100.0.2, 10.101.0.2 } port 53\n";
  EXPECT_EQ(run(m->rdr_applied())->rules, kept + pool);
  EXPECT_EQ(tool("/sbin/pfctl", {"-a", "vorn/rdr", "-s", "rules"}).out, kept + pool);
  run(m->forget_isolated_network("ov2"));
  run(m->forget_isolated_network("ov1"));
  run(m->publish_ports("dns", {dns}));
  EXPECT_EQ(run(m->rdr_applied())->rules, pool);
}

TEST_F(ManagerSim, ApplyPfInEnforceFlushesForEmptyRules) {
  auto m = manager(config());
  // Empty text skips the validation and flushes the translation rules and the filter rules
  // separately, as one anchor can hold both kinds.
  run(m->apply_pf("vorn/rdr", ""));
  EXPECT_EQ(log(), "/sbin/pfctl -a vorn/rdr -F nat\n/sbin/pfctl -a vorn/rdr -F rules\n");
}

TEST_F(ManagerSim, FailuresComeBackAsNetErrors) {
  // Makes just the "vorn0 up" call fail. It is the last ifconfig step, so the absence of pfctl
  // from the log shows that no rules are touched once the bridge setup fails.
  ASSERT_EQ(ctl({"fault", "add", "ifconfig", "--args", "vorn0 up", "--exit", "1", "--stderr",
                 "ifconfig: boom"})
                .exit_code,
            0);
  auto m = manager(config());
  auto e = error_of<NetError>(ensure(m));
  EXPECT_EQ(e.kind(), NetError::Kind::Ifconfig);
  ASSERT_NE(e.ifconfig(), nullptr);
  EXPECT_NE(e.message().find("ifconfig: boom"), std::string::npos) << e.message();
  EXPECT_EQ(log().find("pfctl"), std::string::npos);
}

TEST_F(ManagerSim, FullPoolFailsBeforeAnyCommandAndCorruptPlanFailsOpen) {
  auto cfg = config();
  // The pool is exactly one /24, and the stored network "other" occupies it, so nothing is left to
  // carve for "vorn". Opening still succeeds; the error comes from ensure_host_network, before it
  // looks at the bridge.
  cfg.pool = *parse_subnet("10.88.0.0/24");
  fs::create_directories(cfg.ipam_dir);
  std::ofstream(cfg.ipam_dir / "other.json")
      << R"({"name":"other","subnet":"10.88.0.0/24","allocations":{}})";
  auto m = manager(cfg);
  auto e = error_of<NetError>(ensure(m));
  EXPECT_EQ(e.kind(), NetError::Kind::Ipam);
  EXPECT_EQ(e.ipam()->kind(), IpamError::Kind::PoolExhausted);
  EXPECT_EQ(log(), "");

  std::ofstream(cfg.ipam_dir / "vorn.json") << "{";
  try {
    manager(cfg);
    // Without this the test would pass silently if opening did not throw.
    ADD_FAILURE() << "opened a corrupt plan";
  } catch (const NetError& err) {
    EXPECT_EQ(err.kind(), NetError::Kind::Ipam);
    EXPECT_EQ(err.ipam()->kind(), IpamError::Kind::Corrupt);
  }
  // A network that never got a subnet and an unknown name both give no address rather than an
  // error.
  EXPECT_FALSE(m->address_of("vorn", "t1"));
  EXPECT_FALSE(m->address_of("nope", "t1"));
}

// A stored /24 network that grows to the pool's share at open: the bridge's gateway takes the
// wider prefix, every other address of the bridge stays, and the tasks keep their addresses.
TEST_F(ManagerSim, ABridgeIsReAddressedWhenItsNetworkGrows) {
  // The bridge's addresses before the daemon opens the grown network, in this order.
  const std::vector<std::vector<std::string>> cases = {
      {"10.88.0.1/24"},
      {"10.88.0.1/24", "192.168.77.1/24"},
      {"192.168.77.1/24", "10.88.0.1/24", "172.31.9.1/16"},
  };
  for (const auto& addrs : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(addrs, " ")));
    auto cfg = config(PfMode::Enforce, std::nullopt);
    cfg.network_prefix = 16;
    fs::remove_all(cfg.ipam_dir);
    fs::create_directories(cfg.ipam_dir);
    std::ofstream(cfg.ipam_dir / "vorn.json")
        << R"({"name":"vorn","subnet":"10.88.0.0/24","allocations":{)"
        << R"("a0000000000000000000000a0":"10.88.0.2","b0000000000000000000000b0":"10.88.0.254"}})";
    sh("/sbin/ifconfig", {"bridge", "create", "name", "vorn0"});
    // alias adds each address beside the earlier ones; without it a later address would replace
    // the first instead of building the list.
    for (const auto& addr : addrs) sh("/sbin/ifconfig", {"vorn0", "inet", addr, "alias"});
    log();

    auto m = manager(cfg);
    const HostNetwork net = *run(ensure(m));
    EXPECT_EQ(net.subnet.to_string(), "10.88.0.0/16");
    EXPECT_EQ(net.gateway.to_string(), "10.88.0.1");
    const std::string bridge = tool("/sbin/ifconfig", {"vorn0"}).out;
    EXPECT_NE(bridge.find("inet 10.88.0.1 netmask 0xffff0000"), std::string::npos) << bridge;
    EXPECT_EQ(bridge.find("inet 10.88.0.1 netmask 0xffffff00"), std::string::npos) << bridge;
    for (const auto& addr : addrs) {
      if (addr.starts_with("10.88.")) continue;
      const std::string mask = addr.ends_with("/24") ? "0xffffff00" : "0xffff0000";
      EXPECT_NE(bridge.find("inet " + addr.substr(0, addr.find('/')) + " netmask " + mask),
                std::string::npos)
          << addr << "\n"
          << bridge;
    }
    EXPECT_EQ(m->address_of("vorn", "a0000000000000000000000a0")->to_string(), "10.88.0.2");
    EXPECT_EQ(m->address_of("vorn", "b0000000000000000000000b0")->to_string(), "10.88.0.254");

    // Opened again (a restart before any task), the bridge keeps the same addresses.
    run(ensure(manager(cfg)));
    // Sorted so that only the set of addresses and masks counts, not their order on the interface.
    // The space after "inet" keeps inet6 lines out.
    const auto inet_lines = [](const std::string& text) {
      std::vector<std::string> out;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("\tinet ")) out.push_back(line);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(inet_lines(tool("/sbin/ifconfig", {"vorn0"}).out), inet_lines(bridge));
    // The next round creates vorn0 again with its own addresses, so this one must be gone first.
    sh("/sbin/ifconfig", {"vorn0", "destroy"});
  }
}

}  // namespace
}  // namespace vorn::net
