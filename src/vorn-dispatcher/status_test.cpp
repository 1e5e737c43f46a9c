/*
 * Checks which status survives when two meet for one task, by push and by requeue, and then how
 * SessionReporter hands out batches and raises its flush signal. The messages tell apart two
 * statuses of the same state, so each expected string shows which report won and not just which
 * state.
 */
#include "vorn-dispatcher/status.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-core/testing/fixtures.hpp"
#include "vorn-dispatcher/agent/reporter.hpp"

namespace vorn::dispatcher {
namespace {

using core::TaskState;
using core::testing::id_of;

core::TaskStatus status_of(TaskState state, std::string message = "") {
  core::TaskStatus status;
  status.state = state;
  status.message = std::move(message);
  return status;
}

// The queued statuses as "<letter>=<state>:<message>" in id order.
std::vector<std::string> contents(StatusQueue queue) {
  std::vector<std::string> out;
  // The queue is a parameter taken by value, so draining it here leaves the caller's queue
  // untouched.
  for (const auto& [id, status] : queue.take_first(queue.size())) {
    out.push_back(
        fmt::format("{}={}:{}", id.str()[0], core::to_string(status.state), status.message));
  }
  return out;
}

TEST(StatusQueue, PushKeepsTheLaterStateAndTheLaterReportOfOneState) {
  struct Case {
    TaskState first;
    TaskState second;
    bool queued;
    std::string left;
  };
  const std::vector<Case> cases = {
      {TaskState::Starting, TaskState::Running, true, "a=running:second"},
      {TaskState::Running, TaskState::Starting, false, "a=running:first"},
      {TaskState::Running, TaskState::Running, true, "a=running:second"},
  };
  for (const auto& c : cases) {
    StatusQueue queue;
    ASSERT_TRUE(queue.push(id_of('a'), status_of(c.first, "first")));
    EXPECT_EQ(queue.push(id_of('a'), status_of(c.second, "second")), c.queued);
    EXPECT_EQ(contents(queue), std::vector<std::string>{c.left});
  }
}

TEST(StatusQueue, DroppingARegressionLogsBothStates) {
  StatusQueue queue;
  queue.push(id_of('a'), status_of(TaskState::Running));
  // Capturing starts after the first push, so only the regression can be counted.
  logging::ScopedCapture capture;
  queue.push(id_of('a'), status_of(TaskState::Starting));
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .target = std::string(kStatusTarget),
                           .message = "dropping a status that regresses the one already queued",
                           .fields = {{"task_id", id_of('a').str()},
                                      {"pending", "running"},
                                      {"dropped", "starting"}}}),
            1U);
}

TEST(StatusQueue, RequeueTiesGoToTheQueuedStatus) {
  struct Case {
    TaskState queued;
    std::string left;
  };
  // The requeued status for a is Running in every case, so the rows cover a tie, a queued state
  // that is earlier and one that is later.
  const std::vector<Case> cases = {
      {TaskState::Running, "a=running:queued"},
      {TaskState::Starting, "a=running:requeued"},
      {TaskState::Complete, "a=complete:queued"},
  };
  for (const auto& c : cases) {
    StatusQueue queue;
    queue.push(id_of('a'), status_of(c.queued, "queued"));
    // Nothing is queued for b, so its status is added even though New is a low state.
    queue.requeue({{id_of('a'), status_of(TaskState::Running, "requeued")},
                   {id_of('b'), status_of(TaskState::New, "added")}});
    EXPECT_EQ(contents(queue), (std::vector<std::string>{c.left, "b=new:added"}));
  }
}

TEST(SessionReporter, TakeHonoursTheLimitInIdOrder) {
  SessionReporter reporter;
  // Enqueued in reverse, so the ascending order below can only come from the ids and not from
  // arrival.
  for (const char c : std::string("edcba"))
    reporter.enqueue(id_of(c), status_of(TaskState::Running));
  // A limit of zero takes nothing and leaves all five queued.
  EXPECT_TRUE(reporter.take(0).empty());
  EXPECT_EQ(reporter.size(), 5U);
  const auto taken = reporter.take(2);
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_EQ(taken[0].first, id_of('a'));
  EXPECT_EQ(taken[1].first, id_of('b'));
  EXPECT_EQ(reporter.size(), 3U);
  // A limit above what is left answers just the remaining three.
  EXPECT_EQ(reporter.take(10).size(), 3U);
}

// Pads with zeros to 25 characters, so 7 becomes 24 zeros and a 7, and each number here gives its
// own id.
core::Id numbered(std::size_t n) { return core::Id::checked(fmt::format("{:0>25}", n)); }

TEST(SessionReporter, TheEnqueueReachingTheThresholdRaisesTheSignalOnce) {
  SessionReporter reporter;
  // Every id is distinct, because a second status for the same task would replace the first and
  // not bring the size nearer the threshold.
  for (std::size_t i = 0; i < SessionReporter::kFlushThreshold - 1; ++i) {
    reporter.enqueue(numbered(i), status_of(TaskState::Running));
  }
  EXPECT_FALSE(reporter.flush_signal().try_take()) << "9,999 queued raises nothing";
  reporter.enqueue(numbered(SessionReporter::kFlushThreshold - 1), status_of(TaskState::Running));
  EXPECT_TRUE(reporter.flush_signal().try_take());
  EXPECT_FALSE(reporter.flush_signal().try_take()) << "one permit only";

  // A stale status at the threshold raises it again; several raises leave one permit.
  reporter.enqueue(numbered(0), status_of(TaskState::Starting));
  // Both ids already hold Running, so these two are dropped and the size stays at the threshold,
  // yet each enqueue raises the signal.
  reporter.enqueue(numbered(1), status_of(TaskState::Starting));
  EXPECT_TRUE(reporter.flush_signal().try_take());
  EXPECT_FALSE(reporter.flush_signal().try_take());

  // Taking 5 and putting them back returns the queue to the threshold, which shows that the size
  // alone does not raise the signal.
  reporter.requeue(reporter.take(5));
  EXPECT_FALSE(reporter.flush_signal().try_take()) << "a requeue raises nothing";
}

}  // namespace
}  // namespace vorn::dispatcher
