// The toolkit against real containers on the host stand-ins: exit watches, probes run inside a
// jail, and rctl rules on a live jail.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tools/hostsim/testing/jail_fixture.hpp"
#include "vorn-agent/assemble.hpp"
#include "vorn-agent/controller/controller.hpp"
#include "vorn-agent/controller/exit_watch.hpp"
#include "vorn-agent/health/prober.hpp"
#include "vorn-agent/rctl.hpp"
#include "vorn-agent/store_seams.hpp"
#include "vorn-agent/testing/recording_reporter.hpp"
#include "vorn-agent/testing/scripted_controller.hpp"
#include "vorn-agent/testing/seam_doubles.hpp"
#include "vorn-agent/worker/worker.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/procs.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/layers.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves as jail name and task id alike. Tests that make two containers under it must delete the
// first jail before they create the second.
constexpr const char* kLiveJail = "c00000000000000000000000c";
// The tasks' image, as the tests' own registry on this machine names it (the image store is a
// memory double here, so nothing is pulled).
constexpr const char* kHostsimImage = "127.0.0.1:5000/t/busybox:latest";

struct AgentJails : hostsim::testing::JailFixture {
  // Only creates the container and returns its pid; the command waits for start(id). That gap lets
  // a test arm an exit watch before the process can end.
  std::int32_t started(const std::string& id, std::vector<std::string> args) {
    const std::int32_t pid = create(id, spec(std::move(args)));
    return pid;
  }
  void start(const std::string& id) { run(runtime->start(id)); }

  // The probe's process settings come from the container's bundle, so the container must have been
  // created first. The runner keeps its files under base/health/<id>, where the timeout test looks
  // for the pid file.
  std::shared_ptr<JailProbeRunner> probe_runner(const std::string& id) {
    auto process = run(probe_process(id, bundle_of(id)));
    return std::make_shared<JailProbeRunner>(std::make_shared<runtime::OcijailRuntime>(*runtime),
                                             id, std::move(process), base / "health" / id,
                                             Clock::system());
  }
  // Processes on the host whose command line is exactly `argv`.
  static std::size_t processes_running(const std::vector<std::string>& argv) {
    // The kernel shows a command line with a NUL after each argument, so {"/bin/sleep", "37"} is
    // matched as "/bin/sleep\0" "37\0". Since the whole host is searched, callers pick arguments
    // that nothing else runs with.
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
  // Armed between create and start, so that even a command that ends at once cannot exit unseen.
  const ExitWatch first = ExitWatch::arm(rt.executor(), exits);
  // A copy watches the same exit. It is awaited only after the first wait has finished, which
  // shows that the outcome is kept for late waiters and not used up by the first.
  const ExitWatch second = first;
  start("e1");
  EXPECT_EQ(run(first.wait()), (ExitOutcome{std::nullopt, 3, std::nullopt}));
  EXPECT_EQ(run(second.wait()), (ExitOutcome{std::nullopt, 3, std::nullopt}));

  const std::int32_t killed = started("e2", {"/bin/sleep", "1000"});
  const ExitWatch watch = ExitWatch::arm(rt.executor(), killed);
  start("e2");
  ASSERT_TRUE(runtime::signal_process(killed, SIGKILL));
  // A killed process has no exit code of its own; the outcome carries the signal number instead,
  // and describe() words it accordingly.
  const ExitOutcome outcome = run(watch.wait());
  EXPECT_EQ(outcome.signal, 9);
  EXPECT_EQ(outcome.describe(), "container was killed by signal 9");
}

TEST_F(AgentJails, AWatchWhoseFeedingTaskEndsSaysSo) {
  const std::int32_t pid = started("e3", {"/bin/sleep", "1000"});
  std::optional<ExitWatch> watch;
  {
    // The watch is fed by a coroutine on this private io_context, while the wait further down runs
    // on the fixture's.
    boost::asio::io_context side;
    watch = ExitWatch::arm(side.get_executor(), pid);
    // poll() runs what is ready without blocking, so the feeding coroutine gets going; the
    // container sleeps on, so no exit is there for it to report.
    side.poll();
  }  // the feeding coroutine goes with its io_context
  // The process is still alive here. The wait has to finish with a message once nobody can feed it
  // any more, or it would hang for as long as the container runs.
  EXPECT_EQ(run(watch->wait()).message, std::string(kWatchTaskEnded));
}

TEST_F(AgentJails, ProbesRunInsideTheJail) {
  started(kLiveJail, {"/bin/sleep", "1000"});
  start(kLiveJail);
  auto runner = probe_runner(kLiveJail);
  // The file does not exist yet, so each probe fails, and the closing 3 is the number of failures
  // in a row that makes the verdict unhealthy.
  const ProbeSettings missing_file{{"/bin/sh", "-c", "test -f /tmp/ok"}, 200ms, 5s, 0s, 3};
  auto registry = std::make_shared<HealthRegistry>();
  auto prober = Prober::spawn(rt.executor(), Clock::system(), kLiveJail, runner, missing_file,
                              registry, std::chrono::system_clock::now());
  EXPECT_TRUE(run(prober->wait_until_unhealthy()));
  EXPECT_EQ(registry->task_health(kLiveJail)->failing_streak, 3U);

  runtime::ProcessSpec touch{false, std::nullopt, {"/bin/touch", "/tmp/ok"}, {"PATH=/bin"}, "/"};
  // Runs inside the jail, so the file appears where the probe's own shell looks for it and the
  // unchanged probe begins to pass.
  EXPECT_EQ(run(runtime->exec(kLiveJail, touch, logs("touch"))), 0);
  // Waits up to 500 times 20 ms, or 10 s, for the prober to notice. One passing probe is enough to
  // set the status back and clear the streak.
  for (int i = 0; i < 500 && registry->task_health(kLiveJail)->status != HealthStatus::Healthy;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(registry->task_health(kLiveJail)->status, HealthStatus::Healthy);
  EXPECT_EQ(registry->task_health(kLiveJail)->failing_streak, 0U);
  // The periodic prober is stopped before the same runner is used directly, so the two probes
  // below run alone.
  run(Prober::stop(std::move(prober)));

  const ProbeResult missing = run(runner->probe({{"/nonexistent"}, 1s, 5s, 0s, 3}));
  // A program that cannot be found gives an ordinary result with a failing code, not an exception,
  // so it counts like any other failed probe.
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
  // The odd duration singles out this probe's process for the count on the host below.
  const std::vector<std::string> argv = {"/bin/sleep", "37"};
  const ProbeResult result = run(runner->probe({argv, 1s, 1s, 0s, 3}));
  // -1 cannot be a real exit status, which sets a timeout apart from a probe that ended by itself
  // with a failure.
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.output, "Health check exceeded timeout (1s)");
  EXPECT_FALSE(fs::exists(base / "health" / kLiveJail / "probe.pid"));
  // Looks at the host's processes and not only at the result: the program inside the jail must be
  // gone too, not just the call that was waiting for it.
  EXPECT_EQ(processes_running(argv), 0U);
  EXPECT_TRUE(capture.contains({.message = "timed-out probe was killed"}));
}

TEST_F(AgentJails, RctlOnALiveJail) {
  // Resource accounting is switched on in the simulated host first, as rctl rules depend on it.
  ASSERT_EQ(ctl({"sysctl", "kern.racct.enable=1"}).exit_code, 0);
  started(kLiveJail, {"/bin/sleep", "1000"});
  start(kLiveJail);
  Rctl rctl(counted_system_runner(), platform::tool_path("/usr/bin/rctl"), true);
  // The CPU share goes in as billionths of a CPU and comes out in percent: 500,000,000 of
  // 1,000,000,000 is 50. The memory limit of 268435456 bytes, 256 MiB, is passed on unchanged.
  EXPECT_EQ(run(rctl.apply_limits(kLiveJail, 268435456, 500'000'000)),
            LimitsOutcome(LimitsApplied{268435456, 50}));
  const std::string dead = "d00000000000000000000000d";
  // No jail of this name was ever created, yet the rule is accepted; that makes it the orphan for
  // the purge below.
  run(rctl.apply_limits(dead, 1024, std::nullopt));
  const auto rules = run(rctl.list_rules());
  EXPECT_NE(std::find(rules.begin(), rules.end(),
                      std::string("jail:") + kLiveJail + ":memoryuse:sigkill=268435456"),
            rules.end());
  // The argument is the set of jails to keep. The result names the jails whose rules were removed,
  // so the live jail must not appear in it.
  EXPECT_EQ(run(rctl.purge_orphan_rules({kLiveJail})), std::vector<std::string>{dead});
  // Listed afresh, so that the check rests on the rules in force and not on what the purge
  // reported.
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

// An empty trap makes the shell ignore TERM, and the sleeps it starts inherit that. Only KILL ends
// this container, which forces a stop to use up its whole grace period.
const std::vector<std::string> kIgnoresTerm = {"/bin/sh", "-c",
                                               "trap '' TERM; while :; do sleep 1; done"};

// The controller's stop and wait on real containers.
struct ControllerOnJails : AgentJails {
  std::shared_ptr<Executor> executor;
  void SetUp() override {
    AgentJails::SetUp();
    ExecutorParts parts;
    parts.root = base / "state";
    // The real jail runtime, so stops and waits act on live processes; image, network and storage
    // are not what these tests look at.
    parts.runtime = std::make_shared<runtime::OcijailRuntime>(*runtime);
    parts.io = rt.executor();
    testing::fill_with_doubles(parts, std::make_shared<testing::CallLog>());
    executor = Executor::create(std::move(parts));
  }
  // A running container adopted by a controller for `task`, its bundle where the executor
  // looks for it.
  std::unique_ptr<Controller> adopted(const core::Task& task, std::vector<std::string> args) {
    const std::string id = task.id.str();
    const std::int32_t pid = started(id, std::move(args));
    fs::create_directories(executor->bundle_dir(task.id));
    // The jail was created from the fixture's bundle, but a controller looks in the executor's
    // directory. The copy must be there before the controller takes the container over.
    fs::copy_file(bundle_of(id) / "config.json", executor->bundle_dir(task.id) / "config.json",
                  fs::copy_options::overwrite_existing);
    start(id);
    auto controller = std::make_unique<Controller>(executor, task);
    // Puts the controller straight into the running state, without prepare or start, as after a
    // restart of the daemon.
    controller->reattach_running(pid);
    return controller;
  }
  static core::Task task_with_grace(std::uint64_t millis) {
    core::Task task;
    task.id = core::Id::checked(kLiveJail);
    task.spec.container.stop_grace_period = Duration::from_millis(millis);
    return task;
  }
};

TEST_F(ControllerOnJails, AnIgnoredStopSignalEscalatesToSigkill) {
  auto controller = adopted(task_with_grace(2000), kIgnoresTerm);
  logging::ScopedCapture capture;
  // Sends the stop signal, sees it ignored for the 2 s of grace, and then kills; it returns only
  // when the exit is known.
  run(controller->shutdown_inner());
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .message = "stop grace period expired; sending SIGKILL",
                                .fields = {{"grace_secs", "2"}}}));
  ASSERT_TRUE(controller->exit_outcome().has_value());
  EXPECT_EQ(controller->exit_outcome()->signal, 9);
  EXPECT_TRUE(capture.contains({.message = "shutdown complete: container was killed by signal 9"}));
  // The shell convention for a death by signal: 128 + 9.
  EXPECT_EQ(controller->container_status()->exit_code, 137);
  // A fresh capture, so that the message checked next can only come from the second shutdown.
  logging::ScopedCapture again;
  run(controller->shutdown_inner());  // already terminated: no signal
  EXPECT_TRUE(again.contains({.message = "container already terminated: container was killed by "
                                         "signal 9"}));
}

