/*
 * Drives a controller through hot resource resizes and checks which rctl commands and rules
 * result. A resize is marked by an update carrying changed limits, then carried out by a separate
 * awaited step that reads usage, removes the jail's rules and adds new ones. Command runners stand
 * in for the real tool: one answers from a script and can hang on removal, another keeps a live
 * rule set whose first removal finishes late. The tests cut that step midway by aborting its
 * coroutine, then look at the pending mark and the surviving rules.
 */
#include "vorn-agent/controller/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "vorn-agent/testing/seam_doubles.hpp"
#include "vorn-base/async/notify.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn::agent {
namespace {

// Serves as both task id and jail name, so the `jail:` subjects expected below match what the
// controller builds from its task.
constexpr const char* kResizedId = "r00000000000000000000000r";
constexpr const char* kRctlPath = "/usr/bin/rctl";

CommandOutput rctl_ok(std::string out = "") { return CommandOutput{std::move(out), "", 0, {}}; }

// Answers from a script, except that a removal parks until the test gives up on it.
class ParkingRunner final : public CommandRunner {
 public:
  explicit ParkingRunner(std::shared_ptr<ScriptedRunner> script) : script_(std::move(script)) {}
  CommandOutput run_sync(const CommandSpec& spec) override { return script_->run_sync(spec); }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override {
    // Only a bare `-r <subject>` call parks; usage reads and additions still reach the script.
    // Nothing notifies `never_`, so a parked call ends only when its coroutine is aborted.
    if (park_removal && spec.args.size() == 2 && spec.args[0] == "-r") {
      parked = true;
      co_await never_.notified();
    }
    co_return co_await script_->run(std::move(spec));
  }
  bool park_removal = false;
  // Atomic because the runtime's worker sets it while the test thread polls it.
  std::atomic<bool> parked{false};

 private:
  std::shared_ptr<ScriptedRunner> script_;
  Notify never_;
};

struct ResizeFixture : ::testing::Test {
  // Declared first so that it is destroyed last: the controller and runners go away while the
  // executor they were given still exists.
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<ScriptedRunner> script = std::make_shared<ScriptedRunner>();
  std::shared_ptr<ParkingRunner> runner = std::make_shared<ParkingRunner>(script);
  std::optional<Controller> controller;
  const std::string jail = kResizedId;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();

