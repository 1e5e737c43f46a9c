/*
 * Runs the host probes against scripted command answers and captured log events. A test queues the
 * exact argument vector it expects together with its answer, runs the probe coroutine to its end
 * on the fixture's io_context, then compares the returned value and the logged event. The runner
 * and the capture live as long as the test, so a test with several steps clears the capture
 * between them and queues an answer before the probe that uses it. TearDown fails a test whose
 * probe ran a command nobody queued or left a queued one unused.
 */
#include "vornd/node.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-platform/hostinfo.hpp"

namespace vorn::daemon {
namespace {

using logging::EventMatch;
using logging::Level;

// The answer of a command that ran to its end, whatever its exit code. A program that could not be
// started at all is scripted with expect_spawn_error instead, because the probes report the two
// differently.
CommandOutput exited(int code, std::string out = {}, std::string err = {}) {
  CommandOutput o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// Also part of the expected error texts below, which spell the path out; the two must agree.
const std::string kSysctl = "/sbin/sysctl";

// Declaration order matters here: sysctl is built from runner, so runner has to come first.
struct ProbeFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  platform::Sysctl sysctl{kSysctl, runner};
  logging::ScopedCapture capture;

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    // Also serves T = void, since returning a void expression is allowed in C++.
    return vorn::testing::run_until_done(io, std::move(task));
  }
  void expect_sysctl(const std::string& name, CommandOutput out) {
    // The -n makes sysctl print the bare value without its name, and the probe must pass it for
    // this expectation to be met.
    runner->expect({kSysctl, "-n", name}, std::move(out));
  }
  // The one event of `level` at `target`; fails the test when there is not exactly one.
  logging::CapturedEvent only(Level level, const std::string& target = "vornd::node") {
    const auto events = capture.matching(EventMatch{.level = level, .target = target});
    // EXPECT rather than ASSERT: a fatal gtest assertion needs a function that returns void. The
    // empty event handed back below lets the caller's checks fail normally instead of reading the
    // front of an empty list.
    EXPECT_EQ(events.size(), 1U);
    return events.empty() ? logging::CapturedEvent{} : events.front();
  }
  void TearDown() override {
    // The first check catches commands the probe should not have run, the second those it skipped,
    // so a test need not assert either for itself.
    EXPECT_TRUE(runner->unexpected_calls().empty());
    EXPECT_TRUE(runner->unmet_expectations().empty());
  }
};

// The value 1 counts as on; 2 gives the same warning as 0. A sysctl that fails is a third outcome,
// with its own message and the command's error as a field.
TEST_F(ProbeFixture, IpForwardingRows) {
  // The Linux build names the stand-in's own command, not FreeBSD's.
  const std::string off =
      "net.inet.ip.forwarding=0: containers will have NO OUTBOUND connectivity (published ports "
      "still answer, which makes this easy to misdiagnose). On the host stand-in run `vorn-hostsim "
      "ctl sysctl net.inet.ip.forwarding=1`; a simulated host made with `vorn-hostsim ctl init "
      "--netns` (as make run makes as root) starts with forwarding on.";
  struct Case {
    CommandOutput out;
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {exited(0, "1\n"),
       Level::debug,
       "net.inet.ip.forwarding=1; container egress can be routed",
       {}},
      {exited(0, "0\n"), Level::warn, off, {}},
      {exited(0, "2\n"), Level::warn, off, {}},
      {exited(1, "", "sysctl: unknown oid 'net.inet.ip.forwarding'\n"),
       Level::warn,
       "cannot determine whether IP forwarding is enabled; container egress may not work",
       {{"error",
         "`/sbin/sysctl -n net.inet.ip.forwarding` failed with exit code 1; stderr: \"sysctl: "
         "unknown oid 'net.inet.ip.forwarding'\""}}},
  };
  for (const auto& c : cases) {
    capture.clear();
    expect_sysctl("net.inet.ip.forwarding", c.out);
    run(host::probe_ip_forwarding(sysctl));
    // Filtered by target alone, so a second event from the probe at some other level would break
    // the count too.
    const auto events = capture.matching({.target = "vornd::node"});
    ASSERT_EQ(events.size(), 1U) << c.message;
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].message, c.message);
    // Comparing the number of fields makes the rows without fields require that none was logged.
    EXPECT_EQ(events[0].fields.size(), c.fields.size());
    for (const auto& [name, value] : c.fields) EXPECT_EQ(events[0].field_text(name), value);
  }
}

TEST_F(ProbeFixture, LinuxEmulationRows) {
  expect_sysctl("compat.linux.osrelease", exited(0, "5.15.0\n"));
  EXPECT_TRUE(run(host::probe_linux_emulation(sysctl)));
  auto e = only(Level::info);
  EXPECT_EQ(e.message, "linuxulator available; linux/* images may be selected");
  EXPECT_EQ(e.field_text("osrelease"), "5.15.0");
  // Without this the event of the first half would still be there and only() would find two.
  capture.clear();
  expect_sysctl("compat.linux.osrelease",
                exited(1, "", "sysctl: unknown oid 'compat.linux.osrelease'\n"));
  EXPECT_FALSE(run(host::probe_linux_emulation(sysctl)));
  e = only(Level::info);
  EXPECT_EQ(e.message, "linuxulator not available; only freebsd/* images can run (kldload linux)");
  // Looks for a part of the text, so the wording around sysctl's own complaint may change.
  EXPECT_NE(e.field_text("reason")->find("unknown oid"), std::string::npos);
}

