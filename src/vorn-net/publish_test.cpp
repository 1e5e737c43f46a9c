#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {
namespace {

core::Ipv4Addr ip4(std::string_view text) { return *core::Ipv4Addr::parse(text); }

PortPublish tcp(std::uint16_t published, std::string_view addr, std::uint16_t target) {
  return PortPublish{published, ip4(addr), target, core::PortProtocol::Tcp};
}

NetworkManagerConfig publish_config(std::filesystem::path dir, PfMode mode) {
  return NetworkManagerConfig{.network_name = "vorn",
                              .bridge = "vorn0",
                              .group = "vorn",
                              .ipam_dir = std::move(dir),
                              .egress_if = std::nullopt,
                              .pf_mode = mode,
                              .pool = *parse_subnet("10.88.0.0/16")};
}

// The manager over the pfctl stand-in (state mode) in a chosen pf mode.
struct PublishSim : hostsim::testing::SimRootFixture {
  std::shared_ptr<NetworkManager> open_manager(PfMode mode) {
    return NetworkManager::open(publish_config(sim / "state" / "net", mode));
  }
  std::string commands() {
    auto out = ctl({"log"});
    EXPECT_EQ(ctl({"log", "--clear"}).exit_code, 0);
    return out.out;
  }
  // The members the stand-in holds in a table of the redirect anchor, one a line; the command
  // log is cleared after the look.
  std::string members(const std::string& table) {
    const auto shown = tool("/sbin/pfctl", {"-a", "vorn/rdr", "-t", table, "-T", "show"});
    EXPECT_EQ(ctl({"log", "--clear"}).exit_code, 0);
    return shown.exit_code == 0 ? shown.out : "(no table)";
  }
};

constexpr const char* kTwoPools =
    "table <vorn_p8080_tcp_80> persist\n"
    "rdr pass inet proto tcp from any to (self) port 8080 -> <vorn_p8080_tcp_80> port 80 "
    "round-robin\n"
    "table <vorn_p10080_tcp_80> persist\n"
    "rdr pass inet proto tcp from any to (self) port 10080 -> <vorn_p10080_tcp_80> port 80 "
    "round-robin\n";

TEST_F(PublishSim, PoolsTablesOrderRepublishAndLastRemovalInEnforce) {
  auto m = open_manager(PfMode::Enforce);
  run(m->publish_ports("t1", {tcp(8080, "10.88.0.2", 80)}));
  run(m->publish_ports("t2", {tcp(8080, "10.88.0.3", 80), tcp(10080, "10.88.0.3", 80)}));
  auto applied = run(m->rdr_applied());
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->rules, kTwoPools);
  // Each change of the rules is one load that sets every pool's members too.
  EXPECT_EQ(commands(),
            // t1 alone
            "/sbin/pfctl -nf -\n"
            "/sbin/pfctl -a vorn/rdr -f -\n"
            // both
            "/sbin/pfctl -nf -\n"
            "/sbin/pfctl -a vorn/rdr -f -\n");
  EXPECT_EQ(members("vorn_p8080_tcp_80"), "   10.88.0.2\n   10.88.0.3\n");
  EXPECT_EQ(members("vorn_p10080_tcp_80"), "   10.88.0.3\n");
  EXPECT_EQ(rules_with_members(applied->rules, applied->tables),
            "table <vorn_p8080_tcp_80> persist { 10.88.0.2, 10.88.0.3 }\n"
            "rdr pass inet proto tcp from any to (self) port 8080 -> <vorn_p8080_tcp_80> port 80 "
            "round-robin\n"
            "table <vorn_p10080_tcp_80> persist { 10.88.0.3 }\n"
            "rdr pass inet proto tcp from any to (self) port 10080 -> <vorn_p10080_tcp_80> port 80 "
            "round-robin\n");

  logging::ScopedCapture capture;
  run(m->publish_ports("t2", {tcp(8080, "10.88.0.3", 80), tcp(10080, "10.88.0.3", 80)}));
  EXPECT_EQ(commands(), "") << "an identical republish runs no pfctl";
  EXPECT_EQ(capture.count({.message = "published ports reloaded"}), 0U);

  // One member moves: only its table is pushed, the anchor is not reloaded.
  run(m->publish_ports("t1", {tcp(8080, "10.88.0.9", 80)}));
  EXPECT_EQ(commands(),
            "/sbin/pfctl -a vorn/rdr -t vorn_p8080_tcp_80 -T replace 10.88.0.3 "
            "10.88.0.9\n");
  EXPECT_EQ(capture.count({.message = "published ports reloaded"}), 1U);

  EXPECT_EQ(members("vorn_p8080_tcp_80"), "   10.88.0.3\n   10.88.0.9\n");

