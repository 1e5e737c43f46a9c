/*
 * Checks that the node's sink hands each call to the right part and reports the outcome, using
 * fakes in place of the worker, the networks and the dependency store. The fakes append a short
 * line per call to their own list, and the tests compare those lists in order. The fixture shares
 * the fakes with the sink through pointers, so a test can prepare a report or a failure before a
 * call and read the records after it. Coroutines are run to completion one at a time on the
 * fixture's io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-core/testing/fixtures.hpp"
#include "vorn-dispatcher/agent/node_sink.hpp"

namespace vorn::dispatcher {
namespace {

using core::testing::id_of;

// A worker that answers a fixed rebuild report and records what it was asked.
struct FakeWorker {
  InitReport report;
  // Once set, this fails every init_from_disk and apply until a test clears it, since it is copied
  // out and not consumed. task_ids and remove ignore it.
  std::optional<WorkerError> failure;
  std::vector<std::string> calls;

  Awaitable<WorkerResult<InitReport>> init_from_disk(TaskIdSet live) {
    // The call is recorded before the failure is looked at, so a refused call shows up in the list
    // too.
    calls.push_back(fmt::format("init_from_disk {}", live.size()));
    if (failure) co_return tl::unexpected(*failure);
    co_return report;
  }
  // Leaves no entry in the list, so tests that compare the calls need not account for it.
  Awaitable<TaskIdSet> task_ids() { co_return TaskIdSet{id_of('a')}; }
  Awaitable<WorkerResult<>> apply(core::Task task) {
    // Only the first character of the id is kept: removing id_of('b') is recorded as "remove b",
    // which keeps the expected lists readable.
    calls.push_back("apply " + task.id.str().substr(0, 1));
    if (failure) co_return tl::unexpected(*failure);
    co_return WorkerResult<>{};
  }
  Awaitable<WorkerResult<>> remove(core::Id id) {
    calls.push_back("remove " + id.str().substr(0, 1));
    co_return WorkerResult<>{};
  }
};

// The store's methods are plain functions without a result, so this fake has no failure to
// simulate.
struct FakeDependencies {
  std::vector<std::string> calls;
  void put_config(core::Config c) { calls.push_back("put_config " + c.id.str().substr(0, 1)); }
  void remove_config(const core::Id& id) {
    calls.push_back("remove_config " + id.str().substr(0, 1));
  }
  void put_secret(core::Secret s) { calls.push_back("put_secret " + s.id.str().substr(0, 1)); }
  void remove_secret(const core::Id& id) {
    calls.push_back("remove_secret " + id.str().substr(0, 1));
  }
  void reset_configs(std::vector<core::Config> c) {
    calls.push_back(fmt::format("reset_configs {}", c.size()));
  }
  void reset_secrets(std::vector<core::Secret> s) {
    calls.push_back(fmt::format("reset_secrets {}", s.size()));
  }
};

// The networks answer nothing either, so the tests judge them by the order of their entries alone.
// tasks_changed is the one call here that is not a coroutine.
struct FakeNetworks {
  std::vector<std::string> calls;
  Awaitable<void> on_network_assigned(NetworkAssignment network) {
    calls.push_back("assigned " + network.network.id.str().substr(0, 1));
    co_return;
  }
  Awaitable<void> on_network_removed(core::Id id) {
    calls.push_back("removed " + id.str().substr(0, 1));
    co_return;
  }
  Awaitable<void> sweep_after_snapshot(std::vector<NetworkAssignment> networks) {
    calls.push_back(fmt::format("snapshot {}", networks.size()));
    co_return;
  }
  void tasks_changed() { calls.push_back("tasks changed"); }
};

using Sink = PartsSink<FakeWorker, FakeNetworks, FakeDependencies>;

class WorkerSinkTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
  std::shared_ptr<FakeNetworks> networks = std::make_shared<FakeNetworks>();
  std::shared_ptr<FakeDependencies> deps = std::make_shared<FakeDependencies>();
  // Declared last because members are initialised in declaration order and the sink is built from
  // the three pointers above.
  Sink sink{worker, networks, deps};
};

TEST_F(WorkerSinkTest, InitLogsTheRebuildCountsAndAnswersTheDrivingMap) {
  worker->report.resumed = {id_of('a'), id_of('b')};
  worker->report.reattached = {id_of('c')};
  worker->report.removed = {id_of('d'), id_of('e'), id_of('f')};
  // The driving map is set independently of the id lists: b is resumed yet absent here. The
  // expected "driving" of 2 is therefore the size of this map and not a sum of the lists.
  worker->report.driving = {{id_of('a'), TaskFingerprint{}}, {id_of('c'), TaskFingerprint{}}};
  logging::ScopedCapture capture;
  const auto driving = vorn::testing::run_until_done(io, sink.init({id_of('a'), id_of('c')}));
  ASSERT_TRUE(driving);
  EXPECT_EQ(*driving, worker->report.driving);
  // died_while_down was never filled, and the event must still carry the field, as "0".
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = std::string(kSinkTarget),
                           .message = "rebuilt the task set from the local db",
                           .fields = {{"resumed", "2"},
                                      {"reattached", "1"},
                                      {"died_while_down", "0"},
                                      {"removed", "3"},
                                      {"driving", "2"}}}),
            1U);
}

TEST_F(WorkerSinkTest, AWorkerFailureIsReturnedWithItsText) {
  worker->failure = WorkerError("task db: disk full");
  logging::ScopedCapture capture;
  const auto driving = vorn::testing::run_until_done(io, sink.init({}));
  ASSERT_FALSE(driving);
  EXPECT_EQ(driving.error().message(), "task db: disk full");
  // A failed rebuild must not log the success line with its counts.
  EXPECT_EQ(capture.count({.message = "rebuilt the task set from the local db"}), 0U);
  const auto applied =
      vorn::testing::run_until_done(io, sink.apply_task(core::testing::sample_task()));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "task db: disk full");
}

TEST_F(WorkerSinkTest, EachPartGetsItsOwnAndTheNetworksHearOfEveryTaskChange) {
  EXPECT_TRUE(vorn::testing::run_until_done(io, sink.apply_task(core::testing::sample_task())));
  EXPECT_TRUE(vorn::testing::run_until_done(io, sink.remove_task(id_of('b'))));
  EXPECT_EQ(vorn::testing::run_until_done(io, sink.task_ids()), TaskIdSet{id_of('a')});
  NetworkAssignment blue;
  blue.network.id = id_of('k');
  EXPECT_TRUE(vorn::testing::run_until_done(io, sink.apply_network(blue)));
  EXPECT_TRUE(vorn::testing::run_until_done(io, sink.remove_network(id_of('k'))));
  vorn::testing::run_until_done(io, sink.networks_synced({blue, blue}));
  sink.reset_secrets({core::testing::sample_secret()});
  sink.reset_configs({});
  sink.put_secret(core::testing::sample_secret());
  sink.remove_secret(id_of('s'));
  sink.put_config(core::testing::sample_config());
  sink.remove_config(id_of('g'));
  // task_ids was called in between but is not recorded, so only the apply and the removal appear.
  EXPECT_EQ(worker->calls, (std::vector<std::string>{"apply t", "remove b"}));
  // The two "tasks changed" entries come from apply_task and remove_task. "snapshot 2" shows that
  // the list is passed on as given, with the same network in it twice.
  EXPECT_EQ(networks->calls, (std::vector<std::string>{"tasks changed", "tasks changed",
                                                       "assigned k", "removed k", "snapshot 2"}));
  EXPECT_EQ(deps->calls,
            (std::vector<std::string>{"reset_secrets 1", "reset_configs 0", "put_secret s",
                                      "remove_secret s", "put_config g", "remove_config g"}));
}

// The networks hear of a task change even when the worker refused it, and a sink built with a null
// networks part accepts the network calls as successes.
TEST_F(WorkerSinkTest, AFailedTaskStillTellsTheNetworksAndWithoutThemNetworksAreAccepted) {
  worker->failure = WorkerError("task db: disk full");
  EXPECT_FALSE(vorn::testing::run_until_done(io, sink.apply_task(core::testing::sample_task())));
  EXPECT_EQ(networks->calls, (std::vector<std::string>{"tasks changed"}));
  Sink alone{worker, nullptr, deps};
  EXPECT_TRUE(vorn::testing::run_until_done(io, alone.apply_network(NetworkAssignment{})));
  EXPECT_TRUE(vorn::testing::run_until_done(io, alone.remove_network(id_of('k'))));
  vorn::testing::run_until_done(io, alone.networks_synced({}));
  // This fails because the shared worker still has its failure set; the null networks part must
  // not disturb the returned error.
  EXPECT_FALSE(vorn::testing::run_until_done(io, alone.apply_task(core::testing::sample_task())));
}

TEST(WorkerErrorTest, CarriesTheFailureItShows) {
  const auto error = WorkerError::carrying(Error("LMDB: MDB_MAP_FULL"));
  EXPECT_EQ(error.message(), "LMDB: MDB_MAP_FULL");
  ASSERT_TRUE(error.cause());
  const ApplyError apply(ApplyError::Kind::ApplyTask, id_of('t').str(), error);
  EXPECT_EQ(apply.message(), "applying task " + id_of('t').str() + ": LMDB: MDB_MAP_FULL");
  // The three links are the apply error, the worker error it wraps and the original error that the
  // worker error carries.
  EXPECT_EQ(error_chain(apply).size(), 3U);
}

}  // namespace
}  // namespace vorn::dispatcher
