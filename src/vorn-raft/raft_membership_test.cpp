// Membership changes through the driver: learners, promotions, removals, refusals.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>

#include "vorn-raft/testing/raft_cluster.hpp"

namespace vorn::raft {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace vorn::raft::testing;
using T = U64Types;

TEST(RaftMembershipTest, LearnersCatchUpWithoutVotingAndPromotedOnesElectTheNextLeader) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(1));
    (void)co_await c.leader();
    EXPECT_EQ(co_await write_range(c.nodes.at(1), 0, 200, 4), 200u);
    co_await c.boot_blank(2);
    co_await c.boot_blank(3);
    auto added = co_await c.nodes.at(1).change_membership(add_nodes(set_of(2, 3)), true);
    EXPECT_TRUE(added.has_value());
    if (!added) co_return co_await c.stop();
    EXPECT_EQ(added->membership->learner_ids(), set_of(2, 3));
    // The learners replicate everything; the leader reports their matched log ids.
    const LogId last = added->log_id;
    const bool replicated = co_await wait_for(c.nodes.at(1).metrics(), [&](const RaftMetrics& m) {
      return m.replication && m.replication->count(2) && m.replication->count(3) &&
             m.replication->at(2) == last && m.replication->at(3) == last;
    });
    EXPECT_TRUE(replicated);
    for (NodeId id : set_of(2, 3)) {
      const bool learner = co_await wait_for(c.nodes.at(id).metrics(), [&](const RaftMetrics& m) {
        return m.state == ServerState::Learner && m.last_applied == last;
      });
      EXPECT_TRUE(learner) << std::string("node ") << id;
    }
    // Learners never campaign: with the leader gone they stay learners.
    co_await c.kill(1);
    co_await sleep(500ms);
    for (NodeId id : set_of(2, 3)) {
      const auto m = c.nodes.at(id).metrics().borrow();
      EXPECT_EQ(m.state, ServerState::Learner);
      EXPECT_EQ(m.vote.leader_id.node_id, 1u);  // still the old leader's: it never campaigned
    }
    co_await c.boot(1);
    (void)co_await c.leader();
    // Promote both (two voters more: through a joint membership), then lose the old leader:
    // the promoted voters elect a new one and keep committing.
    auto promoted = co_await change_retrying(c, promote(set_of(2, 3)), true);
    EXPECT_TRUE(promoted.has_value());
    if (promoted) {
      EXPECT_EQ(promoted->membership->configs, uniform(ids(3)));
    }
    co_await c.kill(1);
    auto next = co_await c.leader();
    EXPECT_TRUE(next.has_value() && *next != 1);
    if (next) {
      EXPECT_EQ(co_await write_range(c.nodes.at(*next), 1000, 1050, 2), 50u);
    }
    co_await c.stop();
  });
}

TEST(RaftMembershipTest, RemovingTheDownVoterOfTwoCommits) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(2));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return co_await c.stop();
    const NodeId down = *leader == 1 ? 2 : 1;
    auto first = co_await c.nodes.at(*leader).client_write(1);  // an entry of its term commits
    EXPECT_TRUE(first.has_value());
    co_await c.kill(down);
    auto r = co_await c.nodes.at(*leader).change_membership(remove_voters(set_of(down)), false);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(r->membership->voter_ids(), set_of(*leader));
      EXPECT_EQ(r->membership->nodes.count(down), 0u);
    }
    auto w = co_await c.nodes.at(*leader).client_write(21);
    EXPECT_TRUE(w.has_value() && w->data == 42u);
    co_await c.stop();
  });
}

// A promotion of K and a removal of X submitted at the same time, each retried while the other
// is in progress: both take effect, and K is never removed.
TEST(RaftMembershipTest, ConcurrentPromotionAndRemovalBothHold) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(3));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return co_await c.stop();
    const NodeId k = 4;
    co_await c.boot_blank(k);
    auto added = co_await change_retrying(c, add_nodes(set_of(k)), true);
    EXPECT_TRUE(added.has_value());
    const NodeId x = *leader == 3 ? 2 : 3;
    using Out = std::optional<Result<ClientWriteResponse<T>, ClientWriteError>>;
    auto p = std::make_shared<Out>(), rm = std::make_shared<Out>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&c, p, k]() -> asio::awaitable<void> {
          p->emplace(co_await change_retrying(c, promote(set_of(k)), true));
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&c, rm, x]() -> asio::awaitable<void> {
          rm->emplace(co_await change_retrying(c, remove_voters(set_of(x)), false));
        },
        asio::detached);
    // Each change gives up after its own 10 s; the wait for both is bounded beyond that.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while ((!*p || !*rm) && std::chrono::steady_clock::now() < end) co_await sleep(5ms);
    EXPECT_TRUE(*p && *rm) << "a change was never answered";
    if (!*p || !*rm) co_return co_await c.stop();
    EXPECT_TRUE((*p)->has_value());
    EXPECT_TRUE((*rm)->has_value());
    auto l = co_await c.leader();
    EXPECT_TRUE(l.has_value()) << "no leader after both changes";
    if (!l) co_return co_await c.stop();
    const auto m = c.nodes.at(*l).metrics().borrow().membership_config.membership;
    EXPECT_TRUE(m.is_voter(k));
    EXPECT_FALSE(m.is_voter(x));
    EXPECT_EQ(m.nodes.count(x), 0u);
    EXPECT_EQ(m.voter_ids().size(), 3u);
    // K stayed a voter in every membership committed since it was promoted.
    bool promoted = false;
    for (const auto& e : c.sms.at(*leader)->applied()) {
      const auto* m = e.membership();
      if (!m) continue;
      if (m->is_voter(k)) promoted = true;
      if (promoted) {
        EXPECT_TRUE(m->is_voter(k)) << std::string("entry ") << e.log_id.index;
      }
    }
    EXPECT_TRUE(promoted);
    co_await c.stop();
  });
}

