/*
 * Runs whole Raft nodes inside one process and checks them through their public handles:
 * elections, writes, restarts, storage failure, snapshots and membership changes. Nodes share a
 * single-threaded io_context with the test coroutine, exchange messages through an in-memory
 * router, and keep log storage and state machines in maps that the test can inspect. A typical
 * test boots a cluster, waits for a leader, submits work, then polls the published metrics until
 * the expected state appears. Log storage outlives the node that used it, which is how a killed
 * node can return with its old log. Nodes have to be shut down before a test ends, because the
 * io_context keeps running while work is pending.
 */
#include "vorn-raft/raft.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <string>

#include "vorn-raft/testing/mem.hpp"

namespace vorn::raft {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Type configuration for the nodes under test: both the request and the response are plain 64-bit
// integers, so a test can predict each answer by arithmetic. The payload size of 8 is the byte
// width of such an integer.
struct T {
  using D = std::uint64_t;
  using R = std::uint64_t;
  static std::size_t payload_size(const D&) { return 8; }
};
using Mem = testing::MemLogStorage<T>;
using Sm = testing::MemStateMachine<T>;
using Router = testing::MemRouter<T>;

// Timings short enough for quick tests while keeping their proportions: five 20 ms heartbeats fit
// into the shortest election timeout of 100 ms, and an append gives up after 50 ms, also below
// that timeout. Raising the heartbeat or lowering the timeouts alone would invite elections in the
// middle of a test.
Config scaled() {
  Config c;
  c.heartbeat_interval = 20ms;
  c.election_timeout_min = 100ms;
  c.election_timeout_max = 200ms;
  c.append_entries_timeout = 50ms;
  c.unreachable_backoff = 20ms;
  return c;
}

// The state machine answers a normal entry with twice its value, other entries with 0.
std::shared_ptr<Sm> make_sm() {
  // Doubling makes an answer recognisable: writing 7 must return 14, so a reply that belongs to
  // another entry or was never applied shows up as a wrong number.
  return std::make_shared<Sm>([](const Entry<T>& e) -> std::uint64_t {
    if (const auto* d = std::get_if<std::uint64_t>(&e.payload)) return *d * 2;
    return 0;
  });
}

// Runs `f` as the test's main coroutine on a single-threaded io_context.
template <class F>
void run(F f) {
  // The future is read after io.run() because this one thread also drives the coroutine; waiting
  // on the future first would block forever. get() then rethrows an exception that escaped the
  // test. run() returns once nothing is pending, so background coroutines have to finish as well.
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
  io.run();
  fut.get();
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  // The timer lives in the coroutine frame and uses the caller's own executor, so the wait
  // suspends this coroutine and leaves the thread free for the nodes. Blocking the thread here
  // would stop them too.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (bounded, so that a failure cannot hang the test) until `pred` holds for the metrics.
template <class P>
asio::awaitable<bool> wait_for(WatchReceiver<RaftMetrics> w, P pred,
                               std::chrono::milliseconds limit = 10s) {
  // A steady clock keeps the limit independent of changes to the wall clock.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred(w.borrow())) co_return true;
    // Wakes on a metrics change or after 50 ms, whichever comes first. The periodic wake-up
    // matters for predicates that look at something other than the metrics, such as the applied
    // entries of a state machine, because no change notice need follow for them.
    auto r = co_await (w.changed() || sleep(50ms));
    // Index 0 means changed() finished first, and false from it means that the watch is closed.
    // Nothing new can arrive then, so the last value decides at once instead of after the full
    // limit.
    if (r.index() == 0 && !std::get<0>(r)) co_return pred(w.borrow());
  }
  // One more look after the deadline, so that a condition met during the last sleep still counts.
  co_return pred(w.borrow());
}

// Built outside coroutines: g++ 12 miscompiles braced lists that live across a co_await.
std::set<NodeId> ids(NodeId n) {
  // Counts from 1 and includes n: ids(3) is {1, 2, 3}, and ids(0) is empty.
  std::set<NodeId> s;
  for (NodeId i = 1; i <= n; ++i) s.insert(i);
  return s;
}
// A membership of a single node, for tests where that node forms a majority alone or where the
// proposed membership must differ from the existing one.
std::map<NodeId, Node> only(NodeId id) {
  std::map<NodeId, Node> m;
  m[id] = Node{"x:1"};
  return m;
}

// Consecutive byte values, so that pieces join without a seam: bytes(0, 4) followed by bytes(4, 3)
// equals bytes(0, 7). The cast wraps values past 255 back to 0.
std::vector<std::uint8_t> bytes(std::uint8_t from, std::uint8_t n) {
  std::vector<std::uint8_t> v;
  for (std::uint8_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(from + i));
  return v;
}
// Describes a snapshot that ends at log index 30 and carries a membership of voters 1 to 3 stored
// at index 0. The leader id {4, 1} in its last log id is the same one the install requests use in
// their vote.
SnapshotMeta snapshot_meta() {
  SnapshotMeta meta{LogId{{4, 1}, 30}, StoredMembership{LogId{{1, 1}, 0}, Membership{}}, "s-30"};
  meta.last_membership.membership.configs.push_back(ids(3));
  for (NodeId id = 1; id <= 3; ++id) {
    meta.last_membership.membership.nodes[id] = Node{"n" + std::to_string(id)};
  }
  return meta;
}

// Owns everything a group of nodes needs. `logs` and `sms` keep their entries when a node is
// killed, while `nodes` holds just the handles of nodes not yet killed or stopped. Settings in
// `cfg` and `snapshots` are read when a node boots, so a test has to change them before that.
struct Cluster {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::map<NodeId, std::shared_ptr<Mem>> logs;
  std::map<NodeId, std::shared_ptr<Sm>> sms;
  std::map<NodeId, Raft<T>> nodes;
  Config cfg = scaled();
  bool snapshots = false;  // state machines build snapshots

