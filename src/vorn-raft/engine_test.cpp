#include "vorn-raft/engine.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vorn-raft/testing/engine_fixtures.hpp"

namespace vorn::raft::engine {
namespace {

using T = fixtures::StringTypes;
using fixtures::all;
using fixtures::config;
using fixtures::voters;
using Eng = Engine<T>;
using Cmds = std::vector<Command<T>>;

LogId lid(Term t, NodeId n, Index i) { return LogId{LeaderId{t, n}, i}; }
Entry<T> normal(Term t, NodeId n, Index i, std::string d = "x") {
  return Entry<T>{lid(t, n, i), std::move(d)};
}
Entry<T> member_entry(std::set<NodeId> ids) {
  return Entry<T>{initial_log_id(), voters(std::move(ids))};
}

using fixtures::complete_storage;
using fixtures::seq_of;

// Answers every pre-vote in `cmds` with a grant, and returns the commands that follow (those of
// the real campaign once a quorum would elect the node).
Cmds grant_pre_votes(Eng& e, const Cmds& cmds, Time now) {
  Cmds out;
  const Term next = e.vote().leader_id.term + 1;
  for (const auto& v : all<SendVote>(cmds)) {
    EXPECT_TRUE(v.req.pre_vote);
    EXPECT_EQ(v.req.vote.leader_id.term, next);
    e.step(VoteReply{v.target, v.call, VoteResponse{Vote{}, true, std::nullopt}}, now);
    auto more = e.take_commands();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// A three-node follower (id 2) with the given log.
Eng follower(std::vector<Entry<T>> log, std::optional<Vote> vote = std::nullopt) {
  InitialState<T> s;
  s.vote = vote;
  s.entries.push_back(member_entry({1, 2, 3}));
  for (auto& e : log) s.entries.push_back(std::move(e));
  return Eng(2, config(), std::move(s), 7, Time(0));
}

Vote leader_vote(Term t, NodeId n) { return Vote{LeaderId{t, n}, true}; }

// A node initialised as the only voter, leading, with its first entries applied at time 1.
Eng sole_leader(Limits limits = {}) {
  Eng e(1, config(), InitialState<T>{}, 1, Time(0), limits);
  e.step(Initialize{1, {{1, raft::Node{"a:1"}}}}, Time(0));
  (void)complete_storage(e, e.take_commands(), Time(0));
  e.step(Tick{}, Time(0));
  Cmds cmds = complete_storage(e, e.take_commands(), Time(1));
  EXPECT_EQ(e.state(), ServerState::Leader);
  for (auto& a : all<ApplyEntries<T>>(cmds)) {
    EXPECT_TRUE(a.waiters.empty());
    e.step(ApplyDone<T>{std::vector<std::size_t>(a.entries.size(), 0)}, Time(1));
  }
  return e;
}

TEST(EngineTest, SoleVoterCampaignsAtOnceCommitsAndApplies) {
  Eng e(1, config(), InitialState<T>{}, 1, Time(0));
  EXPECT_FALSE(e.is_initialized());
  e.step(Initialize{1, {{1, raft::Node{"a:1"}}}}, Time(0));
  auto cmds = e.take_commands();
  ASSERT_EQ(all<AppendLog<T>>(cmds).size(), 1u);
  EXPECT_TRUE(all<RespondInitialize>(cmds).empty());  // not before the entry is durable
  ASSERT_EQ(e.next_deadline(), Time(0));

  cmds = complete_storage(e, cmds, Time(0));
  ASSERT_EQ(all<RespondInitialize>(cmds).size(), 1u);
  EXPECT_TRUE(all<RespondInitialize>(cmds)[0].result.has_value());

  e.step(Tick{}, Time(0));
  cmds = e.take_commands();
  ASSERT_EQ(all<SaveVote>(cmds).size(), 1u);
  EXPECT_EQ(e.state(), ServerState::Candidate);
  e.step(StorageDone{*seq_of(cmds[0])}, Time(1));  // self-vote durable: a quorum of one
  EXPECT_EQ(e.state(), ServerState::Leader);
  EXPECT_TRUE(e.vote().committed);
  cmds = e.take_commands();
  EXPECT_FALSE(e.committed().has_value());  // the blank entry is not flushed yet
  cmds = complete_storage(e, cmds, Time(2));
  ASSERT_TRUE(e.committed().has_value());
  EXPECT_EQ(e.committed()->index, 1u);  // the blank entry of term 1
  auto applies = all<ApplyEntries<T>>(cmds);
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].entries.size(), 2u);  // membership and blank
  EXPECT_TRUE(applies[0].entries[1].is_blank());
}

// The commit index is saved at most once per heartbeat interval (a save is a durable transaction
// of its own, which used to follow every commit), and a later commit is saved once the interval
// has passed.
TEST(EngineTest, CommitIndexIsSavedAtMostOncePerHeartbeat) {
  Eng e(1, config(), InitialState<T>{}, 1, Time(0));
  e.step(Initialize{1, {{1, raft::Node{"a:1"}}}}, Time(0));
  Cmds cmds = complete_storage(e, e.take_commands(), Time(0));
  e.step(Tick{}, Time(0));
  cmds = complete_storage(e, e.take_commands(), Time(1));
  ASSERT_EQ(e.state(), ServerState::Leader);
  auto saved = all<SaveCommitted>(cmds);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].committed, e.committed());
  // A write committed right after: no second save yet.
  e.step(ClientWrite<T>{2, "w"}, Time(2));
  cmds = complete_storage(e, e.take_commands(), Time(2));
  ASSERT_EQ(all<RespondClientWrite<T>>(cmds).size(), 0u);  // answered once applied
  EXPECT_EQ(e.committed()->index, 2u);
  EXPECT_TRUE(all<SaveCommitted>(cmds).empty());
  // The heartbeat after the interval saves it.
  e.step(Tick{}, Time(1 + 50));
  saved = all<SaveCommitted>(complete_storage(e, e.take_commands(), Time(51)));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].committed, e.committed());
}

// A graceful stop saves a commit index that lags its last save, as far as the log is durable
// here, before it stops; with nothing to add it saves nothing.
TEST(EngineTest, AStopSavesTheDurablePartOfALaggingCommitIndex) {
  const auto stop_saves = [](Eng& e) {
    e.step(ShutdownIn{}, Time(3));
    Cmds cmds = e.take_commands();
    std::vector<SaveCommitted> saves = all<SaveCommitted>(cmds);
    EXPECT_TRUE(!cmds.empty() && std::holds_alternative<Stop>(cmds.back()));
    for (const auto& s : saves) {
      EXPECT_TRUE(s.at_stop);
      EXPECT_EQ(s.seq, 0u);  // outside the storage order: the engine has stopped
    }
    return saves;
  };
  {
    // A leader's write committed right after the last save.
    Eng e = sole_leader();
    e.step(ClientWrite<T>{2, "w"}, Time(2));
    (void)complete_storage(e, e.take_commands(), Time(2));
    ASSERT_EQ(e.committed(), lid(1, 1, 2));
    auto saves = stop_saves(e);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].committed, lid(1, 1, 2));
  }
  {
    // The same right after the save that covered it.
    Eng e = sole_leader();
    EXPECT_TRUE(stop_saves(e).empty());
  }
  {
    // A follower told of commits beyond the entries it has not flushed yet.
    Eng e = follower({normal(1, 1, 1), normal(1, 1, 2), normal(1, 1, 3)});
    e.step(
        AppendIn<T>{
            1, {leader_vote(2, 3), lid(1, 1, 3), {normal(2, 3, 4), normal(2, 3, 5)}, lid(2, 3, 5)}},
        Time(1));
    (void)e.take_commands();  // the append stays unflushed
    auto saves = stop_saves(e);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].committed, lid(1, 1, 3));
  }
}

TEST(EngineTest, InitializeRefusals) {
  Eng e = follower({});
  e.step(Initialize{5, {{2, raft::Node{"b:1"}}}}, Time(0));
  auto r = all<RespondInitialize>(e.take_commands());
  ASSERT_EQ(r.size(), 1u);
  ASSERT_FALSE(r[0].result.has_value());
  EXPECT_TRUE(std::holds_alternative<NotAllowed>(r[0].result.error()));

  Eng fresh(9, config(), InitialState<T>{}, 1, Time(0));
  fresh.step(Initialize{6, {{1, raft::Node{"a:1"}}}}, Time(0));
  r = all<RespondInitialize>(fresh.take_commands());
  ASSERT_EQ(r.size(), 1u);
  ASSERT_FALSE(r[0].result.has_value());
  EXPECT_EQ(std::get<NotInMembers>(r[0].result.error()).id, 9u);
}

TEST(EngineTest, VoteGranting) {
  struct Case {
    const char* name;
    Vote mine;
    Vote req;
    std::optional<LogId> req_last;
    bool heard_leader;
    bool want;
  };
  const Vote none{};
  const Case cases[] = {
      {"up-to-date candidate", none, {{2, 3}, false}, lid(1, 1, 2), false, true},
      {"longer log in same term", none, {{2, 3}, false}, lid(1, 1, 5), false, true},
      {"stale log", none, {{2, 3}, false}, lid(1, 1, 1), false, false},
      {"older term in log", none, {{2, 3}, false}, lid(0, 0, 9), false, false},
      {"already voted for another", {{2, 1}, false}, {{2, 3}, false}, lid(1, 1, 2), false, false},
      {"same candidate again", {{2, 3}, false}, {{2, 3}, false}, lid(1, 1, 2), false, true},
      {"lower term", {{3, 1}, false}, {{2, 3}, false}, lid(1, 1, 2), false, false},
      {"leader heard recently", none, {{2, 3}, false}, lid(1, 1, 2), true, false},
      {"candidate not a voter here, its log past this node's",
       none,
       {{2, 4}, false},
       lid(1, 1, 3),
       false,
       true},
  };
  for (const auto& c : cases) {
    Eng e = follower({normal(1, 1, 1), normal(1, 1, 2)}, c.mine);
    if (c.heard_leader) {
      e.step(AppendIn<T>{1, {leader_vote(1, 1), lid(1, 1, 2), {}, std::nullopt}}, Time(10));
      (void)complete_storage(e, e.take_commands(), Time(10));
    }
    e.step(VoteIn{2, VoteRequest{c.req, c.req_last}}, Time(20));
    auto cmds = e.take_commands();
    auto resp = all<RespondVote>(cmds);
    if (c.want) {
      // A grant is held until the vote is durable.
      if (c.req != c.mine) {
        EXPECT_TRUE(resp.empty()) << c.name;
        cmds = complete_storage(e, cmds, Time(21));
        resp = all<RespondVote>(cmds);
      }
    }
    ASSERT_EQ(resp.size(), 1u) << c.name;
    ASSERT_TRUE(resp[0].result.has_value()) << c.name;
    EXPECT_EQ(resp[0].result->vote_granted, c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(e.vote(), c.req) << c.name;
    }
    EXPECT_EQ(resp[0].result->last_log_id, lid(1, 1, 2)) << c.name;
  }
  // A node refuses a candidate left out by a membership entry it holds too, whatever the
  // candidate's log and whatever its own role (granting it let a removed node lead after its
  // removal committed, and its latest membership may leave this node out as well). Otherwise a
  // voter refuses a node its latest membership leaves out, unless the candidate's log goes past
  // its own (it may hold a later membership that makes it a voter: refusing there stalled
  // elections after a promotion, or after a change superseded on another branch, that this node
  // had not seen). A node that is no voter of its own latest membership (a stale one) answers by
  // the usual checks: refusing there left a cluster without a leader after a heal. The
  // membership entry is written by node 1 in term 1.
  struct Removal {
    const char* name;
    std::set<NodeId> latest;
    bool committed;
    NodeId candidate;
    LogId candidate_last;
    std::optional<LogId> left_out_by;  // the entry that left the candidate out, in its view
    bool want;
  };
  const LogId entry = lid(1, 1, 2);
  const Removal removals[] = {
      {"removed, uncommitted, as long", {2, 3}, false, 1, lid(1, 1, 2), entry, false},
      {"removed itself, uncommitted, longer", {2, 3}, false, 1, lid(1, 1, 5), entry, false},
      {"removed itself, a voter again, longer", {2, 3}, false, 1, lid(1, 1, 5), std::nullopt, true},
      {"removed itself, uncommitted, later term", {2, 3}, false, 1, lid(2, 3, 2), entry, false},
      {"removed on another branch, later term", {2, 3}, false, 1, lid(2, 3, 2), lid(2, 3, 2), true},
      {"not the entry's writer, uncommitted, longer",
       {2, 3},
       false,
       4,
       lid(1, 1, 5),
       std::nullopt,
       true},
      {"removed, committed, as long", {2, 3}, true, 1, lid(1, 1, 2), entry, false},
      {"removed, committed, longer", {2, 3}, true, 1, lid(1, 1, 5), entry, false},
      {"removed, committed, longer, a voter again",
       {2, 3},
       true,
       1,
       lid(1, 1, 5),
       std::nullopt,
       true},
      {"this node and the candidate removed by one entry",
       {3},
       true,
       1,
       lid(1, 1, 2),
       entry,
       false},
      {"this node removed, the candidate on another branch",
       {3},
       true,
       1,
       lid(2, 3, 2),
       lid(2, 3, 2),
       true},
      {"this node removed, the candidate not left out",
       {3},
       true,
       1,
       lid(1, 1, 2),
       std::nullopt,
       true},
  };

  for (const auto& c : removals) {
    Eng e = follower({normal(1, 1, 1), Entry<T>{lid(1, 1, 2), voters(c.latest)}});
    const bool committed = c.committed;
    e.step(
        AppendIn<T>{1,
                    {leader_vote(1, 1), lid(1, 1, 2), {}, committed ? lid(1, 1, 2) : lid(1, 1, 1)}},
        Time(10));
    (void)complete_storage(e, e.take_commands(), Time(10));
    e.step(VoteIn{2, VoteRequest{Vote{{3, c.candidate}, false}, c.candidate_last, false,
                                 c.left_out_by}},
           Time(1000));
    auto resp = all<RespondVote>(complete_storage(e, e.take_commands(), Time(1000)));
    ASSERT_EQ(resp.size(), 1u);
    ASSERT_TRUE(resp[0].result.has_value());
    EXPECT_EQ(resp[0].result->vote_granted, c.want) << c.name;
  }
}

