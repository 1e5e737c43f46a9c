// Pre-vote: a node whose election timeout passes first asks the voters whether they would elect
// it; only with a quorum does it raise its term.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vorn-raft/engine.hpp"
#include "vorn-raft/testing/engine_fixtures.hpp"

namespace vorn::raft::core {
namespace {

using T = fixtures::StringTypes;
using fixtures::all;
using fixtures::config;
using fixtures::lid;
using fixtures::voters;
using Eng = Engine<T>;
using Cmds = std::vector<Command<T>>;

// Node 2 of three, at term 3 with a log ending at (3, 4).
Eng follower() {
  InitialState<T> s;
  s.vote = Vote{{3, 1}, true};
  s.entries.push_back(Entry<T>{initial_log_id(), voters({1, 2, 3})});
  for (Index i = 1; i <= 4; ++i) s.entries.push_back(Entry<T>{lid(3, i), std::string("x")});
  return Eng(2, config(), std::move(s), 7, Time(0));
}

TEST(EnginePreVoteTest, ANodeThatCannotWinNeverRaisesItsTerm) {
  Eng e = follower();
  Time now(0);
  for (int round = 0; round < 5; ++round) {
    now = *e.next_deadline();
    e.step(Tick{}, now);
    const Cmds cmds = e.take_commands();
    EXPECT_TRUE(all<SaveVote>(cmds).empty()) << "a pre-vote persists nothing";
    const auto asks = all<SendVote>(cmds);
    ASSERT_EQ(asks.size(), 2u);
    for (const auto& a : asks) {
      EXPECT_TRUE(a.req.pre_vote);
      EXPECT_FALSE(a.req.left_out);  // a voter of its latest membership
      EXPECT_EQ(a.req.vote, (Vote{{4, 2}, false}));
      EXPECT_EQ(a.req.last_log_id, lid(3, 4));
      // Refused: the peer's log is longer.
      e.step(VoteReply{a.target, a.call, VoteResponse{Vote{{3, 1}, true}, false, lid(3, 9)}}, now);
    }
    (void)e.take_commands();
    EXPECT_EQ(e.state(), ServerState::Follower);
    EXPECT_EQ(e.vote(), (Vote{{3, 1}, true}));
  }
}

TEST(EnginePreVoteTest, AQuorumOfPreVotesStartsTheRealElection) {
  Eng e = follower();
  const Time now = *e.next_deadline();
  e.step(Tick{}, now);
  const auto asks = all<SendVote>(e.take_commands());
  ASSERT_EQ(asks.size(), 2u);
  e.step(VoteReply{asks[0].target, asks[0].call, VoteResponse{Vote{{3, 1}, true}, true, lid(3, 4)}},
         now);
  EXPECT_EQ(e.state(), ServerState::Candidate);
  EXPECT_EQ(e.vote(), (Vote{{4, 2}, false}));
  const Cmds cmds = e.take_commands();
  ASSERT_EQ(all<SaveVote>(cmds).size(), 1u);
  // The late answer of the other voter changes nothing.
  e.step(VoteReply{asks[1].target, asks[1].call, VoteResponse{Vote{{3, 1}, true}, true, lid(3, 4)}},
         now);
  EXPECT_TRUE(all<SaveVote>(e.take_commands()).empty());
  EXPECT_EQ(e.vote(), (Vote{{4, 2}, false}));
}

// Another candidate's real election at the pre-vote's term, seen before the grants are in,
// ends the round: the grants were for a term that is no longer next. Campaigning at the term
// after it instead raised the term of a cluster that had just elected a leader.
TEST(EnginePreVoteTest, ATermSeenDuringThePreVoteEndsTheRound) {
  Eng e = follower();
  const Time now = *e.next_deadline();
  e.step(Tick{}, now);
  const auto asks = all<SendVote>(e.take_commands());
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].req.vote.leader_id.term, 4u);
  // Node 3 campaigns at term 4 with a shorter log: refused, but its term is seen.
  e.step(VoteIn{20, VoteRequest{Vote{{4, 3}, false}, lid(3, 2), false}}, now);
  (void)e.take_commands();
  e.step(VoteReply{asks[0].target, asks[0].call, VoteResponse{Vote{{3, 1}, true}, true, lid(3, 4)}},
         now);
  EXPECT_TRUE(all<SaveVote>(e.take_commands()).empty());
  EXPECT_EQ(e.state(), ServerState::Follower);
  EXPECT_EQ(e.vote(), (Vote{{3, 1}, true}));
  // The next timeout asks again, at the term after the one seen.
  const Time later = *e.next_deadline();
  e.step(Tick{}, later);
  const auto again = all<SendVote>(e.take_commands());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].req.vote.leader_id.term, 5u);
}

