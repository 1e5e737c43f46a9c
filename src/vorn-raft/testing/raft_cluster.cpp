/*
 * Runs a raft cluster inside one process for tests: nodes exchange RPCs through the in-memory
 * router and keep their logs in memory. Booting a node needs a log already placed in `logs` and
 * gives it a fresh state machine, so a kill followed by a boot restarts the node from its log. The
 * waiting helpers poll up to a deadline, while failed boots and initialisations are recorded as
 * gtest expectations that let the coroutine carry on.
 */
#include "vorn-raft/testing/raft_cluster.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

namespace vorn::raft {
// Explicit instantiation compiles the ordinary members for U64Types here, whether or not anything
// calls them.
template class Raft<testing::U64Types>;
namespace detail {
template class EngineDriver<testing::U64Types>;
}
namespace testing {
template class MemLogStorage<U64Types>;
template class MemStateMachine<U64Types>;
template class MemRouter<U64Types>;
}  // namespace testing
}  // namespace vorn::raft

namespace vorn::raft::testing {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Five heartbeats of 20ms fit into the shortest election timeout, so one late heartbeat does not
// start an election.
Config scaled() {
  Config c;
  c.heartbeat_interval = 20ms;
  c.election_timeout_min = 100ms;
  c.election_timeout_max = 200ms;
  c.append_entries_timeout = 50ms;
  c.unreachable_backoff = 20ms;
  return c;
}

std::shared_ptr<Sm> make_sm() {
  return std::make_shared<Sm>([](const Entry<U64Types>& e) -> std::uint64_t {
    // Doubling lets write_range check an answer against its own write: 21 must come back as 42.
    // Entries without a number answer 0.
    if (const auto* d = std::get_if<std::uint64_t>(&e.payload)) return *d * 2;
    return 0;
  });
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> wait_for(WatchReceiver<RaftMetrics> w,
                               std::function<bool(const RaftMetrics&)> pred,
                               std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred(w.borrow())) co_return true;
    // The sleep bounds each wait, so the deadline is looked at even when no metrics change; the
    // call can overrun `limit` by about 50ms.
    auto r = co_await (w.changed() || sleep(50ms));
    // Index 0 means changed() finished first; when it reports false, waiting stops and the last
    // value decides.
    if (r.index() == 0 && !std::get<0>(r)) co_return pred(w.borrow());
  }
  co_return pred(w.borrow());
}

std::set<NodeId> ids(NodeId n) {
  std::set<NodeId> s;
  for (NodeId i = 1; i <= n; ++i) s.insert(i);
  return s;
}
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
std::map<NodeId, Node> only(NodeId id) {
  std::map<NodeId, Node> m;
  m[id] = Node{"x:1"};
  return m;
}
std::map<NodeId, Node> named(std::set<NodeId> ids) {
  std::map<NodeId, Node> m;
  for (NodeId id : ids) m[id] = Node{"n" + std::to_string(id)};
  return m;
}
std::vector<std::set<NodeId>> uniform(std::set<NodeId> ids) {
  std::vector<std::set<NodeId>> v;
  v.push_back(std::move(ids));
  return v;
}
// Values wrap at 256: bytes(254, 4) gives 254, 255, 0, 1.
std::vector<std::uint8_t> bytes(std::uint8_t from, std::uint8_t n) {
  std::vector<std::uint8_t> v;
  for (std::uint8_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(from + i));
  return v;
}
ChangeMembers add_nodes(std::set<NodeId> ids) {
  return ChangeMembers{ChangeMembers::AddNodes{named(std::move(ids))}};
}
ChangeMembers promote(std::set<NodeId> ids) {
  return ChangeMembers{ChangeMembers::AddVoterIds{std::move(ids)}};
}
ChangeMembers remove_voters(std::set<NodeId> ids) {
  return ChangeMembers{ChangeMembers::RemoveVoters{std::move(ids)}};
}