  asio::awaitable<void> start(std::set<NodeId> ids) {
    std::map<NodeId, Node> voters;
    for (NodeId id : ids) voters[id] = Node{"n" + std::to_string(id)};
    // All nodes boot and join the router before the first one is initialized, so a node that
    // starts campaigning finds its peers reachable. Each node is then initialized with the same
    // voter map, and each call must succeed.
    for (NodeId id : ids) {
      logs[id] = std::make_shared<Mem>();
      co_await boot(id);
    }
    for (NodeId id : ids) {
      auto r = co_await nodes.at(id).initialize(voters);
      EXPECT_TRUE(r.has_value());
    }
  }
  // (Re)starts a node over its log storage, with a fresh state machine.
  asio::awaitable<void> boot(NodeId id) {
    // Expects logs[id] to be filled already, since indexing a missing id would insert a null
    // pointer. The old state machine is replaced, not reset: whatever a test still needs from it
    // has to be copied out before the reboot.
    sms[id] = make_sm();
    if (snapshots) sms[id]->enable_snapshots();
    auto r = co_await Raft<T>::create(id, cfg, router->factory(), logs[id], sms[id],
                                      co_await asio::this_coro::executor, id * 7919);
    EXPECT_TRUE(r.has_value());
    // insert_or_assign lets the same id come back after a kill. The router learns of the new
    // handle last, once creation has finished.
    nodes.insert_or_assign(id, r.value());
    router->add(id, r.value());
  }
  asio::awaitable<std::optional<NodeId>> leader(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Returns the lowest id among the nodes that report themselves as leader. That can be a
      // former leader that has not noticed its loss yet, so tests that need a different node
      // compare the id. The loop over the map contains no co_await, so no other coroutine can
      // alter the map during it.
      for (auto& [id, n] : nodes) {
        auto m = n.metrics().borrow();
        if (m.state == ServerState::Leader) co_return id;
      }
      co_await sleep(10ms);
    }
    co_return std::nullopt;
  }
  asio::awaitable<void> kill(NodeId id) {
    // The node leaves the router before it shuts down, and its handle is erased last because
    // shutdown needs it. Its log storage and state machine remain in their maps for a later boot
    // or for inspection.
    router->remove(id);
    auto r = co_await nodes.at(id).shutdown();
    EXPECT_TRUE(r.has_value());
    nodes.erase(id);
  }
  asio::awaitable<void> stop() {
    // Ignores the shutdown results, unlike kill, because a node may already have ended by itself,
    // as in the storage failure test. The map is cleared after the loop, since erasing inside it
    // would invalidate the iteration. With no nodes left it does nothing.
    for (auto& [id, n] : nodes) {
      router->remove(id);
      (void)co_await n.shutdown();
    }
    nodes.clear();
  }
};

