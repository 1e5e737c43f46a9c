/*
 * Drives propose_with_retry against an in-memory store whose consensus can be told to reject or
 * fail coming writes. The fixture stores one service and one task, and its decision raises that
 * task's desired state while counting how often it is asked. Comparing that count with the log
 * events and the returned error shows which outcomes are retried and which end the call at once. A
 * separate test covers the cut that keeps a decision within the store's action and byte limits.
 */
#include "vorn-orchestrator/propose.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-orchestrator/task.hpp"
#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using logging::Level;
using testutil::create;
using testutil::id_n;
using testutil::replicated_service;
using testutil::service_task;

// `decisions` grows by one per attempt, which makes it the measure of how often the call read a
// new view.
class ProposeWithRetry : public ::testing::Test {
 protected:
  ProposeWithRetry() {
    service = replicated_service(1, "web", 1);
    bench.write({create(service), create(service_task(service, 10, 1))});
  }

  // Raises the task's desired state on the attempt's view; counts the decisions.
  Decide raise_task() {
    return [this](const cluster::StoreView& view) {
      ++decisions;
      std::vector<core::StoreAction> out;
      // The task is read from the view passed in, not remembered from an earlier attempt, so each
      // retry builds its update on the current object. The dereference relies on the task 10 that
      // the constructor wrote.
      out.push_back(update_task(
          *view.task(id_n(10)),
          [](core::Task& t) { t.desired_state = core::DesiredState::Shutdown; }, Timestamp{}));
      return out;
    };
  }

  // Runs the coroutine to its end on the bench's io context. The label given here is the prefix
  // that the tests look for in error texts.
  tl::expected<bool, ProposeRetryError> call(Decide decide) {
    return vorn::testing::run_until_done(
        bench.io,
        propose_with_retry(bench.memory.store, "replicated reconcile", std::move(decide)));
  }

  testutil::LoopHarness bench;
  core::Service service;
  int decisions = 0;
};

// Attempts one to four are rejected and logged as retries, and the fifth commits: five decisions,
// four retry events and one commit event with attempt 5.
TEST_F(ProposeWithRetry, FourConflictsThenACommitOnTheFifthAttempt) {
  bench.memory.consensus->conflict_next(4);
  auto outcome = call(raise_task());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(decisions, 5);
  EXPECT_EQ(bench.count({.level = Level::debug,
                         .target = "vorn_orchestrator::propose",
                         .message = "store rejected the transaction; re-reading and re-deciding",
                         .fields = {{"what", "replicated reconcile"}}}),
            4U);
  EXPECT_EQ(bench.count({.level = Level::debug,
                         .message = "committed store transaction",
                         .fields = {{"attempt", "5"}, {"actions", "1"}}}),
            1U);
  EXPECT_EQ(bench.tasks().front().desired_state, core::DesiredState::Shutdown);
}

// The fifth rejection returns before the retry event is written, so five proposals leave only four
// such events.
TEST_F(ProposeWithRetry, AFifthConflictGivesUp) {
  bench.memory.consensus->conflict_next(5);
  auto outcome = call(raise_task());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ProposeRetryError::Kind::GaveUp);
  EXPECT_EQ(outcome.error().attempts(), 5U);
  const std::string text = outcome.error().message();
  // rfind with position 0 matches only at the start, which makes this a prefix test. The text
  // after the task id is left open apart from its ending.
  EXPECT_EQ(text.rfind("replicated reconcile: gave up after 5 rejected proposals (last: sequence "
                       "conflict on task " +
                           id_n(10).str(),
                       0),
            0U)
      << text;
  EXPECT_TRUE(text.ends_with("); the periodic reconciliation pass will retry")) << text;
  EXPECT_EQ(bench.count({.message = "store rejected the transaction; re-reading and re-deciding"}),
            4U);
  EXPECT_EQ(bench.count({.message = "committed store transaction"}), 0U);
}