asio::awaitable<void> Cluster::start(std::set<NodeId> ids) {
  std::map<NodeId, Node> voters;
  for (NodeId id : ids) voters[id] = Node{"n" + std::to_string(id)};
  // Every node is registered with the router before the first is initialised, since an
  // unregistered peer is unreachable.
  for (NodeId id : ids) {
    new_log(id);
    co_await boot(id);
  }
  for (NodeId id : ids) {
    auto r = co_await nodes.at(id).initialize(voters);
    EXPECT_TRUE(r.has_value());
  }
}

asio::awaitable<void> Cluster::boot(NodeId id) {
  sms[id] = make_sm();
  if (snapshots) sms[id]->enable_snapshots();
  auto r = co_await Node64::create(id, cfg, router->factory(), logs[id], sms[id],
                                   co_await asio::this_coro::executor, id * 7919);
  EXPECT_TRUE(r.has_value());
  nodes.insert_or_assign(id, r.value());
  router->add(id, r.value());
}

void Cluster::new_log(NodeId id) {
  logs[id] = std::make_shared<Mem>();
  // Must come before boot, as the storage expects its append mode set before the node starts.
  if (ordered_appends) logs[id]->order_appends();
}

// Replaces any earlier log, so the node comes back with nothing stored.
asio::awaitable<void> Cluster::boot_blank(NodeId id) {
  new_log(id);
  co_await boot(id);
}

asio::awaitable<std::optional<NodeId>> Cluster::leader(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& [id, n] : nodes) {
      auto m = n.metrics().borrow();
      // This is the node's own claim; a deposed leader that has not yet heard of its successor
      // still matches.
      if (m.state == ServerState::Leader) co_return id;
    }
    co_await sleep(10ms);
  }
  co_return std::nullopt;
}

asio::awaitable<void> Cluster::kill(NodeId id) {
  // Peers lose the route first, so no new RPC reaches a node that is shutting down. Its log stays
  // in `logs` for a later boot.
  router->remove(id);
  co_await nodes.at(id).shutdown();
  nodes.erase(id);
}

asio::awaitable<void> Cluster::stop() {
  for (auto& [id, n] : nodes) {
    router->remove(id);
    co_await n.shutdown();
  }
  nodes.clear();
}

asio::awaitable<std::size_t> write_range(Node64 r, std::uint64_t from, std::uint64_t to,
                                         std::size_t writers, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // The counters are shared because detached writers can outlive this coroutine once the limit
  // passes.
  auto next = std::make_shared<std::uint64_t>(from);
  auto ok = std::make_shared<std::size_t>(0);
  auto done = std::make_shared<std::size_t>(0);
  for (std::size_t w = 0; w < writers; ++w) {
    asio::co_spawn(
        ex,
        [r, next, ok, done, to]() mutable -> asio::awaitable<void> {
          while (*next < to) {
            // No suspension separates the check from the increment, so writers on one thread claim
            // distinct values below `to`. A failed write is not retried, only left out of the
            // count.
            const std::uint64_t v = (*next)++;
            auto res = co_await r.client_write(v);
            if (res && res->data == v * 2) ++*ok;
          }
          ++*done;
        },
        asio::detached);
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  while (*done < writers && std::chrono::steady_clock::now() < end) co_await sleep(5ms);
  EXPECT_EQ(*done, writers) << "writers still waiting for answers after " << limit.count() << " ms";
  co_return *ok;
}

asio::awaitable<WriteResult> change_retrying(Cluster& c, ChangeMembers change, bool retain,
                                             std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto leader = co_await c.leader(limit);
    if (!leader) co_return err(ClientWriteError{ForwardToLeader{}});
    // A copied handle stays valid if the node leaves the map during the await.
    Node64 l = c.nodes.at(*leader);
    auto r = co_await l.change_membership(change, retain);
    // Only a lost leader or a change still in progress is retried; other errors, and any error
    // past the deadline, go to the caller.
    const bool retry =
        !r && std::chrono::steady_clock::now() < end &&
        (std::holds_alternative<ForwardToLeader>(r.error()) ||
         (std::holds_alternative<ChangeMembershipError>(r.error()) &&
          std::holds_alternative<InProgress>(std::get<ChangeMembershipError>(r.error()))));
    if (!retry) co_return r;
    co_await sleep(5ms);
  }
}

}  // namespace vorn::raft::testing