// A pre-vote is answered by the rules of a vote, and changes nothing on the node that answers.
TEST(EnginePreVoteTest, AnsweringAPreVoteChangesNothing) {
  struct Case {
    const char* name;
    Vote req;
    std::optional<LogId> last;
    bool heard_leader;
    bool want;
  };
  const Case cases[] = {
      {"next term, log as long", Vote{{4, 3}, false}, lid(3, 4), false, true},
      {"next term, longer log", Vote{{4, 3}, false}, lid(3, 8), false, true},
      {"shorter log", Vote{{4, 3}, false}, lid(3, 2), false, false},
      {"no higher term", Vote{{3, 3}, false}, lid(3, 4), false, false},
      {"a leader was heard just now", Vote{{4, 3}, false}, lid(3, 4), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eng e = follower();
    Time now(1);
    if (c.heard_leader) {
      e.step(AppendIn<T>{1, {Vote{{3, 1}, true}, lid(3, 4), {}, std::nullopt}}, now);
      (void)e.take_commands();
    }
    const auto deadline = e.next_deadline();
    const Vote before = e.vote();
    e.step(VoteIn{9, VoteRequest{c.req, c.last, true}}, now);
    const Cmds cmds = e.take_commands();
    EXPECT_TRUE(all<SaveVote>(cmds).empty());
    const auto answers = all<RespondVote>(cmds);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].result.has_value());
    EXPECT_EQ(answers[0].result->vote_granted, c.want);
    EXPECT_EQ(answers[0].result->vote, before);
    EXPECT_EQ(e.vote(), before);
    if (c.want) {
      EXPECT_EQ(e.next_deadline(), deadline);
    }
    // A real vote for the same candidate afterwards is decided the same way (a grant is saved
    // first and answered once durable).
    e.step(VoteIn{10, VoteRequest{c.req, c.last, false}}, now);
    const Cmds after = e.take_commands();
    EXPECT_EQ(all<SaveVote>(after).size(), c.want ? 1u : 0u);
    const auto real = all<RespondVote>(after);
    EXPECT_EQ(real.size(), c.want ? 0u : 1u);
    for (const auto& r : real) EXPECT_FALSE(r.result->vote_granted);
  }
}

// Node 2 of {1, 2} holds leader 1's entry removing it from the voters, uncommitted; node 1 lost
// that entry (and the one before it) in a crash before they were durable, so its log is shorter
// and it can win no election without node 2's vote, which the longer log withholds. Node 2 is a
// voter of the committed membership: it campaigns by its latest one (node 1's vote is a quorum),
// leads until the change commits and steps down. Once a node that never campaigned, it left the
// healed cluster without a leader for good.
TEST(EnginePreVoteTest, ANodeLeftOutByAnUncommittedChangeCampaignsToFinishIt) {
  InitialState<T> s;
  s.vote = Vote{{3, 1}, true};
  s.entries.push_back(Entry<T>{initial_log_id(), voters({1, 2})});
  for (Index i = 1; i <= 4; ++i) s.entries.push_back(Entry<T>{lid(3, i), std::string("x")});
  Membership without_2 = voters({1});
  without_2.nodes[2] = raft::Node{"n2:1"};
  s.entries.push_back(Entry<T>{lid(3, 5), without_2});
  s.committed = lid(3, 3);
  Eng e(2, config(), std::move(s), 7, Time(0));
  EXPECT_EQ(e.state(), ServerState::Follower);
  ASSERT_TRUE(e.next_deadline().has_value());
  Time now = *e.next_deadline();
  e.step(Tick{}, now);
  auto asks = all<SendVote>(e.take_commands());
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].target, 1u);
  EXPECT_TRUE(asks[0].req.pre_vote);
  EXPECT_TRUE(asks[0].req.left_out);
  EXPECT_EQ(asks[0].req.last_log_id, lid(3, 5));
  e.step(VoteReply{1, asks[0].call, VoteResponse{Vote{{3, 1}, true}, true, lid(3, 3)}}, now);
  EXPECT_EQ(e.state(), ServerState::Candidate);
  Cmds cmds = e.take_commands();
  for (const auto& sv : all<SaveVote>(cmds)) e.step(StorageDone{sv.seq}, now);
  asks = all<SendVote>(e.take_commands());
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_FALSE(asks[0].req.pre_vote);
  EXPECT_TRUE(asks[0].req.left_out);
  e.step(VoteReply{1, asks[0].call, VoteResponse{e.vote(), true, lid(3, 3)}}, now);
  ASSERT_EQ(e.state(), ServerState::Leader);
  // Its blank entry, acknowledged by node 1 with everything before it, commits the change.
  // Storage completes every operation, node 1 accepts every append.
  for (int round = 0; round < 6 && e.state() == ServerState::Leader; ++round) {
    for (auto& c : e.take_commands()) {
      std::visit(
          [&](auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (requires { x.seq; }) {
              e.step(StorageDone{x.seq}, now);
            } else if constexpr (std::is_same_v<X, SendAppend<T>>) {
              e.step(
                  AppendReply{1, x.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}},
                  now);
            }
          },
          c);
    }
    now += Time(50);
    e.step(Tick{}, now);
  }
  EXPECT_EQ(e.state(), ServerState::Learner);
  EXPECT_GE(e.committed()->index, 5u);
  EXPECT_EQ(e.next_deadline(), std::nullopt);
}

