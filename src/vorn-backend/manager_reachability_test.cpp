/*
 * Checks reachability_updates against a real store with four manager nodes and one worker. The
 * table gives the stored value, the live value and the value expected to be written, if one is.
 * The updates are first examined as returned, then proposed, and a second call must find nothing
 * left to do.
 */
#include "vorn-backend/manager_reachability.hpp"

#include <gtest/gtest.h>

#include "vorn-backend/testing/harness.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using R = core::Reachability;

// The leader's live view replaces the record where it knows better; where it knows nothing
// (Unknown) or agrees, nothing is written.
TEST(ManagerReachability, TheRecordFollowsTheLeadersViewAndNothingElse) {
  // The store behind `m` takes the nodes through proposals, so the function reads them from a view
  // as it does in the loop.
  SingleManager m;
  struct Case {
    std::string name;
    R stored;
    R live;
    std::optional<R> written;
  };
  const std::vector<Case> cases = {
      {"went silent", R::Reachable, R::Unreachable, R::Unreachable},
      {"answers again", R::Unreachable, R::Reachable, R::Reachable},
      {"unchanged", R::Reachable, R::Reachable, std::nullopt},
      {"not seen by this node", R::Unreachable, R::Unknown, std::nullopt},
  };
  std::vector<cluster::RaftMember> members;
  std::uint64_t raft_id = 100;
  for (const auto& c : cases) {
    core::Node node = node_named(c.name);
    // The ids run from 101 to 104. Node and member get the same one, which is the only link the
    // function uses to pair them.
    node.manager_status = core::ManagerStatus{++raft_id, c.name + ":2377", false, c.stored};
    m.propose({core::StoreAction::create(core::StoreObject{node})});
    members.push_back({c.name + ":2377", raft_id, true, false, c.live});
  }
  // This node is given no manager status and has no entry in `members`, so no update may come out
  // for it.
  core::Node worker = node_named("worker");
  m.propose({core::StoreAction::create(core::StoreObject{worker})});

  // Passed in rather than read inside the function, so the update time can be compared exactly.
  const Timestamp now = Timestamp::now();
  const auto updates = reachability_updates(m.store().view(), members, now);
  std::map<std::string, R> written;
  for (const auto& action : updates) {
    // std::get throws if the action is of another kind, which fails the test.
    const auto& update = std::get<core::StoreAction::Update>(action.value);
    const auto& node = std::get<core::Node>(update.object.value);
    ASSERT_TRUE(node.manager_status);
    EXPECT_EQ(node.meta.updated_at, now);
    written[node.spec.name.value_or("")] = node.manager_status->reachability;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.written) {
      ASSERT_TRUE(written.contains(c.name));
      EXPECT_EQ(written[c.name], *c.written);
    } else {
      EXPECT_FALSE(written.contains(c.name));
    }
  }
  // The count also catches an update for a node outside the table, such as the worker.
  EXPECT_EQ(written.size(), 2u);
  // Written, the record agrees with the view: nothing more to write.
  m.propose(updates);
  EXPECT_TRUE(reachability_updates(m.store().view(), members, Timestamp::now()).empty());
}

}  // namespace
}  // namespace vorn::backend
