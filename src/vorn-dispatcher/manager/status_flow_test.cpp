/*
 * Follows reported task statuses from the RPC intake through the pending queue and the writer into
 * an in-memory store. The first fixture calls the intake and the writer directly with no loop
 * running, so the queue can be inspected between steps. The second spawns the real status loop on
 * the bench's io_context with a batch limit of three. There, time moves only when a test advances
 * the clock, and the loop runs only when the io_context is polled, so each advance is followed by
 * settle(). Tests that start the loop end by stopping and joining it.
 */
#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/manager/status_loop.hpp"
#include "vorn-dispatcher/testing/dispatcher_bench.hpp"

namespace vorn::dispatcher {
namespace {

using cluster::testutil::id_n;
using logging::Level;
using testing::DispatcherBench;

// The timestamp is fixed, so two statuses made here differ only in what the test passes or changes
// afterwards.
core::TaskStatus reported(core::TaskState state, std::string message = "") {
  core::TaskStatus status;
  status.state = state;
  status.message = std::move(message);
  status.timestamp = Timestamp{1'765'000'000, 0};
  return status;
}

class StatusFlowTest : public ::testing::Test {
 protected:
  explicit StatusFlowTest(DispatcherSettings settings = {}) : bench(settings) { bench.seed(2); }

  // Task n on node `node` (none for 0) in `state`.
  void add_task(std::uint64_t n, std::uint64_t node, core::TaskState state) {
    core::Task task = cluster::testutil::make_task(n);
    if (node != 0) task.node_id = id_n(node);
    // A known id, so that WriterOutcomes can look for it in the refusal's log fields.
    task.service_id = id_n(500);
    task.status = reported(state);
    // Goes straight into the store, past the intake and the writer, so a task can start in any
    // state.
    bench.memory.write({cluster::testutil::create(task)});
  }
  // Returns a copy because the view ends with the function. The task must exist, as the lookup is
  // dereferenced unchecked.
  core::Task task(std::uint64_t n) {
    const cluster::StoreView view = bench.store.view();
    return *view.task(id_n(n));
  }
  // The session id is made by the handler and reaches the agent in the stream's messages, so the
  // first one is read to learn it. The stream is kept because dropping it would look like the
  // agent hanging up.
  std::string open_session(std::uint64_t node) {
    auto reply =
        bench.run(bench.dispatcher.session(bench.request_of<proto::v1::SessionRequest>(node)));
    EXPECT_TRUE(reply);
    auto first = bench.run(reply->stream->next());
    streams.push_back(std::move(reply->stream));
    return (*first)->session_id();
  }
  // The updates are an ordered list, not a map, so one request can report the same task twice.
  proto::Reply<proto::v1::UpdateTaskStatusResponse> report(
      std::uint64_t node, const std::vector<std::pair<std::uint64_t, core::TaskStatus>>& updates,
      const std::string& session_id) {
    proto::v1::UpdateTaskStatusRequest request;
    request.set_session_id(session_id);
    for (const auto& [n, status] : updates)
      *request.add_updates() = encode_status(id_n(n), status).value();
    return bench.run(bench.dispatcher.update_task_status(bench.request_of(node, request)));
  }
  // Calls the writer directly, which exposes the outcome of a single status with no queue or loop
  // in between.
  WriteOutcome write(std::uint64_t n, const core::TaskStatus& status) {
    return bench.run(bench.dispatcher.inner().status_writer.apply(id_n(n), status));
  }
  // Counts tasks with a waiting status, not reports received: two reports for one task count once.
  std::size_t queued() {
    const std::lock_guard lock(bench.dispatcher.inner().statuses_mutex);
    return bench.dispatcher.inner().statuses.size();
  }

  DispatcherBench bench;
  // Declared after the bench, so the streams are destroyed before the bench they came from.
  std::vector<std::unique_ptr<proto::ReplyStream<proto::v1::SessionMessage>>> streams;
};

// Of six updates, those for task 12 (on node 2) and task 13 (on no node) are refused, and the one
// for the unknown task 77 is logged and skipped without a refusal. The three for tasks 10 and 11
// are accepted.
TEST_F(StatusFlowTest, IntakeRefusesOnlyTheForeignEntryAndQueuesTheRest) {
  add_task(10, 1, core::TaskState::Assigned);
  add_task(11, 1, core::TaskState::Assigned);
  add_task(12, 2, core::TaskState::Assigned);
  add_task(13, 0, core::TaskState::Pending);
  const std::string session = open_session(1);
  logging::ScopedCapture capture;
  const auto reply = report(1,
                            {{10, reported(core::TaskState::Accepted)},
                             {10, reported(core::TaskState::Preparing)},
                             {12, reported(core::TaskState::Running)},
                             {11, reported(core::TaskState::Accepted)},
                             {13, reported(core::TaskState::Accepted)},
                             {77, reported(core::TaskState::Accepted)}},
                            session);
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_EQ(reply->message.refused_size(), 2);
  EXPECT_EQ(reply->message.refused(0).task_id(), id_n(12).str());
  EXPECT_EQ(reply->message.refused(0).reason(), "node " + id_n(1).str() +
                                                    " reported status for task " + id_n(12).str() +
                                                    ", which is assigned to " + id_n(2).str());
  EXPECT_TRUE(reply->message.refused(1).reason().ends_with("which is assigned to no node"));
  EXPECT_EQ(queued(), 2U);
  EXPECT_EQ(capture.count({.message = "status for an unknown task; skipped",
                           .fields = {{"task_id", id_n(77).str()}}}),
            1U);
  // Three reports were accepted but two are pending, because both reports for task 10 share one
  // entry.
  EXPECT_EQ(capture.count({.message = "task status batch queued",
                           .fields = {{"accepted", "3"}, {"pending", "2"}}}),
            1U);

  capture.clear();
  ASSERT_TRUE(report(1, {}, session));
  EXPECT_EQ(capture.count({.message = "task status batch queued", .fields = {{"accepted", "0"}}}),
            1U);
  // Two pending statuses are far below the default threshold of 10'000, so the intake must not
  // have signalled the loop.
  EXPECT_FALSE(bench.dispatcher.inner().status_wake.try_take());
}

// The steps build on each other: task 10 starts as Running, gains a message, and then fails to
// become Complete.
TEST_F(StatusFlowTest, WriterOutcomes) {
  add_task(10, 1, core::TaskState::Running);
  add_task(11, 1, core::TaskState::Failed);
  logging::ScopedCapture capture;

  EXPECT_EQ(write(99, reported(core::TaskState::Running)).kind, WriteOutcome::Kind::Gone);
  EXPECT_EQ(capture.count(
                {.level = Level::debug, .message = "task is gone from the store; status dropped"}),
            1U);

  // A failed task can't go back to running. The outcome carries the stored state first and the
  // refused one second.
  EXPECT_EQ(write(11, reported(core::TaskState::Running)),
            (WriteOutcome{WriteOutcome::Kind::Refused, core::TaskState::Failed,
                          core::TaskState::Running}));
  EXPECT_EQ(
      capture.count(
          {.level = Level::error,
           .fields = {{"service_id", id_n(500).str()}, {"from", "failed"}, {"to", "running"}}}),
      1U);

  // A status that is 500 s newer but otherwise the same must not reach consensus, so an agent that
  // repeats itself costs no writes. The write counter proves it, not just the returned kind.
  const std::size_t writes = bench.memory.consensus->writes();
  core::TaskStatus later = reported(core::TaskState::Running);
  later.timestamp = Timestamp{1'765'000'500, 0};
  EXPECT_EQ(write(10, later).kind, WriteOutcome::Kind::Unchanged);
  EXPECT_EQ(bench.memory.consensus->writes(), writes);

  core::TaskStatus message = reported(core::TaskState::Running, "healthy");
  // The reporter's claim must not survive: the stored status names id 999 and takes its time from
  // the bench clock.
  message.applied_by = id_n(1);
  EXPECT_EQ(write(10, message).kind, WriteOutcome::Kind::Applied);
  EXPECT_EQ(task(10).status.message, "healthy");
  EXPECT_EQ(task(10).status.applied_by, id_n(999));
  EXPECT_EQ(task(10).status.applied_at, Timestamp::from_system_clock(bench.clock->wall_now()));

  capture.clear();
  // Five conflicts use up all five attempts. Each one logs a debug line, and only giving up logs a
  // warning.
  bench.memory.consensus->conflict_next(5);
  EXPECT_EQ(write(10, reported(core::TaskState::Complete)).kind, WriteOutcome::Kind::Failed);
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "sequence conflict writing task status; re-reading and "
                                      "re-deciding"}),
            5U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "gave up writing task status after repeated sequence "
                                      "conflicts",
                           .fields = {{"attempts", "5"}}}),
            1U);
}