// The hand-over of a leader in both halves of a joint membership {1, 2} / {2, 3}: with leader
// 2's ticks off, a successor needs the votes of all three nodes. Nodes 1 and 3 ran out of time
// together and pre-vote for the same term at once; each grants the other's pre-vote. Both won
// their pre-votes, split the real vote (node 2 grants only one of them, and each kept its own)
// and, when their next timeouts met again, left the cluster without a leader past the
// hand-over's bound. A node pre-voting itself gives way to a peer it grants a pre-vote for the
// same term whose log is longer or, as long as its own, whose id is lower: it drops its round
// and votes for that peer.
TEST(EnginePreVoteTest, CrossingPreVotesLeaveOneCandidate) {
  struct Case {
    const char* name;
    NodeId self;
    NodeId peer;
    Index peer_last;
    bool campaigns;
  };
  const Case cases[] = {
      {"the lower id keeps its round", 1, 3, 4, true},
      {"the higher id gives way", 3, 1, 4, false},
      {"the lower id gives way to a longer log", 1, 3, 5, false},
  };
  auto log_id = [](Index i) { return LogId{LeaderId{3, 2}, i}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitialState<T> s;
    s.vote = Vote{{3, 2}, true};
    Membership joint = voters({1, 2, 3});
    joint.configs = {std::set<NodeId>{1, 2}, std::set<NodeId>{2, 3}};
    s.entries.push_back(Entry<T>{initial_log_id(), joint});
    for (Index i = 1; i <= 4; ++i) s.entries.push_back(Entry<T>{log_id(i), std::string("x")});
    s.committed = log_id(4);
    Eng e(c.self, config(), std::move(s), 11, Time(0));
    const Time now = *e.next_deadline();
    e.step(Tick{}, now);
    const auto asks = all<SendVote>(e.take_commands());
    ASSERT_EQ(asks.size(), 2u);
    ASSERT_TRUE(asks[0].req.pre_vote);
    const Term term = asks[0].req.vote.leader_id.term;
    // The peer's pre-vote for the same term crosses ours: granted either way.
    e.step(VoteIn{30, VoteRequest{Vote{{term, c.peer}, false}, log_id(c.peer_last), true}}, now);
    const auto answers = all<RespondVote>(e.take_commands());
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].result.has_value());
    EXPECT_TRUE(answers[0].result->vote_granted);
    // Node 2 and the peer grant ours.
    for (const auto& a : asks) {
      e.step(VoteReply{a.target, a.call, VoteResponse{Vote{{3, 2}, true}, true, log_id(4)}}, now);
    }
    const Cmds cmds = e.take_commands();
    EXPECT_EQ(e.state() == ServerState::Candidate, c.campaigns);
    EXPECT_EQ(all<SaveVote>(cmds).size(), c.campaigns ? 1u : 0u);
    if (c.campaigns) continue;
    // The node that gave way votes for the peer's real election.
    EXPECT_EQ(e.vote(), (Vote{{3, 2}, true}));
    e.step(VoteIn{31, VoteRequest{Vote{{term, c.peer}, false}, log_id(c.peer_last), false}}, now);
    const Cmds voted = e.take_commands();
    const auto saved = all<SaveVote>(voted);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].vote, (Vote{{term, c.peer}, false}));
  }
}

