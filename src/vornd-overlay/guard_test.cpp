/*
 * Drives the guard through single reconcile passes and checks which commands it runs, which rules
 * it loads, what it logs and what state it keeps. In the scripted tests a runner answers each
 * command from a list of expectations and records the call, so a test scripts the answers, runs a
 * pass and then compares the recorded commands. The guard carries its state from one pass to the
 * next, so the order of passes within a test matters. The final test runs the same kind of passes
 * on a simulated host and reads the anchor back from pfctl.
 */
#include "vornd-overlay/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;

const std::vector<std::string> kSysctl{"/sbin/sysctl", "net.enc.in.ipsec_filter_mask=2"};
const std::vector<std::string> kEncUp{"/sbin/ifconfig", "enc0", "up"};
// The final "-" makes pfctl read the rules from standard input, so the argv is the same for every
// rule set; tests that care about the rules compare stdin_data as well.
const std::vector<std::string> kLoad{"/sbin/pfctl", "-a", "vorn/guard", "-f", "-"};
const std::vector<std::string> kFlushNat{"/sbin/pfctl", "-a", "vorn/guard", "-F", "nat"};
const std::vector<std::string> kFlushRules{"/sbin/pfctl", "-a", "vorn/guard", "-F", "rules"};
// Holds the interface name em0, the default of pass(), so it only matches a load made for that
// underlay. Each rule is quick, which means the first match decides: VXLAN ports 4790 to 4999 are
// blocked both ways on em0 and accepted inbound on enc0.
const std::string kEm0Rules =
    "block in log quick on em0 proto udp from any to any port 4790:4999\n"
    "pass in quick on enc0 proto udp from any to any port 4790:4999 no state\n"
    "block out log quick on em0 proto udp from any to any port 4790:4999\n";

CommandOutput guard_ok() { return CommandOutput{"", "", 0, std::nullopt}; }
CommandOutput guard_exit(int code, std::string err) {
  return CommandOutput{"", std::move(err), code, std::nullopt};
}

class GuardScripted : public ::testing::Test {
 protected:
  // Short form for tests about encrypted networks alone: plain stays false and the member list
  // empty, so only the encrypted part of the rules can appear.
  void pass(bool encrypted, std::string iface = "em0") {
    pass(GuardWanted{.encrypted = encrypted, .plain = false, .members = {}}, std::move(iface));
  }
  void pass(GuardWanted wanted, std::string iface = "em0") {
    vorn::testing::run_until_done(io, guard->reconcile(std::move(wanted), std::move(iface)));
  }
  // Copies the commands in the order they ran. Comparing the whole list checks the order and also
  // that nothing else was run.
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : runner->calls()) out.push_back(call.argv);
    return out;
  }
  // Matches the text anywhere in the message, because the filter is message_contains; the target
  // keeps warnings of other components out of the count.
  std::size_t warnings(std::string_view prefix) const {
    return capture.count(
        {.level = Level::warn, .target = "vornd::guard", .message_contains = std::string(prefix)});
  }

  // Declared first, so it is capturing before the guard is built and is destroyed after it.
  logging::ScopedCapture capture;
  boost::asio::io_context io;
  // Shared with the guard: the test adds expectations and reads the calls on the same object the
  // guard runs its commands through.
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<Guard> guard =
      std::make_shared<Guard>("/sbin/sysctl", "/sbin/pfctl", "/sbin/ifconfig", runner);
};

