#include "vornd-overlay/security.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace ipsec = vorn::overlay::ipsec;
namespace t = testing;

// Leaves the source port unset and the direction outbound, the shape vorn_managed_present accepts,
// so a case can spoil one property at a time.
ipsec::SecurityPolicy out_policy(const char* src, const char* dst, std::uint16_t port,
                                 const char* proto = "udp") {
  return ipsec::SecurityPolicy{t::ip(src), {}, t::ip(dst), {port}, proto, ipsec::Direction::Out};
}

// Each case puts one policy beside the same four SAs, so a change in the kept SAs can only come
// from that policy.
TEST(ManagedPresent, OnlyTheOutboundUdpPoliciesOnEncryptedPortsAndTheirPeers) {
  const auto local = t::ip("192.0.2.10");
  const auto x = t::ip("198.51.100.7");
  const auto peer = t::ip("192.0.2.11");
  const std::vector<ipsec::PeerSecurity> peers{{peer, 4790, {{1, {}, true}}}};
  struct Case {
    ipsec::SecurityPolicy policy;
    // The two ends of the port range, 4790 and 4999, are in and their neighbours 4789 and 5000 are
    // out. The last two cases have a good port but the wrong protocol or a source that is not this
    // node.
    bool managed;
  } cases[] = {
      {out_policy("192.0.2.10", "198.51.100.7", 4800), true},
      {out_policy("192.0.2.10", "198.51.100.7", 4790), true},
      {out_policy("192.0.2.10", "198.51.100.7", 4999), true},
      {out_policy("192.0.2.10", "198.51.100.7", 5000), false},
      {out_policy("192.0.2.10", "198.51.100.7", 4789), false},
      {out_policy("192.0.2.10", "198.51.100.7", 4800, "tcp"), false},
      {out_policy("192.0.2.99", "198.51.100.7", 4800), false},
  };
  for (const auto& c : cases) {
    ipsec::PresentSecurity present;
    present.sps = {c.policy};
    // SA 9 runs between two managed addresses once X's policy counts, yet it is never kept because
    // neither end is this node.
    present.sas = {{local, x, 7}, {x, local, 8}, {x, peer, 9}, {peer, local, 10}};
    const auto managed = vorn_managed_present(local, peers, present);
    EXPECT_EQ(managed.sps.size(), c.managed ? 1U : 0U) << c.policy.dst_port.text();
    // SAs with X count only while X's policy is managed; the peer's always; others never.
    std::vector<ipsec::SaId> want{{peer, local, 10}};
    if (c.managed) want = {{local, x, 7}, {x, local, 8}, {peer, local, 10}};
    EXPECT_EQ(managed.sas, want) << c.policy.dst_port.text();
  }
  // Two policies that fail on direction and on a set source port alone. No peers are passed, so
  // nothing else could bring entries in.
  auto in = out_policy("192.0.2.10", "198.51.100.7", 4800);
  in.dir = ipsec::Direction::In;
  auto any_src = out_policy("192.0.2.10", "198.51.100.7", 4800);
  any_src.src_port.port = 1234;
  EXPECT_TRUE(vorn_managed_present(local, {}, {{}, {in, any_src}}).sps.empty());
}