  // A forced write reloads everything with its members, kills nothing, and applied nothing new.
  ASSERT_EQ(
      tool("/sbin/pfctl", {"-a", "vorn/rdr", "-t", "vorn_p8080_tcp_80", "-T", "flush"}).exit_code,
      0);
  commands();
  EXPECT_FALSE(run(m->write_rdr(true, [](PublicationMap&) {})));
  EXPECT_EQ(commands(),
            "/sbin/pfctl -nf -\n"
            "/sbin/pfctl -a vorn/rdr -f -\n");
  EXPECT_EQ(members("vorn_p8080_tcp_80"), "   10.88.0.3\n   10.88.0.9\n");
  EXPECT_EQ(members("vorn_p10080_tcp_80"), "   10.88.0.3\n");

  run(m->unpublish_ports("t1"));
  commands();
  run(m->unpublish_ports("t2"));
  EXPECT_EQ(commands(),
            "/sbin/pfctl -a vorn/rdr -F nat\n"
            "/sbin/pfctl -a vorn/rdr -F rules\n"
            "/sbin/pfctl -a vorn/rdr -t vorn_p10080_tcp_80 -T kill\n"
            "/sbin/pfctl -a vorn/rdr -t vorn_p8080_tcp_80 -T kill\n");
  EXPECT_EQ(capture.count({.message = "published ports removed"}), 2U);
}

TEST_F(PublishSim, UnpublishOfAnUnknownTaskFirstWriteFlushesAndLogs) {
  auto m = open_manager(PfMode::Enforce);
  logging::ScopedCapture capture;
  run(m->unpublish_ports("ghost"));
  EXPECT_EQ(commands(), "/sbin/pfctl -a vorn/rdr -F nat\n/sbin/pfctl -a vorn/rdr -F rules\n");
  EXPECT_EQ(capture.count({.message = "published ports removed"}), 1U);
  run(m->unpublish_ports("ghost"));
  EXPECT_EQ(commands(), "");
  EXPECT_EQ(capture.count({.message = "published ports removed"}), 1U);
}

TEST_F(PublishSim, CheckOnlyAndDisabledModes) {
  {
    auto m = open_manager(PfMode::CheckOnly);
    logging::ScopedCapture capture;
    run(m->publish_ports("t1", {tcp(8080, "10.88.0.2", 80)}));
    run(m->unpublish_ports("t1"));
    EXPECT_EQ(commands(), "/sbin/pfctl -nf -\n");
    EXPECT_EQ(capture.count({.message = "pf check-only; rules validated, not loaded",
                             .fields = {{"anchor", "vorn/rdr"}}}),
              2U);
    EXPECT_EQ(capture.count({.message = "pf check-only; table membership not pushed",
                             .fields = {{"table", "vorn_p8080_tcp_80"}, {"members", "1"}}}),
              1U);
    EXPECT_EQ(capture.count({.message = "pf check-only; table not killed",
                             .fields = {{"table", "vorn_p8080_tcp_80"}}}),
              1U);
  }
  {
    auto m = open_manager(PfMode::Disabled);
    logging::ScopedCapture capture;
    run(m->publish_ports("t1", {tcp(8080, "10.88.0.2", 80)}));
    run(m->unpublish_ports("t1"));
    EXPECT_EQ(commands(), "");
    EXPECT_EQ(capture.count({.message = "pf disabled; rules not applied"}), 2U);
  }
}

TEST_F(PublishSim, AFailedLoadKeepsTheOldRecordSoTheNextWriteRetries) {
  auto m = open_manager(PfMode::Enforce);
  ASSERT_EQ(ctl({"fault", "add", "pfctl", "--args", "-f -", "--times", "1", "--exit", "1",
                 "--stderr", "pfctl: /dev/pf: Operation not permitted"})
                .exit_code,
            0);
  auto e = error_of<NetError>(m->publish_ports("t1", {tcp(8080, "10.88.0.2", 80)}));
  EXPECT_EQ(e.kind(), NetError::Kind::Pf);
  EXPECT_EQ(e.pf()->kind(), PfError::Kind::Unavailable);
  EXPECT_FALSE(run(m->rdr_applied()));
  commands();
  EXPECT_TRUE(run(m->write_rdr(false, [](PublicationMap&) {})));
  EXPECT_NE(commands().find("/sbin/pfctl -a vorn/rdr -f -\n"), std::string::npos);
  EXPECT_EQ(members("vorn_p8080_tcp_80"), "   10.88.0.2\n");
}