  void SetUp() override {
    ExecutorParts parts;
    parts.root = "/nonexistent";
    parts.rctl = std::make_shared<Rctl>(runner, kRctlPath, true);
    parts.io = rt.executor();
    testing::fill_with_doubles(parts, log);
    core::Task task;
    task.id = core::Id::checked(kResizedId);
    // The baseline for each resize: one CPU and 256 MiB. An update counts as a resize only if it
    // differs from this.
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
    // Needs the full qualification, since a plain `testing` here finds the agent's own namespace.
    // Exceptions thrown by the work come out of this call, which the failure test relies on.
    return vorn::testing::run_on(rt, std::move(work));
  }
};

TEST_F(ResizeFixture, ReplacesTheRulesAndWarnsBelowUsage) {
  controller->update(controller->task());  // same resources: nothing pending
  EXPECT_FALSE(controller->resize_pending());
  logging::ScopedCapture capture;
  controller->update(resized(2'000'000'000, 134'217'728));
  // Repeating the update asks for nothing new, yet it must not clear the mark left by the first
  // one.
  controller->update(resized(2'000'000'000, 134'217'728));
  EXPECT_TRUE(controller->resize_pending());
  // Usage of 200M is 200 * 1024 * 1024 = 209715200 bytes, above the new limit of 134217728, so a
  // warning is due but the resize still goes ahead. Two billion nano-CPUs are two CPUs, written as
  // `pcpu:deny=200`.
  script->expect({kRctlPath, "-hu", "jail:" + jail}, rctl_ok("cputime=1\nmemoryuse=200M\n"));
  script->expect({kRctlPath, "-r", "jail:" + jail}, rctl_ok());
  script->expect({kRctlPath, "-a", "jail:" + jail + ":memoryuse:sigkill=134217728"}, rctl_ok());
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
  // Exit status 1 on the usage read ends the resize before any removal, so no further command is
  // scripted. The mark is cleared even so, and the same failing resize is not retried.
  script->expect({kRctlPath, "-hu", "jail:" + jail}, CommandOutput{"", "rctl: boom\n", 1, {}});
  EXPECT_THROW(run(controller->reapply_limits_if_resized()), ControllerError);
  EXPECT_FALSE(controller->resize_pending());

  controller->update(resized(3'000'000'000, 2048));
  script->expect({kRctlPath, "-hu", "jail:" + jail}, rctl_ok("cputime=1\nmemoryuse=1\n"));
  // Set before the spawn because it is a plain bool that the worker reads.
  runner->park_removal = true;
  auto cut = vorn::spawn(rt.executor(), controller->reapply_limits_if_resized());
  // Polls for at least six seconds at most, so a resize that never reaches its removal fails the
  // test instead of hanging it.
  for (int i = 0; i < 6000 && !runner->parked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(runner->parked);
  cut.abort();  // a command cut the wait step here, between usage and the rules
  EXPECT_FALSE(run(cut.join()).has_value());
  EXPECT_TRUE(controller->resize_pending());  // the next wait step resizes again
}

// rctl's rules as a set, with a first removal that takes its time: it ends only when the test
// lets it, after it was abandoned.
class SlowRuleBook final : public CommandRunner {
 public:
  CommandOutput run_sync(const CommandSpec&) override { return rctl_ok(); }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override {
    const std::string verb = spec.args.at(0);
    {
      // The lock ends with this block: `apply` takes the same non-recursive mutex, and no lock may
      // be held across a suspension.
      const std::lock_guard lock(mutex_);
      calls_.push_back(verb + " " + spec.args.at(1));
    }
    if (verb == "-hu") co_return rctl_ok("cputime=1\nmemoryuse=1\n");
    // `exchange` returns the old value, so just the first removal takes the slow path; later ones
    // apply at once.
    if (verb == "-r" && !slow_taken_.exchange(true)) {
      // The tool runs on by itself: abandoning the wait for it does not stop its removal.
      auto ended = std::make_shared<Notify>();
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            slow_removal(this, spec.args.at(1), ended), boost::asio::detached);
      parked = true;
      co_await ended->notified();
      co_return rctl_ok();
    }
    apply(verb, spec.args.at(1));
    co_return rctl_ok();
  }
  // Subject and notifier are taken by value because the coroutine that started this one may be
  // destroyed first. The book is a bare pointer and must outlive the removal.
  static boost::asio::awaitable<void> slow_removal(SlowRuleBook* book, std::string subject,
                                                   std::shared_ptr<Notify> ended) {
    co_await book->release.notified();
    // The rules go before the notification, so whoever wakes on it already sees them gone.
    book->apply("-r", subject);
    ended->notify_one();
  }
  void apply(const std::string& verb, const std::string& subject) {
    const std::lock_guard lock(mutex_);
    if (verb == "-a") rules_.insert(subject);
    if (verb == "-r") {
      // The added colon keeps a subject from matching a longer name: `jail:a` removes
      // `jail:a:pcpu:deny=100` but not `jail:ab:pcpu:deny=100`.
      std::erase_if(rules_,
                    [&](const std::string& rule) { return rule.starts_with(subject + ":"); });
    }
  }
  std::set<std::string> rules() const {
    const std::lock_guard lock(mutex_);
    return rules_;
  }
  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::atomic<bool> parked{false};
  Notify release;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> rules_;
  std::vector<std::string> calls_;
  std::atomic<bool> slow_taken_{false};
};

// A resize cut while its removal runs is overtaken by a second one: the second applies only
// after the first's tools have ended, so the jail ends with the second's rules, never none.
TEST_F(ResizeFixture, AnOvertakenResizeLeavesTheLaterRules) {
  auto book = std::make_shared<SlowRuleBook>();
  ExecutorParts parts;
  parts.rctl = std::make_shared<Rctl>(book, kRctlPath, true);
  parts.io = rt.executor();
  testing::fill_with_doubles(parts, log);
  Controller resized_twice(Executor::create(std::move(parts)), controller->task());
  resized_twice.update(resized(2'000'000'000, 134'217'728));
  auto first = vorn::spawn(rt.executor(), resized_twice.reapply_limits_if_resized());
  for (int i = 0; i < 6000 && !book->parked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(book->parked);
  first.abort();  // an update cut the wait step during the slow removal
  EXPECT_FALSE(run(first.join()).has_value());
  // Both limits differ from the first resize's, so the final rules show which resize wrote them.
  resized_twice.update(resized(3'000'000'000, 167'772'160));
  auto second = vorn::spawn(rt.executor(), resized_twice.reapply_limits_if_resized());
  // Gives the second resize time to start while the first removal is still unfinished; releasing
  // at once could let the two run without overlapping.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  book->release.notify_one();  // the first removal ends now, after the second resize began
  EXPECT_TRUE(run(second.join()).has_value());
  EXPECT_FALSE(resized_twice.resize_pending());
  // Had the late removal landed after the second resize's additions, its prefix match would have
  // erased them and left this set empty.
  EXPECT_EQ(book->rules(), (std::set<std::string>{"jail:" + jail + ":memoryuse:sigkill=167772160",
                                                  "jail:" + jail + ":pcpu:deny=300"}));
  // The second resize ran only after the first's last tool run.
  const auto calls = book->calls();
  // Guards `back()`, which is undefined on an empty vector.
  ASSERT_GE(calls.size(), 4U);
  EXPECT_EQ(calls.back(), "-a jail:" + jail + ":pcpu:deny=300");
}

TEST_F(ResizeFixture, LimitsOnANodeWithoutRacctLeaveANote) {
  ExecutorParts parts;
  parts.rctl = std::make_shared<Rctl>(runner, kRctlPath, false);
  parts.io = rt.executor();
  testing::fill_with_doubles(parts, log);
  Controller off(Executor::create(std::move(parts)), controller->task());
  // With the flag false, applying limits must return normally instead of throwing; the reason is
  // kept as a note and no command reaches the runner.
  run(off.apply_limits());
  EXPECT_EQ(off.limits_note(), LimitsSkipped::racct_disabled().reason);
  EXPECT_TRUE(script->calls().empty());
}

}  // namespace
}  // namespace vorn::agent
