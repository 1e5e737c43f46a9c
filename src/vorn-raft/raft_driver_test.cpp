// The driver with one to three nodes: elections, writes, forwarding, cancelled waits, shutdown,
// storage failures and restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vorn-raft/testing/raft_cluster.hpp"

namespace vorn::raft {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace vorn::raft::testing;
using T = U64Types;

// The node that leads among `nodes`, waiting until `end` for one.
asio::awaitable<std::optional<Node64>> leading(
    std::shared_ptr<const std::map<NodeId, Node64>> nodes,
    std::chrono::steady_clock::time_point end) {
  for (;;) {
    for (const auto& [id, n] : *nodes) {
      if (n.metrics().borrow().state == ServerState::Leader) co_return n;
    }
    if (std::chrono::steady_clock::now() >= end) co_return std::nullopt;
    co_await sleep(5ms);
  }
}

// Writes values [from, to) with `writers` concurrent writers, each sending its value to whichever
// of the running nodes leads at the time, and again when that node answers that it does not lead
// (an election moved leadership on, as the 100-200 ms timeouts may on a loaded machine), until
// `limit`. Returns how many values were acknowledged. A value whose first attempt was appended by
// a leader that then lost office may be committed twice: the checks count values, not entries.
asio::awaitable<std::size_t> write_range_at_leader(const Cluster& c, std::uint64_t from,
                                                   std::uint64_t to, std::size_t writers,
                                                   std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto end = std::chrono::steady_clock::now() + limit;
  auto nodes = std::make_shared<const std::map<NodeId, Node64>>(c.nodes);
  auto next = std::make_shared<std::uint64_t>(from);
  auto ok = std::make_shared<std::size_t>(0);
  auto done = std::make_shared<std::size_t>(0);
  for (std::size_t w = 0; w < writers; ++w) {
    asio::co_spawn(
        ex,
        [nodes, next, ok, done, to, end]() -> asio::awaitable<void> {
          while (*next < to) {
            const std::uint64_t v = (*next)++;
            for (;;) {
              std::optional<Node64> leader = co_await leading(nodes, end);
              if (!leader) break;
              auto res = co_await leader->client_write(v);
              if (res) {
                if (res->data == v * 2) ++*ok;
                break;
              }
              if (!std::holds_alternative<ForwardToLeader>(res.error())) break;
              if (std::chrono::steady_clock::now() >= end) break;
              co_await sleep(5ms);
            }
          }
          ++*done;
        },
        asio::detached);
  }
  while (*done < writers && std::chrono::steady_clock::now() < end) co_await sleep(5ms);
  EXPECT_EQ(*done, writers) << "writers still waiting for answers after " << limit.count() << " ms";
  co_return *ok;
}

// The values of the normal entries a node applied, each once.
std::set<std::uint64_t> applied_values(const std::vector<Entry<T>>& applied) {
  std::set<std::uint64_t> out;
  for (const auto& e : applied) {
    if (const auto* d = std::get_if<std::uint64_t>(&e.payload)) out.insert(*d);
  }
  return out;
}

// Three nodes elect a leader, commit ten thousand writes from 32 writers, apply the same log
// everywhere, and go on writing after losing their leader. `ordered`: the storages keep the
// order of overlapping appends, which the driver then hands over without waiting for the last.
void three_nodes_commit_and_survive_losing_the_leader(bool ordered) {
  run([ordered]() -> asio::awaitable<void> {
    Cluster c;
    c.ordered_appends = ordered;
    co_await c.start(ids(3));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return co_await c.stop();

    const std::size_t ok = co_await write_range_at_leader(c, 0, 10'000, 32, 120s);
    EXPECT_EQ(ok, 10'000u);
    // Every node applies everything the leader applied (the writes, the membership and a blank
    // entry per term), in the same order.
    leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return co_await c.stop();
    const auto lead = c.nodes.at(*leader).metrics().borrow();
    const Index last = lead.last_applied ? lead.last_applied->index : 0;
    EXPECT_GE(last, 10'001u);
    for (auto& [id, n] : c.nodes) {
      const bool all = co_await wait_for(
          n.metrics(),
          [last](const RaftMetrics& m) { return m.last_applied && m.last_applied->index >= last; },
          60s);
      EXPECT_TRUE(all) << std::string("node ") << id;
    }
    const auto ref = c.sms.at(*leader)->applied();
    EXPECT_GE(ref.size(), last + 1);
    const auto values = applied_values(ref);
    EXPECT_EQ(values.size(), 10'000u);
    if (!values.empty()) {
      EXPECT_EQ(*values.begin(), 0u);
      EXPECT_EQ(*values.rbegin(), 9'999u);
    }
    for (auto& [id, sm] : c.sms) {
      const auto got = sm->applied();
      EXPECT_GE(got.size(), last + 1) << std::string("node ") << id;
      std::size_t diffs = 0;
      for (std::size_t i = 0; i <= last && i < got.size() && i < ref.size(); ++i) {
        if (got[i].log_id != ref[i].log_id) ++diffs;
      }
      EXPECT_EQ(diffs, 0u) << std::string("node ") << id;
    }

    co_await c.kill(*leader);
    auto next = co_await c.leader();
    EXPECT_TRUE(next.has_value());
    if (next) {
      EXPECT_NE(*next, *leader);
      const std::size_t more = co_await write_range_at_leader(c, 10'000, 10'500, 8, 60s);
      EXPECT_EQ(more, 500u);
    }
    co_await c.stop();
  });
}

TEST(RaftDriverTest, ThreeNodesElectCommitTenThousandWritesAndSurviveLosingTheLeader) {
  three_nodes_commit_and_survive_losing_the_leader(false);
}
TEST(RaftDriverTest, ThreeNodesWithOverlappingAppendsCommitAndSurviveLosingTheLeader) {
  three_nodes_commit_and_survive_losing_the_leader(true);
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
        EXPECT_EQ(f->leader_id, leader);
        EXPECT_EQ(f->leader_node, (Node{std::string("n") + std::to_string(*leader)}));
      }
    }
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
    EXPECT_EQ(v.index(), 1u);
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
    auto w = r.metrics();
    co_await r.shutdown();
    EXPECT_EQ(w.borrow().state, ServerState::Shutdown);
    EXPECT_TRUE(w.closed());
    while (co_await w.changed()) {
    }
    auto res = co_await r.client_write(1);
    EXPECT_FALSE(res.has_value());
    if (!res) {
      const auto* f = std::get_if<Fatal>(&res.error());
      EXPECT_TRUE(f && std::holds_alternative<Stopped>(f->v));
    }
    auto v = co_await r.vote(VoteRequest{Vote{{9, 2}, false}, std::nullopt});
    EXPECT_FALSE(v.has_value());
    c.nodes.clear();
    c.router->remove(1);
  });
}

// A graceful stop right after a write leaves the write's commit saved (the commit index is
// otherwise saved at most once per heartbeat interval), so that a restart starts from the state
// the node had shown.
TEST(RaftDriverTest, AGracefulStopSavesTheLatestCommit) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    c.cfg.heartbeat_interval = 90ms;  // no periodic save between the write and the stop
    co_await c.start(ids(1));
    (void)co_await c.leader();
    Node64 r = c.nodes.at(1);
    auto w = co_await r.client_write(7);
    EXPECT_TRUE(w.has_value());
    co_await r.shutdown();
    auto saved = co_await c.logs.at(1)->read_committed();
    EXPECT_TRUE(saved.has_value());
    if (w && saved) {
      EXPECT_EQ(saved.value(), w->log_id);
    }
    c.nodes.clear();
    c.router->remove(1);
  });
}