// The port sweep's write: which entries survive, what is counted, and when pf runs.
TEST_F(PublishSim, ConvergenceKeepsClaimedEntriesSetsWantedOnesAndReloadsOnlyOnChange) {
  auto m = open_manager(PfMode::Enforce);
  run(m->publish_ports("agent-claimed", {tcp(9000, "10.88.0.5", 90)}));
  run(m->publish_ports("agent-gone", {tcp(9001, "10.88.0.6", 90)}));
  run(m->publish_ports("both", {tcp(9002, "10.88.0.7", 90)}));
  commands();
  logging::ScopedCapture capture;

  const WantedRedirects wanted = {{"both", {tcp(8080, "10.88.0.7", 80)}},
                                  {"sweep-only", {tcp(8080, "10.88.0.8", 80)}}};
  const std::set<std::string> claims = {"agent-claimed"};
  auto first = run(m->reconcile_published_ports(std::nullopt, claims, wanted, false));
  // agent-claimed (1), both (agent 1 + sweep 1), sweep-only (1); agent-gone dropped.
  EXPECT_EQ(first, (PortsConverged{.tasks = 3, .redirects = 4, .changed = true}));
  const auto applied = run(m->rdr_applied());
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->tables, (TableMap{{"vorn_p8080_tcp_80", {ip4("10.88.0.7"), ip4("10.88.0.8")}},
                                       {"vorn_p9000_tcp_90", {ip4("10.88.0.5")}},
                                       {"vorn_p9002_tcp_90", {ip4("10.88.0.7")}}}));
  EXPECT_NE(commands().find("-t vorn_p9001_tcp_90 -T kill"), std::string::npos);

  // The same pass again: nothing runs.
  auto second = run(m->reconcile_published_ports(std::nullopt, claims, wanted, false));
  EXPECT_EQ(second, (PortsConverged{.tasks = 3, .redirects = 4, .changed = false}));
  EXPECT_EQ(commands(), "");

  // Forced: the anchor is reloaded, yet the text did not change.
  auto forced = run(m->reconcile_published_ports(std::nullopt, claims, wanted, true));
  EXPECT_FALSE(forced.changed);
  EXPECT_NE(commands().find("/sbin/pfctl -a vorn/rdr -f -\n"), std::string::npos);

  // A member-only change: one table push, text unchanged.
  const WantedRedirects moved = {{"both", {tcp(8080, "10.88.0.7", 80)}},
                                 {"sweep-only", {tcp(8080, "10.88.0.9", 80)}}};
  auto member = run(m->reconcile_published_ports(std::nullopt, claims, moved, false));
  EXPECT_FALSE(member.changed);
  EXPECT_EQ(commands(),
            "/sbin/pfctl -a vorn/rdr -t vorn_p8080_tcp_80 -T replace 10.88.0.7 10.88.0.9\n");

  // Nothing wanted nor claimed: the agent's publication of an unclaimed task goes, the anchor
  // is flushed once.
  auto none = run(m->reconcile_published_ports(std::nullopt, {}, {}, false));
  EXPECT_EQ(none, (PortsConverged{.tasks = 0, .redirects = 0, .changed = true}));
  EXPECT_EQ(run(m->rdr_applied())->rules, "");
  EXPECT_NE(commands().find("/sbin/pfctl -a vorn/rdr -F rules\n"), std::string::npos);
  EXPECT_EQ(run(m->reconcile_published_ports(std::nullopt, {}, {}, false)).changed, false);
  EXPECT_EQ(commands(), "");
}

// After a partition heals, the agent stops the tasks the cluster replaced while this manager's
// store still shows them running: the sweep must not put back what the agent took off.
TEST_F(PublishSim, ConvergenceGivesATaskTheAgentWithdrewNoPortsWhileItIsStillWanted) {
  auto m = open_manager(PfMode::Enforce);
  const WantedRedirects stale = {{"replaced", {tcp(8080, "10.0.0.5", 80)}},
                                 {"live", {tcp(8080, "10.0.0.6", 80)}}};
  run(m->publish_ports("replaced", {tcp(8080, "10.88.0.5", 80)}));
  run(m->reconcile_published_ports(std::nullopt, {"replaced"}, stale, false));
  EXPECT_EQ(members("vorn_p8080_tcp_80"), "   10.0.0.5\n   10.0.0.6\n   10.88.0.5\n");

  run(m->unpublish_ports("replaced"));
  for (int pass = 0; pass < 2; ++pass) {
    const auto converged = run(m->reconcile_published_ports(std::nullopt, {}, stale, pass == 1));
    EXPECT_EQ(converged.tasks, 1U);
    EXPECT_EQ(members("vorn_p8080_tcp_80"), "   10.0.0.6\n") << pass;
  }
  // Once the store no longer wants it the mark goes; a publish of the agent's own lifts it too.
  run(m->reconcile_published_ports(std::nullopt, {}, {{"live", stale.at("live")}}, false));
  run(m->reconcile_published_ports(std::nullopt, {}, stale, false));
  EXPECT_EQ(members("vorn_p8080_tcp_80"), "   10.0.0.5\n   10.0.0.6\n");
  run(m->unpublish_ports("replaced"));
  run(m->publish_ports("replaced", {tcp(8080, "10.88.0.5", 80)}));
  run(m->reconcile_published_ports(std::nullopt, {"replaced"}, stale, false));
  EXPECT_EQ(members("vorn_p8080_tcp_80"), "   10.0.0.5\n   10.0.0.6\n   10.88.0.5\n");
}