TEST_F(GuardScripted, AFreshPassSetsUpLoadsThenASecondRunsNothing) {
  runner->expect(kSysctl, guard_ok());
  runner->expect(kEncUp, guard_ok());
  runner->expect(kLoad, guard_ok());
  pass(true);
  EXPECT_EQ(argvs(), (std::vector<std::vector<std::string>>{kSysctl, kEncUp, kLoad}));
  // Index 2 is the load, after the sysctl and the ifconfig call.
  EXPECT_EQ(runner->calls()[2].stdin_data, kEm0Rules);
  EXPECT_EQ(capture.count(
                {.level = Level::info,
                 .target = "vornd::guard",
                 .message_contains = "enc0/IPsec substrate ready",
                 .fields = {{"assignment", "net.enc.in.ipsec_filter_mask=2"}, {"iface", "enc0"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::info,
                           .target = "vornd::guard",
                           .message_contains = "overlay cleartext guard installed",
                           .fields = {{"anchor", "vorn/guard"}, {"underlay_if", "em0"}}}),
            1U);
  // A new underlay name does not reload an installed anchor.
  pass(true, "em1");
  // Still the three calls of the first pass: the substrate is ready and the anchor installed, so
  // neither step is repeated.
  EXPECT_EQ(runner->calls().size(), 3U);
  EXPECT_TRUE(runner->unexpected_calls().empty());
}

// When sysctl cannot be started at all, the set-up stops before ifconfig. The anchor does not
// depend on the substrate and is loaded in the same pass.
TEST_F(GuardScripted, AnUnstartableSysctlLeavesEnc0AloneAndStillLoadsTheAnchor) {
  runner->expect_spawn_error(kSysctl, std::make_error_code(std::errc::no_such_file_or_directory));
  runner->expect(kLoad, guard_ok());
  pass(true);
  EXPECT_EQ(argvs(), (std::vector<std::vector<std::string>>{kSysctl, kLoad}));
  // Filters by level and target without a message, so a size of 1 also shows that the load added
  // no warning of its own.
  const auto events = capture.matching({.level = Level::warn, .target = "vornd::guard"});
  ASSERT_EQ(events.size(), 1U);
  // A missing field becomes an empty string and fails the check below. Only the start of the text
  // is compared, as the rest is the system's wording of the error.
  const auto error = events[0].field_text("error").value_or("");
  EXPECT_TRUE(
      error.starts_with("guard: failed to spawn `/sbin/sysctl "
                        "net.enc.in.ipsec_filter_mask=2`: "))
      << error;
  EXPECT_EQ(guard->state().substrate, SubstrateState::Failed);
  EXPECT_TRUE(guard->state().installed);
}

// Unlike a spawn failure, a sysctl that ran and exited with 1 does not stop the set-up: ifconfig
// is still tried. Both fail here, yet there is one warning and it carries the first error.
TEST_F(GuardScripted, AFailedSysctlStillTriesEnc0AndReportsTheSysctl) {
  runner->expect(kSysctl, guard_exit(1, "sysctl: unknown oid\n"));
  runner->expect(kEncUp, guard_exit(1, "ifconfig: interface enc0 does not exist\n"));
  runner->expect(kLoad, guard_ok());
  pass(true);
  EXPECT_EQ(argvs(), (std::vector<std::vector<std::string>>{kSysctl, kEncUp, kLoad}));
  const auto events = capture.matching({.level = Level::warn, .target = "vornd::guard"});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].field_text("error"),
            "guard: `/sbin/sysctl net.enc.in.ipsec_filter_mask=2` failed (exit Some(1)); "
            "stderr: sysctl: unknown oid\n");
}

TEST_F(GuardScripted, AStreakOfFailedSetUpsWarnsOnceAndASuccessReports) {
  // Scripted once for all the passes below: the first pass installs the anchor, and later passes
  // retry only the substrate.
  runner->expect(kLoad, guard_ok());
  for (int i = 0; i < 3; ++i) {
    runner->expect(kSysctl, guard_exit(1, "no\n"));
    runner->expect(kEncUp, guard_ok());
    pass(true);
  }
  EXPECT_EQ(warnings("cannot set up the enc0/IPsec substrate"), 1U);
  runner->expect(kSysctl, guard_ok());
  runner->expect(kEncUp, guard_ok());
  pass(true);
  EXPECT_EQ(capture.count({.level = Level::info, .message_contains = "substrate ready"}), 1U);
  // Nine by now: three calls in the first pass, two in each of the next two, and two in the
  // successful one. The pass that follows must add none.
  const auto runs = runner->calls().size();
  pass(true);
  EXPECT_EQ(runner->calls().size(), runs);
  EXPECT_EQ(guard->state().substrate, SubstrateState::Ready);
}

TEST_F(GuardScripted, TheLastEncryptedNetworkGoneFlushesOnceNatThenRules) {
  runner->expect(kSysctl, guard_ok());
  runner->expect(kEncUp, guard_ok());
  runner->expect(kLoad, guard_ok());
  pass(true);
  runner->expect(kFlushNat, guard_ok());
  runner->expect(kFlushRules, guard_ok());
  pass(false);
  // The first pass without encryption cleared the installed state, so this one has nothing to
  // flush.
  pass(false);
  EXPECT_EQ(argvs(), (std::vector<std::vector<std::string>>{kSysctl, kEncUp, kLoad, kFlushNat,
                                                            kFlushRules}));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "overlay cleartext guard removed: no overlay network left "
                                      "on this node"}),
            1U);
  // Removing the anchor does not undo the substrate, which stays ready.
  EXPECT_EQ(guard->state().substrate, SubstrateState::Ready);
}

// Loads and flushes are not quietened like a streak of substrate failures: two failed loads give
// two warnings. The substrate is scripted once because it is ready after the first pass.
TEST_F(GuardScripted, FailedLoadsAndFlushesWarnOnEveryPass) {
  runner->expect(kSysctl, guard_ok());
  runner->expect(kEncUp, guard_ok());
  runner->expect(kLoad, guard_exit(1, "pfctl: syntax error\n"));
  runner->expect(kLoad, guard_exit(1, "pfctl: syntax error\n"));
  pass(true);
  pass(true);
  EXPECT_EQ(warnings("cannot install the overlay cleartext guard"), 2U);
  EXPECT_FALSE(guard->state().installed);
  runner->expect(kLoad, guard_ok());
  pass(true);
  // Only the nat flush is scripted. Its failure is enough to leave installed true, so the guard
  // does not take the anchor for removed.
  runner->expect(kFlushNat, guard_exit(1, "pfctl: busy\n"));
  pass(false);
  EXPECT_EQ(warnings("cannot remove the overlay cleartext guard"), 1U);
  EXPECT_TRUE(guard->state().installed);
}