class StatusLoopTest : public StatusFlowTest {
 protected:
  static DispatcherSettings small_batches() {
    DispatcherSettings settings;
    // This value is both the largest batch and the queue length at which the intake wakes the
    // loop. Three reports are thus enough for either effect.
    settings.status_force_at = 3;
    return settings;
  }
  StatusLoopTest() : StatusFlowTest(small_batches()) {}

  // Skips the intake and so its wake-up: even a queue above the threshold waits for the interval.
  // Tests of the early wake use report() instead.
  void queue(std::uint64_t n, core::TaskState state) {
    const std::lock_guard lock(bench.dispatcher.inner().statuses_mutex);
    bench.dispatcher.inner().statuses.push(id_n(n), reported(state));
  }
  void start() {
    loop = vorn::spawn(bench.io.get_executor(), status_loop(bench.dispatcher, token));
  }
  void settle() {
    // An io_context that has run out of work stays stopped, and poll() would then return without
    // running anything. poll() itself runs what is ready and never blocks, so a loop waiting on
    // the clock stays waiting.
    bench.io.restart();
    bench.io.poll();
  }
  // The settle between cancel and join lets the loop make its last pass. The join then shows that
  // it ended without an error.
  void stop() {
    token.cancel();
    settle();
    EXPECT_TRUE(bench.run(loop.join()));
  }

