// The driver's snapshots: built by policy, sent to a lagging follower in chunks, received.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "vorn-raft/testing/raft_cluster.hpp"

namespace vorn::raft {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace vorn::raft::testing;
using T = U64Types;

SnapshotMeta snapshot_meta() {
  SnapshotMeta meta{LogId{{4, 1}, 30}, StoredMembership{LogId{{1, 1}, 0}, Membership{}}, "s-30"};
  meta.last_membership.membership.configs.push_back(ids(3));
  for (NodeId id = 1; id <= 3; ++id) {
    meta.last_membership.membership.nodes[id] = Node{"n" + std::to_string(id)};
  }
  return meta;
}

// The policy asks the state machine's builder for a snapshot in its own task; the log storage is
// then purged behind it, keeping the configured tail, and the node carries on writing.
TEST(RaftDriverTest, BuildsSnapshotsByPolicyAndPurgesTheLogBehindThem) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    c.logs[1] = std::make_shared<Mem>();
    c.sms[1] = make_sm();
    c.sms[1]->enable_snapshots();
    Config cfg = scaled();
    cfg.snapshot_policy = LogsSinceLast{20};
    cfg.max_in_snapshot_log_to_keep = 5;
    auto created = co_await Raft<T>::create(1, cfg, c.router->factory(), c.logs[1], c.sms[1],
                                            co_await asio::this_coro::executor, 11);
    EXPECT_TRUE(created.has_value());
    if (!created) co_return;
    c.nodes.insert_or_assign(1, created.value());
    auto init = co_await c.nodes.at(1).initialize(only(1));
    EXPECT_TRUE(init.has_value());
    (void)co_await c.leader();
    const std::size_t ok = co_await write_range(c.nodes.at(1), 0, 100, 3);
    EXPECT_EQ(ok, 100u);
    const bool purged = co_await wait_for(c.nodes.at(1).metrics(), [](const RaftMetrics& m) {
      return m.snapshot && m.purged && m.last_applied && m.snapshot->index >= 80;
    });
    EXPECT_TRUE(purged);
    EXPECT_GE(c.sms.at(1)->builds(), 1u);
    // The metrics show a purge once the engine issues it; the storage carries it out a moment
    // later, and the policy may still build one more snapshot for the last writes. Wait (bounded)
    // until everything is applied, no further snapshot is due, and the storage holds the purge
    // the metrics show.
    const auto settled = [](const RaftMetrics& m) {
      return m.snapshot && m.purged && m.last_applied && m.last_log_index &&
             m.last_applied->index == *m.last_log_index &&
             m.last_applied->index - m.snapshot->index < 20;
    };
    RaftMetrics m = c.nodes.at(1).metrics().borrow();
    std::optional<LogState> state;
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      m = c.nodes.at(1).metrics().borrow();
      auto read = co_await c.logs.at(1)->get_log_state();
      state.reset();
      if (read) state = read.value();
      if (settled(m) && state && state->last_purged_log_id == m.purged &&
          c.nodes.at(1).metrics().borrow() == m) {
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      co_await sleep(5ms);
    }
    EXPECT_TRUE(settled(m));
    EXPECT_TRUE(state && state->last_purged_log_id == m.purged);
    if (m.snapshot && m.purged) {
      EXPECT_GE(m.snapshot->index, 80u);
      EXPECT_EQ(m.purged->index + 5, m.snapshot->index);
      // The storage holds exactly the kept tail and what follows the snapshot.
      auto rest = co_await c.logs.at(1)->try_get_log_entries(0, 1000);
      EXPECT_TRUE(rest.has_value() && !rest->empty() &&
                  rest->front().log_id.index == m.purged->index + 1);
    }
    auto w = co_await c.nodes.at(1).client_write(7);
    EXPECT_TRUE(w.has_value() && w->data == 14u);
    co_await c.stop();
  });
}

