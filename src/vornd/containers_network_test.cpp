// The daemon's start of the node-local network over the stand-ins (state mode).
#include "vornd/containers_network.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace vorn::daemon::containers_network_test {
namespace {

namespace fs = std::filesystem;

struct NodeNetworkSim : hostsim::testing::SimRootFixture {
  Config config = Config::from_file(ConfigFile{}, "n1");
  void SetUp() override {
    SimRootFixture::SetUp();
    // Follows the base set-up because the state directory lies under the simulated root.
    config.state_dir = sim / "state";
  }
  // Names the daemon's binary as the helper's executable, since the path of the running process
  // would be the test binary's. `node` is held by reference and must outlive the await.
  boost::asio::awaitable<std::shared_ptr<net::NetworkManager>> start(
      node::NodeRuntime& node, std::optional<std::string> egress) {
    co_return co_await start_node_network(node, config, std::move(egress),
                                          jail_arp_neighbours(VORN_TEST_VORND_BIN));
  }
  // The chain of the start's failure, outermost first.
  std::vector<std::string> failure(node::NodeRuntime& node) {
    // A start that succeeds gives an empty chain, so the callers assert the size before they index
    // it.
    try {
      run(start(node, "em0"));
    } catch (const std::exception& e) {
      return error_chain(e);
    }
    return {};
  }
};

TEST_F(NodeNetworkSim, DefaultsGiveTheReadyLineAndTheBackendReadsThePlan) {
  node::NodeRuntime node(config.network_pool);
  // In place before the start, because the ready line is logged while the start runs.
  logging::ScopedCapture capture;
  const auto manager = run(start(node, "em0"));
  EXPECT_EQ(capture.count({.target = "vornd::node",
                           .message = "node-local network ready",
                           .fields = {{"network", "vorn"},
                                      {"bridge", "vorn0"},
                                      {"subnet", "10.88.0.0/16"},
                                      {"gateway", "10.88.0.1"},
                                      {"pf_mode", "check"}}}),
            1U);
  const std::string commands = ctl({"log"}).out;
  EXPECT_NE(commands.find("/sbin/ifconfig bridge create name vorn0\n"), std::string::npos);
  EXPECT_NE(commands.find("/sbin/pfctl -nf -\n"), std::string::npos) << "check mode validates";
  EXPECT_EQ(commands.find("vorn/nat"), std::string::npos) << "check mode loads nothing";

  // The address manager reads the plan of the manager the start answered.
  ASSERT_TRUE(node.addresses);
  ASSERT_TRUE(manager);
  const core::Id task = core::Id::generate();
  ASSERT_TRUE(manager->ipam()->allocate("vorn", task.str()));
  auto ipam = node.addresses->open(config.state_dir / "net", config.network_pool);
  EXPECT_EQ(ipam->subnet("vorn")->to_string(), "10.88.0.0/16");
  EXPECT_EQ(ipam->address_of("vorn", task)->to_string(), "10.88.0.2");
  // The manager's plan is held in memory: the address manager answers it without a read.
  EXPECT_EQ(node.addresses->held(config.state_dir / "net", config.network_pool), ipam);

  // A second start adopts the bridge.
  ASSERT_EQ(ctl({"log", "--clear"}).exit_code, 0);
  // A fresh runtime over the same state directory and the same simulated host, where vorn0 already
  // exists. The log was cleared, so a "create" found below could come only from this start.
  node::NodeRuntime again(config.network_pool);
  run(start(again, "em0"));
  EXPECT_EQ(ctl({"log"}).out.find("create"), std::string::npos);
}

TEST_F(NodeNetworkSim, NetworkNameNamesBridgeAndGroupAndPfModeMaps) {
  config.network_name = "x";
  config.pf_mode = PfModeConfig::enforce;
  // Only the mapping is checked here and no network is started. Enforce is covered through the
  // configuration, the other two modes by direct calls.
  const auto cfg = network_manager_config(config, "em0");
  EXPECT_EQ(cfg.bridge, "x0");
  EXPECT_EQ(cfg.group, "x");
  EXPECT_EQ(cfg.ipam_dir, config.state_dir / "net");
  EXPECT_EQ(cfg.pf_mode, net::PfMode::Enforce);
  EXPECT_EQ(pf_mode_of(PfModeConfig::disabled), net::PfMode::Disabled);
  EXPECT_EQ(pf_mode_of(PfModeConfig::check), net::PfMode::CheckOnly);
}

TEST_F(NodeNetworkSim, ACorruptPlanAndAFailingBridgeAreFatalWithTheirContexts) {
  fs::create_directories(config.state_dir / "net");
  // The plan's file is named after the network, so opening the manager for "vorn" reads this one,
  // and a lone brace is not complete JSON.
  std::ofstream(config.state_dir / "net" / "vorn.json") << "{";
  node::NodeRuntime node(config.network_pool);
  auto chain = failure(node);
  // Exactly two: the start's own context and the manager's error as its cause.
  ASSERT_EQ(chain.size(), 2U);
  EXPECT_EQ(chain[0], "failed to open the node-local network manager");
  // rfind with position 0 is a starts-with test: the text up to "invalid JSON: " is fixed, and
  // what the JSON parser adds after it is left open.
  EXPECT_EQ(
      chain[1].rfind("corrupt IPAM state file " +
                         (config.state_dir / "net" / "vorn.json").string() + ": invalid JSON: ",
                     0),
      0U)
      << chain[1];
  EXPECT_EQ(ctl({"log"}).out, "") << "no command before the plan is open";

  // Without the corrupt plan the second start gets past opening the manager and reaches the
  // bridge, where the fault set next makes `ifconfig bridge create` fail.
  fs::remove(config.state_dir / "net" / "vorn.json");
  ASSERT_EQ(ctl({"fault", "add", "ifconfig", "--args", "bridge create", "--exit", "1", "--stderr",
                 "ifconfig: SIOCIFCREATE2: Operation not permitted"})
                .exit_code,
            0);
  chain = failure(node);
  ASSERT_GE(chain.size(), 2U);
  EXPECT_EQ(chain[0], "failed to bring up the node-local bridge network");
  EXPECT_NE(chain[1].find("Operation not permitted"), std::string::npos) << chain[1];
  // Both failed starts used this runtime, and neither filled its address seam.
  EXPECT_FALSE(node.addresses);
}

TEST_F(NodeNetworkSim, TheAgentSeamAttachesListsPublishesAndDetaches) {
  node::NodeRuntime node(config.network_pool);
  auto manager =
      run(start_node_network(node, config, std::nullopt, jail_arp_neighbours(VORN_TEST_VORND_BIN)));
  // An ACTIVE vnet jail, registered as the jail stand-in records one.
  vorn::platform::sim::replace_jail_table(
      sim, nlohmann::json::parse(R"({"next_jid":2,"jails":{"j1":{"jid":1,"state":"ACTIVE"}}})"));
  const ManagerTaskNetwork seam(manager);
  const auto got = run(seam.attach_task("t1", "j1", false));
  EXPECT_EQ(got,
            (agent::TaskAttachment{"epair0a", "epair0b", *core::Ipv4Addr::parse("10.88.0.2")}));
  EXPECT_EQ(run(seam.list_owned()), (std::vector<agent::OwnedIface>{{"epair0a", "t1"}}));
  run(seam.publish_ports("t1", {net::PortPublish{8080, got.address, 80, core::PortProtocol::Tcp}}));
  // Called without unpublish_ports first: detaching must also release the address and drop the
  // published port, which the checks below confirm through the plan and the empty redirect tables.
  run(seam.detach_task("t1", got.host_iface, got.address));
  EXPECT_TRUE(run(seam.list_owned()).empty());
  EXPECT_FALSE(manager->address_of("vorn", "t1"));
  auto applied = run(manager->rdr_applied());
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->tables.empty());