// `docker stop -t 9223372036854775807`: a grace too long to add to the clock waits for the
// container, it does not kill it at once.
TEST_F(ControllerOnJails, TheLongestGraceWaitsForTheContainerInsteadOfKillingIt) {
  core::Task task = task_with_grace(0);
  // The helper takes milliseconds, so the largest Duration is put in directly.
  task.spec.container.stop_grace_period = Duration::max();
  auto controller =
      adopted(task, {"/bin/sh", "-c", "trap 'exit 7' TERM; while :; do sleep 0.1; done"});
  logging::ScopedCapture capture;
  run(controller->shutdown_inner());
  EXPECT_FALSE(capture.contains({.message = "stop grace period expired; sending SIGKILL"}));
  ASSERT_TRUE(controller->exit_outcome().has_value());
  // Code 7 can only come from the container's own TERM handler; a kill would have left a signal
  // and no such code.
  EXPECT_EQ(controller->exit_outcome()->exit_code, 7);
}

// A stop cut short (a command came in: a kill, a removal) goes on where it was when its
// shutdown runs again: the stop signal is not sent again and the grace does not begin anew, so
// KILL comes at the grace's end, not a whole grace after the second run began.
TEST_F(ControllerOnJails, AShutdownRunAgainGoesOnWithTheStopUnderWay) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto controller = adopted(task_with_grace(3000), kIgnoresTerm);
  // Taken just before the first stop signal, so the time measured covers both shutdown runs.
  const auto began = std::chrono::steady_clock::now();
  const auto cut_short = [&]() -> boost::asio::awaitable<void> {
    // `||` finishes with whichever side is done first and cancels the other. The grace is 3 s and
    // the timer 1.5 s, so the shutdown is abandoned halfway through the grace.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(1500));
    (void)co_await (controller->shutdown_inner() || timer.async_wait(boost::asio::use_awaitable));
  };
  run(cut_short());
  // The cut has to fall before the kill; were the container gone already, the second run would
  // have nothing to go on with.
  ASSERT_FALSE(controller->exit_outcome().has_value());
  run(controller->shutdown_inner());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(controller->exit_outcome().has_value());
  EXPECT_EQ(controller->exit_outcome()->signal, 9);
  // The grace is 3 s from the first signal; the bound leaves 100 ms of slack for the clocks.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // A grace begun anew would end 4.5 s after the first signal.
  EXPECT_LT(took, std::chrono::milliseconds(4300));
}

