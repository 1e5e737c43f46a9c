/*
 * Checks the role watcher's decisions as two tables, without running an engine or the watcher
 * coroutine. The first table feeds pairs of roles to log_role_change and compares the captured log
 * events; the second builds metrics by hand and asks is_sole_voter about them. A failing row is
 * reported by its index.
 */
#include "vorn-cluster/node/role_watcher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorn-base/log/log_capture.hpp"

namespace vorn::cluster {
namespace {

using logging::Level;
using raft::ServerState;

// Each row is one step between two roles. A row without a message expects a false return and an
// empty log.
TEST(RoleWatcher, OneEventPerChangeOfStateOrLeader) {
  struct Case {
    RoleState previous;
    RoleState next;
    std::optional<std::string> message;  // none: nothing is logged
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {{ServerState::Follower, std::nullopt},
       {ServerState::Leader, 7},
       "raft leadership gained",
       {{"raft_id", "7"}, {"term", "3"}}},
      {{ServerState::Candidate, std::nullopt},
       {ServerState::Leader, 7},
       "raft leadership gained",
       {{"raft_id", "7"}, {"term", "3"}}},
      {{ServerState::Leader, 7},
       {ServerState::Follower, 9},
       "raft leadership lost",
       {{"raft_id", "7"}, {"term", "3"}, {"leader", "9"}}},
      {{ServerState::Leader, 7},
       {ServerState::Follower, std::nullopt},
       "raft leadership lost",
       {{"leader", "none"}}},
      {{ServerState::Leader, 7},
       {ServerState::Leader, std::nullopt},
       "raft role transition",
       {{"state", "leader"}, {"leader", "none"}}},
      // A follower that learns of a new leader without changing its own state.
      {{ServerState::Follower, 4},
       {ServerState::Follower, 5},
       "raft role transition",
       {{"state", "follower"}, {"leader", "5"}}},
      {{ServerState::Follower, 4},
       {ServerState::Candidate, std::nullopt},
       "raft role transition",
       {{"state", "candidate"}, {"leader", "none"}}},
      // Nothing that the watcher follows changed (a new log index, say).
      {{ServerState::Follower, 4}, {ServerState::Follower, 4}, std::nullopt, {}},
      {{ServerState::Leader, 7}, {ServerState::Leader, 7}, std::nullopt, {}},
      {{ServerState::Learner, std::nullopt},
       {ServerState::Learner, std::nullopt},
       std::nullopt,
       {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A fresh capture for each row keeps events of earlier rows out of the count below.
    logging::ScopedCapture capture;
    // Raft id 7 and term 3 are the same for all rows, which is where the expected "7" and "3" come
    // from.
    const bool logged = log_role_change(c.previous, c.next, 7, 3);
    const auto events = capture.matching({.target = std::string(kNodeTarget)});
    if (!c.message) {
      EXPECT_FALSE(logged) << "case " << i;
      EXPECT_TRUE(events.empty()) << "case " << i;
      continue;
    }
    EXPECT_TRUE(logged) << "case " << i;
    // Must be an ASSERT, because the lines after it index events[0].
    ASSERT_EQ(events.size(), 1u) << "case " << i;
    EXPECT_EQ(events[0].level, Level::info) << "case " << i;
    // A row may list fewer fields than the event carries: the step from leader 7 to a follower
    // without a leader names just "leader", though raft_id and term are logged too.
    EXPECT_TRUE((logging::EventMatch{.message = *c.message, .fields = c.fields}.matches(events[0])))
        << "case " << i << ": " << events[0].message;
  }
}

TEST(IsSoleVoter, Table) {
  struct Case {
    // One set per configuration; two sets stand for a joint configuration.
    std::vector<std::set<raft::NodeId>> configs;
    bool sole;
  };
  const std::vector<Case> cases = {
      {{{1}}, true},           // this node alone
      {{{2}}, false},          // another node alone
      {{{1, 2}}, false},       // more than one voter
      {{}, true},              // no configuration yet
      {{{}}, true},            // an empty voter set
      {{{1}, {1}}, true},      // joint, both halves this node
      {{{1}, {1, 2}}, false},  // joint: the union counts
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    raft::RaftMetrics m;
    m.membership_config.membership.configs = cases[i].configs;
    // Nodes 1 and 2 are on record in every row, so the expected answers can differ only through
    // the voter sets, not through the node map.
    m.membership_config.membership.nodes[1] = raft::Node{"10.0.0.1:4242"};
    m.membership_config.membership.nodes[2] = raft::Node{"10.0.0.2:4242"};
    EXPECT_EQ(is_sole_voter(m, 1), cases[i].sole) << "case " << i;
  }
}

}  // namespace
}  // namespace vorn::cluster