// Writes values [from, to) with `writers` concurrent writers; returns how many succeeded.
asio::awaitable<std::size_t> write_range(Raft<T> r, std::uint64_t from, std::uint64_t to,
                                         std::size_t writers) {
  auto ex = co_await asio::this_coro::executor;
  // The counters are shared pointers because the detached writers and this coroutine both use them
  // and neither side should depend on the other's frame.
  auto next = std::make_shared<std::uint64_t>(from);
  auto ok = std::make_shared<std::size_t>(0);
  auto done = std::make_shared<std::size_t>(0);
  for (std::size_t w = 0; w < writers; ++w) {
    asio::co_spawn(
        ex,
        [r, next, ok, done, to]() mutable -> asio::awaitable<void> {
          while (*next < to) {
            // Claiming a value needs no lock: there is no suspension between the check against
            // `to` and the increment, and one thread runs all writers. Each value is therefore
            // submitted once, though the order in which values reach the log is open.
            const std::uint64_t v = (*next)++;
            auto res = co_await r.client_write(v);
            // A write counts as successful when it returned without error and with the doubled
            // value. Failed writes are not retried, so a caller that expects the full count also
            // checks that no write was refused.
            if (res && res->data == v * 2) ++*ok;
          }
          // Detached coroutines cannot be awaited, so this count is what tells the loop below that
          // every writer has finished.
          ++*done;
        },
        asio::detached);
  }
  while (*done < writers) co_await sleep(5ms);
  co_return *ok;
}

TEST(RaftDriverTest, ThreeNodesElectCommitTenThousandWritesAndSurviveLosingTheLeader) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(3));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    // gtest's ASSERT macros contain a plain return, which a coroutine does not allow. The tests
    // therefore use EXPECT and leave with co_return when the rest makes no sense, stopping the
    // cluster on the way out.
    if (!leader) co_return co_await c.stop();

    const std::size_t ok = co_await write_range(c.nodes.at(*leader), 0, 10'000, 32);
    EXPECT_EQ(ok, 10'000u);
    // Every node applies everything (two entries besides the writes: membership and blank).
    for (auto& [id, n] : c.nodes) {
      // Indexes start at 0: membership takes 0, the leader's blank entry 1, and the writes 2 to
      // 10,001. The check is >= because a further election would add another blank entry.
      const bool all = co_await wait_for(n.metrics(), [](const RaftMetrics& m) {
        return m.last_applied && m.last_applied->index >= 10'001;
      });
      EXPECT_TRUE(all) << std::string("node ") << id;
    }
    // Same applied sequence everywhere.
    const auto ref = c.sms.at(1)->applied();
    for (auto& [id, sm] : c.sms) {
      const auto got = sm->applied();
      EXPECT_GE(got.size(), 10'002u);
      std::size_t diffs = 0;
      // Compares the first 10,002 entries, 10,000 writes plus two. The size limits keep the
      // indexing valid when a list is too short, which the check above has then already reported.
      // Differences are counted so that a mismatch prints one failure, not thousands.
      for (std::size_t i = 0; i < 10'002 && i < got.size() && i < ref.size(); ++i) {
        if (got[i].log_id != ref[i].log_id) ++diffs;
      }
      EXPECT_EQ(diffs, 0u) << std::string("node ") << id;
    }

    co_await c.kill(*leader);
    auto next = co_await c.leader();
    EXPECT_TRUE(next.has_value());
    if (next) {
      EXPECT_NE(*next, *leader);
      // The two remaining nodes are still a majority of three, so all 500 new writes must commit
      // under the new leader.
      const std::size_t more = co_await write_range(c.nodes.at(*next), 10'000, 10'500, 8);
      EXPECT_EQ(more, 500u);
    }
    co_await c.stop();
  });
}

