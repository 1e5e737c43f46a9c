/*
 * Drives node edits through NodeWrites against an in-memory store and checks each caller's answer,
 * the stored nodes and the number of transactions proposed. The fixture starts with every node
 * down, so a ready edit is a real change. Simple tests run one call to its end with the fixture's
 * helpers. Tests that need to act in mid-commit hold the consensus, spawn coroutines and step the
 * io_context by hand until a write is held, then release it. Conflicts and failures are queued in
 * the consensus before the edit that should meet them.
 */
#include "vorn-dispatcher/manager/node_writes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::dispatcher {
namespace {

namespace testutil = cluster::testutil;
using logging::Level;

// Fills two transactions of 200 nodes and leaves 50 over for a third.
constexpr std::uint64_t kNodes = 450;

class NodeWritesTest : public ::testing::Test {
 protected:
  NodeWritesTest() {
    std::vector<core::StoreAction> actions;
    for (std::uint64_t n = 1; n <= kNodes; ++n) {
      core::Node node = testutil::make_node(n);
      node.status = core::NodeStatus{core::NodeState::Down, "heartbeat failure", "10.0.0.1"};
      actions.push_back(testutil::create(node));
      // The exchange hands over the full chunk and leaves an empty vector for the next; the
      // remainder is written after the loop.
      if (actions.size() == cluster::kMaxProposalActions) memory.write(std::exchange(actions, {}));
    }
    memory.write(std::move(actions));
  }
  // The reason is "registration" whatever the edit does; the conflict test looks for it in the log
  // even though its edit marks the node down.
  NodeWriteResult update(std::uint64_t n, NodeEdit edit) {
    NodeWriteRequest request(testutil::id_n(n), "registration", std::move(edit));
    return vorn::testing::run_until_done(io, writes.update(std::move(request)));
  }
  std::vector<NodeWriteResult> update_all(std::vector<NodeWriteRequest> requests) {
    return vorn::testing::run_until_done(io, writes.update_all(std::move(requests)));
  }
  // Returns a copy, so the result outlives the view. The node must exist, since the lookup is
  // dereferenced unchecked.
  core::Node stored(std::uint64_t n) {
    const cluster::StoreView view = memory.store.view();
    return *view.node(testutil::id_n(n));
  }
  static NodeWriteRequest ready(std::uint64_t n, std::string addr = "10.0.0.9") {
    return NodeWriteRequest(testutil::id_n(n), "registration",
                            mark_ready(std::nullopt, std::move(addr)));
  }