TEST_F(ControllerOnJails, GraceSecondsAreWholeSeconds) {
  auto controller = adopted(task_with_grace(1500), kIgnoresTerm);
  logging::ScopedCapture capture;
  run(controller->shutdown_inner());
  // 1500 ms is logged as 1: the fraction is dropped and not rounded up to 2.
  EXPECT_TRUE(capture.contains(
      {.message = "stop grace period expired; sending SIGKILL", .fields = {{"grace_secs", "1"}}}));
}

TEST_F(ControllerOnJails, WaitReturnsTheExitOrFailsAnUnhealthyContainer) {
  core::Task exits = task_with_grace(1000);
  auto first = adopted(exits, {"/bin/sh", "-c", "sleep 0.3; exit 3"});
  EXPECT_EQ(run(first->wait_inner()).exit_code, 3);
  EXPECT_EQ(first->exit_outcome()->exit_code, 3);
  run(first->shutdown_inner());
  // Both halves of the test use the same id, so the first jail has to go before adopted() can
  // create the second.
  ocijail({"delete", "--force", kLiveJail});

  core::Task sick = task_with_grace(1000);
  // A check that always fails, every 100 ms, with a limit of two failures, so the verdict is due
  // after a few tenths of a second.
  sick.spec.container.healthcheck =
      core::HealthConfig{{"CMD", "/bin/false"}, Duration::from_millis(100), {}, 2, {}};
  auto second = adopted(sick, {"/bin/sleep", "1000"});
  logging::ScopedCapture capture;
  try {
    run(second->wait_inner());
    // Reached only if the wait returns normally; the container sleeps for 1000 s, so nothing but
    // the health verdict can end the wait early.
    FAIL() << "the unhealthy container must fail the wait";
  } catch (const ControllerError& e) {
    EXPECT_EQ(e.kind(), ControllerError::Kind::Unhealthy);
    // The 2 in the text is the configured limit and the 1 is the exit code of /bin/false, so both
    // must find their way into the error.
    EXPECT_EQ(std::string(e.what()),
              std::string("task ") + kLiveJail +
                  ": the container is unhealthy after 2 consecutive healthcheck failures (last "
                  "probe exit code 1); see the health log in `vorn inspect`");
  }
  EXPECT_FALSE(second->has_prober());
  EXPECT_TRUE(second->exit_outcome().has_value());  // stopped by fail_unhealthy
}

TEST_F(ControllerOnJails, AStandaloneContainerOnlyReportsItsUnhealthyVerdict) {
  core::Task sick = task_with_grace(1000);
  // This label is the only difference from the unhealthy task of the test before, and it turns the
  // failing wait into one that only records the verdict.
  sick.service_annotations.labels["vorn.autostart"] = "true";
  sick.spec.container.healthcheck =
      core::HealthConfig{{"CMD", "/bin/false"}, Duration::from_millis(100), {}, 2, {}};
  // 1.5 s leaves room for two failures 100 ms apart, and the container then ends by itself. Code 4
  // shows that nobody stopped it.
  auto controller = adopted(sick, {"/bin/sh", "-c", "sleep 1.5; exit 4"});
  EXPECT_EQ(run(controller->wait_inner()).exit_code, 4);
  // The health entry must outlive the container, as it is read after the exit.
  const auto entry = controller->health();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->status, HealthStatus::Unhealthy);
}

// The worker over the real jail runtime, with scripted controllers that record how they were made.
struct WorkerOnJails : AgentJails {
  std::optional<TaskDb> db;
  std::shared_ptr<testing::RecordingReporter> reporter;
  std::shared_ptr<testing::ScriptedController::Log> log =
      std::make_shared<testing::ScriptedController::Log>();
  std::map<std::string, std::optional<std::int32_t>> made;  // task id -> re-attached pid
  // The worker's factory fills `made` on the runtime's side while the test reads it from its own
  // thread.
  std::mutex made_mutex;
  std::shared_ptr<runtime::OcijailRuntime> shared_runtime;
  std::optional<Worker> worker;

  void SetUp() override {
    AgentJails::SetUp();
    db = TaskDb::open(base / "state");
    reporter = std::make_shared<testing::RecordingReporter>(*db);
    shared_runtime = std::make_shared<runtime::OcijailRuntime>(*runtime);
    // The factory gets a pid when a live container is taken over and none otherwise; noting it
    // lets a test see which way the worker went for each task.
    worker.emplace(WorkerParts{*db, reporter, shared_runtime,
                               [this](const core::Task& task, std::optional<std::int32_t> pid) {
                                 std::lock_guard lock(made_mutex);
                                 made[task.id.str()] = pid;
                                 auto controller =
                                     std::make_unique<testing::ScriptedController>(log);
                                 // A parked wait never reports an exit, so a task with a scripted
                                 // controller stays where it is until the worker shuts down.
                                 controller->script("wait", {.park = true});
                                 return controller;
                               },
                               rt.executor(), Clock::system()});
  }
  void TearDown() override {
    // The managers use the runtime and files of the base fixture, so they are closed before it is
    // torn down. One test has shut the worker down by then, so a second call must work as well.
    if (worker) run(worker->shutdown());
    AgentJails::TearDown();
  }
  core::Task task_of(const std::string& id, core::DesiredState desired) {
    core::Task task;
    task.id = core::Id::checked(id);
    task.desired_state = desired;
    return task;
  }
  // Writes straight to the database and past the worker, so the record looks like one that an
  // earlier daemon left on disk.
  void record(const std::string& id, core::TaskState state) {
    core::TaskStatus status;
    status.state = state;
    run(db->put(TaskRecord{task_of(id, core::DesiredState::Running), status}));
  }
};

