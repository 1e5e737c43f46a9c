// The agent session's sink over a worker with scripted controllers and the dependency store.
#include "vorn-agent/worker/worker_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "vorn-agent/deps.hpp"
#include "vorn-agent/testing/recording_reporter.hpp"
#include "vorn-agent/testing/scripted_controller.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-dispatcher/agent/node_sink.hpp"
#include "vorn-runtime/testing/temp_dir.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSinkTask = "w00000000000000000000000w";
constexpr const char* kOtherTask = "o00000000000000000000000o";

// A node without overlay networks.
struct NoNetworks {
  dispatcher::Awaitable<void> on_network_assigned(dispatcher::NetworkAssignment) { co_return; }
  dispatcher::Awaitable<void> on_network_removed(core::Id) { co_return; }
  dispatcher::Awaitable<void> sweep_after_snapshot(std::vector<dispatcher::NetworkAssignment>) {
    co_return;
  }
  void tasks_changed() {}
};
using AgentSink = dispatcher::PartsSink<SessionWorker, NoNetworks, DependencyStore>;

struct SinkFixture : ::testing::Test {
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  runtime::testing::TempDir dir;
  std::optional<TaskDb> db;
  std::shared_ptr<testing::ScriptedController::Log> calls =
      std::make_shared<testing::ScriptedController::Log>();
  std::shared_ptr<Worker> worker;
  std::shared_ptr<DependencyStore> deps = std::make_shared<DependencyStore>();
  std::shared_ptr<AgentSink> sink;
  std::mutex controllers_mutex;
  // Owned by their managers, which the worker keeps until the test's end.
  std::vector<testing::ScriptedController*> controllers;