  try {
    run(seam.attach_task("t2", "nojail", true));
    ADD_FAILURE() << "attached to a missing jail";
  } catch (const agent::NetError& e) {
    // Only the start of the text is compared. It names the failed step and says that the attach
    // was rolled back; the reason that follows is left open.
    EXPECT_EQ(std::string(e.message())
                  .rfind("attaching task t2 to jail 'nojail' failed at step "
                         "move-to-jail (rolled back: true): ",
                         0),
              0U)
        << e.message();
  }
}

// The port sweep's passes through the daemon's host: pfctl runs only when something changed,
// and the forced pass reloads the same anchor.
TEST_F(NodeNetworkSim, PortPassesOverTheDaemonsManagerRunPfctlOnlyOnChange) {
  // The default check mode only validates rules and loads none, so the pfctl loads looked for
  // below need enforce.
  config.pf_mode = PfModeConfig::enforce;
  node::NodeRuntime node(config.network_pool);
  auto manager =
      run(start_node_network(node, config, std::nullopt, jail_arp_neighbours(VORN_TEST_VORND_BIN)));
  ASSERT_TRUE(node.proxy);
  // start_node_network does not set the runtime's network name, so the test does it before the
  // port sweep's parts are made from the runtime.
  node.network_name = config.network_name;
  const core::Id task_id = core::Id::generate();
  ASSERT_TRUE(manager->ipam()->allocate("vorn", task_id.str()));
  const core::Id node_id = core::Id::generate();
  auto task = std::make_shared<core::Task>();
  task->id = task_id;
  // The same id is passed to every pass, which ties the task to the node being reconciled.
  task->node_id = node_id;
  task->status.state = core::TaskState::Running;
  task->desired_state = core::DesiredState::Running;
  task->endpoint = core::Endpoint{};
  task->endpoint->ports.push_back(
      core::PortConfig{"", core::PortProtocol::Tcp, 80, 8080, core::PublishMode::Host});
  const reconcile::TaskList tasks = {task};
  const auto parts = reconcile::ports_node(node, node_ports_host(node, manager));
  ASSERT_EQ(ctl({"log", "--clear"}).exit_code, 0);
  // Runs one pass and returns its result with the commands it caused, clearing the log so that the
  // next pass starts from nothing. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value, and value_or keeps a failed pass from reading an empty result.
  auto pass = [&](bool force) {
    const auto done =
        run(reconcile::reconcile_ports_over(tasks, std::nullopt, node_id.str(), parts, force));
    const std::string commands = ctl({"log"}).out;
    EXPECT_EQ(ctl({"log", "--clear"}).exit_code, 0);
    EXPECT_TRUE(done.has_value());
    return std::make_pair(done.value_or(net::PortsConverged{}), commands);
  };
  const auto [first, first_commands] = pass(false);
  EXPECT_EQ(first, (net::PortsConverged{.tasks = 1, .redirects = 1, .changed = true}));
  EXPECT_NE(first_commands.find("/sbin/pfctl -a vorn/rdr -f -\n"), std::string::npos);
  // The table's name carries the host port, the protocol and the task's port: 8080, tcp and 80.
  const auto members =
      tool("/sbin/pfctl", {"-a", "vorn/rdr", "-t", "vorn_p8080_tcp_80", "-T", "show"});
  EXPECT_EQ(members.out, "   10.88.0.2\n");
  ASSERT_EQ(ctl({"log", "--clear"}).exit_code, 0);
  const auto [second, second_commands] = pass(false);
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(second_commands, "");
  // A forced pass loads the rules again even though nothing differs, so `changed` stays false
  // while pfctl does run.
  const auto [forced, forced_commands] = pass(true);
  EXPECT_FALSE(forced.changed);
  EXPECT_NE(forced_commands.find("/sbin/pfctl -a vorn/rdr -f -\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn::daemon::containers_network_test