TEST(RaftDriverTest, FollowersForwardAndInitializeIsOneShot) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(3));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return co_await c.stop();
    const NodeId follower = *leader == 1 ? 2 : 1;
    // Wait until the follower knows the leader, then write through it.
    (void)co_await wait_for(c.nodes.at(follower).metrics(),
                            [&](const RaftMetrics& m) { return m.current_leader == leader; });
    auto r = co_await c.nodes.at(follower).client_write(5);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      const auto* f = std::get_if<ForwardToLeader>(&r.error());
      EXPECT_NE(f, nullptr);
      if (f) {
        // The refusal names the leader by id and also by its node record. The expected name is the
        // "n" plus id that start() put into the membership, so this shows the record travelled
        // with it.
        EXPECT_EQ(f->leader_id, leader);
        EXPECT_EQ(f->leader_node, (Node{std::string("n") + std::to_string(*leader)}));
      }
    }
    // A second initialize must be refused even on a follower, and the different membership it
    // proposes must not replace the first.
    auto init = co_await c.nodes.at(follower).initialize(only(follower));
    EXPECT_FALSE(init.has_value());
    if (!init) {
      EXPECT_TRUE(std::holds_alternative<NotAllowed>(init.error()));
    }
    auto is = co_await c.nodes.at(follower).is_initialized();
    EXPECT_TRUE(is.has_value() && is.value());
    co_await c.stop();
  });
}

TEST(RaftDriverTest, CancelledWaitKeepsTheSubmittedEntry) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(1));
    auto leader = co_await c.leader();
    EXPECT_EQ(leader, std::optional<NodeId>(1));
    Raft<T> r = c.nodes.at(1);
    // The caller gives up at once; the entry is still committed and applied.
    auto v = co_await (r.client_write(4242) || sleep(0ms));
    // Index 1 means the sleep won, and the `||` operator then cancels the losing client_write. Had
    // the write won, the test would not have exercised an abandoned wait.
    EXPECT_EQ(v.index(), 1u);
    // The predicate ignores the metrics and searches the applied entries for 4242, since the
    // abandoned call can no longer report a result. It relies on wait_for looking again every 50
    // ms.
    const bool applied = co_await wait_for(r.metrics(), [&](const RaftMetrics&) {
      for (const auto& e : c.sms.at(1)->applied()) {
        if (const auto* d = std::get_if<std::uint64_t>(&e.payload); d && *d == 4242) return true;
      }
      return false;
    });
    EXPECT_TRUE(applied);
    // Later writes still work.
    auto w = co_await r.client_write(7);
    EXPECT_TRUE(w.has_value());
    if (w) {
      EXPECT_EQ(w->data, 14u);
    }
    co_await c.stop();
  });
}

TEST(RaftDriverTest, ShutdownClosesTheWatchAndRefusesLaterCalls) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(1));
    (void)co_await c.leader();
    Raft<T> r = c.nodes.at(1);
    // The receiver is taken before the shutdown and must keep showing the last published state
    // afterwards.
    auto w = r.metrics();
    auto s = co_await r.shutdown();
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(w.borrow().state, ServerState::Shutdown);
    EXPECT_TRUE(w.closed());
    // Consumes a change that this receiver may not have seen yet. On a closed watch changed() has
    // to end up returning false, otherwise this loop would never finish.
    while (co_await w.changed()) {
    }
    auto res = co_await r.client_write(1);
    EXPECT_FALSE(res.has_value());
    if (!res) {
      const auto* f = std::get_if<Fatal>(&res.error());
      EXPECT_TRUE(f && std::holds_alternative<Stopped>(f->v));
    }
    // Calls from peers are refused after a shutdown just like client calls.
    auto v = co_await r.vote(VoteRequest{Vote{{9, 2}, false}, std::nullopt});
    EXPECT_FALSE(v.has_value());
    // Cleans up by hand instead of through stop(), because the node has already been shut down
    // through the copied handle.
    c.nodes.clear();
    c.router->remove(1);
  });
}