  boost::asio::io_context io;
  testutil::MemoryStore memory;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Initialised from `memory` and `clock`, so it has to stay declared below them.
  NodeWrites writes{memory.store, clock};
};

TEST_F(NodeWritesTest, ReadyWithoutAddressOrDescriptionKeepsThemAndWritesOnce) {
  const auto before = stored(1);
  const std::size_t proposals = writes.proposals();
  // A missing description and an empty address both mean "keep what is stored".
  EXPECT_TRUE(update(1, mark_ready(std::nullopt, "")).value());
  const auto after = stored(1);
  EXPECT_EQ(after.status,
            (core::NodeStatus{core::NodeState::Ready, "session registered", "10.0.0.1"}));
  EXPECT_EQ(after.description, before.description);
  // The test does not move the manual clock, so the stamp can be compared exactly.
  EXPECT_EQ(after.meta.updated_at, Timestamp::from_system_clock(clock->wall_now()));
  EXPECT_EQ(writes.proposals(), proposals + 1);

  // Nothing left to change: no proposal at all.
  EXPECT_FALSE(update(1, mark_ready(before.description, "10.0.0.1")).value());
  EXPECT_EQ(writes.proposals(), proposals + 1);
}

TEST_F(NodeWritesTest, EditsQueuedTogetherShareTransactionsOfAtMostTwoHundredNodes) {
  std::vector<NodeWriteRequest> requests;
  for (std::uint64_t n = 1; n <= kNodes; ++n) requests.push_back(ready(n));
  // Seeding has already counted some writes, so the difference is what is checked.
  const std::size_t writes_before = memory.consensus->writes();
  const auto answers = update_all(std::move(requests));
  ASSERT_EQ(answers.size(), kNodes);
  for (const auto& answer : answers) EXPECT_TRUE(answer.value());
  EXPECT_EQ(memory.consensus->writes(), writes_before + 3);  // 200, 200 and 50
  for (std::uint64_t n = 1; n <= kNodes; ++n) {
    EXPECT_EQ(stored(n).status.state, core::NodeState::Ready) << n;
    EXPECT_EQ(stored(n).status.addr, "10.0.0.9") << n;
  }
}

TEST_F(NodeWritesTest, WhileOneTransactionCommitsTheNextFillsFromEveryCaller) {
  memory.consensus->hold();
  std::vector<NodeWriteResult> answers;
  // The coroutine reads its captures through this lambda object, so `one` has to outlive every
  // coroutine spawned from it. `n` is a parameter and is copied into each coroutine's own frame.
  auto one = [this, &answers](std::uint64_t n) -> boost::asio::awaitable<void> {
    answers.push_back(co_await writes.update(ready(n)));
  };
  boost::asio::co_spawn(io, one(1), boost::asio::detached);
  while (memory.consensus->held_writes() == 0) io.run_one();
  // Thirty registrations arrive while the first transaction waits for its commit.
  for (std::uint64_t n = 2; n <= 31; ++n) boost::asio::co_spawn(io, one(n), boost::asio::detached);
  // Runs whatever is ready without blocking: the thirty callers queue their edits, while the
  // writer still waits for the held commit. That is why the count stays at one.
  io.poll();
  EXPECT_EQ(writes.proposals(), 1U);
  memory.consensus->release();
  while (answers.size() < 31) io.run_one();
  // One transaction for node 1 and one for the thirty edits queued behind it.
  EXPECT_EQ(writes.proposals(), 2U);
  for (const auto& answer : answers) EXPECT_TRUE(answer.value());
  EXPECT_EQ(stored(31).status.state, core::NodeState::Ready);
}

// Each edit must see the result of the one before it. The seeded node 7 is already down with
// "heartbeat failure", so the second edit would change nothing if it were applied to the stored
// node; its true answer shows it was applied after the first.
TEST_F(NodeWritesTest, EditsOfOneNodeApplyInOrderAndAnswerEachForItsOwnChange) {
  std::vector<NodeWriteRequest> requests;
  requests.push_back(ready(7, "10.0.0.7"));
  requests.emplace_back(testutil::id_n(7), "heartbeat failure",
                        set_node_state(core::NodeState::Down, "heartbeat failure"));
  requests.push_back(ready(7, "10.0.0.7"));
  requests.push_back(ready(8));
  const std::size_t writes_before = memory.consensus->writes();
  const auto answers = update_all(std::move(requests));
  EXPECT_TRUE(answers[0].value());
  EXPECT_TRUE(answers[1].value());
  EXPECT_TRUE(answers[2].value());  // ready again after the down edit
  EXPECT_TRUE(answers[3].value());
  // Four edits of two nodes make one write.
  EXPECT_EQ(memory.consensus->writes(), writes_before + 1);
  EXPECT_EQ(stored(7).status,
            (core::NodeStatus{core::NodeState::Ready, "session registered", "10.0.0.7"}));
}

TEST_F(NodeWritesTest, ConflictsAreRetriedFiveTimesThenGivenUp) {
  logging::ScopedCapture capture;
  // The first proposal is refused and the second commits, so the caller sees only success.
  memory.consensus->conflict_next(1);
  EXPECT_TRUE(update(1, mark_ready(std::nullopt, "10.0.0.9")).value());
  EXPECT_EQ(capture.count({.level = Level::debug, .message = "sequence conflict; re-reading"}), 1U);
  EXPECT_EQ(stored(1).status.addr, "10.0.0.9");

  capture.clear();
  const std::size_t writes_before = memory.consensus->writes();
  // Five conflicts use up all the attempts. The down edit is then answered false, not with an
  // error, and the node stays ready from the first half of the test.
  memory.consensus->conflict_next(5);
  EXPECT_FALSE(update(1, set_node_state(core::NodeState::Down, "heartbeat failure")).value());
  // Refused proposals count as writes here, one for each attempt.
  EXPECT_EQ(memory.consensus->writes(), writes_before + 5);
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "sequence conflict; re-reading",
                           .fields = {{"what", "registration"}}}),
            5U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "gave up after repeated sequence conflicts",
                           .fields = {{"nodes", "1"}}}),
            1U);
  EXPECT_EQ(stored(1).status.state, core::NodeState::Ready);
}

