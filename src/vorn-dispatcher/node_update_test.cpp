/*
 * Runs update_node against an in-memory store whose consensus can be told to conflict or fail, and
 * checks the answer, the stored node, the number of proposals and the log lines. The write counter
 * is read before each update under test, so the assertions compare differences and do not depend
 * on what the setup wrote.
 */
#include "vorn-dispatcher/node_update.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::dispatcher {
namespace {

namespace testutil = cluster::testutil;
using logging::Level;

class NodeUpdateTest : public ::testing::Test {
 protected:
  NodeUpdateTest() {
    core::Node node = testutil::make_node(1);
    node.status = core::NodeStatus{core::NodeState::Down, "heartbeat failure", "10.0.0.1"};
    memory.write({testutil::create(node)});
  }
  tl::expected<bool, cluster::ProposeError> update(const NodeEdit& edit) {
    return vorn::testing::run_until_done(
        io, update_node(memory.store, testutil::id_n(1), "registration", edit, clock));
  }
  core::Node stored() {
    const cluster::StoreView view = memory.store.view();
    return *view.node(testutil::id_n(1));
  }

  boost::asio::io_context io;
  testutil::MemoryStore memory;
  ManualClock clock;
};

TEST_F(NodeUpdateTest, ReadyWithoutAddressOrDescriptionKeepsThemAndWritesOnce) {
  const auto before = stored();
  const std::size_t writes = memory.consensus->writes();
  EXPECT_TRUE(update(mark_ready(std::nullopt, "")).value());
  const auto after = stored();
  EXPECT_EQ(after.status,
            (core::NodeStatus{core::NodeState::Ready, "session registered", "10.0.0.1"}));
  EXPECT_EQ(after.description, before.description);
  EXPECT_EQ(after.meta.updated_at, Timestamp::from_system_clock(clock.wall_now()));
  EXPECT_EQ(memory.consensus->writes(), writes + 1);

  // Nothing left to change: no proposal at all.
  EXPECT_FALSE(update(mark_ready(before.description, "10.0.0.1")).value());
  // Status, address and description all equal the stored values, so the edit answers false and the
  // counter stays where the first update left it.
  EXPECT_EQ(memory.consensus->writes(), writes + 1);
}

TEST_F(NodeUpdateTest, ConflictsAreRetriedFiveTimesThenGivenUp) {
  logging::ScopedCapture capture;
  memory.consensus->conflict_next(1);
  EXPECT_TRUE(update(mark_ready(std::nullopt, "10.0.0.9")).value());
  // The first proposal conflicts and the second goes through, hence one re-reading line.
  EXPECT_EQ(capture.count({.level = Level::debug, .message = "sequence conflict; re-reading"}), 1U);
  EXPECT_EQ(stored().status.addr, "10.0.0.9");

  capture.clear();
  const std::size_t writes = memory.consensus->writes();
  memory.consensus->conflict_next(5);
  // The node was left Ready above, so moving it to Down is a change on every re-read; an edit that
  // changed nothing would end the loop at the first attempt.
  EXPECT_FALSE(update(set_node_state(core::NodeState::Down, "heartbeat failure")).value());
  // Refused proposals count as writes too: five attempts, five writes, and a re-reading line for
  // each, the last included.
  EXPECT_EQ(memory.consensus->writes(), writes + 5);
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "sequence conflict; re-reading",
                           .fields = {{"what", "registration"}}}),
            5U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "gave up after repeated sequence conflicts",
                           .fields = {{"node_id", testutil::id_n(1).str()}}}),
            1U);
}

TEST_F(NodeUpdateTest, NotLeaderIsAnsweredAtOnceAndAMissingNodeQuietly) {
  // This error is no sequence conflict, so the loop returns it after a single proposal.
  memory.consensus->fail_next(raft::ForwardToLeader{3, std::nullopt});
  const std::size_t writes = memory.consensus->writes();
  const auto refused = update(mark_ready(std::nullopt, "10.0.0.9"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), cluster::ProposeError::Kind::NotLeader);
  EXPECT_EQ(memory.consensus->writes(), writes + 1);

  logging::ScopedCapture capture("debug");
  EXPECT_FALSE(
      vorn::testing::run_until_done(io, update_node(memory.store, testutil::id_n(2), "registration",
                                                    mark_ready(std::nullopt, "x"), clock))
          .value());
  // Node 2 was never stored, so the read finds nothing and update_node returns before the edit
  // runs or a line is logged.
  EXPECT_EQ(capture.count({.target = std::string(kManagerTarget)}), 0U);
}

}  // namespace
}  // namespace vorn::dispatcher
