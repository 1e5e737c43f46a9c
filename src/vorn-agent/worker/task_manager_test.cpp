/*
 * Runs a real task manager against a temporary task database, with a scripted controller in place
 * of containers and a manual clock in place of time. Each test spawns a manager at a chosen state
 * and follows it from the test thread through the controller's call log and the reporter's list of
 * statuses. A step scripted to park holds the manager inside that call, so that a command or a
 * change on disk can arrive while the step runs. Tests end by removing or closing the manager,
 * which uses up its handle.
 */
#include "vorn-agent/worker/task_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "vorn-agent/testing/recording_reporter.hpp"
#include "vorn-agent/testing/scripted_controller.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;
using core::DesiredState;
using core::TaskState;
using testing::RecordingReporter;
using testing::ScriptedController;

constexpr const char* kManagedId = "m00000000000000000000000m";

struct ManagerFixture : ::testing::Test {
  vorn::testing::TempDir temp{"vorn-manager"};
  const fs::path dir = temp.path();
  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<TaskDb> db;
  std::shared_ptr<RecordingReporter> reporter;
  // Shared with the controllers, so the calls can still be read once a manager has ended.
  std::shared_ptr<ScriptedController::Log> log = std::make_shared<ScriptedController::Log>();
  // Borrowed: spawn() gives the controller to the manager, so this is valid only while that
  // manager keeps it, and a second spawn() points it at the newer one.
  ScriptedController* controller = nullptr;
  core::Task task;

  void SetUp() override {
    db = TaskDb::open(dir);
    // The reporter gets the database because its reports carry the status found on disk beside the
    // reported one.
    reporter = std::make_shared<RecordingReporter>(*db);
    task.id = core::Id::checked(kManagedId);
    task.desired_state = DesiredState::Running;
  }

  // Writes the record before the manager starts, since a manager does not create a missing record
  // when it has a new status. The manager thus begins with disk and memory in agreement and
  // `unrecorded` left false.
  TaskManager spawn(TaskState state, std::unique_ptr<ScriptedController> scripted = nullptr) {
    if (!scripted) scripted = std::make_unique<ScriptedController>(log);
    controller = scripted.get();
    core::TaskStatus status;
    status.state = state;
    vorn::testing::run_on(rt, db->put(TaskRecord{task, status}));
    return TaskManager::spawn(
        rt.executor(), ManagerParts{task, status, std::move(scripted), *db, reporter, clock});
  }
  std::unique_ptr<ScriptedController> scripted() {
    return std::make_unique<ScriptedController>(log);
  }
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return vorn::testing::run_on(rt, std::move(work));
  }
  // Waits until the controller was asked `count` operations (the bound only ends a hung test).
  bool calls_reach(std::size_t count) {
    for (int i = 0; i < 6000 && log->calls().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return log->calls().size() >= count;
  }
  // Gives up after about 30 seconds (6000 rounds of 5 ms) and, unlike calls_reach, does not tell
  // whether the count was reached; the checks that follow have to show it.
  void wait_for_parked(int count) {
    for (int i = 0; i < 6000 && log->parked() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_F(ManagerFixture, EachStatusIsOnDiskBeforeItIsReported) {
  auto c = scripted();
  // Parking "wait" holds the task at Running, so exactly the five statuses below are expected.
  c->script("wait", {.park = true});
  auto manager = spawn(TaskState::Assigned, std::move(c));
  ASSERT_TRUE(reporter->wait_for(5));
  const auto reports = reporter->reports();
  const std::vector<TaskState> want = {TaskState::Accepted, TaskState::Preparing, TaskState::Ready,
                                       TaskState::Starting, TaskState::Running};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reports[i].status.state, want[i]);
    ASSERT_TRUE(reports[i].on_disk.has_value());
    EXPECT_EQ(*reports[i].on_disk, reports[i].status);
  }
  // Running is reported before the manager steps into "wait". Without this pause the log could
  // still end at "start".
  wait_for_parked(1);
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"prepare", "start", "wait"}));
  logging::ScopedCapture capture;
  EXPECT_EQ(run(TaskManager::remove(std::move(manager))), ManagerExit::Removed);
  // Removal abandons the parked "wait" and shuts the running task down before it removes it; the
  // record goes as well.
  EXPECT_EQ(log->calls(),
            (std::vector<std::string>{"prepare", "start", "wait", "shutdown", "remove"}));
  EXPECT_FALSE(fs::exists(db->path_for(task.id)));
  EXPECT_TRUE(capture.contains({.message = "task manager stopped",
                                .fields = {{"task_id", kManagedId}, {"exit", "Removed"}}}));
}