AppendEntriesResponse::Success success_of(const RespondAppend& r) {
  return std::get<AppendEntriesResponse::Success>(r.result->v);
}

TEST(EngineTest, AppendConflictOnMissingPrevAndHigherVoteOnStaleLeader) {
  Eng e = follower({normal(1, 1, 1)}, Vote{{2, 3}, true});
  e.step(AppendIn<T>{1, {leader_vote(2, 3), lid(2, 3, 5), {}, std::nullopt}}, Time(1));
  auto r = all<RespondAppend>(e.take_commands());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AppendEntriesResponse::Conflict>(r[0].result->v));

  e.step(AppendIn<T>{2, {leader_vote(1, 1), lid(1, 1, 1), {}, std::nullopt}}, Time(2));
  r = all<RespondAppend>(e.take_commands());
  ASSERT_EQ(r.size(), 1u);
  const auto& hv = std::get<AppendEntriesResponse::HigherVote>(r[0].result->v);
  EXPECT_EQ(hv.vote, (Vote{{2, 3}, true}));
}

TEST(EngineTest, AppendTruncatesOnlyAtARealConflictAndAnswersAfterFlush) {
  Eng e = follower({normal(1, 1, 1), normal(1, 1, 2), normal(1, 1, 3)});
  // A new leader of term 2 replaces entry 2 onwards.
  AppendEntriesRequest<T> req{
      leader_vote(2, 3), lid(1, 1, 1), {normal(2, 3, 2, "new")}, std::nullopt};
  e.step(AppendIn<T>{1, req}, Time(1));
  auto cmds = e.take_commands();
  EXPECT_TRUE(all<RespondAppend>(cmds).empty());  // not before the flush
  auto truncs = all<TruncateLog>(cmds);
  ASSERT_EQ(truncs.size(), 1u);
  EXPECT_EQ(truncs[0].since, lid(1, 1, 2));
  EXPECT_EQ(e.last_log_id(), lid(2, 3, 2));
  cmds = complete_storage(e, cmds, Time(2));
  auto r = all<RespondAppend>(cmds);
  ASSERT_EQ(r.size(), 1u);
  (void)success_of(r[0]);

  // The same request again (a network duplicate) after more entries arrived: no truncation.
  e.step(AppendIn<T>{2, {leader_vote(2, 3), lid(2, 3, 2), {normal(2, 3, 3)}, std::nullopt}},
         Time(3));
  (void)complete_storage(e, e.take_commands(), Time(3));
  e.step(AppendIn<T>{3, req}, Time(4));
  cmds = e.take_commands();
  EXPECT_TRUE(all<TruncateLog>(cmds).empty());
  EXPECT_TRUE(all<AppendLog<T>>(cmds).empty());
  EXPECT_EQ(e.last_log_id(), lid(2, 3, 3));
  ASSERT_EQ(all<RespondAppend>(cmds).size(), 1u);
}

TEST(EngineTest, FollowerCommitIsBoundedByWhatTheRequestProved) {
  Eng e = follower({normal(1, 1, 1), normal(1, 1, 2), normal(1, 1, 3)});
  // Entries 2 and 3 are from a deposed leader; the request only proves a match up to 1.
  e.step(AppendIn<T>{1, {leader_vote(2, 3), lid(1, 1, 1), {}, lid(2, 3, 9)}}, Time(1));
  auto cmds = complete_storage(e, e.take_commands(), Time(1));
  EXPECT_EQ(e.committed(), lid(1, 1, 1));
  auto applies = all<ApplyEntries<T>>(cmds);
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].entries.back().log_id, lid(1, 1, 1));
  auto saved = all<SaveCommitted>(cmds);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].committed, lid(1, 1, 1));
}

// Drives a three-node leader (id 1) to the point where it leads term `term`.
Eng make_leader(std::vector<Entry<T>> log, Term prior_term, Config c = config()) {
  InitialState<T> s;
  s.vote = Vote{{prior_term, 1}, false};
  s.entries.push_back(member_entry({1, 2, 3}));
  for (auto& e : log) s.entries.push_back(std::move(e));
  Eng e(1, c, std::move(s), 3, Time(0));
  e.step(Tick{}, Time(1000));  // election timeout
  auto cmds = complete_storage(e, grant_pre_votes(e, e.take_commands(), Time(1000)), Time(1000));
  auto votes = all<SendVote>(cmds);
  EXPECT_EQ(votes.size(), 2u);
  const Vote v = e.vote();
  e.step(VoteReply{votes[0].target, votes[0].call, VoteResponse{v, true, std::nullopt}},
         Time(1001));
  EXPECT_EQ(e.state(), ServerState::Leader);
  return e;
}

TEST(EngineTest, LeaderCommitsOnlyEntriesOfItsOwnTermByCounting) {
  Config one = config();
  one.max_payload_entries = 1;
  Eng e = make_leader({normal(1, 9, 1)}, 1, one);
  auto cmds = complete_storage(e, e.take_commands(), Time(1002));
  auto sends = all<SendAppend<T>>(cmds);
  ASSERT_FALSE(sends.empty());
  // A follower acknowledges only the old entry 1: not enough to commit it (not this term).
  const auto& first = sends.front();
  EXPECT_EQ(first.req.prev_log_id, lid(1, 9, 1));
  e.step(AppendReply{first.target, first.call,
                     AppendEntriesResponse{AppendEntriesResponse::Conflict{}}},
         Time(1003));
  cmds = e.take_commands();
  auto probe = all<SendAppend<T>>(cmds);
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].req.prev_log_id, initial_log_id());
  ASSERT_EQ(probe[0].req.entries.size(), 1u);  // max_payload_entries
  e.step(AppendReply{probe[0].target, probe[0].call,
                     AppendEntriesResponse{AppendEntriesResponse::Success{}}},
         Time(1004));
  cmds = e.take_commands();
  EXPECT_FALSE(e.committed().has_value()) << "entry 1 of term 1 must not commit by counting";
  // The rest (the blank of term 2) follows; once acknowledged, everything up to it commits.
  auto rest = all<SendAppend<T>>(cmds);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].req.entries.back().log_id.leader_id.term, 2u);
  e.step(AppendReply{rest[0].target, rest[0].call,
                     AppendEntriesResponse{AppendEntriesResponse::Success{}}},
         Time(1005));
  EXPECT_EQ(e.committed(), lid(2, 1, 2));
}

// A follower hears of a new commit index as soon as it can take it, not at the next heartbeat:
// the one whose acknowledgement committed the entry at once, and so does the one still silent,
// up to the last entry sent to it (it takes the index once it holds that entry, flushed or not):
// a write through that follower waits for its apply there, and its own acknowledgement would
// cost another round trip.
TEST(EngineTest, ANewCommitIndexGoesToEveryFollowerAtOnce) {
  Eng e = make_leader({}, 1);
  Cmds cmds = complete_storage(e, e.take_commands(), Time(1002));
  // Both followers acknowledge the blank: it commits, and the commit goes out right away.
  for (const auto& s : all<SendAppend<T>>(cmds)) {
    e.step(AppendReply{s.target, s.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}},
           Time(1003));
  }
  (void)complete_storage(e, e.take_commands(), Time(1003));
  const auto blank = e.committed();
  ASSERT_TRUE(blank.has_value());

  e.step(ClientWrite<T>{7, "w"}, Time(1010));
  auto sends = all<SendAppend<T>>(complete_storage(e, e.take_commands(), Time(1010)));
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& s : sends) EXPECT_EQ(s.req.leader_commit, blank);
  // Node 2 acknowledges the write, node 3 stays silent: the write commits with node 2, and both
  // are told at once, each by a request that vouches for the write (node 3's request with the
  // write is still in flight).
  const auto& to2 = sends[0].target == 2 ? sends[0] : sends[1];
  const auto& to3 = sends[0].target == 2 ? sends[1] : sends[0];
  e.step(AppendReply{2, to2.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}},
         Time(1011));
  cmds = e.take_commands();
  ASSERT_EQ(e.committed(), lid(2, 1, 2));
  auto told = all<SendAppend<T>>(cmds);
  ASSERT_EQ(told.size(), 2u);
  std::set<NodeId> told_targets;
  for (const auto& t : told) {
    told_targets.insert(t.target);
    EXPECT_EQ(t.req.leader_commit, e.committed());
    EXPECT_EQ(t.req.prev_log_id, e.committed());
    EXPECT_TRUE(t.req.entries.empty());
  }
  EXPECT_EQ(told_targets, (std::set<NodeId>{2, 3}));

  // Node 3 acknowledges the write, long before the heartbeat at 1050: it was told already, so
  // nothing more goes out, and neither after the notices are acknowledged.
  e.step(AppendReply{3, to3.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}},
         Time(1012));
  EXPECT_TRUE(all<SendAppend<T>>(e.take_commands()).empty());
  for (const auto& s : told) {
    e.step(AppendReply{s.target, s.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}},
           Time(1013));
  }
  EXPECT_TRUE(all<SendAppend<T>>(e.take_commands()).empty());
  EXPECT_EQ(e.metrics().replication->at(3), e.committed());
}

// A follower that holds an entry it has not yet flushed takes a commit index that a request
// vouches for up to that entry, and applies it; its answer still waits for the flush.
TEST(EngineTest, AFollowerAppliesACommittedEntryBeforeItsOwnFlush) {
  const Vote leader = leader_vote(2, 1);
  Eng e = follower({}, leader);
  AppendEntriesRequest<T> with_write{
      leader, initial_log_id(), {normal(2, 1, 1, "w")}, std::nullopt};
  e.step(AppendIn<T>{1, with_write}, Time(10));
  const Cmds appended = e.take_commands();
  ASSERT_EQ(all<AppendLog<T>>(appended).size(), 1u);
  EXPECT_TRUE(all<RespondAppend>(appended).empty()) << "answered before the flush";
  // The notice arrives before the entry is flushed: the write commits and is applied here.
  AppendEntriesRequest<T> notice{leader, lid(2, 1, 1), {}, lid(2, 1, 1)};
  e.step(AppendIn<T>{2, notice}, Time(11));
  Cmds cmds = e.take_commands();
  EXPECT_EQ(e.committed(), lid(2, 1, 1));
  auto applies = all<ApplyEntries<T>>(cmds);
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].entries.back().log_id, lid(2, 1, 1));
  EXPECT_TRUE(all<RespondAppend>(cmds).empty()) << "answered before the flush";
  // Both answers go once the entry is durable.
  EXPECT_EQ(all<RespondAppend>(complete_storage(e, appended, Time(12))).size(), 2u);
}