TEST(DesiredSecurity, PeersAndSkippedNetworks) {
  const auto me = t::id_of('m');
  const auto id = t::identity(me, "192.0.2.10");
  std::map<core::Id, NetworkState> networks;
  const std::vector<core::NetworkKey> keys{{1, {}, false}, {2, {}, true}};
  // The peers come out of order and .12 comes twice, to show both the sorting and the merging into
  // one entry per address.
  auto blue = t::with_peers(t::overlay_network('b', "blue", true, 4800, keys),
                            {t::ip("192.0.2.12"), t::ip("192.0.2.11"), t::ip("192.0.2.12")});
  // A task of this node and a gateway of another node.
  dispatcher::NetworkEndpoint own;
  own.task_id = t::id_of('z');
  own.node_id = me;
  own.vtep = t::ip("192.0.2.10");
  // This node's own task must not make the node its own peer. With the gateway on .13 added, blue
  // ends with exactly three peers: .11, .12 and .13.
  blue.endpoints.emplace(own.task_id, own);
  blue.gateways.emplace(t::id_of('g'), dispatcher::GatewayAttachment{
                                           t::id_of('g'), t::ip("10.0.0.1"), t::ip("192.0.2.13")});
  networks.emplace(blue.network.id, blue);
  // Encrypted, with port and keys, but used by local tasks only: it must show up neither among the
  // peers nor among the skipped networks.
  auto local_only = NetworkState(t::overlay_network('l', "local", true, 4801, keys));
  local_only.endpoints.emplace(own.task_id, own);
  networks.emplace(local_only.network.id, local_only);
  networks.emplace(t::id_of('c'), NetworkState(t::overlay_network('c', "plain", false, 4789)));
  networks.emplace(t::id_of('p'), NetworkState(t::overlay_network('p', "noport", true, {}, keys)));
  networks.emplace(t::id_of('k'), NetworkState(t::overlay_network('k', "nokeys", true, 4802)));

  const auto view = desired_security(networks, id);
  ASSERT_EQ(view.peers.size(), 3U);
  EXPECT_EQ(view.peers[0].peer, t::ip("192.0.2.11"));
  EXPECT_EQ(view.peers[1].peer, t::ip("192.0.2.12"));
  EXPECT_EQ(view.peers[2].peer, t::ip("192.0.2.13"));
  EXPECT_EQ(view.peers[0].port, 4800);
  EXPECT_EQ(view.peers[0].keys, keys);
  using Skip = std::pair<std::string, std::string>;
  // Skipped networks follow the map's id order, so nokeys comes before noport although it was
  // inserted after it. The plain network is not listed, as it has nothing to secure.
  EXPECT_EQ(view.skipped,
            (std::vector<Skip>{{"nokeys", "the leader has not shipped its keyring yet"},
                               {"noport", "the allocator has not assigned it a VXLAN port yet"}}));
}

// Runs every command through the real runner and records its argv.
class RecordingRunner final : public CommandRunner {
 public:
  // Both ways of running record the command first, so one that fails or gets killed is still
  // counted.
  CommandOutput run_sync(const CommandSpec& spec) override {
    record(spec);
    return inner_.run_sync(spec);
  }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override {
    record(spec);
    co_return co_await inner_.run(std::move(spec));
  }
  // Hands over the record and empties it, so each call returns just the commands run since the one
  // before.
  std::vector<std::vector<std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(argvs_, {});
  }

 private:
  // Keeps the program and its arguments only, which is why a batch shows up as a bare "-c". The
  // lock is released on return and so is never held across the co_await in run.
  void record(const CommandSpec& spec) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> argv{spec.program};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    argvs_.push_back(std::move(argv));
  }
  vorn::SystemRunner inner_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> argvs_;
};

// One repeated byte makes the key easy to find: the failed-batch test searches the logged fields
// for a run of it in hex.
const core::NetworkKey kKey1{1,
                             {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                              0xAB, 0xAB, 0xAB, 0xAB, 0xAB},
                             false};
// The primary key of the pair. Outbound traffic uses the primary alone, while inbound SAs exist
// for both keys.
const core::NetworkKey kKey2{2,
                             {0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD,
                              0xCD, 0xCD, 0xCD, 0xCD, 0xCD},
                             true};