TEST_F(WorkerOnJails, RebuildsTheTaskSetFromTheDatabase) {
  const std::string running = "a0000000000000000000000aa";
  const std::string died = "b0000000000000000000000bb";
  const std::string preparing = "c0000000000000000000000cc";
  const std::string gone = "d0000000000000000000000dd";
  // Of the four tasks only this one gets a jail. "died" is recorded as running without one, and
  // "preparing" had not come that far.
  const std::int32_t pid = started(running, {"/bin/sleep", "1000"});
  start(running);
  record(running, core::TaskState::Running);
  record(died, core::TaskState::Running);
  record(preparing, core::TaskState::Preparing);
  record(gone, core::TaskState::Running);
  logging::ScopedCapture capture;
  // The set names the tasks that are still wanted. "gone" has a record but is not in it, so it is
  // dropped and not resumed.
  const auto report = run(worker->init_from_disk({running, died, preparing}));
  EXPECT_EQ(report.reattached, std::vector<core::Id>{core::Id::checked(running)});
  EXPECT_EQ(report.died_while_down, std::vector<core::Id>{core::Id::checked(died)});
  EXPECT_EQ(report.resumed, std::vector<core::Id>{core::Id::checked(preparing)});
  EXPECT_EQ(report.removed, std::vector<core::Id>{core::Id::checked(gone)});
  EXPECT_EQ(report.driving.size(), 3U);
  EXPECT_FALSE(report.driving.contains(gone));
  // The doubled braces are fmt's escapes: for pid 42 the text is "Reattach { pid: 42 }".
  EXPECT_TRUE(
      capture.contains({.message = "resuming task from the local db",
                        .fields = {{"task_id", running},
                                   {"decision", fmt::format("Reattach {{ pid: {} }}", pid)}}}));
  {
    std::lock_guard lock(made_mutex);
    EXPECT_EQ(made[running], pid);
    EXPECT_EQ(made[died], std::nullopt);
  }
  // The failure is written and reported before the died task's manager starts.
  ASSERT_TRUE(reporter->wait_for(1));
  const auto first = reporter->reports().front();
  EXPECT_EQ(first.task_id.str(), died);
  EXPECT_EQ(first.status.err, std::string(kDiedWhileDown));
  // The reporter notes what the database held when the report came in, so a Failed state here
  // proves that the record was written first.
  ASSERT_TRUE(first.on_disk.has_value());
  EXPECT_EQ(first.on_disk->state, core::TaskState::Failed);
  EXPECT_FALSE(fs::exists(db->path_for(core::Id::checked(gone))));
  const auto ids = run(worker->task_ids());
  EXPECT_EQ(ids, (std::set<std::string>{running, died, preparing}));
}

