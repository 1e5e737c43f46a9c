/*
 * Checks do_step and transition against a scripted controller and a hand-moved clock, with no real
 * container. The tests set a desired state and the controller's answers, run single steps from
 * chosen states through the fixture, and compare the outcomes and the controller's call log with
 * what is expected. The controller, clock and task belong to the fixture, so what is set on them
 * carries over between the steps of one test but not from one test to another.
 */
#include "vorn-agent/worker/step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-agent/testing/scripted_controller.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::agent {
namespace {

using core::DesiredState;
using core::TaskState;
using testing::ScriptedController;

constexpr const char* kStepTaskId = "s00000000000000000000000t";

struct StepFixture : ::testing::Test {
  boost::asio::io_context io;
  ManualClock clock;
  ScriptedController controller;
  core::Task task;

  StepFixture() {
    task.id = core::Id::checked(kStepTaskId);
    task.desired_state = DesiredState::Running;
  }
  // Each call starts from a new status without container or ports, so steps are linked only
  // through the fixture's members. The coroutine refers to the local status, which stays alive
  // because run_until_done returns after the step has ended.
  StepOutcome step(TaskState state, std::optional<std::string> err = std::nullopt) {
    core::TaskStatus status;
    status.state = state;
    status.err = std::move(err);
    return vorn::testing::run_until_done(io, do_step(task, status, controller, clock));
  }
  static ControllerError image_missing() {
    return ControllerError::wrap(ControllerError::Kind::Image, std::runtime_error("no image"));
  }
};

TEST_F(StepFixture, WalksAssignedToRunningThenWaits) {
  struct Row {
    TaskState from;
    TaskState to;
    const char* message;
  };
  const Row rows[] = {{TaskState::Assigned, TaskState::Accepted, "accepted"},
                      {TaskState::Accepted, TaskState::Preparing, "preparing"},
                      {TaskState::Preparing, TaskState::Ready, "prepared"},
                      {TaskState::Ready, TaskState::Starting, "starting"},
                      {TaskState::Starting, TaskState::Running, "started"}};
  for (const auto& row : rows) {
    const auto outcome = step(row.from);
    ASSERT_EQ(outcome.kind, StepOutcome::Kind::Stepped);
    EXPECT_EQ(outcome.status.state, row.to);
    EXPECT_EQ(outcome.status.message, row.message);
  }
  // Of the five moves, two run a controller operation; the other three are bookkeeping and leave
  // no entry.
  EXPECT_EQ(controller.log()->calls(), (std::vector<std::string>{"prepare", "start"}));
  // The second field is the exit code, the third the signal. The desired state is still Running,
  // which the task has reached, yet the step waits and exit code 0 gives Complete.
  controller.script("wait", {.exit = ExitOutcome{std::nullopt, 0, std::nullopt}});
  const auto done = step(TaskState::Running);  // the sixth step waits for the exit
  EXPECT_EQ(done.status.state, TaskState::Complete);
  EXPECT_EQ(controller.log()->calls().back(), "wait");
}

// A task's end is the time its process ended, also when the wait step began long before; the
// start is when the start operation had run, not when its step began.
TEST_F(StepFixture, EndAndStartTimesAreThoseOfTheProcess) {
  task.desired_state = DesiredState::Complete;
  const auto began = clock.wall_now();
  // The clock stays at `began`, so a timestamp four seconds later can come only from the outcome's
  // own end time.
  const auto ended = began + std::chrono::seconds(4);
  controller.script("wait", {.exit = ExitOutcome{std::nullopt, 0, std::nullopt, ended}});
  auto done = step(TaskState::Running);
  EXPECT_EQ(done.status.state, TaskState::Complete);
  EXPECT_EQ(done.status.timestamp, Timestamp::from_system_clock(ended));

  // An outcome known without its time ends the task when the step learns of it.
  controller.recorded_exit = ExitOutcome{std::nullopt, 1, std::nullopt};
  // The clock now reads `began` plus 10 seconds, which sets it apart from the end time at plus 4
  // used above.
  clock.advance(std::chrono::seconds(10));
  auto failed = step(TaskState::Running);
  EXPECT_EQ(failed.status.state, TaskState::Failed);
  EXPECT_EQ(failed.status.timestamp, Timestamp::from_system_clock(clock.wall_now()));

  // An adopted container's controller does not know when the process started: the time
  // recorded before stays with the status.
  core::TaskStatus running;
  // Built by hand, since the fixture's step passes a status without a container and there would be
  // no earlier start time to keep.
  running.state = TaskState::Running;
  running.container =
      core::ContainerStatus{kStepTaskId, 42, std::nullopt, Timestamp::from_system_clock(began)};
  // Carries no started_at, so harvest copies the old one into it before it replaces the container
  // in the status.
  controller.container = core::ContainerStatus{kStepTaskId, 42, 0};
  controller.recorded_exit = ExitOutcome{std::nullopt, 0, std::nullopt, ended};
  auto adopted = vorn::testing::run_until_done(io, do_step(task, running, controller, clock));
  ASSERT_TRUE(adopted.status.container);
  EXPECT_EQ(adopted.status.container->started_at, Timestamp::from_system_clock(began));
}

TEST_F(StepFixture, ExitsCompleteOrFail) {
  task.desired_state = DesiredState::Complete;
  controller.script("wait", {.exit = ExitOutcome{std::nullopt, 0, std::nullopt}});
  auto done = step(TaskState::Running);
  EXPECT_EQ(done.status.state, TaskState::Complete);
  EXPECT_EQ(done.status.message, "finished");
  EXPECT_EQ(done.status.err, std::nullopt);

  // Without an exit code the comparison with 0 fails, and describe supplies the error text from
  // the signal.
  controller.recorded_exit = ExitOutcome{std::nullopt, std::nullopt, 9};
  // Reaches the status through harvest, which runs as part of the move to Failed.
  controller.container = core::ContainerStatus{kStepTaskId, 42, 137};
  auto killed = step(TaskState::Running);
  EXPECT_EQ(killed.status.state, TaskState::Failed);
  EXPECT_EQ(killed.status.err, "container was killed by signal 9");
  EXPECT_EQ(killed.status.container->exit_code, 137);
  EXPECT_EQ(controller.log()->calls(), std::vector<std::string>{"wait"});  // recorded: no wait
}

TEST_F(StepFixture, IdleWhereNothingIsToBeDone) {
  task.desired_state = DesiredState::Ready;
  EXPECT_EQ(step(TaskState::Ready).kind, StepOutcome::Kind::Idle);
  // Running lies past the target Ready, so the step neither waits for the exit nor moves the state
  // back.
  EXPECT_EQ(step(TaskState::Running).kind, StepOutcome::Kind::Idle);
  task.desired_state = DesiredState::Shutdown;
  EXPECT_EQ(step(TaskState::Failed).kind, StepOutcome::Kind::Idle);
  // Nothing was started, but the controller is still told to shut down, and the state goes
  // straight from Preparing to Shutdown.
  const auto stopped = step(TaskState::Preparing);
  EXPECT_EQ(stopped.status.state, TaskState::Shutdown);
  EXPECT_EQ(code(stopped.status.state), 640);
  EXPECT_EQ(controller.log()->calls(), std::vector<std::string>{"shutdown"});
}

TEST_F(StepFixture, FailuresRejectFailOrRetry) {
  controller.script("prepare", {.error = image_missing()});
  const auto rejected = step(TaskState::Preparing);
  // Preparing lies below Starting, so a final failure here rejects the task instead of failing it.
  EXPECT_EQ(rejected.status.state, TaskState::Rejected);
  EXPECT_EQ(rejected.status.message, "rejected");
  EXPECT_EQ(rejected.status.err, "no image");

  controller.script(
      "prepare", {.error = ControllerError::dependency_not_delivered(kStepTaskId, "secret", "s1")});
  logging::ScopedCapture capture;
  const auto retry = step(TaskState::Preparing);
  EXPECT_EQ(retry.kind, StepOutcome::Kind::Retry);
  EXPECT_EQ(retry.status.state, TaskState::Preparing);
  EXPECT_NE(retry.status.err->find("has not been delivered"), std::string::npos);
  EXPECT_TRUE(
      capture.contains({.level = logging::Level::warn, .message = "retryable task failure"}));
  // The scripted failure served one call, so this prepare succeeds; the old error goes in with the
  // status and the move to Ready has to clear it.
  const auto cleared = step(TaskState::Preparing, retry.status.err);
  EXPECT_EQ(cleared.status.state, TaskState::Ready);
  EXPECT_EQ(cleared.status.err, std::nullopt);
}

// A start that fails once the container exists (its prober, an early exit) leaves a container
// behind: it is stopped once before the task fails. An unhealthy one was already stopped.
TEST_F(StepFixture, AFailedStartStopsItsContainerOnce) {
  controller.script("start", {.error = ControllerError::exited_before_healthy(
                                  kStepTaskId, "container exited with code 3")});
  const auto failed = step(TaskState::Starting);
  EXPECT_EQ(failed.status.state, TaskState::Failed);
  EXPECT_EQ(failed.status.message, "failed");
  EXPECT_EQ(controller.log()->calls(), (std::vector<std::string>{"start", "shutdown"}));

  // Emptied so that the next comparison sees only the calls of the unhealthy case.
  controller.log()->clear();
  controller.script("wait", {.error = ControllerError::unhealthy(kStepTaskId, 3, 1)});
  EXPECT_EQ(step(TaskState::Running).status.state, TaskState::Failed);
  EXPECT_EQ(controller.log()->calls(), std::vector<std::string>{"wait"});

  controller.log()->clear();
  controller.script("start", {.error = image_missing()});
  // Both operations fail here: the stop's error ends as a warning, and the task still becomes
  // Failed.
  controller.script("shutdown", {.error = ControllerError::no_exit_watch(kStepTaskId)});
  logging::ScopedCapture capture;
  EXPECT_EQ(step(TaskState::Starting).status.state, TaskState::Failed);
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .message = "stopping the container of a failed task failed"}));
}

TEST_F(StepFixture, LimitsNoteAndRegression) {
  controller.note = "resource limits not enforced";
  const auto noted = step(TaskState::Assigned);
  EXPECT_EQ(noted.status.message, "accepted (resource limits not enforced)");

  logging::ScopedCapture capture;
  core::TaskStatus running;
  running.state = TaskState::Running;
  // Called directly, because do_step itself asks only for later states and would not reach the
  // refusal from Running.
  EXPECT_EQ(transition(task, running, controller, TaskState::Ready, "x").kind,
            StepOutcome::Kind::Idle);
  EXPECT_TRUE(capture.contains(
      {.level = logging::Level::error,
       .message = "refusing a task state regression (agent bug)",
       .fields = {{"error",
                   "invalid task state transition: running -> ready would move the state "
                   "backwards"}}}));
}

}  // namespace
}  // namespace vorn::agent