TEST(RaftDriverTest, StorageFailureStopsOnlyThatNode) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(3));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return co_await c.stop();
    // Picks a node that does not lead: 2 when the leader is 3, otherwise 3. The leader and the
    // third node then still form a majority, so the writes must all succeed.
    const NodeId victim = *leader == 3 ? 2 : 3;
    c.logs.at(victim)->fail_writes();
    // Writes go on with the other two; the victim fails on its next storage write.
    const std::size_t ok = co_await write_range(c.nodes.at(*leader), 0, 200, 4);
    EXPECT_EQ(ok, 200u);
    auto w = c.nodes.at(victim).metrics();
    const bool stopped =
        co_await wait_for(w, [](const RaftMetrics& m) { return m.state == ServerState::Shutdown; });
    EXPECT_TRUE(stopped);
    const auto m = w.borrow();
    EXPECT_TRUE(m.running_state.has_value());
    // The metrics remain readable after the node has stopped and carry the reason, here the
    // storage error with its text intact.
    if (m.running_state) {
      EXPECT_TRUE(std::holds_alternative<StorageError>(m.running_state->v));
      EXPECT_NE(m.running_state->to_string().find("injected failure"), std::string::npos);
    }
    EXPECT_TRUE(w.closed());
    // The vote {99, 1} is far ahead of anything this short test reaches, so an outdated vote is
    // not what causes the refusal.
    auto res = co_await c.nodes.at(victim).append_entries(
        AppendEntriesRequest<T>{Vote{{99, 1}, true}, std::nullopt, {}, std::nullopt});
    EXPECT_FALSE(res.has_value());
    co_await c.stop();
  });
}

