// The manager access over a manager slot: what it answers while the slot is empty, and a
// proposal through it on a running member.
#include "vorn-cluster/manager_access.hpp"

#include <gtest/gtest.h>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::cluster {
namespace {

using vorn::testing::run_on;

// Covers each entry point on a slot that was never filled. The membership calls answer false and
// the proposal returns NoLeader as a value, so an exception from any of them fails the test.
TEST(ManagerAccess, AnEmptySlotChangesNothingAndHasNoLeader) {
  Runtime rt{Runtime::Options{1, 1}};
  const auto access = manager_access(ManagerSlot());
  EXPECT_FALSE(access->consensus_running());
  EXPECT_FALSE(run_on(rt, access->demote_to_worker(testutil::id_n(1))));
  EXPECT_FALSE(run_on(rt, access->leave_consensus()));
  const ForwardResult proposed =
      run_on(rt, access->propose(Proposal{{testutil::create(testutil::make_node(1))}}, {}));
  ASSERT_FALSE(proposed);
  EXPECT_EQ(proposed.error().kind(), ForwardError::Kind::NoLeader);
}

// Takes the local path of propose_via, since the only member of the group is also its leader.
TEST(ManagerAccess, AProposalThroughTheLeaderLandsInTheStore) {
  Runtime rt{Runtime::Options{2, 2}};
  testutil::ManagerGroup group{rt, 1};
  // Must come before the proposal: until the member leads, propose_via would try to forward it
  // instead. The 20 seconds are an upper limit, not a fixed delay.
  ASSERT_TRUE(group.wait_for_leader(std::chrono::seconds(20)));
  const auto access = manager_access(group.member(0).slot);
  EXPECT_TRUE(access->consensus_running());
  const ForwardResult proposed =
      run_on(rt, access->propose(Proposal{{testutil::create(testutil::make_node(1))}},
                                 CallerIdentity{"node-1", "vorn-manager", "test-cluster"}));
  ASSERT_TRUE(proposed) << proposed.error().message();
  const auto context = group.member(0).slot.get();
  ASSERT_TRUE(context);
  // Needs no polling, because a successful result means that the transaction has been applied on
  // this node.
  EXPECT_TRUE(context->store.view().node(testutil::id_n(1)));
}

}  // namespace
}  // namespace vorn::cluster