// Node 2, a learner of the committed membership, was promoted in entry 5 and left out again in
// entry 6, both uncommitted in its view. The leader, node 1, lost entries 5 and 6 in a crash
// before they were durable (after sending them), and cannot win without node 2, whose log is
// longer; node 2 must campaign by its latest membership (node 1's vote) to finish the change.
// Once a learner in its own view, it never campaigned and the cluster stayed without a leader.
TEST(EnginePreVoteTest, ANodeLeftOutAfterAnUncommittedPromotionCampaigns) {
  InitialState<T> s;
  s.vote = Vote{{3, 1}, true};
  Membership learner_2 = voters({1});
  learner_2.nodes[2] = raft::Node{"n2:1"};
  s.entries.push_back(Entry<T>{initial_log_id(), learner_2});
  for (Index i = 1; i <= 4; ++i) s.entries.push_back(Entry<T>{lid(3, i), std::string("x")});
  s.entries.push_back(Entry<T>{lid(3, 5), voters({1, 2})});
  s.entries.push_back(Entry<T>{lid(3, 6), learner_2});
  s.committed = lid(3, 4);
  Eng e(2, config(), std::move(s), 7, Time(0));
  EXPECT_EQ(e.state(), ServerState::Follower);
  ASSERT_TRUE(e.next_deadline().has_value());
  const Time now = *e.next_deadline();
  e.step(Tick{}, now);
  const auto asks = all<SendVote>(e.take_commands());
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].target, 1u);
  EXPECT_TRUE(asks[0].req.pre_vote);
  EXPECT_TRUE(asks[0].req.left_out);
  EXPECT_EQ(asks[0].req.last_log_id, lid(3, 6));
}

// Voters {1, 2, 3}; leader 3 of term 1 removed node 1 in entry 5, which node 2 holds uncommitted.
// Node 1 holds the entry too and one more of term 1, so its log is longer than node 2's: it
// campaigns (the remaining voters could have lost the change), but node 2, holding the change,
// must not elect it, or the removed node leads after its removal committed. A log of a later
// term may hold a branch without the change, and is judged by the usual checks. So is node 2's
// own log going on after the change: a longer log of the term of node 2's last entry came from
// the same leader, whose log held the change (a removed node won so after its removal had
// committed), while a log of a term after node 2's last is judged by the usual checks. A
// candidate with such a longer log that is not left out in its own view holds a later entry that
// made it a voter again: it gets the usual checks (refusing it left a cluster without a leader).
TEST(EnginePreVoteTest, AVoterHoldingTheRemovalRefusesTheRemovedNode) {
  struct Case {
    const char* name;
    NodeId candidate;
    LogId last;
    bool later_entry;  // node 2 holds an entry of leader 3 of term 2 after the change
    bool left_out;     // the candidate says its latest membership leaves it out
    bool want;
  };
  const auto by3 = [](Term t, Index i) { return LogId{LeaderId{t, 3}, i}; };
  const Case cases[] = {
      {"left out, longer log of the removal's term", 1, by3(1, 6), false, true, false},
      {"left out, log of a later term", 1, LogId{LeaderId{2, 1}, 6}, false, true, true},
      {"a voter with the same longer log", 3, by3(1, 6), false, false, true},
      {"left out, longer log of the term of the voter's last entry", 1, by3(2, 7), true, true,
       false},
      {"left out, log of a term after the voter's last entry", 1, LogId{LeaderId{3, 1}, 7}, true,
       true, true},
      // The candidate's longer log holds the removal and a later entry that made it a voter
      // again, which this voter has not seen yet.
      {"a voter again, longer log of the removal's term", 1, by3(1, 6), false, false, true},
      {"a voter again, longer log of the term of the voter's last entry", 1, by3(2, 7), true, false,
       true},
      {"not left out, yet no log past the voter's", 1, by3(1, 5), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitialState<T> s;
    s.vote = Vote{{c.later_entry ? 2u : 1u, 3}, true};
    s.entries.push_back(Entry<T>{initial_log_id(), voters({1, 2, 3})});
    for (Index i = 1; i <= 4; ++i) s.entries.push_back(Entry<T>{by3(1, i), std::string("x")});
    Membership without_1 = voters({2, 3});
    without_1.nodes[1] = raft::Node{"n1:1"};
    s.entries.push_back(Entry<T>{by3(1, 5), without_1});
    if (c.later_entry) s.entries.push_back(Entry<T>{by3(2, 6), std::string("y")});
    s.committed = by3(1, 3);
    Eng e(2, config(), std::move(s), 5, Time(0));
    const Time now(1);
    for (bool pre : {true, false}) {
      e.step(VoteIn{40, VoteRequest{Vote{{4, c.candidate}, false}, c.last, pre, c.left_out}}, now);
      const Cmds cmds = e.take_commands();
      const auto answers = all<RespondVote>(cmds);
      if (!pre && c.want) {
        EXPECT_EQ(all<SaveVote>(cmds).size(), 1u);  // answered once durable
        continue;
      }
      ASSERT_EQ(answers.size(), 1u) << (pre ? "pre-vote" : "vote");
      ASSERT_TRUE(answers[0].result.has_value());
      EXPECT_EQ(answers[0].result->vote_granted, c.want) << (pre ? "pre-vote" : "vote");
    }
  }
}

}  // namespace
}  // namespace vorn::raft::core
