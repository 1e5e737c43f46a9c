#include "vorn-raft/records.hpp"

#include <gtest/gtest.h>

namespace vorn::raft {
namespace {

LogId lid(Term t, NodeId n, Index i) { return LogId{LeaderId{t, n}, i}; }
Vote vote(Term t, NodeId n, bool committed) { return Vote{LeaderId{t, n}, committed}; }

TEST(LogIdTest, OrdersByTermThenIndexWithAbsentFirst) {
  EXPECT_EQ(cmp(std::nullopt, std::nullopt), std::strong_ordering::equal);
  EXPECT_EQ(cmp(std::nullopt, lid(0, 0, 0)), std::strong_ordering::less);
  EXPECT_EQ(cmp(lid(1, 1, 0), std::nullopt), std::strong_ordering::greater);
  EXPECT_EQ(cmp(lid(2, 1, 1), lid(1, 2, 9)), std::strong_ordering::greater);
  EXPECT_EQ(cmp(lid(2, 1, 3), lid(2, 1, 4)), std::strong_ordering::less);
  EXPECT_EQ(cmp(lid(2, 1, 4), lid(2, 1, 4)), std::strong_ordering::equal);
}

TEST(VoteTest, CanReplaceFollowsTheVoteRules) {
  struct Case {
    Vote next, cur;
    bool want;
  };
  const Case cases[] = {
      {vote(2, 1, false), vote(1, 2, true), true},    // higher term always wins
      {vote(1, 1, true), vote(2, 1, false), false},   // lower term never does
      {vote(2, 1, false), vote(2, 1, false), true},   // same vote again
      {vote(2, 1, true), vote(2, 1, false), true},    // same candidate, now committed
      {vote(2, 1, false), vote(2, 1, true), false},   // never un-commit
      {vote(2, 2, false), vote(2, 1, false), false},  // second candidate in one term refused
      {vote(2, 2, true), vote(2, 1, false), true},    // a committed leader replaces a lost vote
      {vote(2, 2, false), vote(2, 1, true), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vote_can_replace(c.next, c.cur), c.want)
        << c.next.leader_id.term << "/" << c.next.leader_id.node_id << "/" << c.next.committed
        << " over " << c.cur.leader_id.term << "/" << c.cur.leader_id.node_id << "/"
        << c.cur.committed;
  }
}

TEST(MembershipTest, VotersLearnersAndJointQuorum) {
  Membership m;
  m.configs = {{1, 2, 3}, {3, 4, 5}};
  m.nodes = {{1, {"a:1"}}, {2, {"b:1"}}, {3, {"c:1"}}, {4, {"d:1"}}, {5, {"e:1"}}, {6, {"f:1"}}};
  EXPECT_TRUE(m.is_joint());
  EXPECT_EQ(m.voter_ids(), (std::set<NodeId>{1, 2, 3, 4, 5}));
  EXPECT_EQ(m.learner_ids(), (std::set<NodeId>{6}));
  EXPECT_TRUE(m.is_voter(4));
  EXPECT_FALSE(m.is_voter(6));
  EXPECT_FALSE(m.is_quorum({1, 2}));     // majority of old only
  EXPECT_FALSE(m.is_quorum({4, 5, 6}));  // majority of new only; a learner does not count
  EXPECT_TRUE(m.is_quorum({1, 3, 4}));   // majorities of both
  EXPECT_FALSE(Membership{}.is_quorum({1}));
  Membership two{{{1, 2}}, {}};
  EXPECT_FALSE(two.is_quorum({1}));  // one of two is not a majority
  EXPECT_TRUE(two.is_quorum({1, 2}));
}

}  // namespace
}  // namespace vorn::raft
