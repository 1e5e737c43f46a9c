// Pre-vote: a node whose election timeout passes first asks the voters whether they would elect
// it; only with a quorum does it raise its term.
#include <gtest/gtest.h>

#include <string>

#include "vorn-raft/engine.hpp"

namespace vorn::raft::core {
namespace {

struct T {
  using D = std::string;
  using R = std::size_t;
  static std::size_t payload_size(const D& d) { return d.size(); }
};
using Eng = Engine<T>;
using Cmds = std::vector<Command<T>>;

Config cfg() {
  Config c;
  c.heartbeat_interval = Time(50);
  c.election_timeout_min = Time(300);
  c.election_timeout_max = Time(600);
  c.append_entries_timeout = Time(150);
  return c;
}
LogId lid(Term t, Index i) { return LogId{LeaderId{t, 1}, i}; }
Membership voters(std::set<NodeId> ids) {
  Membership m;
  m.configs.push_back(ids);
  for (NodeId id : ids) m.nodes[id] = raft::Node{"n" + std::to_string(id) + ":1"};
  return m;
}
template <class C>
std::vector<C> all(const Cmds& cmds) {
  std::vector<C> out;
  for (const auto& c : cmds) {
    if (const auto* x = std::get_if<C>(&c)) out.push_back(*x);
  }
  return out;
}

// Node 2 of three, at term 3 with a log ending at (3, 4).
Eng follower() {
  InitialState<T> s;
  s.vote = Vote{{3, 1}, true};
  s.entries.push_back(Entry<T>{initial_log_id(), voters({1, 2, 3})});
  for (Index i = 1; i <= 4; ++i) s.entries.push_back(Entry<T>{lid(3, i), std::string("x")});
  return Eng(2, cfg(), std::move(s), 7, Time(0));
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
  Eng e(2, cfg(), std::move(s), 7, Time(0));
  EXPECT_EQ(e.state(), ServerState::Follower);
  ASSERT_TRUE(e.next_deadline().has_value());
  Time now = *e.next_deadline();
  e.step(Tick{}, now);
  auto asks = all<SendVote>(e.take_commands());
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].target, 1u);
  EXPECT_TRUE(asks[0].req.pre_vote);
  EXPECT_EQ(asks[0].req.last_log_id, lid(3, 5));
  e.step(VoteReply{1, asks[0].call, VoteResponse{Vote{{3, 1}, true}, true, lid(3, 3)}}, now);
  EXPECT_EQ(e.state(), ServerState::Candidate);
  Cmds cmds = e.take_commands();
  for (const auto& sv : all<SaveVote>(cmds)) e.step(StorageDone{sv.seq}, now);
  asks = all<SendVote>(e.take_commands());
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_FALSE(asks[0].req.pre_vote);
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

}  // namespace
}  // namespace vorn::raft::core
