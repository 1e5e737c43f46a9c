// Pre-vote: a node whose election timeout passes first asks the voters whether they would elect
// it; only with a quorum does it raise its term.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vorn-raft/engine.hpp"
#include "vorn-raft/testing/engine_fixtures.hpp"

namespace vorn::raft::engine {
namespace {

using T = fixtures::StringTypes;
using fixtures::all;
using fixtures::complete_storage;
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
      EXPECT_EQ(a.req.left_out_by, std::nullopt);  // a voter of its latest membership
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
  EXPECT_EQ(asks[0].req.left_out_by, lid(3, 5));
  EXPECT_EQ(asks[0].req.last_log_id, lid(3, 5));
  e.step(VoteReply{1, asks[0].call, VoteResponse{Vote{{3, 1}, true}, true, lid(3, 3)}}, now);
  EXPECT_EQ(e.state(), ServerState::Candidate);
  Cmds cmds = e.take_commands();
  for (const auto& sv : all<SaveVote>(cmds)) e.step(StorageDone{sv.seq}, now);
  asks = all<SendVote>(e.take_commands());
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_FALSE(asks[0].req.pre_vote);
  EXPECT_EQ(asks[0].req.left_out_by, lid(3, 5));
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
  EXPECT_EQ(asks[0].req.left_out_by, lid(3, 6));  // the entry that left it out again
  EXPECT_EQ(asks[0].req.last_log_id, lid(3, 6));
}

// Voters {1, 2, 3}; leader 3 of term 1 removed node 1 in entry 5, which node 2 holds uncommitted.
// Node 1 holds the entry too and more after it, so its log is longer than node 2's: it campaigns
// (the remaining voters could have lost the change), but node 2, holding the entry that left it
// out, must not elect it, or the removed node leads after its removal committed; nor when node
// 2's own log goes on after the change, nor when the candidate's log goes on in a term after
// node 2's last (a removed node won so after its removal had committed). A candidate left out
// by another entry, of a branch without node 2's, is judged by the usual checks. So is a
// candidate with such a longer log that is not left out in its own view: it holds a later entry
// that made it a voter again (refusing it left a cluster without a leader).
TEST(EnginePreVoteTest, AVoterHoldingTheRemovalRefusesTheRemovedNode) {
  struct Case {
    const char* name;
    NodeId candidate;
    LogId last;
    bool later_entry;  // node 2 holds an entry of leader 3 of term 2 after the change
    std::optional<LogId> left_out_by;  // the entry that left the candidate out, in its view
    bool want;
  };
  const auto by3 = [](Term t, Index i) { return LogId{LeaderId{t, 3}, i}; };
  const LogId removal = by3(1, 5);
  const Case cases[] = {
      {"left out, longer log of the removal's term", 1, by3(1, 6), false, removal, false},
      {"left out, log of a later term", 1, LogId{LeaderId{2, 1}, 6}, false, removal, false},
      {"left out by another branch's entry, log of a later term", 1, LogId{LeaderId{2, 1}, 6},
       false, LogId{LeaderId{2, 1}, 5}, true},
      {"a voter with the same longer log", 3, by3(1, 6), false, std::nullopt, true},
      {"left out, longer log of the term of the voter's last entry", 1, by3(2, 7), true, removal,
       false},
      {"left out, log of a term after the voter's last entry", 1, LogId{LeaderId{3, 1}, 7}, true,
       removal, false},
      {"left out by another branch's entry, log of a term after the voter's last entry", 1,
       LogId{LeaderId{3, 1}, 7}, true, LogId{LeaderId{3, 1}, 6}, true},
      // The candidate's longer log holds the removal and a later entry that made it a voter
      // again, which this voter has not seen yet.
      {"a voter again, longer log of the removal's term", 1, by3(1, 6), false, std::nullopt, true},
      {"a voter again, longer log of the term of the voter's last entry", 1, by3(2, 7), true,
       std::nullopt, true},
      {"not left out, yet no log past the voter's", 1, by3(1, 5), false, std::nullopt, false},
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
      e.step(VoteIn{40, VoteRequest{Vote{{4, c.candidate}, false}, c.last, pre, c.left_out_by}},
             now);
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

// Voters {1, 2, 3}; leader 3 of term 1 removed node 1 in entry 5 ({2, 3}, node 1 stays a member).
// Node 1 holds that entry, not its commit, and campaigns: its latest membership leaves it out,
// and the remaining voters might have lost the change. Whatever its log goes on with, a node
// that holds the very entry that left the candidate out refuses it, pre-vote and vote: were the
// change committed, every quorum of its voters would hold the entry, and the removed node could
// lead after its removal committed. (Leader 2 of term 2 wrote voter 2's last entry, leader 3 of
// term 3 node 1's last two: a log of a later term than the voter's own last entry won such a
// node the vote and office after its removal.) A node that does not hold that entry answers by
// the usual checks: one that lost it, or one that holds another entry, of another branch, that
// leaves the candidate out too. The candidate's requests are the engine's own.
TEST(EnginePreVoteTest, ANodeHoldingTheEntryThatLeftTheCandidateOutRefusesIt) {
  const auto at = [](Term t, NodeId n, Index i) { return LogId{LeaderId{t, n}, i}; };
  Membership without_1 = voters({2, 3});
  without_1.nodes[1] = raft::Node{"n1:1"};
  Membership only_3 = voters({3});
  only_3.nodes[1] = raft::Node{"n1:1"};
  only_3.nodes[2] = raft::Node{"n2:1"};
  const auto removal = Entry<T>{at(1, 3, 5), without_1};
  const auto other_removal = Entry<T>{at(2, 3, 5), without_1};
  const auto x = [&](Term t, NodeId n, Index i) { return Entry<T>{at(t, n, i), std::string("x")}; };
  struct Case {
    const char* name;
    std::vector<Entry<T>> voter_tail;      // node 2's log after entry 4
    std::vector<Entry<T>> candidate_tail;  // node 1's log after entry 4
    bool voter_committed_removal;
    bool want;
  };
  const Case cases[] = {
      {"holds it, candidate's log of a later term than the voter's last",
       {removal, x(2, 2, 6)},
       {removal, x(3, 3, 6), x(3, 3, 7)},
       false,
       false},
      {"holds it, candidate's longer log of the entry's term",
       {removal},
       {removal, x(1, 3, 6)},
       false,
       false},
      {"holds it committed", {removal}, {removal, x(3, 3, 6)}, true, false},
      {"holds it, and a later entry leaves the voter out too",
       {removal, Entry<T>{at(1, 3, 6), only_3}},
       {removal, x(3, 3, 6), x(3, 3, 7)},
       false,
       false},
      {"lost it", {}, {removal, x(1, 3, 6)}, false, true},
      {"holds another branch's entry leaving it out",
       {removal},
       {other_removal, x(2, 3, 6)},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log_of = [&](const std::vector<Entry<T>>& tail) {
      InitialState<T> s;
      s.entries.push_back(Entry<T>{initial_log_id(), voters({1, 2, 3})});
      for (Index i = 1; i <= 4; ++i) s.entries.push_back(x(1, 3, i));
      for (const auto& e : tail) s.entries.push_back(e);
      s.vote = Vote{s.entries.back().log_id.leader_id, true};
      s.committed = at(1, 3, 3);
      return s;
    };
    InitialState<T> cs = log_of(c.candidate_tail);
    Eng candidate(1, config(), std::move(cs), 3, Time(0));
    ASSERT_TRUE(candidate.next_deadline().has_value()) << "the left-out node campaigns";
    const Time now = *candidate.next_deadline();
    candidate.step(Tick{}, now);
    std::optional<VoteRequest> asked;
    for (const auto& a : all<SendVote>(candidate.take_commands())) {
      if (a.target == 2) asked = a.req;
    }
    ASSERT_TRUE(asked.has_value());
    ASSERT_TRUE(asked->pre_vote);

    InitialState<T> vs = log_of(c.voter_tail);
    if (c.voter_committed_removal) vs.committed = at(1, 3, 5);
    Eng voter(2, config(), std::move(vs), 5, Time(0));
    for (bool pre : {true, false}) {
      VoteRequest req = *asked;
      req.pre_vote = pre;
      voter.step(VoteIn{40, req}, Time(1));
      const Cmds cmds = complete_storage(voter, voter.take_commands(), Time(1));
      const auto answers = all<RespondVote>(cmds);
      ASSERT_EQ(answers.size(), 1u) << (pre ? "pre-vote" : "vote");
      ASSERT_TRUE(answers[0].result.has_value());
      EXPECT_EQ(answers[0].result->vote_granted, c.want) << (pre ? "pre-vote" : "vote");
    }
  }
}

}  // namespace
}  // namespace vorn::raft::engine