TEST(RaftDriverTest, RestartReappliesCommittedEntriesFromStorage) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(1));
    (void)co_await c.leader();
    const std::size_t ok = co_await write_range(c.nodes.at(1), 100, 150, 5);
    EXPECT_EQ(ok, 50u);
    // A copy, because boot puts a new state machine into the map and the old list would go with
    // it.
    const auto before = c.sms.at(1)->applied();
    co_await c.kill(1);
    co_await c.boot(1);  // a fresh state machine over the same log
    auto again = co_await c.leader();
    EXPECT_EQ(again, std::optional<NodeId>(1));
    // With a single election the last index before the restart is 51: membership at 0, blank at 1,
    // then 50 writes. The new leadership may add entries after it, so the index and size checks
    // are lower bounds and the loop compares the old list as a prefix.
    const bool caught_up = co_await wait_for(c.nodes.at(1).metrics(), [&](const RaftMetrics& m) {
      return m.last_applied && m.last_applied->index >= before.back().log_id.index;
    });
    EXPECT_TRUE(caught_up);
    const auto after = c.sms.at(1)->applied();
    EXPECT_GE(after.size(), before.size());
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
      EXPECT_EQ(after[i].log_id, before[i].log_id);
    }
    auto is = co_await c.nodes.at(1).is_initialized();
    EXPECT_TRUE(is.has_value() && is.value());
    auto w = co_await c.nodes.at(1).client_write(9);
    EXPECT_TRUE(w.has_value());
    co_await c.stop();
  });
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
    // With five entries kept, a snapshot at index 90 would let the log be purged up to 85, leaving
    // 86 to 90 in front of the newer entries.
    cfg.max_in_snapshot_log_to_keep = 5;
    // Created directly rather than through boot, with a local config. The node is not added to the
    // router, which a cluster of one does not need since it has no peers to hear from.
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
      // The 100 writes end at index 101 or later. A last snapshot below 80 would leave more than
      // 20 entries after it, so the policy must produce one at 80 or above.
      return m.snapshot && m.purged && m.last_applied && m.snapshot->index >= 80;
    });
    EXPECT_TRUE(purged);
    const auto m = c.nodes.at(1).metrics().borrow();
    EXPECT_GE(c.sms.at(1)->builds(), 1u);
    if (m.snapshot && m.purged) {
      EXPECT_EQ(m.purged->index + 5, m.snapshot->index);
      // The storage holds exactly the kept tail and what follows the snapshot.
      auto state = co_await c.logs.at(1)->get_log_state();
      EXPECT_TRUE(state.has_value() && state->last_purged_log_id == m.purged);
      // The requested range begins before the purge point, so the first entry that comes back
      // shows where the log now starts.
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
    // Snapshots and limits are set before start(), because boot reads them while creating each
    // node.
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
    // The follower went down before the writes, so its log ends long before index 50. Once the
    // leader has purged beyond that, appends alone can no longer close the gap.
    const bool purged = co_await wait_for(
        l.metrics(), [](const RaftMetrics& m) { return m.purged && m.purged->index > 50; });
    EXPECT_TRUE(purged);
    const auto lm = l.metrics().borrow();

    co_await c.boot(lagging);  // its old log, a fresh state machine
    const bool caught_up = co_await wait_for(c.nodes.at(lagging).metrics(), [&](const auto& m) {
      return m.last_applied == lm.last_applied;
    });
    EXPECT_TRUE(caught_up);
    // The same applied state: the snapshot's bytes (entries applied when it was built) and
    // the entries applied after it.
    auto snap = co_await c.sms.at(*leader)->get_current_snapshot();
    EXPECT_TRUE(snap.has_value() && snap->has_value());
    if (snap && *snap) {
      EXPECT_EQ(c.sms.at(lagging)->installed(), (*snap)->data->bytes);
    }
    EXPECT_EQ(c.sms.at(lagging)->state(), c.sms.at(*leader)->state());
    // Each transfer starts at offset 0 and goes on with consecutive offsets; the 16 bytes take
    // six chunks, the last one marked done.
    std::size_t done = 0;
    std::uint64_t next = 0;
    for (const auto& ch : c.router->chunks()) {
      EXPECT_EQ(ch.to, lagging);
      EXPECT_LE(ch.size, 3u);
      // Offset 0 begins a transfer, so it is exempt from the continuity check; there may be more
      // than one transfer. Within one, the offsets run 0, 3, 6, 9, 12, 15, and the chunk at 15
      // holds the single remaining byte.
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
    // The lists are aligned at their ends, because the follower's fresh state machine received the
    // early entries inside the snapshot and did not apply them one by one. With 10 entries here
    // and 103 on the leader, the first comparison is theirs[9] against mine[102].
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
    // Requests are built as named values: g++ 12 mishandles braced temporaries holding strings
    // inside a co_await expression.
    InstallSnapshotRequest c0{lv, meta, 0, bytes(0, 4), false};
    // After bytes 0 to 3 the next expected offset is 4, so a chunk at 9 must be refused with both
    // offsets in the error. The refusal must not discard what was received: the chunk at 4 then
    // completes the transfer with seven bytes, 0 to 6.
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
    // The node never received a log entry, yet its applied and purged positions both jump to the
    // snapshot's last log id. The leader it reports comes from the vote in the requests, and the
    // membership from the snapshot's description.
    EXPECT_EQ(m.last_applied, meta.last_log_id);
    EXPECT_EQ(m.purged, meta.last_log_id);
    EXPECT_EQ(m.current_leader, std::optional<NodeId>(1));
    EXPECT_EQ(m.membership_config, meta.last_membership);
    co_await c.stop();
  });
}

}  // namespace
}  // namespace vorn::raft