  CancellationToken token;
  JoinHandle<void> loop;
};

TEST_F(StatusLoopTest, AFullBatchIsFollowedAtOnceAndAShortOneWaits) {
  for (std::uint64_t n = 10; n < 15; ++n) {
    add_task(n, 1, core::TaskState::Assigned);
    queue(n, core::TaskState::Accepted);
  }
  start();
  settle();
  EXPECT_EQ(queued(), 5U) << "nothing before the interval";
  // The flush interval keeps its default of 100 ms, since small_batches() changes only the
  // threshold.
  bench.clock->advance(100ms);
  settle();
  EXPECT_EQ(queued(), 0U) << "a batch of 3, then at once the other 2";
  for (std::uint64_t n = 10; n < 15; ++n)
    EXPECT_EQ(task(n).status.state, core::TaskState::Accepted);
  stop();
}

// Ten statuses wait while the store refuses writes. Three passes must give three refused attempts,
// not thirty, and a single warning for the whole outage.
TEST_F(StatusLoopTest, WithoutLeadershipOnePassTriesOnceAndNothingIsLost) {
  for (std::uint64_t n = 10; n < 20; ++n) {
    add_task(n, 1, core::TaskState::Assigned);
    queue(n, core::TaskState::Accepted);
  }
  bench.consensus->leader = false;
  logging::ScopedCapture capture("warn");
  start();
  settle();
  for (int pass = 0; pass < 3; ++pass) {
    bench.clock->advance(100ms);
    settle();
  }
  EXPECT_EQ(bench.consensus->refused, 3U) << "one attempt per pass";
  EXPECT_EQ(capture.count({.message = "cannot write task status to the cluster store"}), 1U);
  EXPECT_EQ(queued(), 10U);

  bench.consensus->leader = true;
  // Ten statuses make four batches, 3 + 3 + 3 + 1. A full batch is followed at once, so two
  // intervals are enough.
  for (int pass = 0; pass < 2; ++pass) {
    bench.clock->advance(100ms);
    settle();
  }
  EXPECT_EQ(queued(), 0U);
  for (std::uint64_t n = 10; n < 20; ++n)
    EXPECT_EQ(task(n).status.state, core::TaskState::Accepted);
  stop();
}