TEST_F(PublishSim, ConvergenceStoresTheMeshForTheRender) {
  auto m = open_manager(PfMode::Disabled);
  const WantedRedirects wanted = {{"t1", {tcp(8080, "10.0.0.5", 80)}}};
  const MeshEgress mesh{"vorn-br4097", ip4("10.0.0.2"), 1410, *parse_subnet("10.0.0.0/24")};
  EXPECT_TRUE(run(m->reconcile_published_ports(mesh, {}, wanted, false)).changed);
  EXPECT_NE(run(m->rdr_applied())->rules.find("scrub (max-mss 1410)"), std::string::npos);
  EXPECT_TRUE(run(m->reconcile_published_ports(std::nullopt, {}, wanted, false)).changed);
  EXPECT_EQ(run(m->rdr_applied())->rules.find("max-mss"), std::string::npos);
}

TEST(PublishRender, MeshEgressAddsNatPerPoolAndOneClamp) {
  const vorn::testing::TempDir dir{"vorn-pub"};
  auto m = NetworkManager::open(publish_config(dir.path(), PfMode::Disabled));
  m->set_mesh_egress(
      MeshEgress{"vorn_gwbridge", ip4("172.18.0.1"), 1400, *parse_subnet("10.0.0.0/24")});
  EXPECT_EQ(m->render_rules({}), "");
  const PoolSet pools = pool_publishes({tcp(8080, "10.88.0.2", 80)});
  EXPECT_EQ(m->render_rules(pools),
            "table <vorn_p8080_tcp_80> persist\n"
            "rdr pass inet proto tcp from any to (self) port 8080 -> <vorn_p8080_tcp_80> port 80 "
            "round-robin\n"
            "nat pass inet proto tcp from any to <vorn_p8080_tcp_80> port 80 -> 172.18.0.1\n"
            "match out on vorn_gwbridge inet proto tcp from any to 10.0.0.0/24 scrub (max-mss "
            "1400)\n");
}

// Every pfctl run answers success after giving the other writers a turn.
class YieldingRunner final : public CommandRunner {
 public:
  CommandOutput run_sync(const CommandSpec&) override { return ok(); }
  boost::asio::awaitable<CommandOutput> run(CommandSpec) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    co_return ok();
  }

 private:
  static CommandOutput ok() {
    CommandOutput out;
    out.exit_code = 0;
    return out;
  }
};

TEST(PublishConcurrency, InterleavedWritesEndEqualToAFreshRender) {
  const vorn::testing::TempDir dir{"vorn-pubc"};
  auto runner = std::make_shared<YieldingRunner>();
  auto m = NetworkManager::open_with(publish_config(dir.path(), PfMode::Enforce),
                                     Ifconfig("/sbin/ifconfig", runner),
                                     Route("/sbin/route", runner), PfCtl("/sbin/pfctl", runner));
  boost::asio::io_context io;
  std::vector<PortPublish> last(8, tcp(0, "0.0.0.0", 0));
  int done = 0;
  for (int task = 0; task < 8; ++task) {
    boost::asio::co_spawn(
        io,
        [&, task]() -> boost::asio::awaitable<void> {
          for (int round = 0; round < 50; ++round) {
            const auto port = static_cast<std::uint16_t>(8000 + (task + round) % 5);
            const auto addr = core::Ipv4Addr::from_u32(0x0a580002U + static_cast<unsigned>(task));
            last[static_cast<std::size_t>(task)] =
                PortPublish{port, addr, 80, core::PortProtocol::Tcp};
            std::vector<PortPublish> one(1, last[static_cast<std::size_t>(task)]);
            co_await m->publish_ports(fmt::format("t{}", task), std::move(one));
          }
          ++done;
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_EQ(done, 8);
  auto applied = testing::run_until_done(io, m->rdr_applied());
  ASSERT_TRUE(applied);
  const PoolSet fresh = pool_publishes(last);
  EXPECT_EQ(applied->rules, m->render_rules(fresh));
  EXPECT_EQ(applied->tables, tables_of(fresh));
}

}  // namespace
}  // namespace vorn::net