TEST_F(ProposeWithRetry, TooManyActionsIsMalformedAtOnce) {
  auto outcome = call([this](const cluster::StoreView&) {
    ++decisions;
    std::vector<core::StoreAction> out;
    // Ids 100 to 300 are distinct and clear of task 10, so the number of actions, one over the
    // limit of 200, is what gets the transaction rejected.
    for (std::uint64_t i = 0; i < 201; ++i)
      out.push_back(create(service_task(service, 100 + i, 1)));
    return out;
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ProposeRetryError::Kind::Malformed);
  // The same decision would be just as large on a fresh view, so there is no second attempt.
  EXPECT_EQ(decisions, 1);
  ASSERT_NE(outcome.error().rejection(), nullptr);
  EXPECT_EQ(*outcome.error().rejection(),
            (cluster::ProposalRejection{cluster::ProposalRejection::TooManyActions{201}}));
  EXPECT_EQ(outcome.error().message().rfind(
                "replicated reconcile: transaction rejected as malformed: ", 0),
            0U);
}

TEST_F(ProposeWithRetry, NotTheLeaderEndsTheCallWithTheStoreError) {
  // This failure carries no rejection, so it takes the Store path after one decision. The leader
  // id 3 comes back in the message.
  bench.memory.consensus->fail_next(raft::ForwardToLeader{3, std::nullopt});
  auto outcome = call(raise_task());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ProposeRetryError::Kind::Store);
  EXPECT_EQ(outcome.error().message(),
            "replicated reconcile: not the raft leader; current leader is raft node 3");
  EXPECT_EQ(decisions, 1);
}

TEST_F(ProposeWithRetry, ANoActionDecisionProposesAndLogsNothing) {
  // The fixture's constructor has already written and may have logged, so the test compares with
  // the count so far and clears the captured events.
  const std::size_t writes = bench.memory.consensus->writes();
  bench.capture.clear();
  auto outcome = call([](const cluster::StoreView&) { return std::vector<core::StoreAction>{}; });
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(bench.memory.consensus->writes(), writes);
  EXPECT_TRUE(bench.capture.events().empty());
}

// Builds one creation per slot, each task carrying an environment string of `spec_bytes`, so the
// encoded size grows with both arguments.
std::vector<core::StoreAction> creations_with_spec_of(std::size_t count, std::size_t spec_bytes) {
  core::Service service = replicated_service(1, "web", count);
  service.spec.task.container.env = {std::string(spec_bytes, 'x')};
  std::vector<core::StoreAction> out;
  for (std::size_t slot = 1; slot <= count; ++slot) {
    out.push_back(create(build_task(service, slot, std::nullopt, Timestamp{})));
  }
  return out;
}

TEST(CutToTransactionLimits, KeepsTheLongestPrefixTheStoreAccepts) {
  testutil::LoopHarness bench;
  std::vector<core::StoreAction> big = creations_with_spec_of(200, 8 * 1024);
  const core::StoreAction first = big.front();
  // The 200 actions are within the count limit, but their strings alone come to 200 x 8 KiB = 1600
  // KiB, so here the byte limit makes the cut.
  EXPECT_TRUE(cut_to_transaction_limits(big));
  ASSERT_GT(big.size(), 100U);
  ASSERT_LT(big.size(), 200U);
  EXPECT_EQ(big.front(), first);
  // The prefix fits, one more would not.
  EXPECT_LE(cluster::encoded_proposal_size(core::Proposal{big}), cluster::kMaxProposalBytes);
  std::vector<core::StoreAction> one_more = creations_with_spec_of(big.size() + 1, 8 * 1024);
  EXPECT_GT(cluster::encoded_proposal_size(core::Proposal{one_more}), cluster::kMaxProposalBytes);
  auto committed = vorn::testing::run_until_done(bench.io, bench.memory.store.propose(big));
  EXPECT_TRUE(committed) << committed.error().message();

  std::vector<core::StoreAction> many = creations_with_spec_of(250, 10);
  // These tasks are small, so the count limit applies and 250 becomes 200. The second call returns
  // false because nothing is left to cut: the result tells whether actions were dropped.
  EXPECT_TRUE(cut_to_transaction_limits(many));
  EXPECT_EQ(many.size(), 200U);
  EXPECT_FALSE(cut_to_transaction_limits(many));

  std::vector<core::StoreAction> huge = creations_with_spec_of(1, 2 * 1024 * 1024);
  EXPECT_FALSE(cut_to_transaction_limits(huge));
  EXPECT_EQ(huge.size(), 1U);  // kept, so that the store refuses it as too large
}

}  // namespace
}  // namespace vorn::orchestrator