// A target that has never answered and cannot be reached is retried soon at first (a joiner's
// consensus node starts only after its admission answered) and then at longer intervals up to the
// full backoff; once it has answered, a failure waits the full backoff as before.
TEST(EngineTest, AnUnreachableTargetIsRetriedSoonAtFirstThenLessOften) {
  Config c = config();
  c.unreachable_backoff = Time(480);
  c.enable_heartbeat = false;  // only the retries set the deadlines
  c.check_quorum = false;
  Eng e = make_leader({}, 1, c);
  Cmds cmds = complete_storage(e, e.take_commands(), Time(1002));
  Time now(1002);
  const auto fail_once = [&](const Cmds& from) {
    auto sends = all<SendAppend<T>>(from);
    std::erase_if(sends, [](const auto& s) { return s.target != 2; });
    EXPECT_EQ(sends.size(), 1u);
    if (sends.empty()) return;
    e.step(AppendReply{2, sends[0].call,
                       err(RpcError<>(Unreachable{WrappedError{"test", "no route"}}))},
           now);
  };
  // Node 3 answers everything, so only node 2's retries set the deadlines.
  const auto answer_3 = [&](const Cmds& from) {
    for (const auto& s : all<SendAppend<T>>(from)) {
      if (s.target != 3) continue;
      e.step(AppendReply{3, s.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}}, now);
    }
  };
  answer_3(cmds);
  for (const std::int64_t wait : {30, 60, 120, 240, 480, 480}) {
    SCOPED_TRACE(wait);
    fail_once(cmds);
    (void)complete_storage(e, e.take_commands(), now);
    ASSERT_EQ(e.next_deadline(), now + Time(wait));
    now += Time(wait);
    e.step(Tick{}, now);
    cmds = complete_storage(e, e.take_commands(), now);
    answer_3(cmds);
  }
  // Node 2 answers: its next failure waits the full backoff.
  auto sends = all<SendAppend<T>>(cmds);
  std::erase_if(sends, [](const auto& s) { return s.target != 2; });
  ASSERT_EQ(sends.size(), 1u);
  e.step(AppendReply{2, sends[0].call, AppendEntriesResponse{AppendEntriesResponse::Conflict{}}},
         now);
  cmds = complete_storage(e, e.take_commands(), now);
  fail_once(cmds);
  (void)e.take_commands();
  EXPECT_EQ(e.next_deadline(), now + Time(480));
}

// Pipelined requests travel as separate calls and can arrive out of order. One whose previous
// entry is beyond the end of this log, from the leader whose entries this node already takes,
// waits for the request it overtook and is taken once that one filled the gap; one whose gap
// never fills is refused after a short wait; a leader this node has taken nothing from yet (one
// probing for its position) is refused at once.
TEST(EngineTest, AnAppendThatOvertookTheOneBeforeItWaitsForIt) {
  const Vote v = leader_vote(2, 3);
  const auto appended_one = [&] {
    Eng e = follower({normal(1, 1, 1)}, v);
    e.step(AppendIn<T>{1, {v, lid(1, 1, 1), {normal(2, 3, 2)}, std::nullopt}}, Time(1));
    auto r = all<RespondAppend>(complete_storage(e, e.take_commands(), Time(1)));
    EXPECT_EQ(r.size(), 1u);
    return e;
  };
  const AppendEntriesRequest<T> overtaking{v, lid(2, 3, 3), {normal(2, 3, 4)}, lid(2, 3, 4)};
  {
    SCOPED_TRACE("the gap fills");
    Eng e = appended_one();
    e.step(AppendIn<T>{2, overtaking}, Time(2));
    EXPECT_TRUE(all<RespondAppend>(complete_storage(e, e.take_commands(), Time(2))).empty());
    e.step(AppendIn<T>{3, {v, lid(2, 3, 2), {normal(2, 3, 3)}, std::nullopt}}, Time(3));
    auto r = all<RespondAppend>(complete_storage(e, e.take_commands(), Time(3)));
    ASSERT_EQ(r.size(), 2u);
    std::set<RequestId> answered;
    for (const auto& a : r) {
      (void)success_of(a);
      answered.insert(a.id);
    }
    EXPECT_EQ(answered, (std::set<RequestId>{2, 3}));
    EXPECT_EQ(e.last_log_id(), lid(2, 3, 4));
    EXPECT_EQ(e.committed(), lid(2, 3, 4));
  }
  {
    SCOPED_TRACE("the gap never fills");
    Eng e = appended_one();
    e.step(AppendIn<T>{2, overtaking}, Time(2));
    EXPECT_TRUE(all<RespondAppend>(e.take_commands()).empty());
    const auto due = e.next_deadline();
    ASSERT_TRUE(due.has_value());
    EXPECT_LT(*due, Time(2) + config().heartbeat_interval);  // well before the leader gives up
    e.step(Tick{}, *due);
    auto r = all<RespondAppend>(e.take_commands());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, 2u);
    EXPECT_TRUE(std::holds_alternative<AppendEntriesResponse::Conflict>(r[0].result->v));
    EXPECT_EQ(e.last_log_id(), lid(2, 3, 2));
  }
  {
    SCOPED_TRACE("a newer leader comes first");
    Eng e = appended_one();
    e.step(AppendIn<T>{2, overtaking}, Time(2));
    EXPECT_TRUE(all<RespondAppend>(e.take_commands()).empty());
    e.step(AppendIn<T>{3, {leader_vote(3, 1), lid(2, 3, 2), {}, std::nullopt}}, Time(3));
    auto r = all<RespondAppend>(complete_storage(e, e.take_commands(), Time(3)));
    ASSERT_EQ(r.size(), 2u);
    for (const auto& a : r) {
      if (a.id == 2) {
        ASSERT_TRUE(a.result.has_value());
        EXPECT_TRUE(std::holds_alternative<AppendEntriesResponse::HigherVote>(a.result->v));
      } else {
        (void)success_of(a);
      }
    }
  }
  {
    SCOPED_TRACE("a leader that is probing");
    Eng e = follower({normal(1, 1, 1)}, v);
    e.step(AppendIn<T>{2, overtaking}, Time(2));
    auto r = all<RespondAppend>(e.take_commands());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AppendEntriesResponse::Conflict>(r[0].result->v));
  }
}

// A follower far behind, once its position is known, gets large batches bounded by bytes; near
// the end of the log it gets the usual few entries per message.
TEST(EngineTest, AFollowerFarBehindCatchesUpInBatchesBoundedByBytes) {
  struct Case {
    std::uint64_t max_bytes;
    std::size_t want_first;  // entries in the first pipelined message
  };
  for (const Case& k : {Case{3 * 1024 * 1024, 512}, Case{40, 40}}) {
    SCOPED_TRACE(k.max_bytes);
    Config c = config();
    c.max_payload_bytes = k.max_bytes;
    std::vector<Entry<T>> log;
    for (Index i = 1; i <= 1500; ++i) log.push_back(normal(1, 9, i));
    Eng e = make_leader(std::move(log), 1, c);
    Cmds cmds = complete_storage(e, e.take_commands(), Time(1002));
    // Node 2 holds only the membership entry: probes are refused until they reach it.
    std::vector<SendAppend<T>> to2;
    for (int round = 0; round < 40; ++round) {
      auto sends = all<SendAppend<T>>(cmds);
      std::erase_if(sends, [](const auto& s) { return s.target != 2; });
      ASSERT_EQ(sends.size(), 1u) << "one probe at a time";
      const auto& probe = sends[0];
      const bool at_start = !probe.req.prev_log_id || probe.req.prev_log_id == initial_log_id();
      e.step(AppendReply{2, probe.call,
                         at_start ? AppendEntriesResponse{AppendEntriesResponse::Success{}}
                                  : AppendEntriesResponse{AppendEntriesResponse::Conflict{}}},
             Time(1003));
      cmds = e.take_commands();
      if (at_start) break;
    }
    to2 = all<SendAppend<T>>(cmds);
    std::erase_if(to2, [](const auto& s) { return s.target != 2; });
    ASSERT_GT(to2.size(), 2u);
    EXPECT_EQ(to2.front().req.entries.size(), k.want_first);
    Index next = to2.front().req.entries.front().log_id.index;
    for (const auto& s : to2) {
      ASSERT_FALSE(s.req.entries.empty());
      EXPECT_EQ(s.req.entries.front().log_id.index, next) << "consecutive batches";
      next = s.req.entries.back().log_id.index + 1;
      EXPECT_LE(s.req.entries.size(), std::min<std::size_t>(512, k.max_bytes));
    }
    // Within 512 entries of the end the batches are the usual size again.
    EXPECT_LE(to2.back().req.entries.size(), c.max_payload_entries);
  }
}

TEST(EngineTest, ConcurrentWritesShareOneStorageAppendAndRespectMessageCaps) {
  Config c = config();
  c.max_payload_entries = 3;
  c.max_payload_bytes = 10;
  InitialState<T> s;
  s.vote = Vote{{1, 1}, true};
  s.entries.push_back(member_entry({1, 2, 3}));
  Eng e(1, c, std::move(s), 3, Time(0));
  e.step(Tick{}, Time(1000));
  auto cmds = complete_storage(e, grant_pre_votes(e, e.take_commands(), Time(1000)), Time(1000));
  auto votes = all<SendVote>(cmds);
  e.step(VoteReply{votes[0].target, votes[0].call, VoteResponse{e.vote(), true, std::nullopt}},
         Time(1001));
  cmds = e.take_commands();  // committed vote + blank: storage is now busy
  ASSERT_FALSE(all<SaveVote>(cmds).empty());
  // Ten writes arrive while the storage works: they go out as one append.
  for (int i = 0; i < 10; ++i)
    e.step(ClientWrite<T>{100u + i, std::string(4, 'a' + i)}, Time(1002));
  auto during = e.take_commands();
  EXPECT_TRUE(all<AppendLog<T>>(during).empty());
  std::size_t appends = 0, entries = 0;
  auto after = complete_storage(e, cmds, Time(1003));
  for (const auto& a : all<AppendLog<T>>(after)) {
    ++appends;
    entries += a.entries.size();
  }
  EXPECT_EQ(appends, 1u);
  EXPECT_EQ(entries, 11u);  // the blank and the ten writes
  // Messages carry at most 3 entries and at most 10 payload bytes (but at least one entry).
  auto all_sends = all<SendAppend<T>>(during);
  for (const auto& a : all<SendAppend<T>>(after)) all_sends.push_back(a);
  std::size_t sent = 0;
  for (const auto& m : all_sends) {
    std::size_t bytes = 0;
    for (const auto& en : m.req.entries) {
      if (const auto* d = std::get_if<std::string>(&en.payload)) bytes += d->size();
    }
    EXPECT_LE(m.req.entries.size(), 3u);
    EXPECT_LE(bytes, 10u);
    sent += m.req.entries.size();
  }
  EXPECT_GT(sent, 0u);
}

// A committed write travels with its apply: the engine hands its answer to the driver with the
// batch and never gives it itself, not even when it stops before the apply is done; a write not
// yet committed is still the engine's to answer.
TEST(EngineTest, CommittedWritesAreHandedOverWithTheirApply) {
  Eng e = sole_leader();
  ASSERT_EQ(e.state(), ServerState::Leader);
  e.step(ClientWrite<T>{7, "w"}, Time(2));
  e.step(ClientWrite<T>{8, "v"}, Time(2));
  Cmds cmds = complete_storage(e, e.take_commands(), Time(2));
  auto applies = all<ApplyEntries<T>>(cmds);
  ASSERT_EQ(applies.size(), 1u);
  ASSERT_EQ(applies[0].entries.size(), 2u);
  EXPECT_EQ(applies[0].waiters, (std::vector<ApplyWaiter>{{0, 7, lid(1, 1, 2), std::nullopt},
                                                          {1, 8, lid(1, 1, 3), std::nullopt}}));
  EXPECT_TRUE(all<RespondClientWrite<T>>(cmds).empty());

  // The answers the driver gives once applied: the log id and the state machine's response.
  std::vector<std::size_t> responses{40, 41};
  auto answers = applied_answers<T>(applies[0].waiters, responses);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].id, 8u);
  ASSERT_TRUE(answers[1].result.has_value());
  EXPECT_EQ(answers[1].result->log_id, lid(1, 1, 3));
  EXPECT_EQ(answers[1].result->data, 41u);

  // A third write is not committed when the storage fails: the engine answers it, and only it.
  e.step(ClientWrite<T>{9, "u"}, Time(3));
  (void)e.take_commands();
  e.step(StorageFailed{StorageError{StorageIOError{{}, ErrorVerb::Write, "disk full"}}}, Time(3));
  auto stopped = all<RespondClientWrite<T>>(e.take_commands());
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].id, 9u);
  EXPECT_TRUE(std::holds_alternative<Fatal>(stopped[0].result.error()));
  // The applies that will not run answer their writes with the reason.
  auto failed = failed_answers<T>(applies[0].waiters, *e.metrics().running_state);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].id, 7u);
  EXPECT_NE(to_string(failed[0].result.error()).find("disk full"), std::string::npos);
}

// With room for appends in flight, a pass's writes go to storage at its end even while earlier
// appends are outstanding, up to the limit; beyond it they wait for a completion. Only what is
// durable commits, in order.
TEST(EngineTest, AppendsGoOutWhileEarlierOnesRunUpToTheLimit) {
  Limits limits;
  limits.appends_in_flight = 2;
  Eng e = sole_leader(limits);
  ASSERT_EQ(e.state(), ServerState::Leader);
  const Index before = e.committed()->index;

  e.step(ClientWrite<T>{7, "a"}, Time(2));
  auto first = all<AppendLog<T>>(e.take_commands());
  e.step(ClientWrite<T>{8, "b"}, Time(2));
  auto second = all<AppendLog<T>>(e.take_commands());
  e.step(ClientWrite<T>{9, "c"}, Time(2));
  auto third = all<AppendLog<T>>(e.take_commands());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);  // one outstanding: room for another
  EXPECT_EQ(second[0].seq, first[0].seq + 1);
  EXPECT_EQ(second[0].entries.at(0).log_id.index, before + 2);
  EXPECT_TRUE(third.empty());  // two outstanding: the write waits
  EXPECT_EQ(e.committed()->index, before);

  // The first completes: its write commits, and the waiting one goes out.
  e.step(StorageDone{first[0].seq}, Time(3));
  Cmds cmds = e.take_commands();
  EXPECT_EQ(e.committed()->index, before + 1);
  auto applies = all<ApplyEntries<T>>(cmds);
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].entries.size(), 1u);
  third = all<AppendLog<T>>(cmds);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].entries.at(0).log_id.index, before + 3);
  e.step(StorageDone{second[0].seq}, Time(4));
  (void)e.take_commands();
  EXPECT_EQ(e.committed()->index, before + 2);
  e.step(StorageDone{third[0].seq}, Time(4));
  (void)e.take_commands();
  EXPECT_EQ(e.committed()->index, before + 3);
}

