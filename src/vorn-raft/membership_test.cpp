#include "vorn-raft/membership.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::raft {
namespace {

using Set = std::set<NodeId>;

Node addr(NodeId id) { return Node{"n" + std::to_string(id) + ":1"}; }

// A membership with the given configs; nodes are the voters plus `learners`.
Membership mem(std::vector<Set> configs, Set learners = {}) {
  Membership m;
  m.configs = configs;
  for (const auto& c : configs) {
    for (NodeId id : c) m.nodes[id] = addr(id);
  }
  for (NodeId id : learners) m.nodes[id] = addr(id);
  return m;
}

std::map<NodeId, Node> nodes(Set ids) {
  std::map<NodeId, Node> out;
  for (NodeId id : ids) out[id] = addr(id);
  return out;
}

TEST(PlanMembershipChange, Table) {
  using CM = ChangeMembers;
  struct Case {
    const char* name;
    Membership current;
    ChangeMembers change;
    bool retain;
    std::vector<Membership> want;
  };
  const std::vector<Case> cases = {
      {"add learner is one entry",
       mem({{1, 2, 3}}),
       CM{CM::AddNodes{nodes({4})}},
       true,
       {mem({{1, 2, 3}}, {4})}},
      {"adding an existing member keeps its address",
       mem({{1, 2}}),
       CM{CM::AddNodes{{{2, Node{"other:9"}}}}},
       true,
       {mem({{1, 2}})}},
      {"promote one learner is a single step",
       mem({{1, 2, 3}}, {4}),
       CM{CM::AddVoterIds{{4}}},
       true,
       {mem({{1, 2, 3, 4}})}},
      {"promote two learners goes through joint",
       mem({{1}}, {2, 3}),
       CM{CM::AddVoterIds{{2, 3}}},
       true,
       {mem({{1}, {1, 2, 3}}), mem({{1, 2, 3}})}},
      {"remove voter without retain drops the node",
       mem({{1, 2, 3}}),
       CM{CM::RemoveVoters{{3}}},
       false,
       {mem({{1, 2}})}},
      {"remove voter with retain keeps a learner",
       mem({{1, 2, 3}}),
       CM{CM::RemoveVoters{{3}}},
       true,
       {mem({{1, 2}}, {3})}},
      {"removing a down voter of two is a single step",
       mem({{1, 2}}),
       CM{CM::RemoveVoters{{2}}},
       false,
       {mem({{1}})}},
      {"removing a voter that is already gone changes nothing",
       mem({{1, 2}}, {3}),
       CM{CM::RemoveVoters{{3}}},
       true,
       {mem({{1, 2}}, {3})}},
      {"replace all voters by a disjoint set goes through joint",
       mem({{1, 2}}, {3, 4}),
       CM{CM::ReplaceAllVoters{{3, 4}}},
       false,
       {mem({{1, 2}, {3, 4}}), mem({{3, 4}})}},
      {"set nodes changes an address",
       mem({{1, 2}}),
       CM{CM::SetNodes{{{2, Node{"new:2"}}}}},
       true,
       {[] {
         Membership m = mem({{1, 2}});
         m.nodes[2] = Node{"new:2"};
         return m;
       }()}},
      {"remove nodes drops a learner",
       mem({{1, 2}}, {3}),
       CM{CM::RemoveNodes{{3}}},
       false,
       {mem({{1, 2}})}},
      // A joint membership left behind by a leader that failed mid-change: a retry of the
      // same delta finishes it, another change moves on from its second config.
      {"retry on a joint membership finishes it",
       mem({{1, 2}, {1, 2, 3, 4}}),
       CM{CM::AddVoterIds{{3, 4}}},
       true,
       {mem({{1, 2, 3, 4}})}},
      {"finishing a joint removal drops the removed without retain",
       mem({{1, 2, 3}, {1}}),
       CM{CM::RemoveVoters{{2, 3}}},
       false,
       {mem({{1}})}},
      {"a different change from a joint membership goes through a new joint",
       mem({{1, 2}, {1, 2, 3}}, {4}),
       CM{CM::RemoveVoters{{1, 2}}},
       true,
       {[] {
          Membership m = mem({{1, 2, 3}, {3}}, {4});
          return m;
        }(),
        mem({{3}}, {1, 2, 4})}},
  };
  for (const auto& c : cases) {
    auto got = plan_membership_change(c.current, c.change, c.retain);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
}

TEST(PlanMembershipChange, Refusals) {
  using CM = ChangeMembers;
  struct Case {
    const char* name;
    Membership current;
    ChangeMembers change;
    ChangeMembershipError want;
  };
  const std::vector<Case> cases = {
      {"promote an unknown id", mem({{1, 2}}), CM{CM::AddVoterIds{{7}}}, LearnerNotFound{7}},
      {"replace with an unknown id", mem({{1, 2}}), CM{CM::ReplaceAllVoters{{1, 8}}},
       LearnerNotFound{8}},
      {"set the address of an unknown id", mem({{1, 2}}), CM{CM::SetNodes{nodes({9})}},
       LearnerNotFound{9}},
      {"remove an unknown node", mem({{1, 2}}), CM{CM::RemoveNodes{{5}}}, LearnerNotFound{5}},
      {"remove a voter as a node", mem({{1, 2}}), CM{CM::RemoveNodes{{2}}}, LearnerNotFound{2}},
      {"remove every voter", mem({{1, 2}}, {3}), CM{CM::RemoveVoters{{1, 2}}}, EmptyMembership{}},
      {"replace by nobody", mem({{1}}), CM{CM::ReplaceAllVoters{{}}}, EmptyMembership{}},
  };
  for (const auto& c : cases) {
    auto got = plan_membership_change(c.current, c.change, true);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorn::raft
