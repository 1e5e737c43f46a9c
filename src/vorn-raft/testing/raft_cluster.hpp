// A cluster of driver-run nodes over in-memory storage and network, for the driver's tests. The
// node, storage and network templates are instantiated once for these types (raft_cluster.cpp),
// not in every test file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "vorn-raft/raft.hpp"
#include "vorn-raft/testing/mem.hpp"

namespace vorn::raft::testing {

// Normal entries carry a number; the state machine answers it doubled, other entries with 0.
struct U64Types {
  using D = std::uint64_t;
  using R = std::uint64_t;
  static std::size_t payload_size(const D&) { return 8; }
};

}  // namespace vorn::raft::testing

namespace vorn::raft {
extern template class Raft<testing::U64Types>;
namespace detail {
extern template class EngineDriver<testing::U64Types>;
}
namespace testing {
extern template class MemLogStorage<U64Types>;
extern template class MemStateMachine<U64Types>;
extern template class MemRouter<U64Types>;
}  // namespace testing
}  // namespace vorn::raft

namespace vorn::raft::testing {

using Mem = MemLogStorage<U64Types>;
using Sm = MemStateMachine<U64Types>;
using Router = MemRouter<U64Types>;
using Node64 = Raft<U64Types>;
using WriteResult = Result<ClientWriteResponse<U64Types>, ClientWriteError>;

// Timeouts scaled down for tests: heartbeats every 20 ms, elections after 100-200 ms.
Config scaled();
std::shared_ptr<Sm> make_sm();

// Runs `f` as the test's main coroutine on a single-threaded io_context.
template <class F>
void run(F f) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
  io.run();
  fut.get();
}
// The same on an io_context run by `threads` threads, so that the node's strands run in
// parallel.
template <class F>
void run_threaded(F f, std::size_t threads) {
  asio::io_context io(static_cast<int>(threads));
  auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < threads; ++i) others.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : others) t.join();
  fut.get();
}
asio::awaitable<void> sleep(std::chrono::milliseconds d);
// Waits (bounded, so that a failure cannot hang the test) until `pred` holds for the metrics.
asio::awaitable<bool> wait_for(WatchReceiver<RaftMetrics> w,
                               std::function<bool(const RaftMetrics&)> pred,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Built outside coroutines (docs/conventions.md).
std::set<NodeId> ids(NodeId n);  // 1..n
std::set<NodeId> set_of(NodeId a);
std::set<NodeId> set_of(NodeId a, NodeId b);
std::map<NodeId, Node> only(NodeId id);
std::map<NodeId, Node> named(std::set<NodeId> ids);
std::vector<std::set<NodeId>> uniform(std::set<NodeId> ids);
std::vector<std::uint8_t> bytes(std::uint8_t from, std::uint8_t n);
ChangeMembers add_nodes(std::set<NodeId> ids);
ChangeMembers promote(std::set<NodeId> ids);
ChangeMembers remove_voters(std::set<NodeId> ids);

struct Cluster {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::map<NodeId, std::shared_ptr<Mem>> logs;
  std::map<NodeId, std::shared_ptr<Sm>> sms;
  std::map<NodeId, Node64> nodes;
  Config cfg = scaled();
  bool snapshots = false;        // state machines build snapshots
  bool ordered_appends = false;  // log storages keep the order of overlapping appends

  // Starts the voters `ids` over empty storage and initialises them.
  asio::awaitable<void> start(std::set<NodeId> ids);
  // (Re)starts a node over its log storage, with a fresh state machine.
  asio::awaitable<void> boot(NodeId id);
  // Starts node `id` with empty storage and no membership: it waits to be added as a learner.
  asio::awaitable<void> boot_blank(NodeId id);
  // A node in the leader state, waiting at most `limit` for one.
  asio::awaitable<std::optional<NodeId>> leader(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  asio::awaitable<void> kill(NodeId id);
  asio::awaitable<void> stop();
  // Empty log storage for node `id`.
  void new_log(NodeId id);
};

// Writes values [from, to) with `writers` concurrent writers; returns how many succeeded once all
// writers are done, or after `limit` (the writes still outstanding then count as failed).
asio::awaitable<std::size_t> write_range(
    Node64 r, std::uint64_t from, std::uint64_t to, std::size_t writers,
    std::chrono::milliseconds limit = std::chrono::seconds(60));

// Submits a change to the current leader, retrying (like the Raft node does) while another
// change is in progress or leadership moves, for at most `limit`.
asio::awaitable<WriteResult> change_retrying(
    Cluster& c, ChangeMembers change, bool retain,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vorn::raft::testing