TEST_F(NodeWritesTest, ANodeRemovedBeforeTheCommitIsSkippedAndTheRestWritten) {
  memory.consensus->hold();
  // Stays empty until the coroutine finishes, which is what the stepping loop below waits for.
  std::optional<std::vector<NodeWriteResult>> answers;
  auto all = [this, &answers]() -> boost::asio::awaitable<void> {
    std::vector<NodeWriteRequest> requests;
    for (std::uint64_t n = 1; n <= 3; ++n) requests.push_back(ready(n));
    answers = co_await writes.update_all(std::move(requests));
  };
  boost::asio::co_spawn(io, all(), boost::asio::detached);
  while (memory.consensus->held_writes() == 0) io.run_one();
  // Removes node 2 from the store while the transaction that edits it is still held, so that
  // transaction is refused once released.
  memory.consensus->apply({testutil::remove(core::ObjectKind::Node, 2)});
  memory.consensus->release();
  while (!answers) io.run_one();
  EXPECT_TRUE((*answers)[0].value());
  EXPECT_FALSE((*answers)[1].value());
  EXPECT_TRUE((*answers)[2].value());
  // The refused proposal of three nodes, then a second one carrying nodes 1 and 3.
  EXPECT_EQ(writes.proposals(), 2U);
  EXPECT_EQ(stored(3).status.state, core::NodeState::Ready);
}

TEST_F(NodeWritesTest, NotLeaderIsTheAnswerOfEveryChangedEntryAndAMissingNodeIsQuiet) {
  memory.consensus->fail_next(raft::ForwardToLeader{3, std::nullopt});
  logging::ScopedCapture capture("debug");
  // Node 9999 lies outside the seeded range. Node 2 is given the address it already has, but it
  // still goes from down to ready and so belongs to the failed transaction.
  const auto answers = update_all({ready(1), ready(9'999), ready(2, "10.0.0.1")});
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error().kind(), cluster::ProposeError::Kind::NotLeader);
  EXPECT_FALSE(answers[1].value());  // no such node
  ASSERT_FALSE(answers[2]);          // the state still changes
  // An error other than a conflict is not tried again.
  EXPECT_EQ(writes.proposals(), 1U);
  // Capturing from debug level up shows that neither the missing node nor the lost leadership logs
  // anything under the manager's target.
  EXPECT_EQ(capture.count({.target = std::string(kManagerTarget)}), 0U);
  EXPECT_EQ(stored(1).status.state, core::NodeState::Down);
}

TEST_F(NodeWritesTest, NodesTooLargeForOneTransactionGoInSeveral) {
  // Twelve nodes of about 200 KB each: 2.4 MB does not fit one 1.5 MiB transaction.
  std::vector<NodeWriteRequest> requests;
  // Each label is 204,800 bytes. Seven take 1,433,600 of the 1,572,864 bytes in 1.5 MiB and an
  // eighth would pass the limit, so twelve nodes need two transactions although their number is
  // far below the cap on nodes.
  for (std::uint64_t n = 1; n <= 12; ++n) {
    requests.emplace_back(testutil::id_n(n), "registration", [](core::Node& node) {
      node.spec.labels["bulk"] = std::string(200 * 1024, 'x');
      return true;
    });
  }
  const auto answers = update_all(std::move(requests));
  for (const auto& answer : answers) EXPECT_TRUE(answer.value());
  EXPECT_EQ(writes.proposals(), 2U);
  for (std::uint64_t n = 1; n <= 12; ++n)
    EXPECT_EQ(stored(n).spec.labels.at("bulk").size(), 200 * 1024U);
}

}  // namespace
}  // namespace vorn::dispatcher