// A manager whose IPsec runs against the setkey stand-in and whose guard is scripted.
struct SecurityStandIn : hostsim::testing::SimRootFixture {
  // The tools have to be swapped before the manager is built from them, and the identity is seeded
  // last because a pass without one does nothing.
  void SetUp() override {
    SimRootFixture::SetUp();
    auto tools = OverlayTools::system("vorn");
    auto process = std::make_shared<vorn::FailureCountingRunner>(setkey_runs);
    tools.ipsec = ipsec::Ipsec(process, setkey);
    tools.guard =
        std::make_shared<Guard>("/sbin/sysctl", "/sbin/pfctl", "/sbin/ifconfig", guard_runs);
    manager = t::test_manager(io.get_executor(), std::move(tools));
    run(t::seed_identity(*manager, t::identity(me, "192.0.2.10")));
  }
  // The three commands of a guard install, each answered with success. The guard runs them once
  // and stays quiet while its wanted state is unchanged, so a test calls this once however many
  // passes follow.
  void expect_guard_install() {
    guard_runs->expect({"/sbin/sysctl", "net.enc.in.ipsec_filter_mask=2"}, {"", "", 0, {}});
    guard_runs->expect({"/sbin/ifconfig", "enc0", "up"}, {"", "", 0, {}});
    guard_runs->expect({"/sbin/pfctl", "-a", "vorn/guard", "-f", "-"}, {"", "", 0, {}});
  }
  // Two networks with the same two peers give four peer entries. The ids are fixed, so calling
  // this again with other keys stands for a key rotation on the same networks.
  void seed_two_networks(std::vector<core::NetworkKey> keys) {
    for (auto [id, name, port] : {std::tuple{'b', "blue", 4800}, std::tuple{'r', "red", 4801}}) {
      run(t::seed_network(*manager, t::with_peers(t::overlay_network(id, name, true, port, keys),
                                                  {t::ip("192.0.2.11"), t::ip("192.0.2.12")})));
    }
  }
  void pass() { run(manager->security().reconcile_security()); }
  // The stand-in's state read and written past the manager.
  ipsec::Ipsec direct() const {
    // A runner of its own keeps these reads and writes out of setkey_runs, so checking the state
    // does not disturb the command counts.
    auto process = counted_system_runner();
    return ipsec::Ipsec(process, setkey);
  }
  ipsec::PresentSecurity present() { return {run(direct().sas()), run(direct().sps())}; }
  void seed_kernel(const ipsec::SecurityPlan& plan) { run(direct().apply(plan)); }
  std::vector<std::vector<std::string>> setkey_argvs() { return setkey_runs->take(); }
  // Matches either end, so SAs in both directions are returned, in the order of the dump.
  std::vector<ipsec::SaId> sas_between(const char* peer) {
    std::vector<ipsec::SaId> out;
    for (const auto& sa : present().sas) {
      if (sa.src == t::ip(peer) || sa.dst == t::ip(peer)) out.push_back(sa);
    }
    return out;
  }

  logging::ScopedCapture capture;
  const core::Id me = t::id_of('m');
  // Must stay declared above dumps, whose initializer reads it.
  const std::string setkey = std::string(VORN_TEST_TOOL_PREFIX) + "/sbin/setkey";
  std::shared_ptr<RecordingRunner> setkey_runs = std::make_shared<RecordingRunner>();
  std::shared_ptr<ScriptedRunner> guard_runs = std::make_shared<ScriptedRunner>();
  std::shared_ptr<OverlayManager> manager;
  // What a pass runs when it finds nothing to change: the SAs are dumped, then the policies.
  const std::vector<std::vector<std::string>> dumps{{setkey, "-D"}, {setkey, "-DP"}};
};