// A running task whose jail is still there but whose container ended says so, apart from one
// whose jail is gone.
TEST_F(WorkerOnJails, AStoppedJailAtStartupIsToldApartFromAMissingOne) {
  const std::string stopped = "f0000000000000000000000ff";
  const std::string missing = "10000000000000000000000aa";
  // The command ends at once but nobody deletes the jail, so the runtime still lists it as
  // stopped. The other id never gets a jail at all.
  started(stopped, {"/bin/true"});
  start(stopped);
  // Polls for up to 5 s, because the end of the process shows in the runtime's state only after a
  // moment; the assertion below then tells a timeout from success.
  for (int i = 0; i < 500; ++i) {
    if (run(runtime->state(stopped)).status == runtime::RuntimeStatus::Stopped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(run(runtime->state(stopped)).status, runtime::RuntimeStatus::Stopped);
  record(stopped, core::TaskState::Running);
  record(missing, core::TaskState::Running);
  const auto report = run(worker->init_from_disk({stopped, missing}));
  EXPECT_EQ(report.died_while_down.size(), 2U);
  ASSERT_TRUE(reporter->wait_for(2));
  std::map<std::string, std::optional<std::string>> errors;
  for (const auto& r : reporter->reports()) errors[r.task_id.str()] = r.status.err;
  EXPECT_EQ(errors[stopped], std::string(kStoppedWhileDown));
  EXPECT_EQ(errors[missing], std::string(kDiedWhileDown));
}

TEST_F(WorkerOnJails, ApplyKeepsTheRecordedStatusAndRemoveCleansUp) {
  const std::string id = "e0000000000000000000000ee";
  record(id, core::TaskState::Running);
  core::Task resent = task_of(id, core::DesiredState::Running);
  // A task that is sent again carries the state its sender last knew. The record on disk is
  // further on and must win, or the task would fall back from Running to Assigned.
  resent.status.state = core::TaskState::Assigned;
  run(worker->apply(resent));
  EXPECT_EQ(run(db->get(core::Id::checked(id)))->status.state, core::TaskState::Running);
  logging::ScopedCapture capture;
  run(worker->apply(task_of(id, core::DesiredState::Ready)));  // lower: refused by the handle
  EXPECT_FALSE(capture.contains({.level = logging::Level::error}));
  EXPECT_EQ(run(worker->task_ids()).size(), 1U);
  run(worker->remove(core::Id::checked(id)));
  EXPECT_TRUE(run(worker->task_ids()).empty());
  EXPECT_FALSE(fs::exists(db->path_for(core::Id::checked(id))));
  // Removing a task that is already gone does nothing but leave a debug line, so a repeated
  // removal is no error.
  run(worker->remove(core::Id::checked(id)));
  EXPECT_TRUE(capture.contains({.level = logging::Level::debug,
                                .message = "nothing known about this task; nothing to remove"}));
}

TEST_F(WorkerOnJails, ShutdownClosesManagersInIdOrderAndKeepsRecords) {
  // Deliberately out of order: sorted, the ids are the second, third and first of this list, which
  // is the order expected of the log lines below.
  const std::vector<std::string> ids = {"h0000000000000000000000hh", "f0000000000000000000000ff",
                                        "g0000000000000000000000gg"};
  for (const auto& id : ids) {
    core::Task task = task_of(id, core::DesiredState::Ready);
    task.status.state = core::TaskState::Ready;
    run(worker->apply(task));
  }
  logging::ScopedCapture capture;
  run(worker->shutdown());
  const auto stopped = capture.matching({.message = "task manager stopped"});
  ASSERT_EQ(stopped.size(), 3U);
  EXPECT_EQ(stopped[0].field_text("task_id"), ids[1]);
  EXPECT_EQ(stopped[1].field_text("task_id"), ids[2]);
  EXPECT_EQ(stopped[2].field_text("task_id"), ids[0]);
  // A shutdown is not a removal: the records must survive it, as the next daemon rebuilds its
  // tasks from them.
  for (const auto& id : ids) EXPECT_TRUE(fs::exists(db->path_for(core::Id::checked(id))));
  EXPECT_TRUE(run(worker->task_ids()).empty());
}

// Root file systems laid from the busybox fixture, one directory per task, known to the zfs
// double as the task's dataset.
class FixtureContainerFs final : public ContainerFsSeam {
 public:
  FixtureContainerFs(std::shared_ptr<testing::MemoryZfsRunner> zfs, std::string parent,
                     fs::path root, std::function<void(const fs::path&)> lay)
      : zfs_(std::move(zfs)),
        parent_(std::move(parent)),
        root_(std::move(root)),
        lay_(std::move(lay)) {}
  // The chain id is ignored, so each task gets the same tree whatever its image. The dataset is
  // entered only after the tree is laid.
  boost::asio::awaitable<fs::path> create(std::string task_id, storage::ChainId) const override {
    const fs::path mountpoint = root_ / task_id;
    lay_(mountpoint);
    std::lock_guard lock(zfs_->mutex);
    // The key is the full dataset name, such as "tank/vorn/containers/<task id>", with its
    // directory as the mountpoint; destroy() has to build the same name.
    zfs_->datasets[parent_ + "/" + task_id] = mountpoint.string();
    co_return mountpoint;
  }
  boost::asio::awaitable<void> destroy(std::string task_id) const override {
    // Errors are swallowed and erasing an unknown name does nothing, so destroying a root file
    // system that was never created succeeds too.
    std::error_code error;
    fs::remove_all(root_ / task_id, error);
    std::lock_guard lock(zfs_->mutex);
    zfs_->datasets.erase(parent_ + "/" + task_id);
    co_return;
  }

 private:
  std::shared_ptr<testing::MemoryZfsRunner> zfs_;
  std::string parent_;
  fs::path root_;
  std::function<void(const fs::path&)> lay_;
};

// Used for the executor's datasets and for the fixture's file systems; the zfs double finds a
// task's dataset only while both agree.
constexpr const char* kTaskContainers = "tank/vorn/containers";

// Whole tasks on the stand-ins: the real runtime, jls and rctl; image, layers, root file
// systems and the network as doubles.
struct ContainersOnJails : AgentJails {
  // Declared first because the doubles below are built from it, and members are initialised in the
  // order of their declaration. One log for all of them keeps their calls in a single sequence.
  std::shared_ptr<testing::CallLog> calls = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::MemoryImages> images = std::make_shared<testing::MemoryImages>(calls);
  std::shared_ptr<testing::MemoryZfsRunner> zfs = std::make_shared<testing::MemoryZfsRunner>();
  std::shared_ptr<DependencyStore> deps = std::make_shared<DependencyStore>();
  std::shared_ptr<testing::RecordingOverlay> overlay =
      std::make_shared<testing::RecordingOverlay>(calls);
  std::shared_ptr<testing::RecordingNetwork> network =
      std::make_shared<testing::RecordingNetwork>(calls);
  std::shared_ptr<Executor> executor;
  std::shared_ptr<Rctl> rctl;

  void SetUp() override {
    AgentJails::SetUp();
    ASSERT_EQ(ctl({"sysctl", "kern.racct.enable=1"}).exit_code, 0);
    image::PulledImage image{{}, image::Digest::of_empty(), {}, {}, {}, std::nullopt};
    image.reference = kHostsimImage;
    image.config.cmd = {"/bin/sh"};
    image.platform = image::Platform::make("linux", "amd64");
    // The digests are mere placeholders of the right shape, 64 hex digits each; the layers are a
    // memory double, so no blob is ever read or hashed against them.
    image.layers.push_back(
        image::LayerDescriptor{image::Digest::from_str("sha256:" + std::string(64, 'b')),
                               image::Digest::from_str("sha256:" + std::string(64, 'a')),
                               "application/vnd.oci.image.layer.v1.tar+gzip", 10});
    images->stored = image;
    // The test holds the same Rctl as the executor and can list the rules that a task has left.
    rctl =
        std::make_shared<Rctl>(counted_system_runner(), platform::tool_path("/usr/bin/rctl"), true);
    ExecutorParts parts;
    parts.root = base / "state";
    parts.datasets = node::Datasets{"tank/vorn", "tank/vorn/layers", kTaskContainers, ""};
    parts.images = images;
    parts.layers = std::make_shared<testing::MemoryLayers>(calls);
    // The root file system is laid by a script, and a failure there shows up as a failed
    // expectation of the running test.
    parts.container_fs = std::make_shared<FixtureContainerFs>(
        zfs, kTaskContainers, base / "rootfs", [this](const fs::path& dir) {
          EXPECT_EQ(run_program(hostsim::testing::kRootfsScript, {dir.string()}).exit_code, 0);
        });
    // Commands for this path go to the memory runner, so no zfs program is started.
    parts.zfs = std::make_shared<storage::Zfs>("/sbin/zfs", zfs);
    parts.runtime = std::make_shared<runtime::OcijailRuntime>(*runtime);
    parts.jails = std::make_shared<runtime::Jails>(runtime::Jails::system());
    parts.rctl = rctl;
    parts.network = network;
    parts.overlay = overlay;
    parts.volumes = std::make_shared<testing::MemoryVolumes>(calls);
    parts.deps = deps;
    parts.linux_emulation = true;
    parts.racct_enabled = true;
    parts.io = rt.executor();
    executor = Executor::create(std::move(parts));
  }

  core::Task full_task() {
    core::Secret secret;
    secret.id = core::Id::checked("s00000000000000000000000s");
    secret.spec.data = {'p', 'w'};
    // A task's spec only refers to secrets and configs by id; the payloads have to be in the
    // dependency store before the task is prepared.
    deps->put_secret(secret);
    core::Config config;
    config.id = core::Id::checked("n00000000000000000000000n");
    config.spec.data = {'k', '=', 'v'};
    deps->put_config(config);
    core::Task task;
    task.id = core::Id::checked(kLiveJail);
    task.desired_state = core::DesiredState::Running;
    auto& spec = task.spec.container;
    spec.image = kHostsimImage;
    // The file is what the health check looks for. `exec` then makes the sleep take the shell's
    // place, so the container's pid is the sleep itself and a signal to it ends the container.
    spec.command = {"/bin/sh", "-c", "touch /tmp/ok; exec sleep 1000"};
    core::SecretReference secret_ref;
    secret_ref.secret_id = secret.id;
    secret_ref.secret_name = "s";
    // A bare name ends up below /run/secrets, while the config further down gives an absolute path
    // and is placed exactly there.
    secret_ref.file = core::FileTarget{"s", "0", "0", 0400};
    spec.secrets.push_back(secret_ref);
    core::ConfigReference config_ref;
    config_ref.config_id = config.id;
    config_ref.config_name = "app";
    config_ref.file = core::FileTarget{"/app.conf", "0", "0", 0444};
    spec.configs.push_back(config_ref);
    spec.healthcheck = core::HealthConfig{{"CMD-SHELL", "test -f /tmp/ok"},
                                          Duration::from_millis(1000),
                                          std::nullopt,
                                          0,
                                          std::nullopt};
    task.spec.resources.limits = core::Resources{0, 268'435'456};
    return task;
  }
};

TEST_F(ContainersOnJails, ATaskRunsWithItsPayloadsAndLimitsAndLeavesNoTrace) {
  const core::Task task = full_task();
  Controller controller(executor, task);
  run(controller.prepare());
  run(controller.start());  // returns once the first probe passed
  ASSERT_TRUE(controller.rootfs().has_value());
  // Copied, because the path is needed again after remove(), to check that its directory and
  // mounts are gone.
  const fs::path rootfs = *controller.rootfs();
  EXPECT_EQ(controller.health()->status, HealthStatus::Healthy);
  // The secret sits on the memory file system of /run/secrets with its mode; the config is
  // shown read-only at its target; the resolver file is in place.
  EXPECT_EQ(hostsim::testing::file_text(rootfs / "run/secrets/s"), "pw");
  EXPECT_EQ(fs::status(rootfs / "run/secrets/s").permissions(), fs::perms::owner_read);
  const auto mounts = hostsim::testing::mounts_below(rootfs);
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), (rootfs / "run/secrets").string()),
            mounts.end());
  EXPECT_EQ(hostsim::testing::file_text(rootfs / "app.conf"), "k=v");
  EXPECT_TRUE(fs::exists(rootfs / "etc/resolv.conf"));
  // The hostname is the first twelve characters of the task id.
  EXPECT_NE(hostsim::testing::file_text(executor->bundle_dir(task.id) / "config.json")
                .find("\"hostname\": \"c00000000000\""),
            std::string::npos);
  const auto rules = run(rctl->list_rules());
  EXPECT_NE(std::find(rules.begin(), rules.end(),
                      "jail:" + std::string(kLiveJail) + ":memoryuse:sigkill=268435456"),
            rules.end());
  // Killed from outside: the wait reports signal 9, the status 137.
  ASSERT_TRUE(controller.pid().has_value());
  // The signal goes past the controller, so it must learn of the death through its exit watch.
  ASSERT_TRUE(runtime::signal_process(*controller.pid(), SIGKILL));
  const ExitOutcome outcome = run(controller.wait());
  EXPECT_EQ(outcome.signal, 9);
  EXPECT_EQ(controller.container_status()->exit_code, 137);
  // The container is already dead at this point; the shutdown must cope with that and still settle
  // what remove() relies on.
  run(controller.shutdown());
  run(controller.remove());
  EXPECT_EQ(hostsim::testing::mounts_below(rootfs), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(rootfs));
  EXPECT_FALSE(fs::exists(executor->bundle_dir(task.id)));
  EXPECT_FALSE(fs::exists(executor->log_dir(task.id)));
  const auto left = run(rctl->list_rules());
  EXPECT_EQ(
      std::count_if(left.begin(), left.end(),
                    [](const std::string& r) { return r.find(kLiveJail) != std::string::npos; }),
      0);
  EXPECT_TRUE(run(runtime->reconcile_list()).empty());
}