TEST_F(ProbeFixture, RacctRows) {
  const std::string off =
      "kern.racct.enable=0: rctl(8) rules cannot be installed, so containers and tasks with "
      "--memory or --cpus are REFUSED on this node. On the host stand-in run `vorn-hostsim ctl "
      "sysctl kern.racct.enable=1` and restart vornd (make run does so at every start; the "
      "stand-in stores rules and does not enforce them).";
  // The space before the 1 checks that the value is trimmed on both sides before it is compared.
  expect_sysctl("kern.racct.enable", exited(0, " 1\n"));
  EXPECT_TRUE(run(host::probe_racct(*runner, kSysctl)));
  EXPECT_EQ(only(Level::info).message,
            "kern.racct.enable=1; rctl(8) rules are installed (the host stand-in stores them and "
            "does not enforce them)");
  // The racct wrapper logs under its own target, so only(), which looks at vornd::node, does not
  // count this event.
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .target = "vorn_agent::rctl",
                           .message = "probing racct availability",
                           .fields = {{"command", "/sbin/sysctl -n kern.racct.enable"}}}),
            1U);

  capture.clear();
  expect_sysctl("kern.racct.enable", exited(0, "0\n"));
  EXPECT_FALSE(run(host::probe_racct(*runner, kSysctl)));
  EXPECT_EQ(only(Level::warn).message, off);

  // Absent: the wrapper's WARN, then the probe's.
  capture.clear();
  // Two line ends on purpose: the stderr field checked below holds neither of them.
  expect_sysctl("kern.racct.enable", exited(1, "", "sysctl: unknown oid 'kern.racct.enable'\n\n"));
  EXPECT_FALSE(run(host::probe_racct(*runner, kSysctl)));
  const auto warns = capture.matching({.level = Level::warn});
  // Fatal, because the next lines index both entries. The capture is matched by level alone here
  // so that the wrapper's warning and the probe's are both seen, in that order.
  ASSERT_EQ(warns.size(), 2U);
  EXPECT_EQ(warns[0].target, "vorn_agent::rctl");
  EXPECT_EQ(warns[0].message, "racct sysctl unavailable; resource limits will be refused");
  EXPECT_EQ(warns[0].field_text("oid"), "kern.racct.enable");
  EXPECT_EQ(warns[0].field_text("stderr"), "sysctl: unknown oid 'kern.racct.enable'");
  EXPECT_EQ(warns[1].message, off);

  capture.clear();
  // sysctl cannot be started, which says nothing about the setting. The answer is still false, but
  // the message says that it is an assumption and carries the error.
  runner->expect_spawn_error({kSysctl, "-n", "kern.racct.enable"},
                             std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(run(host::probe_racct(*runner, kSysctl)));
  const auto e = only(Level::warn);
  EXPECT_EQ(e.message,
            "cannot determine whether racct is enabled; assuming it is off, so --memory and --cpus "
            "will be refused");
  // rfind with position 0 tests for a prefix; the system's own wording of the error follows it and
  // is left unchecked.
  EXPECT_EQ(
      e.field_text("error")->rfind("failed to spawn `/sbin/sysctl -n kern.racct.enable`: ", 0), 0U);
}

TEST_F(ProbeFixture, EgressInterfaceCases) {
  const std::vector<std::string> argv{"/sbin/route", "-n", "get", "default"};
  net::Route route("/sbin/route", runner);
  Config config = Config::from_file(ConfigFile{}, "h");

  // No route answer is queued for this step, so a lookup made in spite of the configured interface
  // would show up in TearDown as an unexpected call.
  config.egress_if = "vtnet1";
  EXPECT_EQ(run(host::egress_interface(config, route)), std::optional<std::string>("vtnet1"));
  auto e = only(Level::info);
  EXPECT_EQ(e.message, "using the configured egress interface");
  EXPECT_EQ(e.field_text("egress_if"), "vtnet1");

  config.egress_if.reset();
  capture.clear();
  // The interface name has to be picked out of indented "key: value" lines.
  runner->expect(argv, exited(0, "   route to: default\n  interface: em0\n"));
  EXPECT_EQ(run(host::egress_interface(config, route)), std::optional<std::string>("em0"));
  e = only(Level::info);
  EXPECT_EQ(e.message, "egress interface taken from the default route (set egress_if to override)");
  EXPECT_EQ(e.field_text("egress_if"), "em0");

  capture.clear();
  // Exit code 1 with "not found" is an answer, namely that there is no default route. It gets its
  // own advice and no error field, unlike the failure with code 77 further down.
  runner->expect(argv, exited(1, "", "route: route has not been found\n"));
  EXPECT_EQ(run(host::egress_interface(config, route)), std::nullopt);
  e = only(Level::warn);
  EXPECT_EQ(e.message,
            "no default route on this host: containers will have NO OUTBOUND connectivity because "
            "no NAT rule can be generated. Set egress_if in vornd.toml if this node reaches other "
            "networks through a specific interface.");
  EXPECT_TRUE(e.fields.empty());

  capture.clear();
  // Any egress is unknown here rather than absent: the result is again empty, but the event
  // carries the failed command and its stderr.
  runner->expect(argv, exited(77, "", "route: writing to routing socket: Permission denied\n"));
  EXPECT_EQ(run(host::egress_interface(config, route)), std::nullopt);
  e = only(Level::warn);
  EXPECT_EQ(e.message,
            "cannot determine the egress interface; containers will have no outbound "
            "connectivity. Set egress_if in vornd.toml.");
  EXPECT_EQ(e.field_text("error"),
            "route (look up the interface of the default route): `/sbin/route -n get default` "
            "failed with exit code 77; stderr: \"route: writing to routing socket: Permission "
            "denied\"");
}