TEST_F(SecurityStandIn, AFirstPassIsOneBatchAndTheNextOnlyReads) {
  seed_two_networks({kKey1, kKey2});
  expect_guard_install();
  pass();
  auto runs = setkey_argvs();
  // Two dumps and one batch, however many entries the batch holds.
  ASSERT_EQ(runs.size(), 3U);
  EXPECT_EQ(runs[2], (std::vector<std::string>{setkey, "-c"}));
  const auto me_ip = t::ip("192.0.2.10");
  for (const char* peer : {"192.0.2.11", "192.0.2.12"}) {
    const auto p = t::ip(peer);
    // Three SAs per peer: outbound under key 2, the primary, and inbound under keys 1 and 2. Both
    // networks share them, since an SA names two addresses and no port.
    std::vector<ipsec::SaId> want{{me_ip, p, ipsec::spi(me_ip, 2, p)},
                                  {p, me_ip, ipsec::spi(p, 1, me_ip)},
                                  {p, me_ip, ipsec::spi(p, 2, me_ip)}};
    auto got = sas_between(peer);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << peer;
  }
  EXPECT_EQ(present().sps.size(), 4U);  // one per peer and network
  // Two peers on two networks make 4 entries and 4 policies, but the SAs are per peer: 2 times 3
  // is 6.
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "overlay IPsec state reconciled",
                           .fields = {{"peers", "4"},
                                      {"sas_added", "6"},
                                      {"sps_added", "4"},
                                      {"sps_removed", "0"},
                                      {"sas_removed", "0"}}}),
            1U);
  // Everything is in place now, so the plan is empty and no batch runs. The guard has no
  // expectation left, so any further command of its own would be reported as unexpected.
  pass();
  EXPECT_EQ(setkey_argvs(), dumps);
  EXPECT_TRUE(guard_runs->unexpected_calls().empty());
  EXPECT_TRUE(guard_runs->unmet_expectations().empty());
}

TEST_F(SecurityStandIn, RotationsKeyRemovalAndTheLastEncryptedNetworkGone) {
  seed_two_networks({kKey1, kKey2});
  expect_guard_install();
  pass();
  // Throws away the first pass's record, so that the count of 3 below covers the second pass
  // alone.
  setkey_argvs();
  const auto me_ip = t::ip("192.0.2.10"), p11 = t::ip("192.0.2.11");
  // Key 1 becomes primary: the new outbound SA is added before the old one goes, in one batch.
  auto k1 = kKey1, k2 = kKey2;
  // Both flags change together, so the ring still has exactly one primary key.
  k1.primary = true;
  k2.primary = false;
  seed_two_networks({k1, k2});
  pass();
  EXPECT_EQ(setkey_argvs().size(), 3U);
  // Only the outbound SA of each of the two peers changes, hence 2 and 2. The inbound ones stay,
  // because both keys are still in the ring.
  EXPECT_EQ(capture.count({.message = "overlay IPsec state reconciled",
                           .fields = {{"sas_added", "2"}, {"sas_removed", "2"}}}),
            1U);
  auto sas = sas_between("192.0.2.11");
  EXPECT_NE(std::find(sas.begin(), sas.end(), ipsec::SaId{me_ip, p11, ipsec::spi(me_ip, 1, p11)}),
            sas.end());
  EXPECT_EQ(std::find(sas.begin(), sas.end(), ipsec::SaId{me_ip, p11, ipsec::spi(me_ip, 2, p11)}),
            sas.end());
  // Key 2 removed: its inbound SAs go.
  seed_two_networks({k1});
  pass();
  // What remains is one SA each way, both under key 1.
  EXPECT_EQ(sas_between("192.0.2.11").size(), 2U);
  // No encrypted network left: every managed entry goes and the guard flushes.
  run(t::forget_network(*manager, t::id_of('b')));
  run(t::forget_network(*manager, t::id_of('r')));
  guard_runs->expect({"/sbin/pfctl", "-a", "vorn/guard", "-F", "nat"}, {"", "", 0, {}});
  guard_runs->expect({"/sbin/pfctl", "-a", "vorn/guard", "-F", "rules"}, {"", "", 0, {}});
  // No peer is wanted any more, so the cleanup rests on the policies alone: those on ports 4800
  // and 4801 are recognised by their shape, and their destinations lead to the SAs.
  pass();
  EXPECT_TRUE(present().sas.empty());
  EXPECT_TRUE(present().sps.empty());
  EXPECT_TRUE(guard_runs->unexpected_calls().empty());
  EXPECT_TRUE(guard_runs->unmet_expectations().empty());
}

