// The toolkit against real containers on the host stand-ins: exit watches, probes run inside a
// jail, and rctl rules on a live jail.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>

#include "tools/hostsim/testing/jail_fixture.hpp"
#include "vorn-agent/exit_watch.hpp"
#include "vorn-agent/prober.hpp"
#include "vorn-agent/rctl.hpp"
#include "vorn-agent/runner.hpp"
#include "vorn-base/log_capture.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/procs.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLiveJail = "c00000000000000000000000c";

struct AgentJails : hostsim::testing::JailFixture {
  std::int32_t started(const std::string& id, std::vector<std::string> args) {
    const std::int32_t pid = create(id, spec(std::move(args)));
    return pid;
  }
  void start(const std::string& id) { run(runtime->start(id)); }

  std::shared_ptr<OcijailProbeRunner> probe_runner(const std::string& id) {
    auto process = run(probe_process(id, bundle_of(id)));
    return std::make_shared<OcijailProbeRunner>(runtime->ocijail(), id, std::move(process),
                                                base / "health" / id, Clock::system());
  }
  // Processes on the host whose command line is exactly `argv`.
  static std::size_t processes_running(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const auto& arg : argv) wanted += arg + '\0';
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      if (hostsim::testing::file_text(entry.path() / "cmdline") == wanted) ++count;
    }
    return count;
  }
};

TEST_F(AgentJails, ExitWatchReportsCodeAndSignalToEveryWaiter) {
  const std::int32_t exits =
      started("e1", {"/bin/sh", "-c", "read x < /dev/null; sleep 0.2; exit 3"});
  const ExitWatch first = ExitWatch::arm(rt.executor(), exits);
  const ExitWatch second = first;
  start("e1");
  EXPECT_EQ(run(first.wait()), (ExitOutcome{std::nullopt, 3, std::nullopt}));
  EXPECT_EQ(run(second.wait()), (ExitOutcome{std::nullopt, 3, std::nullopt}));

  const std::int32_t killed = started("e2", {"/bin/sleep", "1000"});
  const ExitWatch watch = ExitWatch::arm(rt.executor(), killed);
  start("e2");
  ASSERT_TRUE(runtime::signal_process(killed, SIGKILL));
  const ExitOutcome outcome = run(watch.wait());
  EXPECT_EQ(outcome.signal, 9);
  EXPECT_EQ(outcome.describe(), "container was killed by signal 9");
}

TEST_F(AgentJails, AWatchWhoseFeedingTaskEndsSaysSo) {
  const std::int32_t pid = started("e3", {"/bin/sleep", "1000"});
  std::optional<ExitWatch> watch;
  {
    boost::asio::io_context side;
    watch = ExitWatch::arm(side.get_executor(), pid);
    side.poll();
  }  // the feeding coroutine goes with its io_context
  EXPECT_EQ(run(watch->wait()).message, std::string(kWatchTaskEnded));
}

TEST_F(AgentJails, ProbesRunInsideTheJail) {
  started(kLiveJail, {"/bin/sleep", "1000"});
  start(kLiveJail);
  auto runner = probe_runner(kLiveJail);
  const ProbeSettings missing_file{{"/bin/sh", "-c", "test -f /tmp/ok"}, 200ms, 5s, 0s, 3};
  auto registry = std::make_shared<HealthRegistry>();
  auto prober = Prober::spawn(rt.executor(), Clock::system(), kLiveJail, runner, missing_file,
                              registry, std::chrono::system_clock::now());
  EXPECT_TRUE(run(prober->wait_until_unhealthy()));
  EXPECT_EQ(registry->task_health(kLiveJail)->failing_streak, 3U);

  runtime::ProcessSpec touch{false, std::nullopt, {"/bin/touch", "/tmp/ok"}, {"PATH=/bin"}, "/"};
  EXPECT_EQ(run(runtime->exec(kLiveJail, touch, logs("touch"))), 0);
  for (int i = 0; i < 500 && registry->task_health(kLiveJail)->status != HealthStatus::Healthy;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(registry->task_health(kLiveJail)->status, HealthStatus::Healthy);
  EXPECT_EQ(registry->task_health(kLiveJail)->failing_streak, 0U);
  run(Prober::stop(std::move(prober)));

  const ProbeResult missing = run(runner->probe({{"/nonexistent"}, 1s, 5s, 0s, 3}));
  EXPECT_NE(missing.exit_code, 0);
  const ProbeResult echoed = run(runner->probe({{"/bin/echo", "hello"}, 1s, 5s, 0s, 3}));
  EXPECT_EQ(echoed.exit_code, 0) << echoed.output;
  EXPECT_EQ(echoed.output, "hello\n");
}

TEST_F(AgentJails, AProbeOverItsTimeoutIsKilled) {
  started(kLiveJail, {"/bin/sleep", "1000"});
  start(kLiveJail);
  auto runner = probe_runner(kLiveJail);
  logging::ScopedCapture capture;
  const std::vector<std::string> argv = {"/bin/sleep", "37"};
  const ProbeResult result = run(runner->probe({argv, 1s, 1s, 0s, 3}));
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.output, "Health check exceeded timeout (1s)");
  EXPECT_FALSE(fs::exists(base / "health" / kLiveJail / "probe.pid"));
  EXPECT_EQ(processes_running(argv), 0U);
  EXPECT_TRUE(capture.contains({.message = "timed-out probe was killed"}));
}

TEST_F(AgentJails, RctlOnALiveJail) {
  ASSERT_EQ(ctl({"sysctl", "kern.racct.enable=1"}).exit_code, 0);
  started(kLiveJail, {"/bin/sleep", "1000"});
  start(kLiveJail);
  Rctl rctl(std::make_shared<AgentRunner>(std::make_shared<SystemRunner>()),
            platform::tool_path("/usr/bin/rctl"), true);
  EXPECT_EQ(run(rctl.apply_limits(kLiveJail, 268435456, 500'000'000)),
            LimitsOutcome(LimitsApplied{268435456, 50}));
  const std::string dead = "d00000000000000000000000d";
  run(rctl.apply_limits(dead, 1024, std::nullopt));
  const auto rules = run(rctl.list_rules());
  EXPECT_NE(std::find(rules.begin(), rules.end(),
                      std::string("jail:") + kLiveJail + ":memoryuse:sigkill=268435456"),
            rules.end());
  EXPECT_EQ(run(rctl.purge_orphan_rules({kLiveJail})), std::vector<std::string>{dead});
  const auto left = run(rctl.list_rules());
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [&](const std::string& r) { return r.find(dead) != std::string::npos; }),
            0);
  const auto usage = run(rctl.usage(kLiveJail));
  ASSERT_TRUE(usage.has_value());
  EXPECT_GT(usage->memoryuse, 0);
  run(rctl.remove_limits(kLiveJail));
  run(rctl.remove_limits(kLiveJail));  // nothing left to remove is fine
}

}  // namespace
}  // namespace vorn::agent