// An entry larger than one peer message can carry is refused before it is appended; one at the
// limit is taken.
TEST(EngineTest, EntryTooLargeForAPeerMessageIsRefusedAndNeverAppended) {
  Config c = config();
  c.max_entry_bytes = 16;
  Eng e = make_leader({}, 1, c);
  (void)complete_storage(e, e.take_commands(), Time(1002));
  const auto last = e.last_log_id();
  e.step(ClientWrite<T>{1, std::string(17, 'x')}, Time(1003));
  auto answers = all<RespondClientWrite<T>>(e.take_commands());
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0].result.has_value());
  EXPECT_EQ(answers[0].result.error(), (ClientWriteError{EntryTooLarge{17, 16}}));
  EXPECT_EQ(to_string(answers[0].result.error()),
            "entry of 17 bytes is larger than the largest entry a peer message can carry (16 "
            "bytes)");
  EXPECT_EQ(e.last_log_id(), last);
  e.step(ClientWrite<T>{2, std::string(16, 'y')}, Time(1004));
  auto cmds = e.take_commands();
  EXPECT_TRUE(all<RespondClientWrite<T>>(cmds).empty());
  EXPECT_EQ(e.last_log_id()->index, last->index + 1);
}

TEST(EngineTest, StepDownAnswersUncommittedWritesWithForwardToLeader) {
  Eng e = make_leader({}, 1);
  (void)complete_storage(e, e.take_commands(), Time(1002));
  e.step(ClientWrite<T>{77, "w"}, Time(1003));
  (void)e.take_commands();
  // A newer leader's append arrives.
  e.step(AppendIn<T>{5, {leader_vote(3, 2), std::nullopt, {}, std::nullopt}}, Time(1004));
  auto cmds = e.take_commands();
  auto w = all<RespondClientWrite<T>>(cmds);
  ASSERT_EQ(w.size(), 1u);
  ASSERT_FALSE(w[0].result.has_value());
  EXPECT_EQ(std::get<ForwardToLeader>(w[0].result.error()).leader_id, 2u);
  EXPECT_EQ(e.state(), ServerState::Follower);
  // A follower refuses writes and names the leader with its address.
  e.step(ClientWrite<T>{78, "v"}, Time(1005));
  w = all<RespondClientWrite<T>>(e.take_commands());
  ASSERT_EQ(w.size(), 1u);
  const auto& f = std::get<ForwardToLeader>(w[0].result.error());
  EXPECT_EQ(f.leader_id, 2u);
  ASSERT_TRUE(f.leader_node.has_value());
  EXPECT_EQ(f.leader_node->addr, "n2:1");
}

TEST(EngineTest, RestartAppliesCommittedEntriesFromTheLog) {
  InitialState<T> s;
  s.vote = Vote{{1, 1}, true};
  s.entries = {member_entry({1}), normal(1, 1, 1, "a"), normal(1, 1, 2, "b"), normal(1, 1, 3, "c")};
  s.committed = lid(1, 1, 2);
  s.applied = initial_log_id();
  s.applied_membership = StoredMembership{initial_log_id(), voters({1})};
  Eng e(1, config(), std::move(s), 3, Time(0));
  auto applies = all<ApplyEntries<T>>(e.take_commands());
  ASSERT_EQ(applies.size(), 1u);
  ASSERT_EQ(applies[0].entries.size(), 2u);
  EXPECT_EQ(applies[0].entries[0].log_id, lid(1, 1, 1));
  EXPECT_EQ(applies[0].entries[1].log_id, lid(1, 1, 2));
  e.step(ApplyDone<T>{{1, 2}}, Time(1));
  EXPECT_EQ(e.applied(), lid(1, 1, 2));
  EXPECT_EQ(e.metrics().last_applied, lid(1, 1, 2));
  EXPECT_EQ(e.metrics().last_log_index, 3u);
}

TEST(EngineTest, StorageFailureStopsTheEngineAndAnswersEveryone) {
  Eng e = make_leader({}, 1);
  (void)e.take_commands();
  e.step(ClientWrite<T>{50, "w"}, Time(1002));
  (void)e.take_commands();
  e.step(StorageFailed{StorageError{StorageIOError{{}, ErrorVerb::Write, "disk full"}}},
         Time(1003));
  auto cmds = e.take_commands();
  ASSERT_EQ(all<Stop>(cmds).size(), 1u);
  auto w = all<RespondClientWrite<T>>(cmds);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Fatal>(w[0].result.error()));
  EXPECT_EQ(e.metrics().state, ServerState::Shutdown);
  ASSERT_TRUE(e.metrics().running_state.has_value());
  EXPECT_NE(e.metrics().running_state->to_string().find("disk full"), std::string::npos);
  e.step(VoteIn{9, VoteRequest{Vote{{9, 2}, false}, std::nullopt}}, Time(1004));
  auto r = all<RespondVote>(e.take_commands());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].result.has_value());
  EXPECT_FALSE(e.next_deadline().has_value());
}

TEST(EngineTest, ElectionTimeoutIsRedrawnOnEveryReset) {
  Eng e = follower({});
  std::set<std::int64_t> seen;
  for (int i = 0; i < 40; ++i) {
    const Time now(1000 + 100 * i);
    // Every message from the leader resets the election timer.
    e.step(AppendIn<T>{static_cast<RequestId>(i),
                       {leader_vote(1, 1), initial_log_id(), {}, std::nullopt}},
           now);
    (void)complete_storage(e, e.take_commands(), now);
    const auto d = e.next_deadline();
    ASSERT_TRUE(d.has_value());
    EXPECT_GE((*d - now).count(), 300);
    EXPECT_LT((*d - now).count(), 600);
    seen.insert((*d - now).count());
  }
  EXPECT_GT(seen.size(), 10u);
}

TEST(ConfigTest, Validation) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    bool ok;
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, true},
      {"min not below max", [](Config& c) { c.election_timeout_max = c.election_timeout_min; },
       false},
      {"heartbeat not below min", [](Config& c) { c.heartbeat_interval = c.election_timeout_min; },
       false},
      {"no entries per message", [](Config& c) { c.max_payload_entries = 0; }, false},
      {"no chunk", [](Config& c) { c.snapshot_max_chunk_size = 0; }, false},
      {"no entry fits", [](Config& c) { c.max_entry_bytes = 0; }, false},
      {"append timeout above min",
       [](Config& c) { c.append_entries_timeout = c.election_timeout_min; }, false},
      {"scaled", [](Config& c) { c = config(); }, true},
  };
  for (const auto& c : cases) {
    Config conf;
    c.edit(conf);
    auto r = Config::validate(conf);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::raft::engine

namespace vorn::raft::engine {
namespace {

StorageError disk_full() {
  return StorageError{StorageIOError{
      ErrorSubject{ErrorSubject::Kind::Snapshot, std::nullopt, std::nullopt, std::nullopt},
      ErrorVerb::Write, "No space left on device"}};
}

SnapshotMeta snap_meta(LogId last, std::string id) {
  return SnapshotMeta{last, StoredMembership{initial_log_id(), voters({1, 2, 3})}, std::move(id)};
}

TEST(EngineSnapshotTest, ReceivesChunksInOrderAndInstallsReplacingADivergentLog) {
  // The divergent log reaches past the snapshot, with a membership entry there.
  Eng e = follower({normal(1, 1, 1), normal(1, 1, 2), normal(1, 1, 3), normal(1, 1, 4),
                    normal(1, 1, 5), normal(1, 1, 6), Entry<T>{lid(1, 1, 7), voters({2, 3})}});
  ASSERT_EQ(e.effective_membership().log_id, lid(1, 1, 7));
  const Vote lv = leader_vote(3, 1);
  const auto meta = snap_meta(lid(2, 1, 5), "s-5");
  auto chunk = [&](std::uint64_t off, std::vector<std::uint8_t> d, bool done,
                   std::string id = "s-5") {
    SnapshotMeta m = meta;
    m.snapshot_id = std::move(id);
    return SnapshotIn{off + 100, InstallSnapshotRequest{lv, m, off, std::move(d), done},
                      off == 0 ? std::make_shared<SnapshotData>() : nullptr};
  };
  e.step(chunk(0, {1, 2, 3}, false), Time(1));
  auto cmds = complete_storage(e, e.take_commands(), Time(1));
  ASSERT_EQ(all<RespondSnapshot>(cmds).size(), 1u);
  EXPECT_TRUE(all<RespondSnapshot>(cmds)[0].result.has_value());

  // A chunk that does not continue the snapshot being received is refused.
  const std::pair<std::uint64_t, std::string> bad[] = {{7, "s-5"}, {3, "other"}};
  for (const auto& [off, id] : bad) {
    e.step(chunk(off, {9}, false, id), Time(2));
    auto r = all<RespondSnapshot>(e.take_commands());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_FALSE(r[0].result.has_value());
    const auto& m = std::get<SnapshotMismatch>(r[0].result.error().v);
    EXPECT_EQ(m.expect, (SnapshotSegmentId{"s-5", 3}));
    EXPECT_EQ(m.got, (SnapshotSegmentId{id, off}));
  }

  e.step(chunk(3, {4, 5}, true), Time(3));
  cmds = e.take_commands();
  auto inst = all<InstallSnapshotData>(cmds);
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0].meta, meta);
  EXPECT_EQ(inst[0].data->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(all<RespondSnapshot>(cmds).empty());  // not before the install

  e.step(SnapshotInstalled{}, Time(4));
  cmds = e.take_commands();
  // The old log (entries 0..2 of other terms) is gone; the log restarts after the snapshot.
  auto truncs = all<TruncateLog>(cmds);
  ASSERT_EQ(truncs.size(), 1u);
  EXPECT_EQ(truncs[0].since, initial_log_id());
  auto purges = all<PurgeLog>(cmds);
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].upto, lid(2, 1, 5));
  cmds = complete_storage(e, cmds, Time(5));
  ASSERT_EQ(all<RespondSnapshot>(cmds).size(), 1u);
  const auto m = e.metrics();
  EXPECT_EQ(m.last_applied, lid(2, 1, 5));
  EXPECT_EQ(m.purged, lid(2, 1, 5));
  EXPECT_EQ(m.last_log_index, 5u);
  EXPECT_EQ(e.committed(), lid(2, 1, 5));
  // The discarded log's membership went with it: the snapshot's is in effect.
  EXPECT_EQ(m.membership_config, meta.last_membership);
  // Replication continues after the snapshot.
  e.step(AppendIn<T>{9, {lv, lid(2, 1, 5), {normal(3, 1, 6)}, lid(3, 1, 6)}}, Time(6));
  cmds = complete_storage(e, e.take_commands(), Time(6));
  auto r = all<RespondAppend>(cmds);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AppendEntriesResponse::Success>(r[0].result->v));
  auto applies = all<ApplyEntries<T>>(cmds);
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].entries.front().log_id, lid(3, 1, 6));
}