  void SetUp() override {
    db = TaskDb::open(dir.path());
    worker = std::make_shared<Worker>(
        WorkerParts{*db, std::make_shared<testing::RecordingReporter>(), nullptr,
                    [this](const core::Task&, std::optional<std::int32_t>) {
                      auto controller = std::make_unique<testing::ScriptedController>(calls);
                      controller->script("prepare", {.park = true});
                      controller->script("wait", {.park = true});
                      std::lock_guard lock(controllers_mutex);
                      controllers.push_back(controller.get());
                      return controller;
                    },
                    rt.executor(), Clock::system()});
    sink = std::make_shared<AgentSink>(std::make_shared<SessionWorker>(worker), nullptr, deps);
  }
  // Parked operations end with the managers' close.
  void TearDown() override { run(worker->shutdown()); }
  // Lets every parked controller operation go on (no task was removed yet: its controller is
  // gone with its manager).
  void release_all() {
    std::lock_guard lock(controllers_mutex);
    for (auto* controller : controllers) controller->release();
  }
  // The deadlines only end a hung test.
  void wait_for_parked(int count) const {
    for (int i = 0; i < 6000 && calls->parked() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(calls->parked(), count);
  }
  bool wait_for_call(const std::string& operation) const {
    for (int i = 0; i < 6000; ++i) {
      const auto made = calls->calls();
      if (std::find(made.begin(), made.end(), operation) != made.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::optional<TaskRecord> wait_for_record(
      const std::function<bool(const TaskRecord&)>& wanted) const {
    for (int i = 0; i < 6000; ++i) {
      if (auto record = db->get_blocking(core::Id::checked(kSinkTask)); record && wanted(*record)) {
        return record;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return vorn::testing::run_on(rt, std::move(work));
  }
  static core::Task task() {
    core::Task t;
    t.id = core::Id::checked(kSinkTask);
    t.desired_state = core::DesiredState::Running;
    t.spec.resources.limits = core::Resources{0, 1024};
    return t;
  }
};

TEST_F(SinkFixture, TasksReachTheWorkerAndTheRebuildAnswersWhatItDrives) {
  core::TaskStatus status;
  status.state = core::TaskState::Preparing;
  run(db->put(TaskRecord{task(), status}));
  const auto driving = run(sink->init({core::Id::checked(kSinkTask)}));
  ASSERT_TRUE(driving.has_value());
  ASSERT_EQ(driving->size(), 1u);
  EXPECT_EQ(driving->at(core::Id::checked(kSinkTask)),
            (dispatcher::TaskFingerprint{core::DesiredState::Running, task().spec.resources,
                                         task().spec.container.stop_signal}));
  EXPECT_EQ(run(sink->task_ids()), dispatcher::TaskIdSet{core::Id::checked(kSinkTask)});
  EXPECT_TRUE(run(sink->remove_task(core::Id::checked(kSinkTask))).has_value());
  EXPECT_TRUE(run(sink->task_ids()).empty());
  EXPECT_FALSE(fs::exists(db->path_for(core::Id::checked(kSinkTask))));

  core::Secret secret;
  secret.id = core::Id::checked("s00000000000000000000000s");
  secret.spec.data = {'x'};
  sink->put_secret(secret);
  EXPECT_NE(deps->secret(secret.id), nullptr);
  sink->remove_secret(secret.id);
  EXPECT_EQ(deps->secret(secret.id), nullptr);
}

// The rebuild cannot go on without the listing, but an assignment never waits for its record:
// the task reaches its manager whatever the disk does.
TEST_F(SinkFixture, AnUnreadableTaskDatabaseFailsTheRebuildButNoAssignment) {
  fs::remove_all(db->dir());
  std::ofstream(db->dir()) << "not a directory";
  const auto driving = run(sink->init({}));
  ASSERT_FALSE(driving.has_value());
  EXPECT_NE(std::string(driving.error().what()).find(db->dir().string()), std::string::npos)
      << driving.error().what();
  logging::ScopedCapture capture;
  const auto applied = run(sink->apply_task(task()));
  EXPECT_TRUE(applied.has_value()) << applied.error().what();
  EXPECT_EQ(run(sink->task_ids()), dispatcher::TaskIdSet{core::Id::checked(kSinkTask)});
  EXPECT_EQ(capture.count({.level = logging::Level::error,
                           .target = std::string(kWorkerTarget),
                           .message = std::string(kUnrecordedMessage)}),
            1U);
}

// A record the disk refuses (a full disk; here a folder in the record's place) holds no task
// back: the assignment reaches its manager, and so does a later kill, and the record is written
// whole with the next status once the disk takes it.
TEST_F(SinkFixture, ATaskWhoseRecordCannotBeWrittenIsDrivenAndRecordedAfter) {
  const core::Id id = core::Id::checked(kSinkTask);
  fs::create_directories(db->path_for(id) / "in-the-way");
  ASSERT_TRUE(run(sink->apply_task(task())).has_value());
  EXPECT_EQ(run(sink->task_ids()), dispatcher::TaskIdSet{id});
  wait_for_parked(1);
  EXPECT_EQ(calls->calls(), std::vector<std::string>{"prepare"});

  fs::remove_all(db->path_for(id));
  release_all();
  const auto recorded = wait_for_record(
      [](const TaskRecord& r) { return r.status.state == core::TaskState::Running; });
  ASSERT_TRUE(recorded.has_value()) << "the record was not written after the disk took it";
  EXPECT_EQ(recorded->task.desired_state, core::DesiredState::Running);

  // The disk refuses again; the kill still reaches the manager, which stops the task.
  fs::remove(db->path_for(id));
  fs::create_directories(db->path_for(id) / "in-the-way");
  core::Task killed = task();
  killed.desired_state = core::DesiredState::Shutdown;
  ASSERT_TRUE(run(sink->apply_task(killed)).has_value());
  ASSERT_TRUE(wait_for_call("shutdown")) << fmt::format("{}", fmt::join(calls->calls(), ", "));
  const auto updates = calls->updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().desired_state, core::DesiredState::Shutdown);
}

// A record overwritten with garbage is set aside; the task is taken from the assignment, and
// the other tasks of the node are rebuilt and driven as ever.
TEST_F(SinkFixture, ACorruptRecordIsSetAsideAndItsTaskTakenFromTheAssignment) {
  const core::Id id = core::Id::checked(kSinkTask);
  core::Task other = task();
  other.id = core::Id::checked(kOtherTask);
  core::TaskStatus preparing;
  preparing.state = core::TaskState::Preparing;
  run(db->put(TaskRecord{other, preparing}));
  std::ofstream(db->path_for(id), std::ios::binary) << std::string(300, '\xa7');

  logging::ScopedCapture capture;
  const auto driving = run(sink->init({id, other.id}));
  ASSERT_TRUE(driving.has_value()) << driving.error().what();
  EXPECT_EQ(driving->size(), 1U);
  EXPECT_TRUE(driving->contains(other.id));
  EXPECT_FALSE(fs::exists(db->path_for(id)));
  EXPECT_EQ(std::distance(fs::directory_iterator(db->set_aside_dir()), fs::directory_iterator()),
            1);
  EXPECT_EQ(capture.count({.level = logging::Level::error,
                           .target = std::string(kTaskDbTarget),
                           .message = std::string(kSetAsideMessage)}),
            1U);

  core::Task assigned = task();
  assigned.status.state = core::TaskState::Assigned;
  ASSERT_TRUE(run(sink->apply_task(assigned)).has_value());
  EXPECT_EQ(run(sink->task_ids()), (dispatcher::TaskIdSet{id, other.id}));
  const auto record = db->get_blocking(id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->task.id, id);
}

// Overwritten again while its manager runs: the manager's next status writes the record anew.
TEST_F(SinkFixture, ARecordCorruptedWhileItsTaskRunsIsSetAsideAndWrittenAnew) {
  const core::Id id = core::Id::checked(kSinkTask);
  ASSERT_TRUE(run(sink->apply_task(task())).has_value());
  wait_for_parked(1);
  std::ofstream(db->path_for(id), std::ios::binary) << std::string(300, '\x5c');
  core::Task updated = task();
  updated.spec.resources.limits = core::Resources{0, 2048};
  ASSERT_TRUE(run(sink->apply_task(updated)).has_value());
  const auto record = db->get_blocking(id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->task.spec.resources.limits, updated.spec.resources.limits);
  EXPECT_EQ(std::distance(fs::directory_iterator(db->set_aside_dir()), fs::directory_iterator()),
            1);
}

}  // namespace
}  // namespace vorn::agent