TEST_F(StatusLoopTest, TheStopWritesWhatIsQueuedOnce) {
  add_task(10, 1, core::TaskState::Assigned);
  start();
  settle();
  // Queued once the loop is already waiting, and the clock never moves, so only the pass made on
  // stopping can write it.
  queue(10, core::TaskState::Running);
  logging::ScopedCapture capture;
  stop();
  EXPECT_EQ(task(10).status.state, core::TaskState::Running);
  EXPECT_EQ(capture.count({.message = "dispatcher status loop stopped"}), 1U);
}

TEST_F(StatusLoopTest, AFullQueueWakesTheLoopBeforeTheInterval) {
  for (std::uint64_t n = 10; n < 13; ++n) add_task(n, 1, core::TaskState::Assigned);
  const std::string session = open_session(1);
  start();
  settle();
  // The third report reaches the threshold of three. It has to go through the intake, which is
  // what signals the loop.
  ASSERT_TRUE(report(1,
                     {{10, reported(core::TaskState::Accepted)},
                      {11, reported(core::TaskState::Accepted)},
                      {12, reported(core::TaskState::Accepted)}},
                     session));
  settle();
  EXPECT_EQ(queued(), 0U) << "woken without the clock moving";
  stop();
}

TEST_F(StatusLoopTest, AnIdleLoopArmsNoTimerAndWritesAStatusAtTheEndOfItsInterval) {
  add_task(10, 1, core::TaskState::Assigned);
  add_task(11, 1, core::TaskState::Assigned);
  const std::string session = open_session(1);
  start();
  settle();
  ASSERT_EQ(bench.clock->pending_sleeps(), 0U) << "nothing queued, yet a timer runs";
  // Intervals are counted from the start of the wait, so 250 ms of idling puts the loop halfway
  // through its third one, which ends at 300 ms.
  bench.clock->advance(250ms);
  settle();

  // Queued 250 ms into the wait: written when the third interval would have ended, 50 ms later.
  ASSERT_TRUE(report(1, {{10, reported(core::TaskState::Accepted)}}, session));
  settle();
  // One status is below the threshold, so it arms a timer for the rest of the interval instead of
  // waking the loop to write.
  EXPECT_EQ(bench.clock->pending_sleeps(), 1U);
  bench.clock->advance(49ms);
  settle();
  EXPECT_EQ(queued(), 1U) << "not before the interval ends";
  bench.clock->advance(1ms);
  settle();
  EXPECT_EQ(queued(), 0U);
  EXPECT_EQ(task(10).status.state, core::TaskState::Accepted);
  EXPECT_EQ(bench.clock->pending_sleeps(), 0U) << "idle again";

  // Queued at once after a pass: a whole interval, as after any pass.
  ASSERT_TRUE(report(1, {{11, reported(core::TaskState::Accepted)}}, session));
  settle();
  // The pass at 300 ms began a new interval, so the status still waits at 399 ms and is written at
  // 400 ms.
  bench.clock->advance(99ms);
  settle();
  EXPECT_EQ(queued(), 1U);
  bench.clock->advance(1ms);
  settle();
  EXPECT_EQ(queued(), 0U);
  EXPECT_EQ(task(11).status.state, core::TaskState::Accepted);
  stop();
}

}  // namespace
}  // namespace vorn::dispatcher