// A received snapshot that cannot be written leaves the follower as it was and running: the
// leader is answered with the failure and sends the snapshot again, which then installs.
TEST(EngineSnapshotTest, AFailedInstallIsAnsweredWithTheFailureAndTheSnapshotComesAgain) {
  Eng e = follower({normal(1, 1, 1)});
  const Vote lv = leader_vote(3, 1);
  const auto meta = snap_meta(lid(2, 1, 5), "s-5");
  const auto whole = [&](RequestId id) {
    return SnapshotIn{id, InstallSnapshotRequest{lv, meta, 0, {1, 2, 3}, true},
                      std::make_shared<SnapshotData>()};
  };
  e.step(whole(100), Time(1));
  ASSERT_EQ(all<InstallSnapshotData>(e.take_commands()).size(), 1u);
  SnapshotInstalled failed;
  failed.failure = disk_full();
  e.step(failed, Time(2));
  Cmds cmds = e.take_commands();
  EXPECT_TRUE(all<Stop>(cmds).empty());
  EXPECT_TRUE(all<TruncateLog>(cmds).empty());
  auto r = all<RespondSnapshot>(cmds);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, 100u);
  ASSERT_FALSE(r[0].result.has_value());
  EXPECT_NE(std::get<Fatal>(r[0].result.error().v).to_string().find("No space left on device"),
            std::string::npos);
  EXPECT_FALSE(e.metrics().running_state.has_value());
  EXPECT_FALSE(e.metrics().last_applied.has_value());
  EXPECT_EQ(e.last_log_id(), lid(1, 1, 1));
  // It says that it stays behind, until a snapshot installs.
  ASSERT_TRUE(e.metrics().snapshot_install_failure.has_value());
  EXPECT_NE(e.metrics().snapshot_install_failure->find("No space left on device"),
            std::string::npos);
  // A heartbeat that matches the old log, the leader's commit far past it, is taken (what it
  // commits of the old log is applied) but leaves the node behind: it still cannot apply what
  // the leader commits.
  e.step(AppendIn<T>{7, {lv, lid(1, 1, 1), {}, lid(2, 1, 5)}}, Time(2));
  cmds = complete_storage(e, e.take_commands(), Time(2));
  const auto applies = all<ApplyEntries<T>>(cmds);
  ASSERT_EQ(applies.size(), 1u);
  ASSERT_FALSE(applies[0].entries.empty());
  EXPECT_EQ(applies[0].entries.back().log_id, lid(1, 1, 1));
  e.step(ApplyDone<T>{std::vector<std::size_t>(applies[0].entries.size(), 0)}, Time(2));
  EXPECT_TRUE(e.metrics().snapshot_install_failure.has_value());

  e.step(whole(101), Time(3));
  ASSERT_EQ(all<InstallSnapshotData>(e.take_commands()).size(), 1u);
  e.step(SnapshotInstalled{}, Time(4));
  cmds = complete_storage(e, e.take_commands(), Time(5));
  r = all<RespondSnapshot>(cmds);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, 101u);
  EXPECT_TRUE(r[0].result.has_value());
  EXPECT_EQ(e.metrics().last_applied, lid(2, 1, 5));
  EXPECT_EQ(e.metrics().snapshot_install_failure, std::nullopt);
}

TEST(EngineSnapshotTest, StaleLeaderGetsTheHigherVoteBack) {
  Eng e = follower({}, leader_vote(5, 3));
  e.step(
      SnapshotIn{
          1, InstallSnapshotRequest{leader_vote(4, 1), snap_meta(lid(4, 1, 9), "x"), 0, {1}, true},
          nullptr},
      Time(1));
  auto r = all<RespondSnapshot>(e.take_commands());
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].result.has_value());
  EXPECT_EQ(r[0].result->vote, leader_vote(5, 3));
}

TEST(EngineTickTest, TimerSwitchOffStopsHeartbeatsAndElectionsUntilOn) {
  Eng e = make_leader({}, 1);
  for (const auto& m : all<SendAppend<T>>(complete_storage(e, e.take_commands(), Time(1002)))) {
    e.step(AppendReply{m.target, m.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}},
           Time(1002));
  }
  (void)e.take_commands();
  e.step(SetTick{false}, Time(1003));
  EXPECT_FALSE(e.next_deadline().has_value());
  e.step(Tick{}, Time(5000));
  e.step(ClientWrite<T>{1, "w"}, Time(5001));
  auto cmds = e.take_commands();
  EXPECT_TRUE(all<SendAppend<T>>(cmds).empty()) << "no replication while the ticks are off";
  // Handing over: the write is refused, not appended behind the followers' backs.
  auto w = all<RespondClientWrite<T>>(cmds);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ForwardToLeader>(w[0].result.error()));
  EXPECT_TRUE(all<AppendLog<T>>(cmds).empty());
  e.step(SetTick{true}, Time(6000));
  e.step(Tick{}, Time(6000));
  cmds = e.take_commands();
  ASSERT_FALSE(all<SendAppend<T>>(cmds).empty());
  ASSERT_TRUE(e.next_deadline().has_value());

  Eng f = follower({});
  f.step(SetTick{false}, Time(0));
  f.step(Tick{}, Time(100000));
  EXPECT_EQ(f.state(), ServerState::Follower);
  f.step(SetTick{true}, Time(100000));
  const auto d = f.next_deadline();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(d->count(), 100300);  // a fresh election timeout
}

TEST(EngineTickTest, LeaderWithTicksOffDoesNotDefendItsTerm) {
  Eng e = make_leader({}, 1);
  (void)complete_storage(e, e.take_commands(), Time(1002));
  const LogId last = *e.last_log_id();
  // Ticks on: a vote request is refused while this node leads.
  e.step(VoteIn{1, VoteRequest{Vote{{3, 2}, false}, last}}, Time(1010));
  auto r = all<RespondVote>(e.take_commands());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].result->vote_granted);
  // Ticks off: the successor gets the vote and this node steps down.
  e.step(SetTick{false}, Time(1011));
  e.step(VoteIn{2, VoteRequest{Vote{{3, 2}, false}, last}}, Time(1012));
  r = all<RespondVote>(complete_storage(e, e.take_commands(), Time(1012)));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].result->vote_granted);
  EXPECT_EQ(e.state(), ServerState::Follower);
}

// A vote saved in an earlier run names a leader that may be gone: a restarted follower names
// none until that leader is heard from, and stops naming it once an election timeout passes
// without word from it.
TEST(EngineTickTest, AFollowerNamesOnlyALeaderItHeardFromWithinAnElectionTimeout) {
  const Vote lv = leader_vote(3, 1);
  Eng e = follower({}, lv);
  EXPECT_FALSE(e.metrics().current_leader.has_value());
  e.step(AppendIn<T>{9, {lv, initial_log_id(), {}, initial_log_id()}}, Time(10));
  (void)complete_storage(e, e.take_commands(), Time(10));
  EXPECT_EQ(e.metrics().current_leader, std::optional<NodeId>(1));
  // Silence: the election timeout runs out and the follower asks for pre-votes.
  const Time deadline = *e.next_deadline();
  EXPECT_LE(deadline.count(), 10 + 600);
  e.step(Tick{}, deadline);
  EXPECT_FALSE(all<SendVote>(e.take_commands()).empty());
  EXPECT_FALSE(e.metrics().current_leader.has_value());
  EXPECT_EQ(e.vote(), lv);  // a pre-vote changes no vote
  // The leader is heard again.
  e.step(AppendIn<T>{10, {lv, initial_log_id(), {}, initial_log_id()}}, deadline + Time(1));
  (void)complete_storage(e, e.take_commands(), deadline + Time(1));
  EXPECT_EQ(e.metrics().current_leader, std::optional<NodeId>(1));
}

// The leader's metrics list the targets that answered within election_timeout_min.
TEST(EngineTickTest, TheLeadersMetricsListTheTargetsThatAnsweredRecently) {
  Eng e = make_leader({}, 1);
  EXPECT_EQ(e.metrics().reachable, (std::set<NodeId>{2, 3}));  // heard at election
  Time now(1001);
  std::set<NodeId> answering{2};
  while (now < Time(1001 + 300)) {
    now = std::max(now + Time(1), *e.next_deadline());
    e.step(Tick{}, now);
    for (const auto& a : all<SendAppend<T>>(complete_storage(e, e.take_commands(), now))) {
      if (!answering.contains(a.target)) continue;
      e.step(AppendReply{a.target, a.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}},
             now);
    }
  }
  EXPECT_EQ(e.state(), ServerState::Leader);
  EXPECT_EQ(e.metrics().reachable, (std::set<NodeId>{2}));
  EXPECT_FALSE(follower({}).metrics().reachable.has_value());
}

TEST(EngineTickTest, IsolatedLeaderStepsDownWithinElectionTimeoutMax) {
  Eng e = make_leader({}, 1);
  (void)complete_storage(e, e.take_commands(), Time(1002));
  e.step(ClientWrite<T>{1, "w"}, Time(1003));
  (void)e.take_commands();
  // No follower answers; ticks run on the deadlines the engine asks for.
  Time now(1003);
  std::vector<RespondClientWrite<T>> answers;
  while (e.state() == ServerState::Leader && now < Time(5000)) {
    now = std::max(now + Time(1), *e.next_deadline());
    e.step(Tick{}, now);
    for (auto& a : all<RespondClientWrite<T>>(e.take_commands())) answers.push_back(a);
  }
  EXPECT_EQ(e.state(), ServerState::Follower);
  EXPECT_LE(now.count(), 1001 + 600);
  ASSERT_EQ(answers.size(), 1u);
  const auto* forward = std::get_if<ForwardToLeader>(&answers[0].result.error());
  ASSERT_NE(forward, nullptr);
  // The write is not pointed back at this node, whose vote still names itself: it knows no
  // leader.
  EXPECT_EQ(forward->leader_id, std::nullopt);
  EXPECT_EQ(forward->leader_node, std::nullopt);
  EXPECT_EQ(e.metrics().current_leader, std::nullopt);
  e.step(ClientWrite<T>{2, "after"}, now);
  const auto refused = all<RespondClientWrite<T>>(e.take_commands());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(std::get<ForwardToLeader>(refused[0].result.error()).leader_id, std::nullopt);
}

}  // namespace
}  // namespace vorn::raft::engine

namespace vorn::raft::engine {
namespace {

// A sole voter (id 1) restarted with entries 0..last committed, none applied yet: the restart
// applies them in batches of `batch`.
Eng applying_node(Index last, std::uint64_t every, std::uint64_t keep, std::size_t batch) {
  InitialState<T> s;
  s.vote = Vote{{1, 1}, true};
  s.entries.push_back(member_entry({1}));
  for (Index i = 1; i <= last; ++i) s.entries.push_back(normal(1, 1, i));
  s.committed = lid(1, 1, last);
  Config c = config();
  c.snapshot_policy = LogsSinceLast{every};
  c.max_in_snapshot_log_to_keep = keep;
  Limits l;
  l.max_apply_batch = batch;
  return Eng(1, c, std::move(s), 3, Time(0), l);
}

// Answers the outstanding apply batch; returns the commands that follow.
Cmds finish_apply(Eng& e, const Cmds& cmds, Time now) {
  auto applies = all<ApplyEntries<T>>(cmds);
  EXPECT_EQ(applies.size(), 1u);
  if (applies.empty()) return {};
  e.step(ApplyDone<T>{std::vector<std::size_t>(applies[0].entries.size(), 0)}, now);
  return e.take_commands();
}

TEST(EngineSnapshotTest, PolicyAsksForOneBuildAfterEnoughAppliesAndPurgesBehindIt) {
  Eng e = applying_node(20, 8, 3, 5);
  Cmds cmds = e.take_commands();
  cmds = finish_apply(e, cmds, Time(1));  // 0..4 applied: five entries, below the policy
  EXPECT_TRUE(all<BuildSnapshot>(cmds).empty());
  cmds = finish_apply(e, cmds, Time(2));  // 5..9: ten entries since no snapshot
  EXPECT_EQ(all<BuildSnapshot>(cmds).size(), 1u);
  cmds = finish_apply(e, cmds, Time(3));  // 10..14: the build is still running
  EXPECT_TRUE(all<BuildSnapshot>(cmds).empty());
  EXPECT_TRUE(all<PurgeLog>(cmds).empty());

  // The state machine built a snapshot of index 9: the log is purged up to 9 - 3.
  const SnapshotMeta meta{lid(1, 1, 9), StoredMembership{initial_log_id(), voters({1})}, "s-9"};
  e.step(SnapshotBuilt{meta}, Time(4));
  Cmds after = e.take_commands();
  auto purges = all<PurgeLog>(after);
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].upto, lid(1, 1, 6));
  EXPECT_EQ(e.metrics().snapshot, lid(1, 1, 9));
  EXPECT_EQ(e.metrics().purged, lid(1, 1, 6));
  EXPECT_EQ(e.entries().front().log_id, lid(1, 1, 7));
  // The purged membership entry still defines the membership.
  EXPECT_EQ(e.effective_membership().membership, voters({1}));
  after = complete_storage(e, after, Time(4));

  // The remaining applies are served from the kept log; the next build comes only after another
  // eight applies since the snapshot (index 17 at the earliest), and the builder may decline.
  cmds.insert(cmds.end(), after.begin(), after.end());
  cmds = finish_apply(e, cmds, Time(5));  // 15..19: ten since the snapshot
  EXPECT_EQ(all<BuildSnapshot>(cmds).size(), 1u);
  e.step(SnapshotBuilt{std::nullopt}, Time(6));
  EXPECT_TRUE(all<PurgeLog>(e.take_commands()).empty());
  cmds = finish_apply(e, cmds, Time(7));  // 20: one more since the builder declined
  EXPECT_TRUE(all<BuildSnapshot>(cmds).empty());
  EXPECT_EQ(e.applied(), lid(1, 1, 20));
  EXPECT_EQ(e.metrics().snapshot, lid(1, 1, 9));
}