// A follower that was down while the others wrote and purged their logs catches up by the
// leader's snapshot, sent in chunks of at most the configured size, and then by appends.
TEST(RaftDriverTest, LaggingFollowerCatchesUpBySnapshotChunks) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    c.snapshots = true;
    c.cfg.snapshot_policy = LogsSinceLast{20};
    c.cfg.max_in_snapshot_log_to_keep = 5;
    c.cfg.snapshot_max_chunk_size = 3;  // the 16-byte snapshots go as five chunks of 3 and one of 1
    co_await c.start(ids(3));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return;
    const NodeId lagging = *leader == 3 ? 2 : 3;
    co_await c.kill(lagging);
    auto l = c.nodes.at(*leader);
    const std::size_t ok = co_await write_range(l, 0, 100, 3);
    EXPECT_EQ(ok, 100u);
    const bool purged = co_await wait_for(
        l.metrics(), [](const RaftMetrics& m) { return m.purged && m.purged->index > 50; });
    EXPECT_TRUE(purged);
    const auto lm = l.metrics().borrow();

    co_await c.boot(lagging);  // its old log, a fresh state machine
    // A generous bound: six chunks and the appends after them are many round trips, and a
    // loaded machine has taken more than the default 10 s for them. Caught up means applied at
    // least as far as the leader had: on a loaded machine the returning node can time out before
    // it hears from the leader and call an election, whose new term adds a blank entry beyond.
    const auto applied_as_far = [&](const RaftMetrics& m) {
      return m.last_applied && lm.last_applied && m.last_applied->index >= lm.last_applied->index;
    };
    const bool caught_up =
        co_await wait_for(c.nodes.at(lagging).metrics(), applied_as_far, std::chrono::seconds(60));
    const RaftMetrics after = c.nodes.at(lagging).metrics().borrow();
    EXPECT_TRUE(caught_up) << "the follower applied up to "
                           << (after.last_applied ? after.last_applied->index : 0) << " in term "
                           << after.current_term << ", the leader had "
                           << (lm.last_applied ? lm.last_applied->index : 0) << " in term "
                           << lm.current_term;
    // The same applied state: the snapshot's bytes (entries applied when it was built) and
    // the entries applied after it.
    auto snap = co_await c.sms.at(*leader)->get_current_snapshot();
    EXPECT_TRUE(snap.has_value() && snap->has_value());
    if (snap && *snap) {
      EXPECT_EQ(c.sms.at(lagging)->installed(), (*snap)->data->bytes);
    }
    // The same state once both have applied as far as the leader has now (the blank entry of an
    // election the returning node called may have committed meanwhile).
    const auto now = c.nodes.at(*leader).metrics().borrow().last_applied;
    EXPECT_TRUE(co_await wait_for(
        c.nodes.at(lagging).metrics(),
        [&](const auto& m) { return m.last_applied && now && m.last_applied->index >= now->index; },
        std::chrono::seconds(60)));
    EXPECT_EQ(c.sms.at(lagging)->state(), c.sms.at(*leader)->state());
    // Each transfer starts at offset 0 and goes on with consecutive offsets; the 16 bytes take
    // six chunks, the last one marked done.
    std::size_t done = 0;
    std::uint64_t next = 0;
    for (const auto& ch : c.router->chunks()) {
      EXPECT_EQ(ch.to, lagging);
      EXPECT_LE(ch.size, 3u);
      if (ch.offset != 0) {
        EXPECT_EQ(ch.offset, next);
      }
      next = ch.offset + ch.size;
      if (ch.done) {
        ++done;
        EXPECT_EQ(ch.offset, 15u);
        EXPECT_EQ(ch.size, 1u);
      }
    }
    EXPECT_GE(done, 1u);
    // Appends resume after the snapshot: a new write reaches the follower too.
    auto w = co_await l.client_write(5);
    EXPECT_TRUE(w.has_value() && w->data == 10u);
    if (w) {
      const LogId id = w->log_id;
      const bool got = co_await wait_for(c.nodes.at(lagging).metrics(),
                                         [&](const auto& m) { return m.last_applied == id; });
      EXPECT_TRUE(got);
    }
    const auto theirs = c.sms.at(lagging)->applied();
    const auto mine = c.sms.at(*leader)->applied();
    EXPECT_FALSE(theirs.empty());
    EXPECT_GE(mine.size(), theirs.size());
    for (std::size_t i = 0; i < theirs.size() && i < mine.size(); ++i) {
      EXPECT_EQ(theirs[theirs.size() - 1 - i].log_id, mine[mine.size() - 1 - i].log_id);
    }
    co_await c.stop();
  });
}

TEST(RaftDriverTest, InstallSnapshotChunksAndMismatch) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    c.logs[2] = std::make_shared<Mem>();
    co_await c.boot(2);
    Raft<T> r = c.nodes.at(2);
    const SnapshotMeta meta = snapshot_meta();
    const Vote lv{{4, 1}, true};
    // Requests are built as named values (docs/conventions.md).
    InstallSnapshotRequest c0{lv, meta, 0, bytes(0, 4), false};
    InstallSnapshotRequest c9{lv, meta, 9, bytes(9, 2), false};
    InstallSnapshotRequest c4{lv, meta, 4, bytes(4, 3), true};
    auto first = co_await r.install_snapshot(c0);
    EXPECT_TRUE(first.has_value());
    auto bad = co_await r.install_snapshot(c9);
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      const auto* m = std::get_if<SnapshotMismatch>(&bad.error().v);
      EXPECT_TRUE(m != nullptr);
      if (m) {
        EXPECT_EQ(m->expect, (SnapshotSegmentId{meta.snapshot_id, 4}));
        EXPECT_EQ(m->got, (SnapshotSegmentId{meta.snapshot_id, 9}));
      }
    }
    auto last = co_await r.install_snapshot(c4);
    EXPECT_TRUE(last.has_value());
    EXPECT_EQ(c.sms.at(2)->installed(), bytes(0, 7));
    const auto m = r.metrics().borrow();
    EXPECT_EQ(m.last_applied, meta.last_log_id);
    EXPECT_EQ(m.purged, meta.last_log_id);
    EXPECT_EQ(m.current_leader, std::optional<NodeId>(1));
    EXPECT_EQ(m.membership_config, meta.last_membership);
    co_await c.stop();
  });
}

}  // namespace
}  // namespace vorn::raft