// Holds every apply of a state machine at its start until release(); `entered` tells that one
// is held.
struct ApplyHold {
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  explicit ApplyHold(Sm& sm) {
    std::shared_future<void> released = gate->get_future().share();
    sm.set_apply_gate([released, entered = entered] {
      entered->store(true);
      released.wait();
    });
  }
  void release() { gate->set_value(); }
};

// Starts a write of `value` beside the caller; the answer lands in the returned slot.
std::shared_ptr<std::optional<WriteResult>> start_write(asio::any_io_executor ex, Node64 r,
                                                        std::uint64_t value) {
  auto answer = std::make_shared<std::optional<WriteResult>>();
  asio::co_spawn(
      ex,
      [r, answer, value]() mutable -> asio::awaitable<void> {
        answer->emplace(co_await r.client_write(value));
      },
      asio::detached);
  return answer;
}

// Starts the node's shutdown beside the caller; the flag is set once it returned.
std::shared_ptr<std::atomic<bool>> start_shutdown(asio::any_io_executor ex, Node64 r) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      ex,
      [r, stopped]() mutable -> asio::awaitable<void> {
        co_await r.shutdown();
        stopped->store(true);
      },
      asio::detached);
  return stopped;
}

// A stop that comes while the state machine applies on another thread: the stop waits for the
// apply, the write being applied is answered with its result and nothing of the stop outlives
// the node's tasks. (The stop once sent its cancellation to the apply loop's strand by a post
// that kept a pointer into the loop's signal; the loop ended meanwhile and its end, counted on
// the engine strand, freed the signal first: a use after free in the sanitizer build.)
TEST(RaftDriverTest, AStopDuringAnApplyOnAnotherThreadWaitsForIt) {
  for (int round = 0; round < 10; ++round) {
    run_threaded(
        [round]() -> asio::awaitable<void> {
          Cluster c;
          co_await c.start(ids(1));
          auto leader = co_await c.leader();
          EXPECT_EQ(leader, std::optional<NodeId>(1));
          ApplyHold hold(*c.sms.at(1));
          Node64 r = c.nodes.at(1);
          auto ex = co_await asio::this_coro::executor;
          auto answer = start_write(ex, r, 3);
          while (!hold.entered->load()) co_await sleep(1ms);
          auto stopped = start_shutdown(ex, r);
          const bool shut = co_await wait_for(
              r.metrics(), [](const RaftMetrics& m) { return m.state == ServerState::Shutdown; });
          EXPECT_TRUE(shut) << "round " << round;
          // The node stopped and still waits for the apply to end.
          co_await sleep(5ms);
          EXPECT_FALSE(stopped->load()) << "round " << round;
          hold.release();
          const auto end = std::chrono::steady_clock::now() + 10s;
          while (!(stopped->load() && answer->has_value()) &&
                 std::chrono::steady_clock::now() < end) {
            co_await sleep(1ms);
          }
          EXPECT_TRUE(stopped->load()) << "round " << round;
          EXPECT_TRUE(answer->has_value()) << "round " << round;
          // Applied, or queued behind the leader's first entry when the stop came.
          if (answer->has_value() && !**answer) {
            const auto* f = std::get_if<Fatal>(&(*answer)->error());
            EXPECT_TRUE(f && std::holds_alternative<Stopped>(f->v)) << "round " << round;
          }
          c.nodes.clear();
          c.router->remove(1);
        },
        4);
  }
}