TEST_F(SecurityStandIn, NoIdentityRunsNothingAndUnsecurableNetworksAreReportedEachPass) {
  seed_two_networks({kKey1, kKey2});
  // The networks stay recorded, so it is the missing identity alone that keeps the pass from
  // running a command.
  run(t::seed_identity(*manager, std::nullopt));
  pass();
  EXPECT_TRUE(setkey_argvs().empty());
  EXPECT_TRUE(guard_runs->calls().empty());

  run(t::seed_identity(*manager, t::identity(me, "192.0.2.10")));
  run(t::forget_network(*manager, t::id_of('b')));
  run(t::forget_network(*manager, t::id_of('r')));
  run(t::seed_network(*manager,
                      NetworkState(t::overlay_network('p', "noport", true, {}, {kKey1}))));
  run(t::seed_network(*manager, NetworkState(t::overlay_network('k', "nokeys", true, 4802))));
  // Neither network can be secured yet, but both are encrypted, and that is enough for the guard
  // to be installed.
  expect_guard_install();
  pass();
  pass();
  // Two passes give two lines for each network: the report is repeated for as long as the network
  // has to wait.
  EXPECT_EQ(
      capture.count({.level = Level::info,
                     .message = "encrypted overlay recorded but not securable yet",
                     .fields = {{"network", "noport"},
                                {"reason", "the allocator has not assigned it a VXLAN port yet"}}}),
      2U);
  EXPECT_EQ(capture.count({.message = "encrypted overlay recorded but not securable yet",
                           .fields = {{"network", "nokeys"}}}),
            2U);
  EXPECT_TRUE(guard_runs->unmet_expectations().empty());
  // All three calls belong to the first pass's install; the second pass added none.
  EXPECT_EQ(guard_runs->calls().size(), 3U);
}

TEST_F(SecurityStandIn, LeftoverPoliciesAndTheirSasGoOthersStay) {
  const auto me_ip = t::ip("192.0.2.10");
  const auto x = t::ip("198.51.100.7");
  // Another peer's leftovers on port 4800, foreign entries on 5000 and tcp, and a desired triple
  // holding another key.
  const auto p11 = t::ip("192.0.2.11");
  ipsec::SecurityPlan seed;
  const ipsec::Key other{};
  // The first two SAs have SPIs no key of the ring gives, and they go with the policy to X on port
  // 4800. The policies on port 5000 and for tcp fail the managed filter, so they must outlive the
  // pass.
  seed.ops = {ipsec::AddSa{{me_ip, x, 0x100}, other},
              ipsec::AddSa{{x, me_ip, 0x101}, other},
              ipsec::AddSa{{p11, me_ip, ipsec::spi(p11, 1, me_ip)}, other},
              ipsec::AddSp{out_policy("192.0.2.10", "198.51.100.7", 4800)},
              ipsec::AddSp{out_policy("192.0.2.10", "198.51.100.8", 5000)},
              ipsec::AddSp{out_policy("192.0.2.10", "198.51.100.9", 4800, "tcp")}};
  seed_kernel(seed);
  run(t::seed_network(
      *manager, t::with_peers(t::overlay_network('b', "blue", true, 4800, {kKey1, kKey2}), {p11})));
  expect_guard_install();
  pass();
  const auto now = present();
  EXPECT_TRUE(sas_between("198.51.100.7").empty());
  EXPECT_EQ(
      std::count_if(now.sps.begin(), now.sps.end(), [&](const auto& sp) { return sp.dst == x; }),
      0);
  EXPECT_EQ(now.sps.size(), 3U);  // 5000, tcp, and the desired one
  // The kept triple was not re-added: 2 SAs added (key 2 inbound, outbound), 2 removed.
  EXPECT_EQ(capture.count({.message = "overlay IPsec state reconciled",
                           .fields = {{"sas_added", "2"},
                                      {"sps_added", "1"},
                                      {"sps_removed", "1"},
                                      {"sas_removed", "2"}}}),
            1U);
}

