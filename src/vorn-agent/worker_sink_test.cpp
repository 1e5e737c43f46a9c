// The agent session's sink over a worker with scripted controllers and the dependency store.
#include "vorn-agent/worker_sink.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vorn-agent/deps.hpp"
#include "vorn-agent/testing/recording_reporter.hpp"
#include "vorn-agent/testing/scripted_controller.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-dispatcher/node_sink.hpp"
#include "vorn-runtime/testing/temp_dir.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSinkTask = "w00000000000000000000000w";

// A node without overlay networks.
struct NoNetworks {
  // The co_return alone makes this a coroutine that finishes on its first resume, so the sink can
  // await it like a real network part and nothing changes.
  dispatcher::Awaitable<void> on_network_assigned(dispatcher::NetworkAssignment) { co_return; }
  dispatcher::Awaitable<void> on_network_removed(core::Id) { co_return; }
  dispatcher::Awaitable<void> sweep_after_snapshot(std::vector<dispatcher::NetworkAssignment>) {
    co_return;
  }
  void tasks_changed() {}
};
using AgentSink = dispatcher::PartsSink<SessionWorker, NoNetworks, DependencyStore>;

struct SinkFixture : ::testing::Test {
  // Members are destroyed in reverse order, so rt, declared first, outlives the worker and sink
  // that use its executor.
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  runtime::testing::TempDir dir;
  std::optional<TaskDb> db;
  // One log is shared by every controller the worker's factory makes.
  std::shared_ptr<testing::ScriptedController::Log> calls =
      std::make_shared<testing::ScriptedController::Log>();
  std::shared_ptr<Worker> worker;
  std::shared_ptr<DependencyStore> deps = std::make_shared<DependencyStore>();
  std::shared_ptr<AgentSink> sink;

  void SetUp() override {
    db = TaskDb::open(dir.path());
    worker = std::make_shared<Worker>(
        WorkerParts{*db, std::make_shared<testing::RecordingReporter>(), nullptr,
                    [this](const core::Task&, std::optional<std::int32_t>) {
                      auto controller = std::make_unique<testing::ScriptedController>(calls);
                      // A parked prepare keeps a driven task from running on while the test looks
                      // at the sink.
                      controller->script("prepare", {.park = true});
                      return controller;
                    },
                    rt.executor(), Clock::system()});
    sink = std::make_shared<AgentSink>(std::make_shared<SessionWorker>(worker), nullptr, deps);
  }
  // The shutdown is awaited here, while rt, db and the directory still exist.
  void TearDown() override { run(worker->shutdown()); }
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    // Blocks the test thread until the work has finished on rt, then hands back its result.
    return vorn::testing::run_on(rt, std::move(work));
  }
  // Each call builds an equal task, so a test can compare a stored one with a fresh task().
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
  // The record must be on disk before init, which rebuilds from the database.
  run(db->put(TaskRecord{task(), status}));
  const auto driving = run(sink->init({core::Id::checked(kSinkTask)}));
  ASSERT_TRUE(driving.has_value());
  ASSERT_EQ(driving->size(), 1u);
  EXPECT_EQ(driving->at(core::Id::checked(kSinkTask)),
            (dispatcher::TaskFingerprint{core::DesiredState::Running, task().spec.resources}));
  EXPECT_EQ(run(sink->task_ids()), dispatcher::TaskIdSet{core::Id::checked(kSinkTask)});
  // Removal has to show in two places: the id leaves task_ids and the record file is gone.
  EXPECT_TRUE(run(sink->remove_task(core::Id::checked(kSinkTask))).has_value());
  EXPECT_TRUE(run(sink->task_ids()).empty());
  EXPECT_FALSE(fs::exists(db->path_for(core::Id::checked(kSinkTask))));

  core::Secret secret;
  secret.id = core::Id::checked("s00000000000000000000000s");
  secret.spec.data = {'x'};
  // Secrets go to the store without a coroutine, so the lookup on the next line already sees the
  // change.
  sink->put_secret(secret);
  EXPECT_NE(deps->secret(secret.id), nullptr);
  sink->remove_secret(secret.id);
  EXPECT_EQ(deps->secret(secret.id), nullptr);
}

TEST_F(SinkFixture, ATaskDatabaseFailureIsAnsweredAsTheSinksError) {
  // A regular file now stands at the directory's path, so both the listing and the later record
  // write fail, whatever rights the test runs with.
  fs::remove_all(db->dir());
  std::ofstream(db->dir()) << "not a directory";
  // Even an empty live set needs the listing, so init must fail and name the path.
  const auto driving = run(sink->init({}));
  ASSERT_FALSE(driving.has_value());
  EXPECT_NE(std::string(driving.error().what()).find(db->dir().string()), std::string::npos)
      << driving.error().what();
  // The failure has to come back as a value; an exception would escape run and end the test.
  const auto applied = run(sink->apply_task(task()));
  EXPECT_FALSE(applied.has_value());
}

}  // namespace
}  // namespace vorn::agent
