// Applying network assignments: what is recorded, what runs, and what the sink hook reports.
#include <gtest/gtest.h>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-overlay/dataplane/runner.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace ov = vorn::overlay;
namespace t = testing;

// IPsec on the setkey stand-in, the guard and every VTEP command scripted.
struct ApplyNetwork : hostsim::testing::SimRootFixture {
  // The base fixture is set up first. The manager is built last because it takes the tools by
  // move, so each replacement has to be in place before that line. The fixture keeps a shared
  // pointer to each scripted runner, which lets a test add expectations and read the calls after
  // the manager owns the tools.
  void SetUp() override {
    SimRootFixture::SetUp();
    auto tools = OverlayTools::system("vorn");
    tools.ipsec = ov::ipsec::Ipsec(std::make_shared<vorn::FailureCountingRunner>(setkey_runs),
                                   std::string(VORN_TEST_TOOL_PREFIX) + "/sbin/setkey");
    tools.guard =
        std::make_shared<Guard>("/sbin/sysctl", "/sbin/pfctl", "/sbin/ifconfig", guard_runs);
    tools.vxlan = ov::Vxlan(std::make_shared<vorn::FailureCountingRunner>(vtep_runs),
                            "/sbin/ifconfig", "/sbin/kldload", "vorn");
    tools.dns.port = 0;
    manager = t::test_manager(io.get_executor(), std::move(tools));
  }
  void with_identity() { run(t::seed_identity(*manager, t::identity(me, "192.0.2.10"))); }
  // Each caller gets the same network and one remote endpoint: task 'a' on node 'p', behind the
  // VTEP 192.0.2.11. Fields set after overlay_network returns replace what that helper put there.
  // Tests vary the result by editing it before the apply.
  dispatcher::NetworkAssignment assignment(bool encrypted, std::vector<core::NetworkKey> keys) {
    dispatcher::NetworkAssignment a;
    a.network = t::overlay_network('n', "net1", encrypted, 4800, std::move(keys));
    a.network.vni = 4096;
    a.network.subnet = "10.0.9.0/24";
    // The entry for this node is a precondition for programming: a network whose gateway map lacks
    // it is not programmable here, and a test would then stop at that reason instead of its own.
    a.network.node_gateways.emplace(me, "10.0.9.2");
    dispatcher::NetworkEndpoint e;
    e.task_id = t::id_of('a');
    e.node_id = t::id_of('p');
    e.addr = t::ip("10.0.9.6");
    e.vtep = t::ip("192.0.2.11");
    a.endpoints.emplace(e.task_id, e);
    return a;
  }
  // Returns copies made under the records lock, so a test can inspect them after the lock is
  // released. The lambda is a coroutine that uses its captured this; its closure lives until the
  // end of the full expression, which is long enough because run returns the finished result.
  std::pair<std::set<core::Id>, std::map<core::Id, NetworkState>> recorded() {
    return run([this]() -> boost::asio::awaitable<
                            std::pair<std::set<core::Id>, std::map<core::Id, NetworkState>>> {
      auto held = co_await manager->records().lock();
      co_return std::pair{manager->records().get(held).non_overlay,
                          manager->records().get(held).networks};
    }());
  }
  // Matches the exact text that on_network_assigned logs, so rewording the message there makes
  // these counts drop to zero.
  std::size_t hook_errors() const {
    return capture.count({.level = Level::error,
                          .target = "vornd::overlay",
                          .message = "cannot program this node's segment of an overlay network; "
                                     "the periodic resync and the next task attach will retry"});
  }

  // Declared before the manager and so destroyed after it, which keeps the capture in place for
  // whatever the manager logs up to its end.
  logging::ScopedCapture capture;
  const core::Id me = t::id_of('m');
  std::shared_ptr<ScriptedRunner> setkey_runs = std::make_shared<ScriptedRunner>();
  std::shared_ptr<ScriptedRunner> guard_runs = std::make_shared<ScriptedRunner>();
  std::shared_ptr<ScriptedRunner> vtep_runs = std::make_shared<ScriptedRunner>();
  std::shared_ptr<OverlayManager> manager;
};