namespace vorn::raft {
namespace {

std::set<NodeId> set_of(NodeId a) {
  std::set<NodeId> s;
  s.insert(a);
  return s;
}
std::set<NodeId> set_of(NodeId a, NodeId b) {
  std::set<NodeId> s = set_of(a);
  s.insert(b);
  return s;
}
// Wraps one voter set as the complete list of configs, the form of a membership that is not joint.
// Comparing against it shows that a change has left its joint phase.
std::vector<std::set<NodeId>> uniform(std::set<NodeId> ids) {
  std::vector<std::set<NodeId>> v;
  v.push_back(std::move(ids));
  return v;
}
// Uses the same "n" plus id naming as Cluster::start, so nodes added later look like those of the
// first membership.
std::map<NodeId, Node> named(std::set<NodeId> ids) {
  std::map<NodeId, Node> m;
  for (NodeId id : ids) m[id] = Node{"n" + std::to_string(id)};
  return m;
}
// Nodes added this way enter as learners; they gain a vote through a separate promote() change.
ChangeMembers add_nodes(std::set<NodeId> ids) {
  return ChangeMembers{ChangeMembers::AddNodes{named(ids)}};
}
// Carries ids without node records, so the nodes must already be members. Promoting an id that was
// never added is refused with LearnerNotFound.
ChangeMembers promote(std::set<NodeId> ids) {
  return ChangeMembers{ChangeMembers::AddVoterIds{ids}};
}
// What becomes of a removed voter is decided by the flag given to change_membership: with true it
// stays as a learner, with false it disappears from the membership's nodes as well.
ChangeMembers remove_voters(std::set<NodeId> ids) {
  return ChangeMembers{ChangeMembers::RemoveVoters{ids}};
}

// Submits a change to the current leader, retrying (like the Raft node does) while another
// change is in progress or leadership moves, for at most `limit`.
asio::awaitable<Result<ClientWriteResponse<T>, ClientWriteError>> change_retrying(
    Cluster& c, ChangeMembers change, bool retain, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The leader is looked up anew in each round, since a previous refusal may mean that
    // leadership has moved.
    auto leader = co_await c.leader(limit);
    if (!leader) co_return err(ClientWriteError{ForwardToLeader{}});
    // A copy of the handle, so that it stays usable across the co_await even if another coroutine
    // takes the node out of the cluster's map.
    Raft<T> l = c.nodes.at(*leader);
    auto r = co_await l.change_membership(change, retain);
    // Two refusals are worth another attempt: the node is not the leader, or another change is
    // still in progress. Other errors would repeat, so they go straight back to the caller, as
    // does a success. Testing !r first matters because error() is meaningful only on a failed
    // result.
    const bool retry =
        !r && std::chrono::steady_clock::now() < end &&
        (std::holds_alternative<ForwardToLeader>(r.error()) ||
         (std::holds_alternative<ChangeMembershipError>(r.error()) &&
          std::holds_alternative<InProgress>(std::get<ChangeMembershipError>(r.error()))));
    if (!retry) co_return r;
    co_await sleep(5ms);
  }
}

// Starts node `id` with empty storage and no membership: it waits to be added as a learner.
asio::awaitable<void> boot_blank(Cluster& c, NodeId id) {
  // Gives the id a new, empty log, replacing one it may have had. Calling Cluster::boot alone
  // would continue from the old log.
  c.logs[id] = std::make_shared<Mem>();
  co_await c.boot(id);
}

TEST(RaftMembershipTest, LearnersCatchUpWithoutVotingAndPromotedOnesElectTheNextLeader) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(1));
    (void)co_await c.leader();
    EXPECT_EQ(co_await write_range(c.nodes.at(1), 0, 200, 4), 200u);
    co_await boot_blank(c, 2);
    co_await boot_blank(c, 3);
    auto added = co_await c.nodes.at(1).change_membership(add_nodes(set_of(2, 3)), true);
    EXPECT_TRUE(added.has_value());
    if (!added) co_return co_await c.stop();
    EXPECT_EQ(added->membership->learner_ids(), set_of(2, 3));
    // The learners replicate everything; the leader reports their matched log ids.
    const LogId last = added->log_id;
    const bool replicated = co_await wait_for(c.nodes.at(1).metrics(), [&](const RaftMetrics& m) {
      // The replication map is optional and may not list both learners yet. The count() checks
      // come first because at() throws for a missing key.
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
    // 500 ms is two and a half times the longest election timeout of 200 ms, enough for a voter to
    // have started campaigning.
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
      // The answer must show the final single set {1, 2, 3}, not the joint stage on the way to it.
      EXPECT_EQ(promoted->membership->configs, uniform(ids(3)));
    }
    co_await c.kill(1);
    auto next = co_await c.leader();
    EXPECT_TRUE(next.has_value() && *next != 1);
    if (next) {
      // Nodes 2 and 3 are now a majority of three without node 1, so success here proves that
      // their votes count.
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
    // With one of two voters down the old set has no majority. The removal can therefore succeed
    // only if the new set, the leader alone, is enough to commit it.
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
    co_await boot_blank(c, k);
    auto added = co_await change_retrying(c, add_nodes(set_of(k)), true);
    EXPECT_TRUE(added.has_value());
    // The node to remove is never the current leader, so the removal itself does not force a
    // change of leadership.
    const NodeId x = *leader == 3 ? 2 : 3;
    using Out = std::optional<Result<ClientWriteResponse<T>, ClientWriteError>>;
    // An empty optional means that the change has not been answered yet. The shared pointers let
    // the detached coroutines deliver their results here, and their reference to `c` stays valid
    // because this coroutine waits for both.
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
    while (!*p || !*rm) co_await sleep(5ms);
    EXPECT_TRUE((*p)->has_value());
    EXPECT_TRUE((*rm)->has_value());
    auto l = co_await c.leader();
    if (l) {
      const auto m = c.nodes.at(*l).metrics().borrow().membership_config.membership;
      EXPECT_TRUE(m.is_voter(k));
      EXPECT_FALSE(m.is_voter(x));
      EXPECT_EQ(m.nodes.count(x), 0u);
      // Three voters plus node 4 minus the removed one leaves three, whichever change went first.
      EXPECT_EQ(m.voter_ids().size(), 3u);
    }
    // K stayed a voter in every membership committed since it was promoted.
    bool promoted = false;
    // Reads the history from the first leader, which neither change removes. Once a membership
    // with the new voter appears, each later one must contain it too; a removal computed from an
    // older membership would drop it again. The check on `promoted` afterwards keeps the loop from
    // passing without having seen the promotion.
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
    // The flag is true, so the node leaves the voters but remains a member; that is why it should
    // turn into a learner and keep receiving entries.
    auto r = co_await c.nodes.at(*leader).change_membership(remove_voters(set_of(*leader)), true);
    EXPECT_TRUE(r.has_value());
    const bool learner = co_await wait_for(c.nodes.at(*leader).metrics(), [](const RaftMetrics& m) {
      return m.state == ServerState::Learner;
    });
    EXPECT_TRUE(learner);
    std::optional<NodeId> next;
    // Asks again while no leader is found or the old one is still reported, for at most 100
    // rounds.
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
    // Both voters are removed at once, which would leave nobody to vote, so the change must be
    // refused.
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
    // stop() empties the node map, so a separate handle is needed to call the node after its
    // shutdown.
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
    // Enabled after boot, which creates the state machine, and before initialize, so that no entry
    // is applied without it. The transfer checked below is 2,500,016 bytes: two full chunks make
    // 2,097,152, and the third carries the remaining 402,864.
    c.sms.at(1)->enable_snapshots(2'500'000);  // a snapshot of three chunks
    auto init = co_await c.nodes.at(1).initialize(named(set_of(1)));
    EXPECT_TRUE(init.has_value());
    (void)co_await c.leader();
    EXPECT_EQ(co_await write_range(c.nodes.at(1), 0, 12'000, 64), 12'000u);
    const bool purged = co_await wait_for(c.nodes.at(1).metrics(), [](const RaftMetrics& m) {
      // Holds once the purge belongs to the current snapshot: a snapshot at index 10,000 needs a
      // purge up to 9,500. After that the log no longer reaches back to the start, which an empty
      // learner would need.
      return m.snapshot && m.purged && m.purged->index + 500 == m.snapshot->index;
    });
    EXPECT_TRUE(purged);

    co_await boot_blank(c, 2);
    auto added = co_await c.nodes.at(1).change_membership(add_nodes(set_of(2)), true);
    EXPECT_TRUE(added.has_value());
    if (!added) co_return co_await c.stop();
    const LogId last = added->log_id;
    const bool caught_up = co_await wait_for(
        c.nodes.at(2).metrics(), [&](const RaftMetrics& m) { return m.last_applied == last; });
    EXPECT_TRUE(caught_up);
    EXPECT_EQ(c.sms.at(2)->state(), c.sms.at(1)->state());
    // Indexes start at 0, so having applied everything up to `last` means last.index + 1 entries,
    // those covered by the snapshot included.
    EXPECT_EQ(c.sms.at(2)->state().first, last.index + 1);
    // One transfer: three chunks with consecutive offsets, at most 1 MiB each, the last done.
    const auto chunks = c.router->chunks();
    // Exactly three chunks also means that nothing was sent twice, so the running offset never has
    // to restart.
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
