/*
 * Drives a Controller's hot resize of CPU and memory limits against a scripted rctl, and checks
 * which commands run and what becomes of the pending mark. A changed task given to update() sets
 * the mark; reapply_limits_if_resized() then runs on the fixture's runtime, and its commands go
 * through ParkingRunner to the ScriptedRunner. Replies have to be scripted before the run that
 * asks for them. The last test turns to a node without racct, where no command may run at all.
 */
#include "vorn-agent/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "vorn-base/log_capture.hpp"
#include "vorn-base/notify.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::agent {
namespace {

constexpr const char* kResizedId = "r00000000000000000000000r";
constexpr const char* kRctlPath = "/usr/bin/rctl";

CommandOutput rctl_ok(std::string out = "") { return CommandOutput{std::move(out), "", 0, {}}; }

// Answers from a script, except that a removal parks until the test gives up on it.
class ParkingRunner final : public CommandRunner {
 public:
  explicit ParkingRunner(std::shared_ptr<ScriptedRunner> script) : script_(std::move(script)) {}
  CommandOutput run_sync(const CommandSpec& spec) override { return script_->run_sync(spec); }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override {
    // The usage query goes on to the script; only `-r` with its one filter stops here. Nothing in
    // this class notifies never_, so the coroutine stays suspended until it is aborted.
    if (park_removal && spec.args.size() == 2 && spec.args[0] == "-r") {
      parked = true;
      co_await never_.notified();
    }
    co_return co_await script_->run(std::move(spec));
  }
  bool park_removal = false;
  // Atomic because the runtime's worker sets it while the test thread polls it. park_removal is a
  // plain bool and has to be set before the work is spawned.
  std::atomic<bool> parked{false};

 private:
  std::shared_ptr<ScriptedRunner> script_;
  Notify never_;
};

struct ResizeFixture : ::testing::Test {
  // Declared first so that it is destroyed last: the controller's executor is built over
  // rt.executor().
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<ScriptedRunner> script = std::make_shared<ScriptedRunner>();
  std::shared_ptr<ParkingRunner> runner = std::make_shared<ParkingRunner>(script);
  std::optional<Controller> controller;
  const std::string jail = kResizedId;

  void SetUp() override {
    ExecutorParts parts;
    parts.root = "/nonexistent";
    parts.rctl = std::make_shared<Rctl>(runner, kRctlPath, true);
    parts.deps = std::make_shared<DependencyStore>();
    parts.io = rt.executor();
    core::Task task;
    task.id = core::Id::checked(kResizedId);
    task.spec.resources.limits = core::Resources{1'000'000'000, 268'435'456};
    controller.emplace(Executor::create(std::move(parts)), task);
  }
  core::Task resized(std::int64_t nano_cpus, std::int64_t memory) {
    core::Task task = controller->task();
    task.spec.resources.limits = core::Resources{nano_cpus, memory};
    return task;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return vorn::testing::run_on(rt, std::move(work));
  }
};

TEST_F(ResizeFixture, ReplacesTheRulesAndWarnsBelowUsage) {
  controller->update(controller->task());  // same resources: nothing pending
  EXPECT_FALSE(controller->resize_pending());
  logging::ScopedCapture capture;
  // The same resize given twice leaves one pending, served by the single set of four commands
  // below.
  controller->update(resized(2'000'000'000, 134'217'728));
  controller->update(resized(2'000'000'000, 134'217'728));
  EXPECT_TRUE(controller->resize_pending());
  // 200M is read as 200 * 1,048,576 = 209,715,200 bytes, more than the new limit of 134,217,728,
  // hence the warning checked below.
  script->expect({kRctlPath, "-hu", "jail:" + jail}, rctl_ok("cputime=1\nmemoryuse=200M\n"));
  script->expect({kRctlPath, "-r", "jail:" + jail}, rctl_ok());
  script->expect({kRctlPath, "-a", "jail:" + jail + ":memoryuse:sigkill=134217728"}, rctl_ok());
  // 2,000,000,000 nano CPUs are two CPUs, and pcpu counts percent of one CPU: 200.
  script->expect({kRctlPath, "-a", "jail:" + jail + ":pcpu:deny=200"}, rctl_ok());
  run(controller->reapply_limits_if_resized());
  EXPECT_TRUE(script->unmet_expectations().empty());
  EXPECT_FALSE(controller->resize_pending());
  EXPECT_TRUE(
      capture.contains({.level = logging::Level::warn,
                        .fields = {{"memory_bytes", "134217728"}, {"memoryuse", "209715200"}}}));
  EXPECT_TRUE(capture.contains({.message = "hot resize applied to the live jail"}));
  run(controller->reapply_limits_if_resized());  // nothing pending: nothing runs
  EXPECT_EQ(script->calls().size(), 4U);
}

TEST_F(ResizeFixture, AFailedResizeClearsTheMarkAnAbandonedOneKeepsIt) {
  controller->update(resized(1'000'000'000, 1024));
  // Exit code 1 on the usage query ends the resize before any rule is touched. The mark goes all
  // the same, so the next wait step does not run into the same failure.
  script->expect({kRctlPath, "-hu", "jail:" + jail}, CommandOutput{"", "rctl: boom\n", 1, {}});
  EXPECT_THROW(run(controller->reapply_limits_if_resized()), ControllerError);
  EXPECT_FALSE(controller->resize_pending());

  controller->update(resized(3'000'000'000, 2048));
  script->expect({kRctlPath, "-hu", "jail:" + jail}, rctl_ok("cputime=1\nmemoryuse=1\n"));
  runner->park_removal = true;
  auto cut = vorn::spawn(rt.executor(), controller->reapply_limits_if_resized());
  // Waits through at most 6000 sleeps of 1 ms, so a resize that never reaches the removal fails
  // the assertion below instead of hanging the test.
  for (int i = 0; i < 6000 && !runner->parked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(runner->parked);
  cut.abort();  // a command cut the wait step here, between usage and the rules
  // An aborted run joins to an empty result. Joining comes before the mark is read, so the
  // coroutine can no longer change it.
  EXPECT_FALSE(run(cut.join()).has_value());
  EXPECT_TRUE(controller->resize_pending());  // the next wait step resizes again
}

TEST_F(ResizeFixture, LimitsOnANodeWithoutRacctLeaveANote) {
  ExecutorParts parts;
  parts.rctl = std::make_shared<Rctl>(runner, kRctlPath, false);
  parts.deps = std::make_shared<DependencyStore>();
  parts.io = rt.executor();
  Controller off(Executor::create(std::move(parts)), controller->task());
  run(off.apply_limits());
  EXPECT_EQ(off.limits_note(), LimitsSkipped::racct_disabled().reason);
  EXPECT_TRUE(script->calls().empty());
}

}  // namespace
}  // namespace vorn::agent