TEST_F(ApplyNetwork, ABridgeNetworkIsOnlyNoted) {
  with_identity();
  auto a = assignment(false, {});
  a.network.spec.driver = core::NetworkDriver::Bridge;
  // The driver is checked before the identity and before any tool is used, so the identity given
  // above only rules out its absence as the reason that nothing ran.
  run(manager->apply_network(a));
  const auto [non_overlay, networks] = recorded();
  EXPECT_TRUE(non_overlay.contains(a.id()));
  EXPECT_TRUE(networks.empty());
  EXPECT_TRUE(vtep_runs->calls().empty());
  EXPECT_TRUE(setkey_runs->calls().empty());
}

TEST_F(ApplyNetwork, BeforeAnIdentityNothingIsRecordedAndTheHookSaysSo) {
  // apply_network looks for the identity before it inserts the network, so this throw leaves the
  // map of networks empty.
  EXPECT_EQ(error_of<OverlayError>(manager->apply_network(assignment(false, {}))).kind(),
            OverlayError::Kind::NoIdentity);
  EXPECT_TRUE(recorded().second.empty());
  run(manager->on_network_assigned(assignment(false, {})));
  EXPECT_EQ(hook_errors(), 1U);
  // The hook notifies the feed after its try block, so a failed apply wakes it just as a
  // successful one does.
  EXPECT_TRUE(manager->dns().feed().try_take());
  EXPECT_TRUE(setkey_runs->calls().empty());
}

TEST_F(ApplyNetwork, AnEncryptedNetworkWithoutKeysIsRecordedAndIpsecStillRuns) {
  with_identity();
  const std::string setkey = std::string(VORN_TEST_TOOL_PREFIX) + "/sbin/setkey";
  setkey_runs->expect({setkey, "-D"}, CommandOutput{"No SAD entries.\n", "", 0, std::nullopt});
  setkey_runs->expect({setkey, "-DP"}, CommandOutput{"No SPD entries.\n", "", 0, std::nullopt});
  // IPsec is reconciled before the network is programmed, so these guard commands are due even
  // though programming then stops for want of keys. The check for unmet expectations at the end
  // proves that they ran.
  guard_runs->expect({"/sbin/sysctl", "net.enc.in.ipsec_filter_mask=2"}, {"", "", 0, {}});
  guard_runs->expect({"/sbin/ifconfig", "enc0", "up"}, {"", "", 0, {}});
  guard_runs->expect({"/sbin/pfctl", "-a", "vorn/guard", "-f", "-"}, {"", "", 0, {}});
  run(manager->apply_network(assignment(true, {})));
  const auto networks = recorded().second;
  ASSERT_EQ(networks.size(), 1U);
  const NetworkState& state = networks.begin()->second;
  EXPECT_EQ(state.endpoints.size(), 1U);
  // The apply above returned without throwing: a keyring that has not arrived is logged at info
  // level and leaves the segment unbuilt, and is not treated as an error.
  EXPECT_FALSE(state.segment_ready);
  const auto events = capture.matching(
      {.level = Level::info, .message = "overlay network recorded but not programmed yet"});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_NE(events[0].field_text("error")->find("the leader has not shipped its keyring yet"),
            std::string::npos);
  EXPECT_EQ(setkey_runs->calls().size(), 2U);  // the two dumps: nothing to secure yet
  EXPECT_TRUE(vtep_runs->calls().empty());
  EXPECT_TRUE(guard_runs->unmet_expectations().empty());
}

TEST_F(ApplyNetwork, ABlackholePeerStopsTheProgrammingAndTheHookReportsIt) {
  with_identity();
  auto a = assignment(false, {});
  a.endpoints.begin()->second.vtep = t::ip("192.0.2.254");  // this node's blackhole
  // The record is written in an earlier lock scope than the programming, so the failure does not
  // undo it. The error is held back until after the DNS refresh, then rethrown to the hook, which
  // logs it once.
  run(manager->on_network_assigned(a));
  EXPECT_EQ(hook_errors(), 1U);
  EXPECT_TRUE(manager->dns().feed().try_take());
  EXPECT_EQ(recorded().second.size(), 1U);  // recorded all the same, for the next pass
  EXPECT_TRUE(vtep_runs->calls().empty());
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