// A snapshot that cannot be written (a full disk) stops nothing: the log stays, and the build is
// asked for again once snapshot_retry_after has passed.
TEST(EngineSnapshotTest, AFailedBuildKeepsTheEngineAndItsLogAndIsTriedAgainLater) {
  Eng e = applying_node(20, 8, 3, 5);
  Cmds cmds = finish_apply(e, e.take_commands(), Time(1));
  cmds = finish_apply(e, cmds, Time(2));  // 5..9: ten entries, a build
  ASSERT_EQ(all<BuildSnapshot>(cmds).size(), 1u);
  e.step(SnapshotBuildFailed{disk_full()}, Time(3));
  Cmds after = e.take_commands();
  EXPECT_TRUE(all<Stop>(after).empty());
  EXPECT_TRUE(all<PurgeLog>(after).empty());
  EXPECT_FALSE(e.metrics().running_state.has_value());
  EXPECT_FALSE(e.metrics().snapshot.has_value());
  // More applies meanwhile ask for nothing before the retry time.
  cmds.insert(cmds.end(), after.begin(), after.end());
  cmds = finish_apply(e, cmds, Time(4));
  EXPECT_TRUE(all<BuildSnapshot>(cmds).empty());
  const Time retry = Time(3) + config().snapshot_retry_after;
  ASSERT_TRUE(e.next_deadline().has_value());
  EXPECT_LE(*e.next_deadline(), retry);
  e.step(Tick{}, retry - Time(1));
  EXPECT_TRUE(all<BuildSnapshot>(e.take_commands()).empty());
  e.step(Tick{}, retry);
  ASSERT_EQ(all<BuildSnapshot>(e.take_commands()).size(), 1u);
  // This time it is written: the log behind it goes.
  e.step(SnapshotBuilt{SnapshotMeta{lid(1, 1, 14), {}, "s-14"}}, retry);
  auto purges = all<PurgeLog>(e.take_commands());
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].upto, lid(1, 1, 11));
  EXPECT_EQ(e.metrics().snapshot, lid(1, 1, 14));
}

TEST(EngineSnapshotTest, PurgeKeepsTheConfiguredTailAndNeverPassesTheApplied) {
  struct Case {
    Index snapshot;
    std::uint64_t keep;
    std::optional<Index> purged;  // expected purge point
  };
  const Case cases[] = {{9, 3, 6}, {9, 9, 0}, {9, 10, std::nullopt}, {9, 0, 9}, {4, 0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("snapshot " + std::to_string(c.snapshot) + " keep " + std::to_string(c.keep));
    Eng e = applying_node(12, 1, c.keep, 10);
    Cmds cmds = finish_apply(e, e.take_commands(), Time(1));  // 0..9 applied, 10..12 not yet
    ASSERT_EQ(all<BuildSnapshot>(cmds).size(), 1u);
    e.step(SnapshotBuilt{SnapshotMeta{lid(1, 1, c.snapshot), {}, "s"}}, Time(2));
    auto purges = all<PurgeLog>(e.take_commands());
    if (!c.purged) {
      EXPECT_TRUE(purges.empty());
      EXPECT_FALSE(e.last_purged().has_value());
    } else {
      ASSERT_EQ(purges.size(), 1u);
      EXPECT_EQ(purges[0].upto, lid(*c.purged == 0 ? 0 : 1, *c.purged == 0 ? 0 : 1, *c.purged));
      EXPECT_EQ(e.entries().front().log_id.index, *c.purged + 1);
    }
    EXPECT_EQ(e.last_log_id(), lid(1, 1, 12));
  }
}

// A node whose membership names no other member keeps none of the log a snapshot covers when
// told so; beside a learner, which may still read that tail, and by default it keeps the
// configured one.
TEST(EngineSnapshotTest, ANodeAloneKeepsNoLogBehindASnapshotWhenToldSo) {
  struct Case {
    const char* name;
    bool keep_alone;
    bool learner;
    Index purged;
  };
  const Case cases[] = {{"alone, told so", false, false, 9},
                        {"alone, by default", true, false, 6},
                        {"beside a learner, told so", false, true, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitialState<T> s;
    s.vote = Vote{{1, 1}, true};
    Membership members = voters({1});
    if (c.learner) members.nodes[2] = raft::Node{"n2:1"};
    s.entries.push_back(Entry<T>{initial_log_id(), members});
    for (Index i = 1; i <= 12; ++i) s.entries.push_back(normal(1, 1, i));
    s.committed = lid(1, 1, 12);
    Config cfg = config();
    cfg.snapshot_policy = LogsSinceLast{1};
    cfg.max_in_snapshot_log_to_keep = 3;
    cfg.keep_log_behind_snapshot_alone = c.keep_alone;
    Limits l;
    l.max_apply_batch = 10;
    Eng e(1, cfg, std::move(s), 3, Time(0), l);
    Cmds cmds = finish_apply(e, e.take_commands(), Time(1));  // 0..9 applied
    ASSERT_EQ(all<BuildSnapshot>(cmds).size(), 1u);
    e.step(SnapshotBuilt{SnapshotMeta{lid(1, 1, 9), {}, "s"}}, Time(2));
    auto purges = all<PurgeLog>(e.take_commands());
    ASSERT_EQ(purges.size(), 1u);
    EXPECT_EQ(purges[0].upto, lid(1, 1, c.purged));
    EXPECT_EQ(e.entries().front().log_id.index, c.purged + 1);
    EXPECT_EQ(e.last_log_id(), lid(1, 1, 12));
  }
}

// A single voter with 30 committed entries of 100 payload bytes each, applied four at a time
// under `c` with a count policy (10,000) that none of these tests reaches.
Eng hundred_byte_entries(Config c) {
  InitialState<T> s;
  s.vote = Vote{{1, 1}, true};
  s.entries.push_back(member_entry({1}));
  for (Index i = 1; i <= 30; ++i) s.entries.push_back(normal(1, 1, i, std::string(100, 'p')));
  s.committed = lid(1, 1, 30);
  c.snapshot_policy = LogsSinceLast{10000};
  Limits l;
  l.max_apply_batch = 4;
  return Eng(1, c, std::move(s), 3, Time(0), l);
}

// Large entries: a snapshot comes once the applied entries hold enough bytes, long before their
// count reaches the policy, and the tail kept behind it is cut to its byte bound.
TEST(EngineSnapshotTest, LargeEntriesAskForASnapshotByTheirBytesAndKeepATailBoundedByBytes) {
  Config c = config();
  c.max_in_snapshot_log_to_keep = 500;
  c.snapshot_log_bytes = 1000;
  c.max_in_snapshot_log_bytes_to_keep = 350;
  Eng e = hundred_byte_entries(c);
  Cmds cmds = e.take_commands();
  cmds = finish_apply(e, cmds, Time(1));  // 0..3: 300 bytes
  cmds = finish_apply(e, cmds, Time(2));  // 4..7: 700
  EXPECT_TRUE(all<BuildSnapshot>(cmds).empty());
  cmds = finish_apply(e, cmds, Time(3));  // 8..11: 1,100 bytes, 12 entries
  ASSERT_EQ(all<BuildSnapshot>(cmds).size(), 1u);

  // Of the 500 entries the count would keep, the bytes allow three (300 of 350 bytes).
  e.step(SnapshotBuilt{snap_meta(lid(1, 1, 11), "s-11")}, Time(4));
  Cmds after = e.take_commands();
  auto purges = all<PurgeLog>(after);
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].upto, lid(1, 1, 8));
  EXPECT_EQ(e.entries().front().log_id.index, 9u);
  after = complete_storage(e, after, Time(4));

  // The count starts again at the snapshot: 12..19 hold 800 bytes, 12..23 1,200.
  cmds.insert(cmds.end(), after.begin(), after.end());
  cmds = finish_apply(e, cmds, Time(5));  // 12..15
  cmds = finish_apply(e, cmds, Time(6));  // 16..19
  EXPECT_TRUE(all<BuildSnapshot>(cmds).empty());
  cmds = finish_apply(e, cmds, Time(7));  // 20..23
  EXPECT_EQ(all<BuildSnapshot>(cmds).size(), 1u);
}

// A burst whose entries stay under every bound: once nothing was applied for the idle time, a
// Tick asks for a snapshot if they hold enough bytes, and wakes the engine for it; a quiet log
// with too few bytes asks for none.
TEST(EngineSnapshotTest, AnIdleLogWithEnoughBytesAsksForASnapshot) {
  Config c = config();
  c.snapshot_log_bytes = 100000;
  c.idle_snapshot_log_bytes = 500;
  c.idle_snapshot_after = Time(1000);
  Eng e = hundred_byte_entries(c);
  Cmds cmds = e.take_commands();
  cmds = finish_apply(e, cmds, Time(1));  // 0..3: 300 bytes
  e.step(Tick{}, Time(500));
  cmds = finish_apply(e, cmds, Time(600));  // 4..7: 700 bytes, the quiet starts again
  ASSERT_TRUE(e.next_deadline());
  EXPECT_LE(*e.next_deadline(), Time(1600));
  e.step(Tick{}, Time(1200));
  EXPECT_TRUE(all<BuildSnapshot>(e.take_commands()).empty()) << "600 ms of quiet";
  e.step(Tick{}, Time(1600));
  ASSERT_EQ(all<BuildSnapshot>(e.take_commands()).size(), 1u);

  e.step(SnapshotBuilt{snap_meta(lid(1, 1, 7), "s-7")}, Time(1601));
  Cmds after = complete_storage(e, e.take_commands(), Time(1601));
  cmds.insert(cmds.end(), after.begin(), after.end());
  cmds = finish_apply(e, cmds, Time(1700));  // 8..11: 400 bytes since the snapshot
  e.step(Tick{}, Time(2700));
  EXPECT_TRUE(all<BuildSnapshot>(e.take_commands()).empty()) << "400 bytes are not enough";
  e.step(Tick{}, Time(5000));
  EXPECT_TRUE(all<BuildSnapshot>(e.take_commands()).empty()) << "asked once a quiet";
}

TEST(EngineSnapshotTest, SnapshotAheadOfTheAppliesStopsTheEngine) {
  Eng e = applying_node(12, 1, 0, 10);
  Cmds cmds = finish_apply(e, e.take_commands(), Time(1));  // 0..9 applied, 10..12 issued
  ASSERT_EQ(all<BuildSnapshot>(cmds).size(), 1u);
  e.step(SnapshotBuilt{snap_meta(lid(1, 1, 13), "s")}, Time(2));
  cmds = e.take_commands();
  EXPECT_TRUE(e.stopped());
  EXPECT_TRUE(all<PurgeLog>(cmds).empty());
  EXPECT_EQ(all<Stop>(cmds).size(), 1u);
}

// A crash after the snapshot was built but before the purge was durable: the restart finds the
// whole log and a state machine ahead of the committed mark, and carries on from there.
// A node stopped after its snapshot was built but before the purge behind it reached storage
// purges at start.
TEST(EngineSnapshotTest, RestartRedoesAPurgeThatWasLost) {
  InitialState<T> s;
  s.vote = Vote{{1, 1}, true};
  s.entries.push_back(member_entry({1}));
  for (Index i = 1; i <= 60; ++i) s.entries.push_back(normal(1, 1, i));
  s.committed = lid(1, 1, 60);
  s.applied = lid(1, 1, 40);
  s.applied_membership = StoredMembership{initial_log_id(), voters({1})};
  s.snapshot = snap_meta(lid(1, 1, 40), "s-40");
  Config c = config();
  c.snapshot_policy = LogsSinceLast{1000};
  c.max_in_snapshot_log_to_keep = 10;
  Eng e(1, c, std::move(s), 3, Time(0));
  auto purges = all<PurgeLog>(e.take_commands());
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].upto, lid(1, 1, 30));
  EXPECT_EQ(e.last_purged(), lid(1, 1, 30));
  EXPECT_EQ(e.metrics().snapshot, lid(1, 1, 40));
}

// A state machine that keeps its applies durably can come back ahead of the whole log and of its
// current snapshot: the log restarts after the applied state, purged up to it, and a snapshot of
// that state is asked for at once. Without it the purge point stayed ahead of the only snapshot,
// and a leader sent a follower that snapshot, which ends before the entries it needs, forever.
TEST(EngineSnapshotTest, RestartWithAppliesBeyondTheLogAndTheSnapshotBuildsOneAtOnce) {
  InitialState<T> s;
  s.vote = Vote{{1, 1}, true};
  s.last_purged = lid(1, 1, 20);
  for (Index i = 21; i <= 30; ++i) s.entries.push_back(normal(1, 1, i));
  s.committed = lid(1, 1, 30);
  s.applied = lid(1, 1, 50);
  s.applied_membership = StoredMembership{initial_log_id(), voters({1})};
  s.snapshot = snap_meta(lid(1, 1, 40), "s-40");
  Eng e(1, config(), std::move(s), 3, Time(0));
  Cmds cmds = e.take_commands();
  ASSERT_EQ(all<PurgeLog>(cmds).size(), 1u);
  EXPECT_EQ(e.last_purged(), lid(1, 1, 50));
  ASSERT_EQ(all<BuildSnapshot>(cmds).size(), 1u);
  e.step(SnapshotBuilt{snap_meta(lid(1, 1, 50), "s-50")}, Time(1));
  (void)e.take_commands();
  EXPECT_EQ(e.metrics().snapshot, lid(1, 1, 50));
}