TEST_F(ContainersOnJails, AnExitBeforeTheFirstVerdictFailsTheStart) {
  core::Task task = full_task();
  // The command ends before the probe can ever pass, so start() has to notice the exit instead of
  // waiting on for a first verdict.
  task.spec.container.command = {"/bin/sh", "-c", "exit 3"};
  task.spec.container.healthcheck->test = {"CMD-SHELL", "test -f /nonexistent"};
  Controller controller(executor, task);
  run(controller.prepare());
  // Only a starting value, since the error is needed outside the try block. Should start() not
  // throw, its text fails the comparison below.
  ControllerError failure = ControllerError::cancelled();
  try {
    run(controller.start());
  } catch (const ControllerError& e) {
    failure = e;
  }
  EXPECT_EQ(std::string(failure.what()),
            "task " + std::string(kLiveJail) +
                ": container exited with code 3, before its healthcheck first succeeded");
  // The failed start has to clean up by itself: nothing but start() has run since prepare(), yet
  // the prober is gone and the overlay detached.
  EXPECT_FALSE(controller.has_prober());
  EXPECT_TRUE(calls->has("overlay detach " + std::string(kLiveJail)));
  EXPECT_EQ(controller.exit_outcome()->exit_code, 3);
  run(controller.remove());
}

// The worker over real controllers, shut down and rebuilt as a restarted daemon does.
struct RestartOnJails : ContainersOnJails {
  std::optional<TaskDb> db;
  std::shared_ptr<testing::RecordingReporter> reporter;

  void SetUp() override {
    ContainersOnJails::SetUp();
    db = TaskDb::open(base / "state");
  }
  std::unique_ptr<Worker> worker() {
    // Each worker gets a new reporter, so all_reached() sees only what the current worker reported
    // and cannot be satisfied by the one before it.
    reporter = std::make_shared<testing::RecordingReporter>(*db);
    return std::make_unique<Worker>(WorkerParts{*db, reporter, executor->parts().runtime,
                                                controller_factory(executor), rt.executor(),
                                                Clock::system()});
  }
  // Waits until every one of `ids` was reported in `state`.
  bool all_reached(const std::vector<std::string>& ids, core::TaskState state) {
    // Up to 600 rounds of 100 ms, or one minute. A state counts once it was reported at any time,
    // even if the task has moved on since.
    for (int round = 0; round < 600; ++round) {
      std::set<std::string> seen;
      for (const auto& report : reporter->reports()) {
        if (report.status.state == state) seen.insert(report.task_id.str());
      }
      if (std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return seen.contains(id); })) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::size_t ocijail_runs(std::string_view verb) {
    std::istringstream in(ctl({"log"}).out);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("ocijail") != std::string::npos &&
          line.find(" " + std::string(verb) + " ") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }
};