TEST_F(SecurityStandIn, TheCountsOfOneBatch) {
  const auto me_ip = t::ip("192.0.2.10"), p11 = t::ip("192.0.2.11");
  ipsec::SecurityPlan seed;
  // SAs under a key number the ring does not have, and no policy beside them. They are managed
  // only because .11 is a wanted peer, so they count as the 2 removed, against 3 SAs and 1 policy
  // added.
  seed.ops = {ipsec::AddSa{{me_ip, p11, ipsec::spi(me_ip, 9, p11)}, {}},
              ipsec::AddSa{{p11, me_ip, ipsec::spi(p11, 9, me_ip)}, {}}};
  seed_kernel(seed);
  run(t::seed_network(
      *manager, t::with_peers(t::overlay_network('b', "blue", true, 4800, {kKey1, kKey2}), {p11})));
  expect_guard_install();
  pass();
  EXPECT_EQ(capture.count({.level = Level::info,
                           .target = "vornd::overlay",
                           .message = "overlay IPsec state reconciled",
                           .fields = {{"peers", "1"},
                                      {"sas_added", "3"},
                                      {"sps_added", "1"},
                                      {"sps_removed", "0"},
                                      {"sas_removed", "2"}}}),
            1U);
}

TEST_F(SecurityStandIn, AFailedBatchShowsNoKeyAndAHungOneIsKilled) {
  seed_two_networks({kKey1, kKey2});
  // The fault hits only the batch call and only once: the two dumps before it succeed, so the
  // failure comes from applying the plan.
  ASSERT_EQ(ctl({"fault", "add", "setkey", "--args", "-c", "--exit", "1", "--stderr", "boom",
                 "--times", "1"})
                .exit_code,
            0);
  // The install is expected although the batch fails, as the guard step does not depend on IPsec.
  expect_guard_install();
  pass();
  const auto errors = capture.matching(
      {.level = Level::error,
       .message = "cannot reconcile the overlay IPsec state; the next pass will retry"});
  ASSERT_EQ(errors.size(), 1U);
  // The 10 operations are the 6 SAs and 4 policies of a first pass over two networks.
  EXPECT_TRUE(errors[0].field_text("error").value_or("").starts_with(
      "ipsec (apply a security plan of 10 operation(s)): "))
      << errors[0].field_text("error").value_or("");
  // Goes through every field of every captured event, not just the error, since a key could leak
  // through any of them.
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      const auto text = event.field_text(field.name).value_or("");
      EXPECT_EQ(text.find("abababab"), std::string::npos) << event.message;
      EXPECT_EQ(text.find("cdcdcdcd"), std::string::npos) << event.message;
    }
  }
  EXPECT_TRUE(guard_runs->unmet_expectations().empty());

  // A setkey that hangs is killed at its limit; the guard step still runs (installed: nothing).
  capture.clear();
  // The failed batch left work to do, so this pass sends one again. The delay of 20 seconds is
  // well past the 10-second limit, so the kill must come first.
  ASSERT_EQ(ctl({"fault", "add", "setkey", "--args", "-c", "--delay-ms", "20000", "--times", "1"})
                .exit_code,
            0);
  pass();
  const auto hung = capture.matching({.level = Level::error, .target = "vornd::overlay"});
  ASSERT_EQ(hung.size(), 1U);
  EXPECT_NE(hung[0].field_text("error").value_or("").find(
                "the child did not finish within 10s and was killed"),
            std::string::npos)
      << hung[0].field_text("error").value_or("");
  EXPECT_TRUE(guard_runs->unexpected_calls().empty());
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