TEST_F(ProbeFixture, DevfsOutcomesAndFailure) {
  const std::string devfs = "/sbin/devfs";
  runtime::Devfs wrapper(devfs, runner);
  const auto show = std::vector<std::string>{devfs, "rule", "-s", "5000", "show"};
  const auto add = [&](std::vector<std::string> words) {
    std::vector<std::string> argv{devfs, "rule", "-s", "5000", "add"};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  };
  // The five rules in the order in which they are added. In the listing that counts as current
  // they carry the numbers 100 to 500.
  const std::vector<std::vector<std::string>> rules{{"include", "1"},
                                                    {"include", "2"},
                                                    {"include", "3"},
                                                    {"path", "shm", "unhide"},
                                                    {"path", "shm/*", "unhide"}};
  struct Case {
    std::string shown;
    std::string outcome;
  };
  // The listing alone decides the outcome: all five rules mean nothing to do, none means a plain
  // install, and anything else means delete and install again.
  const Case cases[] = {
      {"100 include 1\n200 include 2\n300 include 3\n400 path shm unhide\n500 path shm/* "
       "unhide\n",
       "AlreadyCurrent"},
      {"", "Installed"},
      {"100 include 1\n", "Reinstalled"},
  };
  for (const auto& c : cases) {
    capture.clear();
    runner->expect(show, exited(0, c.shown));
    // One rule of the five is shown, so the run takes seven commands: the listing, one delset and
    // five adds.
    if (c.outcome == "Reinstalled") {
      runner->expect({devfs, "rule", "-s", "5000", "delset"}, exited(0));
    }
    if (c.outcome != "AlreadyCurrent") {
      for (const auto& rule : rules) runner->expect(add(rule), exited(0));
    }
    run(host::install_devfs_ruleset(wrapper));
    // The wrapper's own "installed" event is at info level too but under another target, so
    // exactly one event is left for only().
    const auto e = only(Level::info);
    EXPECT_EQ(e.message, "Vorn devfs ruleset ready");
    EXPECT_EQ(e.field_text("ruleset"), "5000");
    EXPECT_EQ(e.field_text("outcome"), c.outcome);
    // The wrapper reports an installation just when rules were written, so the current ruleset
    // gives a count of 0 and the other two cases 1.
    EXPECT_EQ(capture.count({.level = Level::info,
                             .target = "vorn_runtime::devfs",
                             .message = "installed Vorn devfs ruleset"}),
              c.outcome == "AlreadyCurrent" ? 0U : 1U);
    EXPECT_EQ(capture.count({.level = Level::warn,
                             .message = "devfs ruleset held unexpected rules; reinstalling",
                             .fields = {{"found", "[\"include 1\"]"}}}),
              c.outcome == "Reinstalled" ? 1U : 0U);
  }

  capture.clear();
  // Nothing is queued beyond the first add, so going on to the second rule after the failure would
  // be an unexpected call.
  runner->expect(show, exited(0, ""));
  runner->expect(add(rules[0]),
                 exited(1, "", "devfs: ioctl DEVFSIO_RAPPLY: Operation not permitted\n"));
  // Returns normally although the ruleset was not installed; an exception from the probe would
  // fail the test here.
  run(host::install_devfs_ruleset(wrapper));
  const auto e = only(Level::error);
  EXPECT_EQ(e.message,
            "could not install the Vorn devfs ruleset; jails will fail to mount /dev (vornd must "
            "run as root)");
  EXPECT_EQ(e.field_text("error"),
            "`/sbin/devfs rule -s 5000 add include 1` failed with exit code 1; stderr: \"devfs: "
            "ioctl DEVFSIO_RAPPLY: Operation not permitted\"");
}

}  // namespace
}  // namespace vorn::daemon