TEST_F(RestartOnJails, ARebuiltWorkerAdoptsItsContainersWithTheirPids) {
  const std::vector<std::string> ids = {"r1000000000000000000000r1", "r2000000000000000000000r2",
                                        "r3000000000000000000000r3"};
  auto first = worker();
  for (const auto& id : ids) {
    core::Task task;
    task.id = core::Id::checked(id);
    task.desired_state = core::DesiredState::Running;
    task.spec.container.image = kHostsimImage;
    task.spec.container.command = {"/bin/sleep", "1000"};
    run(first->apply(task));
  }
  ASSERT_TRUE(all_reached(ids, core::TaskState::Running));
  // Closes the managers but must leave the containers running, for the second worker is to find
  // them.
  run(first->shutdown());
  first.reset();
  std::map<std::string, std::int32_t> pids;
  for (const auto& state : run(runtime->reconcile_list())) pids[state.id] = state.pid.value_or(0);
  ASSERT_EQ(pids.size(), 3u);
  // The third was still starting when the daemon went down.
  core::TaskStatus starting = run(db->get(core::Id::checked(ids[2])))->status;
  // Sets the record back by hand. The container in fact runs, so the rebuilt worker has to go
  // through prepare and start again and find the work already done.
  starting.state = core::TaskState::Starting;
  ASSERT_TRUE(run(db->put_status(core::Id::checked(ids[2]), starting)));
  // Both counts are taken before the rebuild; if they are the same afterwards, no container was
  // created or started a second time.
  const std::size_t creates = ocijail_runs("create");
  const std::size_t starts = ocijail_runs("start");

  auto rebuilt = worker();
  const auto report = run(rebuilt->init_from_disk({ids.begin(), ids.end()}));
  EXPECT_EQ(report.reattached.size(), 2u);
  EXPECT_EQ(report.resumed, std::vector<core::Id>{core::Id::checked(ids[2])});
  ASSERT_TRUE(all_reached({ids[2]}, core::TaskState::Running));
  EXPECT_EQ(ocijail_runs("create"), creates);
  EXPECT_EQ(ocijail_runs("start"), starts);
  for (const auto& state : run(runtime->reconcile_list())) {
    EXPECT_EQ(state.status, runtime::RuntimeStatus::Running) << state.id;
    EXPECT_EQ(state.pid.value_or(-1), pids[state.id]) << state.id;
  }
  // Every one is watched: killing each ends its task as failed by signal 9.
  for (const auto& [id, pid] : pids) ASSERT_TRUE(runtime::signal_process(pid, SIGKILL));
  ASSERT_TRUE(all_reached(ids, core::TaskState::Failed));
  for (const auto& report : reporter->reports()) {
    if (report.status.state != core::TaskState::Failed) continue;
    EXPECT_EQ(report.status.err, std::optional<std::string>("container was killed by signal 9"))
        << report.task_id.str();
  }
  for (const auto& id : ids) run(rebuilt->remove(core::Id::checked(id)));
  run(rebuilt->shutdown());
  EXPECT_TRUE(run(runtime->reconcile_list()).empty());
}

// A start that fails once the jail exists (here the node has no address left) takes down what
// the attempt made: the task fails and keeps its record and logs, but no jail, process, mount,
// root file system, bundle or address of it stays behind until the task is removed.
TEST_F(RestartOnJails, AStartFailingAfterItsJailExistsLeavesNothingBehind) {
  const std::string id = "f1000000000000000000000f1";
  // Makes the next network attach fail, and only that one. The single create checked below shows
  // that the jail existed by then and that no second attempt was made.
  network->fail_next.emplace("attach", NetError("subnet 10.88.0.0/24 of network 'vorn' exhausted"));
  auto driving = worker();
  core::Task task;
  task.id = core::Id::checked(id);
  task.desired_state = core::DesiredState::Running;
  task.spec.container.image = kHostsimImage;
  // A duration no other test runs, so the count below sees only this task's process.
  task.spec.container.command = {"/bin/sleep", "1093"};
  run(driving->apply(task));
  ASSERT_TRUE(all_reached({id}, core::TaskState::Failed));
  EXPECT_EQ(ocijail_runs("create"), 1U);
  const fs::path rootfs = base / "rootfs" / id;
  // Gathers everything the attempt could have left: jail, dataset, mounts, directory, bundle and
  // network address. It is one predicate so that the loop below can ask it again.
  auto nothing_left = [&] {
    std::lock_guard lock(zfs->mutex);
    return run(runtime->reconcile_list()).empty() && zfs->datasets.empty() &&
           hostsim::testing::mounts_below(rootfs).empty() && !fs::exists(rootfs) &&
           !fs::exists(executor->bundle_dir(task.id)) &&
           calls->has("net detach " + id + "  0.0.0.0");
  };
  // The failure can be reported before the last piece is taken down, so the check is repeated for
  // up to 10 s.
  for (int round = 0; round < 100 && !nothing_left(); ++round) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(nothing_left()) << ctl({"dump", "jails"}).out
                              << fmt::format("{}", fmt::join(calls->calls(), "\n"));
  EXPECT_EQ(processes_running({"/bin/sleep", "1093"}), 0U);
  // Logs and record have to outlast the failure, so that it can still be looked into; the remove
  // below ends them.
  EXPECT_TRUE(fs::exists(executor->log_dir(task.id)));
  EXPECT_TRUE(fs::exists(db->path_for(task.id)));
  run(driving->remove(task.id));
  EXPECT_FALSE(fs::exists(executor->log_dir(task.id)));
  run(driving->shutdown());
}

// Whole tasks whose root file systems are real clones on the zfs stand-in, of a layer snapshot
// laid from the busybox fixture.
struct ClonesOnSimZfs : RestartOnJails {
  static constexpr const char* kContainers = "zroot/vorn/containers";
  std::string clone_program;