TEST_F(ManagerFixture, ARetryStepsAgainOneSecondLater) {
  // With Ready desired, the manager has nothing left to do after a successful prepare, so no later
  // step adds to the log.
  task.desired_state = DesiredState::Ready;
  auto c = scripted();
  c->script("prepare",
            {.error = ControllerError::dependency_not_delivered(kManagedId, "secret", "s")});
  auto manager = spawn(TaskState::Preparing, std::move(c));
  ASSERT_TRUE(reporter->wait_for(1));
  EXPECT_TRUE(reporter->reports()[0].status.err.has_value());
  // The pause must be registered before the clock moves: one begun after the advance would run its
  // full second from the later time.
  for (int i = 0; i < 6000 && clock->pending_sleeps() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock->advance(std::chrono::milliseconds(999));
  // Real time, to let a manager that woke too early make its second call; at 999 ms the log must
  // still hold one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log->calls().size(), 1U);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(reporter->wait_for(2));
  EXPECT_EQ(reporter->reports()[1].status.state, TaskState::Ready);
  EXPECT_FALSE(reporter->reports()[1].status.err.has_value());
  EXPECT_EQ(run(TaskManager::close_and_wait(std::move(manager))), ManagerExit::Closed);
}

TEST_F(ManagerFixture, RetriesInARowWaitLongerEachTimeUpToEightSeconds) {
  task.desired_state = DesiredState::Ready;
  auto c = scripted();
  const std::vector<int> pauses = {1, 2, 4, 8, 8};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    // One failure per pause. Each failed attempt is reported too, so five failures and the final
    // success make the six reports awaited below.
    c->script("prepare", {.error = ControllerError::retryable(ControllerError::cancelled())});
  }
  auto manager = spawn(TaskState::Preparing, std::move(c));
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    // Reaching the next call first shows that the previous pause is over, so the sleep looked for
    // below is the new one.
    ASSERT_TRUE(calls_reach(i + 1));
    for (int n = 0; n < 6000 && clock->pending_sleeps() == 0; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stops 1 ms short of the pause. On the third round the clock moves 3999 ms, the log must
    // still hold three calls, and the last millisecond brings the fourth.
    clock->advance(std::chrono::seconds(pauses[i]) - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log->calls().size(), i + 1);
    clock->advance(std::chrono::milliseconds(1));
  }
  // The sixth attempt succeeds.
  ASSERT_TRUE(reporter->wait_for(pauses.size() + 1));
  EXPECT_EQ(reporter->reports().back().status.state, TaskState::Ready);
  EXPECT_EQ(log->calls().size(), pauses.size() + 1);
  EXPECT_EQ(run(TaskManager::close_and_wait(std::move(manager))), ManagerExit::Closed);
}

TEST_F(ManagerFixture, ShutdownDesiredDuringPrepareAbandonsIt) {
  auto c = scripted();
  c->script("prepare", {.park = true});
  auto manager = spawn(TaskState::Preparing, std::move(c));
  wait_for_parked(1);
  core::Task stop = task;
  stop.desired_state = DesiredState::Shutdown;
  EXPECT_TRUE(manager.update(stop));
  ASSERT_TRUE(reporter->wait_for(1));
  EXPECT_EQ(reporter->reports()[0].status.state, TaskState::Shutdown);
  // The manager tears the task down by itself after the report, so a fourth call may or may not be
  // logged by now; only the first three are certain.
  const auto reported = log->calls();
  ASSERT_GE(reported.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(reported.begin(), reported.begin() + 3),
            (std::vector<std::string>{"prepare", "update", "shutdown"}));

  logging::ScopedCapture capture;
  EXPECT_FALSE(manager.update(task));  // back to running: refused by the handle
  EXPECT_TRUE(capture.contains(
      {.level = logging::Level::warn,
       .message = "ignoring a task update that would move the desired state backwards",
       .fields = {{"current", "shutdown"}, {"proposed", "running"}}}));
  // Removing a task already shut down runs no second shutdown.
  EXPECT_EQ(run(TaskManager::remove(std::move(manager))), ManagerExit::Removed);
  EXPECT_EQ(log->calls().back(), "remove");
  EXPECT_EQ(
      [&] {
        const auto all = log->calls();
        return std::count(all.begin(), all.end(), "shutdown");
      }(),
      1);
  // The shut-down task was taken down once its end was reported, before its removal.
  EXPECT_EQ(log->calls(),
            (std::vector<std::string>{"prepare", "update", "shutdown", "teardown", "remove"}));
}

TEST_F(ManagerFixture, CloseLeavesEverythingAndAnEndedManagerAnswersAtOnce) {
  task.desired_state = DesiredState::Ready;
  auto manager = spawn(TaskState::Ready);
  EXPECT_EQ(run(TaskManager::close_and_wait(std::move(manager))), ManagerExit::Closed);
  EXPECT_TRUE(log->calls().empty());
  EXPECT_TRUE(fs::exists(db->path_for(task.id)));

  auto again = spawn(TaskState::Ready);
  core::Task copy = task;
  // An equal desired state is not lower, so the handle takes it. The first manager logged no
  // calls, so the one awaited next can only come from this update.
  EXPECT_TRUE(again.update(copy));
  // The update wakes an idle task: nothing to do at ready, so it idles again.
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(run(TaskManager::close_and_wait(std::move(again))), ManagerExit::Closed);
}

TEST_F(ManagerFixture, AStatusAfterTheRecordWasDeletedIsReportedNotWritten) {
  task.desired_state = DesiredState::Ready;
  auto c = scripted();
  c->script("prepare", {.park = true});
  auto manager = spawn(TaskState::Preparing, std::move(c));
  wait_for_parked(1);
  // Deletes the record behind the manager's back while prepare is parked, so the status that
  // follows finds nothing to update.
  run(db->remove(task.id));
  controller->release();
  ASSERT_TRUE(reporter->wait_for(1));
  EXPECT_EQ(reporter->reports()[0].status.state, TaskState::Ready);
  // The status is reported all the same, but writing it must not bring a deleted record back.
  EXPECT_FALSE(reporter->reports()[0].on_disk.has_value());
  EXPECT_FALSE(fs::exists(db->path_for(task.id)));
  EXPECT_EQ(run(TaskManager::close_and_wait(std::move(manager))), ManagerExit::Closed);
}

}  // namespace
}  // namespace vorn::agent