TEST(EngineSnapshotTest, RestartBetweenSnapshotAndPurgeKeepsTheLogAndAppliesOnlyWhatIsNew) {
  InitialState<T> s;
  s.vote = Vote{{1, 1}, true};
  s.entries.push_back(member_entry({1}));
  for (Index i = 1; i <= 12; ++i) s.entries.push_back(normal(1, 1, i));
  s.committed = lid(1, 1, 5);  // the committed mark lagged behind the snapshot
  s.applied = lid(1, 1, 9);
  s.applied_membership = StoredMembership{initial_log_id(), voters({1})};
  Config c = config();
  c.snapshot_policy = LogsSinceLast{3};
  c.max_in_snapshot_log_to_keep = 2;
  Eng e(1, c, std::move(s), 3, Time(0));
  Cmds cmds = e.take_commands();
  EXPECT_TRUE(all<PurgeLog>(cmds).empty());
  EXPECT_TRUE(all<TruncateLog>(cmds).empty());
  EXPECT_TRUE(all<ApplyEntries<T>>(cmds).empty());  // nothing committed beyond the snapshot
  EXPECT_EQ(e.committed(), lid(1, 1, 9));
  EXPECT_EQ(e.last_log_id(), lid(1, 1, 12));
}

}  // namespace
}  // namespace vorn::raft::engine

namespace vorn::raft::engine {
namespace {

TEST(EngineSnapshotTest, ChunksHaveConsecutiveOffsetsAtMostTheCapAndOneDone) {
  struct Case {
    std::size_t size;
    std::uint64_t cap;
    std::vector<std::uint64_t> offsets;
  };
  const Case cases[] = {{0, 4, {0}}, {3, 4, {0}}, {4, 4, {0}}, {5, 2, {0, 2, 4}}, {6, 3, {0, 3}}};
  const Vote v = leader_vote(2, 1);
  const SnapshotMeta meta = snap_meta(lid(2, 1, 9), "s-9");
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " cap " + std::to_string(c.cap));
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < c.size; ++i) data.push_back(static_cast<std::uint8_t>(i));
    const auto chunks = snapshot_chunks(v, meta, data, c.cap);
    ASSERT_EQ(chunks.size(), c.offsets.size());
    std::vector<std::uint8_t> joined;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      EXPECT_EQ(chunks[k].offset, c.offsets[k]);
      EXPECT_EQ(chunks[k].offset, joined.size());
      EXPECT_LE(chunks[k].data.size(), c.cap);
      EXPECT_EQ(chunks[k].done, k + 1 == chunks.size());
      EXPECT_EQ(chunks[k].meta, meta);
      EXPECT_EQ(chunks[k].vote, v);
      joined.insert(joined.end(), chunks[k].data.begin(), chunks[k].data.end());
    }
    EXPECT_EQ(joined, data);
  }
}

// A leader whose log starts after a purge at index 10.
Eng purged_leader() {
  InitialState<T> s;
  s.vote = Vote{{1, 1}, true};
  s.last_purged = lid(1, 1, 10);
  for (Index i = 11; i <= 15; ++i) s.entries.push_back(normal(1, 1, i));
  s.committed = lid(1, 1, 15);
  s.applied = lid(1, 1, 15);
  s.applied_membership = StoredMembership{initial_log_id(), voters({1, 2, 3})};
  Config c = config();
  c.snapshot_max_chunk_size = 4096;
  c.max_payload_entries = 100;
  Eng e(1, c, std::move(s), 3, Time(0));
  e.step(Tick{}, Time(1000));
  auto cmds = complete_storage(e, grant_pre_votes(e, e.take_commands(), Time(1000)), Time(1000));
  auto votes = all<SendVote>(cmds);
  EXPECT_EQ(votes.size(), 2u);
  e.step(VoteReply{votes[0].target, votes[0].call, VoteResponse{e.vote(), true, std::nullopt}},
         Time(1001));
  EXPECT_EQ(e.state(), ServerState::Leader);
  return e;
}

// Answers Conflict to every append `target` gets until the leader sends it a snapshot; `cmds`
// ends as the commands that came with it.
std::optional<SendSnapshot> conflict_until_snapshot(Eng& e, Cmds& cmds, NodeId target) {
  for (int round = 0; round < 10; ++round) {
    for (const auto& a : all<SendAppend<T>>(cmds)) {
      if (a.target != target) continue;
      e.step(AppendReply{target, a.call, AppendEntriesResponse{AppendEntriesResponse::Conflict{}}},
             Time(1003));
    }
    cmds = e.take_commands();
    for (const auto& x : all<SendSnapshot>(cmds)) {
      if (x.target == target) return x;
    }
  }
  return std::nullopt;
}

TEST(EngineSnapshotTest, LeaderSendsTheSnapshotToAFollowerBehindThePurgeAndResumesAfterIt) {
  Eng e = purged_leader();
  Cmds cmds = complete_storage(e, e.take_commands(), Time(1002));
  // Follower 2 answers Conflict until the leader has stepped back behind its purge point.
  std::optional<SendSnapshot> snap = conflict_until_snapshot(e, cmds, 2);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->vote, e.vote());
  EXPECT_EQ(snap->max_chunk, 4096u);
  EXPECT_EQ(snap->ttl, config().install_snapshot_timeout);

  // While the transfer runs, heartbeats carry no position and no entries, and no second
  // transfer starts.
  e.step(Tick{}, Time(1100));
  cmds = e.take_commands();
  EXPECT_TRUE(all<SendSnapshot>(cmds).empty());
  for (const auto& a : all<SendAppend<T>>(cmds)) {
    if (a.target != 2) continue;
    EXPECT_FALSE(a.req.prev_log_id.has_value());
    EXPECT_TRUE(a.req.entries.empty());
  }

  const SnapshotMeta meta{lid(1, 1, 13), StoredMembership{initial_log_id(), voters({1, 2, 3})},
                          "s-13"};
  e.step(SnapshotReply{2, snap->call, meta, InstallSnapshotResponse{e.vote()}}, Time(1101));
  EXPECT_EQ((*e.metrics().replication)[2], lid(1, 1, 13));
  cmds = e.take_commands();
  bool resumed = false;
  for (const auto& a : all<SendAppend<T>>(cmds)) {
    if (a.target != 2 || a.req.entries.empty()) continue;
    EXPECT_EQ(a.req.prev_log_id, lid(1, 1, 13));
    EXPECT_EQ(a.req.entries.front().log_id.index, 14u);
    resumed = true;
  }
  EXPECT_TRUE(resumed);
}

TEST(EngineSnapshotTest, FailedOrRefusedTransferIsRetriedAndAHigherVoteDeposes) {
  Eng e = purged_leader();
  Cmds cmds = complete_storage(e, e.take_commands(), Time(1002));
  auto find_snapshot = [&](const Cmds& cs) {
    std::optional<SendSnapshot> s;
    for (const auto& x : all<SendSnapshot>(cs)) {
      if (x.target == 3) s = x;
    }
    return s;
  };
  std::optional<SendSnapshot> snap = conflict_until_snapshot(e, cmds, 3);
  ASSERT_TRUE(snap.has_value());
  // A mismatch from the receiver: nothing is matched, and the transfer starts over later.
  e.step(SnapshotReply{3, snap->call, std::nullopt,
                       err(RpcError<SnapshotMismatch>{RemoteError<SnapshotMismatch>{
                           3, RaftError<SnapshotMismatch>{SnapshotMismatch{}}}})},
         Time(1004));
  EXPECT_FALSE((*e.metrics().replication)[3].has_value());
  EXPECT_FALSE(find_snapshot(e.take_commands()).has_value());
  e.step(Tick{}, Time(1100));
  snap = find_snapshot(e.take_commands());
  ASSERT_TRUE(snap.has_value());
  // A follower that answers with a higher committed vote: the leader steps down.
  const Vote higher = leader_vote(e.vote().leader_id.term + 1, 2);
  e.step(
      // The driver stops at that answer and reports no snapshot as sent.
      SnapshotReply{3, snap->call, std::nullopt, InstallSnapshotResponse{higher}}, Time(1101));
  EXPECT_EQ(e.state(), ServerState::Follower);
  EXPECT_EQ(e.vote(), higher);
}

// A follower that answers, but cannot install the snapshot it needs, stays behind: the leader
// does not count it as reachable (it answers every heartbeat, and a transfer sent again may run
// out of time) until a snapshot is delivered.
TEST(EngineSnapshotTest, AFollowerThatCannotInstallTheSnapshotIsNotReachableUntilOneIsDelivered) {
  Eng e = purged_leader();
  Cmds cmds = complete_storage(e, e.take_commands(), Time(1002));
  std::optional<SendSnapshot> snap = conflict_until_snapshot(e, cmds, 2);
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(e.metrics().reachable->contains(2));
  e.step(SnapshotReply{2, snap->call, std::nullopt,
                       err(RpcError<SnapshotMismatch>{RemoteError<SnapshotMismatch>{
                           2, RaftError<SnapshotMismatch>{Fatal{disk_full()}}}})},
         Time(1004));
  EXPECT_FALSE(e.metrics().reachable->contains(2));
  // It goes on answering the probes (Conflict: it lacks what was purged) and is sent the
  // snapshot again; it still does not count as reachable.
  Time now(1004);
  const auto sent_again = [&]() {
    std::optional<SendSnapshot> sent;
    for (int round = 0; round < 40 && !sent; ++round) {
      now = std::max(now + Time(1), *e.next_deadline());
      e.step(Tick{}, now);
      cmds = e.take_commands();
      for (const auto& a : all<SendAppend<T>>(cmds)) {
        if (a.target != 2) continue;
        e.step(AppendReply{2, a.call, AppendEntriesResponse{AppendEntriesResponse::Conflict{}}},
               now);
      }
      const Cmds answered = e.take_commands();
      cmds.insert(cmds.end(), answered.begin(), answered.end());
      for (const auto& x : all<SendSnapshot>(cmds)) {
        if (x.target == 2) sent = x;
      }
      EXPECT_FALSE(e.metrics().reachable->contains(2));
    }
    return sent;
  };
  const std::optional<SendSnapshot> again = sent_again();
  ASSERT_TRUE(again.has_value());
  // While that transfer is on its way it is sent heartbeats without a position, which it
  // answers with success: they match nothing, and it is still not counted.
  bool beat = false;
  for (int round = 0; round < 40 && !beat; ++round) {
    now = std::max(now + Time(1), *e.next_deadline());
    e.step(Tick{}, now);
    for (const auto& a : all<SendAppend<T>>(e.take_commands())) {
      if (a.target != 2) continue;
      EXPECT_FALSE(a.req.prev_log_id.has_value());
      EXPECT_TRUE(a.req.entries.empty());
      e.step(AppendReply{2, a.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}}, now);
      beat = true;
    }
    EXPECT_FALSE(e.metrics().reachable->contains(2));
  }
  ASSERT_TRUE(beat);
  // A transfer that runs out of time says nothing new of it: still not counted.
  now = now + Time(1);
  e.step(SnapshotReply{2, again->call, std::nullopt,
                       err(RpcError<SnapshotMismatch>{RpcTimeout{RpcKind::InstallSnapshot, 1, 2,
                                                                 std::chrono::milliseconds(100)}})},
         now);
  EXPECT_FALSE(e.metrics().reachable->contains(2));
  const std::optional<SendSnapshot> third = sent_again();
  ASSERT_TRUE(third.has_value());
  const SnapshotMeta meta{lid(1, 1, 13), StoredMembership{initial_log_id(), voters({1, 2, 3})},
                          "s-13"};
  e.step(SnapshotReply{2, third->call, meta, InstallSnapshotResponse{e.vote()}}, now + Time(1));
  EXPECT_TRUE(e.metrics().reachable->contains(2));
}

// A transfer that does not arrive (unreachable, a mismatch) says nothing of the follower's
// ability to install: it is counted by whether it answers, as before.
TEST(EngineSnapshotTest, AnUndeliveredSnapshotLeavesTheTargetReachableWhileItAnswers) {
  Eng e = purged_leader();
  Cmds cmds = complete_storage(e, e.take_commands(), Time(1002));
  std::optional<SendSnapshot> snap = conflict_until_snapshot(e, cmds, 2);
  ASSERT_TRUE(snap.has_value());
  e.step(SnapshotReply{2, snap->call, std::nullopt,
                       err(RpcError<SnapshotMismatch>{RemoteError<SnapshotMismatch>{
                           2, RaftError<SnapshotMismatch>{SnapshotMismatch{}}}})},
         Time(1004));
  EXPECT_TRUE(e.metrics().reachable->contains(2));
}