// Writes are answered by the applies: one whose entry is being applied when the node stops gets
// its result, one whose apply was still queued gets Stopped; neither is left waiting.
TEST(RaftDriverTest, AStopAnswersAppliedWritesWithTheirResultAndQueuedOnesStopped) {
  run_threaded(
      []() -> asio::awaitable<void> {
        Cluster c;
        co_await c.start(ids(1));
        EXPECT_EQ(co_await c.leader(), std::optional<NodeId>(1));
        Node64 r = c.nodes.at(1);
        // The leader's first entry is applied, so the held apply is the first write's.
        EXPECT_TRUE(co_await wait_for(r.metrics(), [](const RaftMetrics& m) {
          return m.last_applied && m.last_log_index && m.last_applied->index == *m.last_log_index;
        }));
        ApplyHold hold(*c.sms.at(1));
        auto ex = co_await asio::this_coro::executor;
        auto first = start_write(ex, r, 3);
        while (!hold.entered->load()) co_await sleep(1ms);
        // The second write commits on its own and its apply waits behind the held one.
        const std::size_t appends = c.logs.at(1)->appends();
        auto second = start_write(ex, r, 4);
        while (c.logs.at(1)->appends() == appends) co_await sleep(1ms);
        co_await sleep(20ms);
        auto stopped = start_shutdown(ex, r);
        (void)co_await wait_for(
            r.metrics(), [](const RaftMetrics& m) { return m.state == ServerState::Shutdown; });
        hold.release();
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!(stopped->load() && first->has_value() && second->has_value()) &&
               std::chrono::steady_clock::now() < end) {
          co_await sleep(1ms);
        }
        EXPECT_TRUE(stopped->load());
        EXPECT_TRUE(first->has_value() && second->has_value());
        if (first->has_value()) {
          EXPECT_TRUE(first->value().has_value());
          if (first->value()) {
            EXPECT_EQ(first->value()->data, 6u);  // twice the value written
          }
        }
        if (second->has_value()) {
          EXPECT_FALSE(second->value().has_value());
          const auto* f = second->value() ? nullptr : std::get_if<Fatal>(&second->value().error());
          EXPECT_TRUE(f && std::holds_alternative<Stopped>(f->v));
        }
        c.nodes.clear();
        c.router->remove(1);
      },
      4);
}