// A plain network's VXLAN is taken from its other nodes only: the anchor passes their addresses
// and blocks the rest of the port, is loaded again when they change (not for a new underlay name)
// and keeps both parts beside an encrypted network; no substrate is set up for plain networks.
TEST_F(GuardScripted, PlainNetworksTakeVxlanFromTheirMembersOnly) {
  const auto ip = [](std::string_view text) { return *core::Ipv4Addr::parse(text); };
  // The members are given as .13 then .12, while the expected rule lists .12 first, so the text
  // does not follow the order of the input.
  const GuardWanted two{
      .encrypted = false, .plain = true, .members = {ip("192.0.2.13"), ip("192.0.2.12")}};
  // The pass rule must stand before the block rule: both are quick, so the reverse order would
  // block the members too.
  EXPECT_EQ(guard_anchor_rules("em0", two),
            "pass in quick on em0 proto udp from { 192.0.2.12, 192.0.2.13 } to any port 4789 "
            "no state\n"
            "block in log quick on em0 proto udp from any to any port 4789\n");
  // A single member is written without braces.
  EXPECT_EQ(
      guard_anchor_rules("em0", {.encrypted = false, .plain = true, .members = {ip("192.0.2.12")}}),
      "pass in quick on em0 proto udp from 192.0.2.12 to any port 4789 no state\n"
      "block in log quick on em0 proto udp from any to any port 4789\n");
  // With no members there is no pass rule, and port 4789 is blocked for every source.
  EXPECT_EQ(guard_anchor_rules("em0", {.encrypted = false, .plain = true, .members = {}}),
            "block in log quick on em0 proto udp from any to any port 4789\n");
  EXPECT_EQ(guard_anchor_rules("em0", {.encrypted = true, .plain = true, .members = {}}),
            kEm0Rules + "block in log quick on em0 proto udp from any to any port 4789\n");
  EXPECT_EQ(guard_anchor_rules("em0", {}), "");

  runner->expect(kLoad, guard_ok());
  pass(two);
  // The rules for em1 would read differently, but a changed name alone does not reload the anchor;
  // the loaded text remains the one for em0.
  pass(two, "em1");
  EXPECT_EQ(argvs(), (std::vector<std::vector<std::string>>{kLoad}));
  EXPECT_EQ(runner->calls()[0].stdin_data, guard_anchor_rules("em0", two));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message_contains = "plain VXLAN is taken from",
                           .fields = {{"members", "2"}}}),
            1U);
  // Dropping .13 from the members changes what is wanted, so a second load is due.
  runner->expect(kLoad, guard_ok());
  const GuardWanted one{.encrypted = false, .plain = true, .members = {ip("192.0.2.12")}};
  pass(one);
  EXPECT_EQ(runner->calls().size(), 2U);
  EXPECT_EQ(runner->calls()[1].stdin_data, guard_anchor_rules("em0", one));
  EXPECT_EQ(guard->state().substrate, SubstrateState::Untried);
  runner->expect(kFlushNat, guard_ok());
  runner->expect(kFlushRules, guard_ok());
  pass(GuardWanted{});
  EXPECT_FALSE(guard->state().installed);
  EXPECT_TRUE(runner->unexpected_calls().empty());
}

// A fresh guard starts as not installed, so wanting nothing does not even cause a flush.
TEST_F(GuardScripted, AFreshGuardWithoutEncryptedNetworksRunsNothing) {
  pass(false);
  EXPECT_TRUE(runner->calls().empty());
}

// The same passes on the sysctl, ifconfig and pfctl stand-ins.
struct GuardStandIn : hostsim::testing::SimRootFixture {};

TEST_F(GuardStandIn, TheAnchorHoldsTheThreeLinesAndIsFlushedAgain) {
  boost::asio::io_context io;
  const auto guard = Guard::system();
  // Reads the rules back through pfctl, so the checks see what the anchor holds and not what the
  // guard believes.
  const auto anchor = [&] {
    const auto out = tool("/sbin/pfctl", {"-a", "vorn/guard", "-s", "rules"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  };
  // An anchor left by an earlier run is not touched by a fresh guard without encryption.
  ASSERT_EQ(tool("/sbin/pfctl", {"-a", "vorn/guard", "-f", "-"}, kEm0Rules).exit_code, 0);
  vorn::testing::run_until_done(io, guard->reconcile({}, "em0"));
  EXPECT_EQ(anchor(), kEm0Rules);

  vorn::testing::run_until_done(
      io, guard->reconcile({.encrypted = true, .plain = false, .members = {}}, "em0"));
  EXPECT_TRUE(guard->state().installed);
  EXPECT_EQ(anchor(), kEm0Rules);
  EXPECT_EQ(tool("/sbin/sysctl", {"-n", "net.enc.in.ipsec_filter_mask"}).out, "2\n");
  // Wants the same as the first pass, but now this guard has installed the anchor itself and
  // therefore flushes it.
  vorn::testing::run_until_done(io, guard->reconcile({}, "em0"));
  EXPECT_FALSE(guard->state().installed);
  EXPECT_EQ(anchor(), "");
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