TEST(RaftMembershipTest, ALeaderThatRemovesItselfHandsOverAndStaysALearner) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(3));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return co_await c.stop();
    // A change waits for an entry of the leader's own term to commit.
    auto first = co_await c.nodes.at(*leader).client_write(1);
    EXPECT_TRUE(first.has_value());
    auto r = co_await c.nodes.at(*leader).change_membership(remove_voters(set_of(*leader)), true);
    EXPECT_TRUE(r.has_value());
    const bool learner = co_await wait_for(c.nodes.at(*leader).metrics(), [](const RaftMetrics& m) {
      return m.state == ServerState::Learner;
    });
    EXPECT_TRUE(learner);
    std::optional<NodeId> next;
    for (int i = 0; i < 100 && (!next || *next == *leader); ++i) next = co_await c.leader();
    EXPECT_TRUE(next.has_value() && *next != *leader);
    if (next && *next != *leader) {
      auto w = co_await c.nodes.at(*next).client_write(8);
      EXPECT_TRUE(w.has_value());
      if (w) {
        const LogId id = w->log_id;
        // The retained learner keeps receiving the log.
        const bool got =
            co_await wait_for(c.nodes.at(*leader).metrics(),
                              [&](const RaftMetrics& m) { return m.last_applied == id; });
        EXPECT_TRUE(got);
      }
    }
    co_await c.stop();
  });
}

TEST(RaftMembershipTest, RefusalsAndForwarding) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(2));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return co_await c.stop();
    (void)co_await c.nodes.at(*leader).client_write(1);  // an entry of this term is committed
    auto unknown = co_await c.nodes.at(*leader).change_membership(promote(set_of(9)), true);
    EXPECT_FALSE(unknown.has_value());
    if (!unknown) {
      EXPECT_EQ(unknown.error(), ClientWriteError{ChangeMembershipError{LearnerNotFound{9}}});
    }
    auto empty = co_await c.nodes.at(*leader).change_membership(remove_voters(ids(2)), false);
    EXPECT_FALSE(empty.has_value());
    if (!empty) {
      EXPECT_EQ(empty.error(), ClientWriteError{ChangeMembershipError{EmptyMembership{}}});
    }
    const NodeId follower = *leader == 1 ? 2 : 1;
    (void)co_await wait_for(c.nodes.at(follower).metrics(),
                            [&](const RaftMetrics& m) { return m.current_leader == leader; });
    auto fwd = co_await c.nodes.at(follower).change_membership(add_nodes(set_of(5)), true);
    EXPECT_FALSE(fwd.has_value());
    if (!fwd) {
      EXPECT_TRUE(std::holds_alternative<ForwardToLeader>(fwd.error()));
    }
    Raft<T> kept = c.nodes.at(*leader);
    co_await c.stop();
    auto stopped = co_await kept.change_membership(add_nodes(set_of(5)), true);
    EXPECT_FALSE(stopped.has_value());
    if (!stopped) {
      const ClientWriteError want{Fatal{Stopped{}}};
      EXPECT_EQ(stopped.error(), want);
    }
  });
}

// A learner added after 12,000 entries, when the leader's log behind its snapshot is purged,
// catches up by the snapshot (sent in chunks of at most 1 MiB) and ends with the same state.
TEST(RaftMembershipTest, LearnerJoiningAfterTwelveThousandEntriesCatchesUpBySnapshotChunks) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    c.cfg.snapshot_policy = LogsSinceLast{10'000};
    c.cfg.max_in_snapshot_log_to_keep = 500;
    c.cfg.snapshot_max_chunk_size = 1'048'576;
    c.logs[1] = std::make_shared<Mem>();
    co_await c.boot(1);
    c.sms.at(1)->enable_snapshots(2'500'000);  // a snapshot of three chunks
    auto init = co_await c.nodes.at(1).initialize(named(set_of(1)));
    EXPECT_TRUE(init.has_value());
    (void)co_await c.leader();
    EXPECT_EQ(co_await write_range(c.nodes.at(1), 0, 12'000, 64), 12'000u);
    const bool purged = co_await wait_for(c.nodes.at(1).metrics(), [](const RaftMetrics& m) {
      return m.snapshot && m.purged && m.purged->index + 500 == m.snapshot->index;
    });
    EXPECT_TRUE(purged);

    co_await c.boot_blank(2);
    auto added = co_await c.nodes.at(1).change_membership(add_nodes(set_of(2)), true);
    EXPECT_TRUE(added.has_value());
    if (!added) co_return co_await c.stop();
    const LogId last = added->log_id;
    const bool caught_up = co_await wait_for(
        c.nodes.at(2).metrics(), [&](const RaftMetrics& m) { return m.last_applied == last; });
    EXPECT_TRUE(caught_up);
    EXPECT_EQ(c.sms.at(2)->state(), c.sms.at(1)->state());
    EXPECT_EQ(c.sms.at(2)->state().first, last.index + 1);
    // One transfer: three chunks with consecutive offsets, at most 1 MiB each, the last done.
    const auto chunks = c.router->chunks();
    EXPECT_EQ(chunks.size(), 3u);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].to, 2u);
      EXPECT_EQ(chunks[i].offset, next);
      EXPECT_LE(chunks[i].size, 1'048'576u);
      EXPECT_EQ(chunks[i].done, i + 1 == chunks.size());
      next += chunks[i].size;
    }
    EXPECT_EQ(next, 2'500'016u);
    co_await c.stop();
  });
}

}  // namespace
}  // namespace vorn::raft