// Waits until `done` holds, for at most ten seconds; tells whether it did.
template <class F>
asio::awaitable<bool> eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleep(1ms);
  }
  co_return true;
}

// A storage that keeps the order of overlapping appends gets the next append before the last
// one ended; their writes are answered once durable. A failed append stops the node, and the
// writers of it and of the append after it are answered with the failure.
TEST(RaftDriverTest, OverlappingAppendsToAStorageThatKeepsTheirOrder) {
  run_threaded(
      []() -> asio::awaitable<void> {
        Cluster c;
        c.ordered_appends = true;
        co_await c.start(ids(1));
        EXPECT_EQ(co_await c.leader(), std::optional<NodeId>(1));
        Node64 r = c.nodes.at(1);
        Mem& log = *c.logs.at(1);
        auto ex = co_await asio::this_coro::executor;

        log.hold_appends();
        auto first = start_write(ex, r, 3);
        EXPECT_TRUE(co_await eventually([&] { return log.held_appends() == 1; }));
        auto second = start_write(ex, r, 4);
        // Handed over while the first is still held.
        EXPECT_TRUE(co_await eventually([&] { return log.held_appends() == 2; }));
        EXPECT_FALSE(first->has_value() || second->has_value());
        log.release_appends();
        EXPECT_TRUE(co_await eventually([&] { return first->has_value() && second->has_value(); }));
        EXPECT_TRUE(first->has_value() && first->value().has_value());
        EXPECT_TRUE(second->has_value() && second->value().has_value());
        if (first->has_value() && first->value() && second->has_value() && second->value()) {
          EXPECT_EQ(first->value()->data, 6u);
          EXPECT_EQ(second->value()->data, 8u);
          EXPECT_EQ(second->value()->log_id.index, first->value()->log_id.index + 1);
        }

        log.hold_appends();
        auto third = start_write(ex, r, 5);
        EXPECT_TRUE(co_await eventually([&] { return log.held_appends() == 1; }));
        auto fourth = start_write(ex, r, 6);
        EXPECT_TRUE(co_await eventually([&] { return log.held_appends() == 2; }));
        log.release_appends(/*fail=*/true);
        EXPECT_TRUE(co_await eventually([&] { return third->has_value() && fourth->has_value(); }));
        for (const auto* w : {third.get(), fourth.get()}) {
          EXPECT_TRUE(w->has_value() && !w->value().has_value());
          if (!w->has_value() || w->value().has_value()) continue;
          const auto* f = std::get_if<Fatal>(&w->value().error());
          EXPECT_TRUE(f && std::holds_alternative<StorageError>(f->v));
        }
        EXPECT_TRUE(co_await wait_for(
            r.metrics(), [](const RaftMetrics& m) { return m.state == ServerState::Shutdown; }));
        c.nodes.clear();
        c.router->remove(1);
      },
      4);
}

TEST(RaftDriverTest, StorageFailureStopsOnlyThatNode) {
  run([]() -> asio::awaitable<void> {
    Cluster c;
    co_await c.start(ids(3));
    auto leader = co_await c.leader();
    EXPECT_TRUE(leader.has_value());
    if (!leader) co_return co_await c.stop();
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
    if (m.running_state) {
      EXPECT_TRUE(std::holds_alternative<StorageError>(m.running_state->v));
      EXPECT_NE(m.running_state->to_string().find("injected failure"), std::string::npos);
    }
    EXPECT_TRUE(w.closed());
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
    const auto before = c.sms.at(1)->applied();
    co_await c.kill(1);
    co_await c.boot(1);  // a fresh state machine over the same log
    auto again = co_await c.leader();
    EXPECT_EQ(again, std::optional<NodeId>(1));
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

}  // namespace
}  // namespace vorn::raft