  void SetUp() override {
    RestartOnJails::SetUp();
    // A failed assertion only returns from the function it stands in, so the base SetUp may have
    // stopped halfway. Going on would use an executor that was never made.
    if (HasFatalFailure()) return;
    // With no parent, the chain id of the lowest layer is its diff id. The dataset below is named
    // after it, since that is where the container store looks for the layer to clone.
    const storage::ChainId top =
        *storage::chain_id(std::nullopt, images->stored->layers[0].diff_id.text());
    const std::string layer = "zroot/vorn/layers/" + top.hex();
    // Parents come before children, as a plain `zfs create` does not make missing ones.
    for (const std::string ds : {"zroot/vorn", "zroot/vorn/layers", kContainers, layer.c_str()}) {
      ASSERT_EQ(tool("/sbin/zfs", {"create", ds}).exit_code, 0) << ds;
    }
    const std::string layer_dir = sim / layer;
    ASSERT_EQ(run_program(hostsim::testing::kRootfsScript, {layer_dir}).exit_code, 0);
    // The snapshot is taken after the script has filled the layer, because a clone shows what its
    // snapshot held and nothing added later.
    ASSERT_EQ(tool("/sbin/zfs", {"snapshot", layer + "@" + std::string(storage::kFinalSnapshot)})
                  .exit_code,
              0);
    // Starts from the parts of the executor made by the base fixture and swaps only the datasets,
    // the zfs program and the container store; the other doubles stay shared with the test.
    ExecutorParts parts = executor->parts();
    parts.datasets = node::Datasets{"zroot/vorn", "zroot/vorn/layers", kContainers, ""};
    const storage::Zfs system_zfs = storage::Zfs::system();
    // Kept to recognise the clone processes by their command line in clones_running().
    clone_program = system_zfs.program();
    parts.zfs = std::make_shared<storage::Zfs>(system_zfs);
    parts.container_fs = container_fs_seam(
        std::make_shared<storage::ContainerFsStore>(system_zfs, kContainers), "zroot/vorn/layers");
    executor = Executor::create(std::move(parts));
  }
  // The zfs clones of this test's simulated host running right now (other tests running at the
  // same time clone on hosts of their own, with the same program). The executor spawns each clone
  // itself, so a clone is a child of this process; the copy a clone spawns shows the clone's
  // command line until it has exec'd, but its parent is the clone. The parent is read first: a
  // process that has ended meanwhile has nothing left to read and is not counted.
  std::size_t clones_running() const {
    // The closing NUL ends the match at the end of the value, so a simulated root whose path
    // merely begins with this one is not taken for ours.
    const std::string ours = std::string(platform::kHostsimRootEnv) + "=" + sim.string() + '\0';
    const std::string self = std::to_string(::getpid());
    const auto parent_of = [](const fs::path& proc) -> std::string {
      // "pid (comm) state ppid ...": the comm may hold blanks and parentheses.
      const std::string stat = hostsim::testing::file_text(proc / "stat");
      // Searched from the end, since the name may hold parentheses itself: from "42 (a) b) S 7 1"
      // the rest is " S 7 1", and the parent is 7.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) return "";
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      rest >> state >> ppid;
      return ppid;
    };
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      if (parent_of(entry.path()) != self) continue;
      const std::string cmdline = hostsim::testing::file_text(entry.path() / "cmdline");
      // The NULs pin down whole arguments: the program must be exactly this path and its first
      // argument exactly "clone".
      if (!cmdline.starts_with(clone_program + '\0' + "clone" + '\0')) continue;
      // A NUL is put in front so that the first variable, too, follows one; the search then
      // matches only where a variable begins.
      const std::string environ = '\0' + hostsim::testing::file_text(entry.path() / "environ");
      if (environ.find('\0' + ours) != std::string::npos) ++count;
    }
    return count;
  }
  // The task's datasets below the containers' parent.
  std::vector<std::string> container_datasets() {
    std::vector<std::string> names;
    std::istringstream in(tool("/sbin/zfs", {"list", "-H", "-p", "-r", "-d", "1", "-o",
                                             "name,mountpoint", kContainers})
                              .out);
    for (std::string line; std::getline(in, line);) {
      const std::string name = line.substr(0, line.find('\t'));
      // The recursive listing with depth 1 contains the parent dataset itself, which is no task's.
      if (name != kContainers) names.push_back(name);
    }
    return names;
  }
  // The clones the stand-in ran to their end, with their exit codes.
  std::vector<int> clone_exits() {
    std::vector<int> exits;
    std::istringstream in(ctl({"log", "--json"}).out);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions yields a value that is no object when a line is not JSON, and
      // the next check skips it.
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object() || entry.value("tool", "") != "/sbin/zfs") continue;
      const auto args = entry.value("args", std::vector<std::string>{});
      // An entry without an exit code counts as -1, so it cannot pass for a clone that succeeded.
      if (!args.empty() && args[0] == "clone") exits.push_back(entry.value("exit", -1));
    }
    return exits;
  }
};

// A definition update that arrives while prepare is cloning the task's root file system gives
// up that prepare, but not the clone under way: the clone ends before the prepare runs again,
// which then finds the dataset and takes it. No second clone races the first into "dataset
// already exists", and nothing but the task's own dataset is left.
TEST_F(ClonesOnSimZfs, AnUpdateDuringTheCloneLetsItEndBeforePrepareRunsAgain) {
  const std::string id = "u1000000000000000000000u1";
  // Each clone takes a while: long enough for the update to arrive during the first one.
  ASSERT_EQ(ctl({"fault", "add", "zfs", "--args", "clone", "--delay-ms", "1500", "--times", "2"})
                .exit_code,
            0);
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most_at_once{0};
  std::atomic<bool> cloning{false};
  // Samples every 2 ms against clones of 1.5 s. The sampler alone writes the maximum, so comparing
  // first and storing afterwards loses nothing.
  std::thread sampler([&] {
    while (sampling) {
      const std::size_t now = clones_running();
      if (now > 0) cloning = true;
      if (now > most_at_once) most_at_once = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  auto driving = worker();
  core::Task task;
  task.id = core::Id::checked(id);
  task.desired_state = core::DesiredState::Running;
  task.spec.container.image = kHostsimImage;
  task.spec.container.command = {"/bin/sleep", "1000"};
  run(driving->apply(task));
  // The update must arrive while the first clone is under way, so the test waits up to 5 s until
  // the sampler has actually seen one.
  for (int round = 0; round < 1000 && !cloning; ++round) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(cloning.load()) << "the clone never ran";
  core::Task updated = task;
  // Same id with a new environment: a changed definition of the task under way, not a second task.
  updated.spec.container.env = {"UPDATED=1"};
  run(driving->apply(updated));

  bool settled = false;
  for (int round = 0; round < 300 && !settled; ++round) {
    for (const auto& report : reporter->reports()) {
      // Terminal states end the wait as well, so a task that failed is judged at once instead of
      // after the full 30 s.
      if (report.status.state == core::TaskState::Running ||
          core::is_terminal(report.status.state)) {
        settled = true;
      }
    }
    if (!settled) std::this_thread::sleep_for(100ms);
  }
  // The sampler refers to local variables of this test, so it is joined before its results are
  // read.
  sampling = false;
  sampler.join();
  std::vector<std::string> errors;
  bool running = false;
  for (const auto& report : reporter->reports()) {
    if (report.status.err) errors.push_back(*report.status.err);
    running = running || report.status.state == core::TaskState::Running;
  }
  EXPECT_TRUE(running) << fmt::format("{}", fmt::join(errors, "\n"));
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(most_at_once.load(), 1U);
  // Exactly one clone, and it succeeded: the second prepare took over the finished dataset. Had
  // the first been cut off or repeated, the list would differ.
  EXPECT_EQ(clone_exits(), std::vector<int>{0});
  EXPECT_EQ(container_datasets(), std::vector<std::string>{std::string(kContainers) + "/" + id});

  run(driving->remove(task.id));
  run(driving->shutdown());
  EXPECT_EQ(container_datasets(), std::vector<std::string>{});
  EXPECT_TRUE(run(runtime->reconcile_list()).empty());
}

}  // namespace
}  // namespace vorn::agent