TEST(EngineSnapshotTest, ASecondSnapshotWhileOneIsInstallingIsRefused) {
  Eng e = follower({});
  const Vote lv = leader_vote(3, 1);
  auto one = [&](RequestId id, std::string sid, Index last) {
    return SnapshotIn{id, InstallSnapshotRequest{lv, snap_meta(lid(2, 1, last), sid), 0, {1}, true},
                      std::make_shared<SnapshotData>()};
  };
  e.step(one(1, "a", 5), Time(1));
  auto cmds = complete_storage(e, e.take_commands(), Time(1));
  ASSERT_EQ(all<InstallSnapshotData>(cmds).size(), 1u);
  e.step(one(2, "b", 8), Time(2));
  auto r = all<RespondSnapshot>(e.take_commands());
  ASSERT_EQ(r.size(), 1u);
  ASSERT_FALSE(r[0].result.has_value());
  EXPECT_TRUE(std::holds_alternative<SnapshotMismatch>(r[0].result.error().v));
}

}  // namespace
}  // namespace vorn::raft::engine

namespace vorn::raft::engine {
namespace {

// Drives a leader: completes its storage, lets the followers in `alive` acknowledge every
// append, performs its applies and gives the answers they carry, until nothing is left to do.
// Appends to other targets are kept in `parked` unanswered. Returns the client answers given
// meanwhile.
std::vector<RespondClientWrite<T>> settle(Eng& e, Cmds cmds, const std::set<NodeId>& alive,
                                          std::vector<SendAppend<T>>& parked, Time now) {
  std::vector<RespondClientWrite<T>> answers;
  for (int round = 0; round < 100 && !cmds.empty(); ++round) {
    Cmds next;
    for (auto& c : cmds) {
      if (auto seq = seq_of(c)) {
        e.step(StorageDone{*seq}, now);
      } else if (auto* s = std::get_if<SendAppend<T>>(&c)) {
        if (alive.count(s->target)) {
          e.step(AppendReply{s->target, s->call,
                             AppendEntriesResponse{AppendEntriesResponse::Success{}}},
                 now);
        } else {
          parked.push_back(*s);
        }
      } else if (auto* a = std::get_if<ApplyEntries<T>>(&c)) {
        std::vector<std::size_t> responses(a->entries.size(), 0);
        for (auto& r : applied_answers<T>(a->waiters, responses)) answers.push_back(std::move(r));
        e.step(ApplyDone<T>{std::move(responses)}, now);
      } else if (auto* r = std::get_if<RespondClientWrite<T>>(&c)) {
        answers.push_back(*r);
      }
      auto more = e.take_commands();
      next.insert(next.end(), more.begin(), more.end());
    }
    cmds = std::move(next);
  }
  return answers;
}

ChangeMembership change(RequestId id, ChangeMembers::AddNodes c) {
  return ChangeMembership{id, ChangeMembers{std::move(c)}, true};
}
ChangeMembership change(RequestId id, ChangeMembers::AddVoterIds c) {
  return ChangeMembership{id, ChangeMembers{std::move(c)}, true};
}
ChangeMembership change(RequestId id, ChangeMembers::RemoveVoters c, bool retain) {
  return ChangeMembership{id, ChangeMembers{std::move(c)}, retain};
}

const ChangeMembershipError* change_error(const RespondClientWrite<T>& r) {
  if (r.result) return nullptr;
  return std::get_if<ChangeMembershipError>(&r.result.error());
}

// One change at a time; a learner is replicated to but not counted until promoted, and then is.
TEST(EngineMembershipTest, OneChangeAtATimeLearnersReplicateAndCountOncePromoted) {
  Eng e = make_leader({}, 1);
  std::vector<SendAppend<T>> parked;
  Cmds cmds = e.take_commands();
  // Until an entry of its own term is committed, the leader takes no change.
  e.step(change(10, ChangeMembers::AddNodes{{{4, raft::Node{"n4:1"}}}}), Time(1001));
  auto early = all<RespondClientWrite<T>>(e.take_commands());
  ASSERT_EQ(early.size(), 1u);
  ASSERT_NE(change_error(early[0]), nullptr);
  EXPECT_EQ(*change_error(early[0]),
            (ChangeMembershipError{InProgress{std::nullopt, initial_log_id()}}));
  (void)settle(e, cmds, {2, 3}, parked, Time(1002));
  ASSERT_EQ(e.committed(), lid(2, 1, 1));

  // Add learner 4: one entry, committed by 1, 2 and 3 alone; 4 is a replication target.
  e.step(change(11, ChangeMembers::AddNodes{{{4, raft::Node{"n4:1"}}}}), Time(1003));
  cmds = e.take_commands();
  EXPECT_FALSE(all<SendAppend<T>>(cmds).empty());
  EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](const Command<T>& c) {
    const auto* s = std::get_if<SendAppend<T>>(&c);
    return s && s->target == 4;
  }));
  // A second change while the first is uncommitted is refused.
  e.step(change(12, ChangeMembers::AddVoterIds{{4}}), Time(1003));
  auto busy = all<RespondClientWrite<T>>(e.take_commands());
  ASSERT_EQ(busy.size(), 1u);
  ASSERT_NE(change_error(busy[0]), nullptr);
  EXPECT_EQ(*change_error(busy[0]),
            (ChangeMembershipError{InProgress{initial_log_id(), lid(2, 1, 2)}}));
  auto answers = settle(e, cmds, {2, 3}, parked, Time(1004));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].result.has_value());
  EXPECT_EQ(answers[0].result.value().log_id, lid(2, 1, 2));
  ASSERT_TRUE(answers[0].result.value().membership.has_value());
  EXPECT_EQ(answers[0].result.value().membership->learner_ids(), (std::set<NodeId>{4}));
  auto m = e.metrics();
  ASSERT_TRUE(m.replication.has_value());
  EXPECT_EQ(m.replication->count(4), 1u);
  EXPECT_EQ(m.replication->at(4), std::nullopt);  // nothing acknowledged by 4 yet
  EXPECT_EQ(m.replication->at(2), lid(2, 1, 2));

  // Promote 4 (one voter more: a single entry). With 3 and 4 silent, 1 and 2 are not a
  // majority of four voters: nothing commits until 4 answers.
  e.step(change(13, ChangeMembers::AddVoterIds{{4}}), Time(1005));
  answers = settle(e, e.take_commands(), {2}, parked, Time(1006));
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(e.committed(), lid(2, 1, 2));
  EXPECT_TRUE(e.metrics().membership_config.membership.is_voter(4));
  Cmds revived;
  for (const auto& s : std::exchange(parked, {})) {
    if (s.target != 4) continue;
    e.step(AppendReply{4, s.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}},
           Time(1007));
    auto more = e.take_commands();
    revived.insert(revived.end(), more.begin(), more.end());
  }
  answers = settle(e, revived, {2, 4}, parked, Time(1008));
  EXPECT_EQ(e.committed(), lid(2, 1, 3));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].result.has_value());
}

// A leader that removes itself keeps leading until the change commits, answers it once applied,
// then steps down to a learner that never campaigns.
TEST(EngineMembershipTest, LeaderRemovedFromTheVotersStepsDownOnceTheChangeCommits) {
  Eng e = make_leader({}, 1);
  std::vector<SendAppend<T>> parked;
  (void)settle(e, e.take_commands(), {2, 3}, parked, Time(1002));
  e.step(change(20, ChangeMembers::RemoveVoters{{1}}, true), Time(1003));
  Cmds cmds = e.take_commands();
  EXPECT_EQ(e.state(), ServerState::Leader);
  auto answers = settle(e, cmds, {2, 3}, parked, Time(1004));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].result.has_value());
  EXPECT_EQ(answers[0].result.value().membership->voter_ids(), (std::set<NodeId>{2, 3}));
  EXPECT_EQ(e.state(), ServerState::Learner);
  EXPECT_EQ(e.next_deadline(), std::nullopt);
  // Without retain the removed voter leaves the nodes as well.
  Eng f = make_leader({}, 1);
  (void)settle(f, f.take_commands(), {2, 3}, parked, Time(1002));
  f.step(change(21, ChangeMembers::RemoveVoters{{3}}, false), Time(1003));
  answers = settle(f, f.take_commands(), {2}, parked, Time(1004));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].result.has_value());
  EXPECT_EQ(f.metrics().membership_config.membership.nodes.count(3), 0u);
  EXPECT_EQ(f.metrics().replication->count(3), 0u);
}

// A change that needs a joint entry answers after the final entry; losing leadership before the
// joint entry commits answers ForwardToLeader.
TEST(EngineMembershipTest, JointChangeAppendsTheFinalEntryOnceTheJointOneCommits) {
  Eng e = make_leader({}, 1);
  std::vector<SendAppend<T>> parked;
  (void)settle(e, e.take_commands(), {2, 3}, parked, Time(1002));
  e.step(change(30, ChangeMembers::AddNodes{{{4, raft::Node{"n4:1"}}, {5, raft::Node{"n5:1"}}}}),
         Time(1003));
  (void)settle(e, e.take_commands(), {2, 3}, parked, Time(1004));
  e.step(change(31, ChangeMembers::AddVoterIds{{4, 5}}), Time(1005));
  Cmds cmds = e.take_commands();
  EXPECT_TRUE(e.metrics().membership_config.membership.is_joint());
  auto answers = settle(e, cmds, {2, 3, 4, 5}, parked, Time(1006));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].result.has_value());
  EXPECT_EQ(answers[0].result.value().log_id.index, 4u);  // joint at 3, final at 4
  EXPECT_EQ(answers[0].result.value().membership->configs,
            (std::vector<std::set<NodeId>>{{1, 2, 3, 4, 5}}));

  Eng f = make_leader({}, 1);
  (void)settle(f, f.take_commands(), {2, 3}, parked, Time(1002));
  f.step(change(32, ChangeMembers::AddNodes{{{4, raft::Node{"n4:1"}}, {5, raft::Node{"n5:1"}}}}),
         Time(1003));
  (void)settle(f, f.take_commands(), {2, 3}, parked, Time(1004));
  f.step(change(33, ChangeMembers::AddVoterIds{{4, 5}}), Time(1005));
  (void)f.take_commands();
  f.step(AppendIn<T>{77, AppendEntriesRequest<T>{leader_vote(9, 2), std::nullopt, {}, {}}},
         Time(1006));
  auto lost = all<RespondClientWrite<T>>(f.take_commands());
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_FALSE(lost[0].result.has_value());
  EXPECT_TRUE(std::holds_alternative<ForwardToLeader>(lost[0].result.error()));
}

}  // namespace
}  // namespace vorn::raft::engine

namespace vorn::raft::engine {
namespace {

// A leader that removed itself and lost office before the change committed still campaigns (the
// others may need its vote and cannot get it with their shorter logs), counting votes by the new
// membership; it then commits the change and steps down.
TEST(EngineMembershipTest, LeaderThatLostOfficeMidRemovalFinishesItsOwnRemoval) {
  Eng e = make_leader({}, 1);
  std::vector<SendAppend<T>> parked;
  (void)settle(e, e.take_commands(), {2, 3}, parked, Time(1002));
  e.step(ChangeMembership{40, ChangeMembers{ChangeMembers::RemoveVoters{{1}}}, true}, Time(1003));
  (void)settle(e, e.take_commands(), {}, parked, Time(1003));  // nobody answers
  Time now(1003);
  std::vector<RespondClientWrite<T>> answers;
  while (e.state() == ServerState::Leader && now < Time(5000)) {
    now = std::max(now + Time(1), *e.next_deadline());
    e.step(Tick{}, now);
    for (auto& a : all<RespondClientWrite<T>>(e.take_commands())) answers.push_back(a);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ForwardToLeader>(answers[0].result.error()));
  // Not a voter of its latest membership, but of the committed one: it campaigns.
  EXPECT_FALSE(e.metrics().membership_config.membership.is_voter(1));
  EXPECT_EQ(e.state(), ServerState::Follower);
  ASSERT_TRUE(e.next_deadline().has_value());
  now = *e.next_deadline();
  e.step(Tick{}, now);
  auto cmds = complete_storage(e, grant_pre_votes(e, e.take_commands(), now), now);
  auto votes = all<SendVote>(cmds);
  ASSERT_EQ(votes.size(), 2u);
  // One vote of {2, 3} is not a majority of the new voters; both are.
  e.step(VoteReply{votes[0].target, votes[0].call, VoteResponse{e.vote(), true, std::nullopt}},
         now);
  EXPECT_EQ(e.state(), ServerState::Candidate);
  e.step(VoteReply{votes[1].target, votes[1].call, VoteResponse{e.vote(), true, std::nullopt}},
         now);
  EXPECT_EQ(e.state(), ServerState::Leader);
  (void)settle(e, e.take_commands(), {2, 3}, parked, now);
  EXPECT_EQ(e.state(), ServerState::Learner);
  EXPECT_TRUE(cmp(e.committed(), e.metrics().membership_config.log_id) >= 0);
  EXPECT_EQ(e.next_deadline(), std::nullopt);
}

}  // namespace
}  // namespace vorn::raft::engine
