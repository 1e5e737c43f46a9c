/*
 * Drives the storage adapter over a real sealed log in a temporary directory, first call by call
 * and then under a running consensus engine. The fixture's run() starts a coroutine on the runtime
 * and blocks the test thread until it ends, so a test body reads as plain sequential code.
 * Storages opened on the same directory share nothing but what is on disk, which is how the tests
 * check persistence and the effect of a different key. The last test runs a node twice, inspecting
 * the log between its two lives.
 */
#include "vorn-cluster/log/raft_log_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "vorn-cluster/node/cluster_raft.hpp"
#include "vorn-cluster/node/no_peer_network.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-raft/testing/mem.hpp"

namespace vorn::cluster {

namespace {

namespace asio = boost::asio;
using TestTypes = ClusterRaftTypes;
using Entry = raft::Entry<TestTypes>;

// Ids built here share one leader and differ only in their index, so comparing two of them
// compares positions.
raft::LogId log_id_at(std::uint64_t index) { return raft::LogId{raft::LeaderId{2, 5}, index}; }

class RaftLogStorageTest : public ::testing::Test {
 protected:
  // The library's Result has no empty state, so the future carries it in an optional.
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> work) {
    co_return std::optional<T>(co_await std::move(work));
  }
  // Must be called from outside the runtime's own threads, since get() blocks the caller until the
  // coroutine has finished. An exception thrown by the coroutine is rethrown here and fails the
  // test.
  template <class T>
  T run(asio::awaitable<T> work) {
    // The dereference is sound because wrap() either returns a filled optional or throws, and a
    // throw leaves through get() first.
    return *asio::co_spawn(runtime_.executor(), wrap(std::move(work)), asio::use_future).get();
  }
  void run(asio::awaitable<void> work) {
    asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
  }

  // Repeated calls reopen the same directory, so a later storage sees what an earlier one wrote.
  // The key is a parameter so that a test can open existing records with the wrong one.
  std::shared_ptr<raft::LogStorage<TestTypes>> open(const Dek& dek) {
    return std::make_shared<RaftLogStorage<TestTypes>>(
        LogStore<TestTypes>::open(tmp_.path(), dek, runtime_.blocking_executor()));
  }

  // Declared before the directory and therefore destroyed after it. The storages are locals of the
  // tests and are gone before either.
  Runtime runtime_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  testutil::TempDir tmp_;
  Dek dek_ = Dek::generate();
};

TEST_F(RaftLogStorageTest, AppendSignalsTheFlushAndReadsBack) {
  auto storage = open(dek_);
  std::vector<bool> flushes;
  raft::LogFlushed flushed(
      [&](raft::Result<void, raft::StorageError> r) { flushes.push_back(r.has_value()); });
  std::vector<Entry> entries{{log_id_at(1), raft::Blank{}}, {log_id_at(2), raft::Blank{}}};
  ASSERT_TRUE(run(storage->append(std::move(entries), std::move(flushed))).has_value());
  // Comparing the whole vector checks the number of signals too: one success, neither missing nor
  // repeated.
  EXPECT_EQ(flushes, std::vector<bool>{true});

  // The end is exclusive, so 1 to 3 asks for the entries 1 and 2.
  auto read = run(storage->try_get_log_entries(1, 3));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].log_id, log_id_at(2));

  // Purging up to and including the last entry empties the log, yet its last id must stay at 2
  // instead of falling back to none: the next append has to continue from there.
  ASSERT_TRUE(run(storage->purge(log_id_at(2))).has_value());
  auto state = run(storage->get_log_state());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, (raft::LogState{log_id_at(2), log_id_at(2)}));
}

// Over entries that hold their proposals decoded, whose encoding can fail (the cluster's entries
// carry bytes that were encoded when proposed).
TEST_F(RaftLogStorageTest, FailedAppendNeverReportsAFlush) {
  // Opened directly because open() is tied to the cluster's own entry type.
  auto storage = std::make_shared<RaftLogStorage<ProposalTypes>>(
      LogStore<ProposalTypes>::open(tmp_.path(), dek_, runtime_.blocking_executor()));
  std::vector<bool> flushes;
  raft::LogFlushed flushed(
      [&](raft::Result<void, raft::StorageError> r) { flushes.push_back(r.has_value()); });
  // The first entry can be encoded and the second cannot, so the test also shows that a batch is
  // stored whole or not at all.
  std::vector<LogEntry> entries{{log_id_at(1), raft::Blank{}}};
  entries.push_back(testutil::unencodable_entry(log_id_at(2)));
  auto r = run(storage->append(std::move(entries), std::move(flushed)));
  ASSERT_FALSE(r.has_value());
  const auto& io = std::get<raft::StorageIOError>(r.error().v);
  EXPECT_EQ(io.subject.kind, raft::ErrorSubject::Kind::Log);
  // The error names entry 2, the one that failed, and not the start of the batch.
  EXPECT_EQ(io.subject.log_id, log_id_at(2));
  EXPECT_EQ(io.verb, raft::ErrorVerb::Write);
  // The dropped notification reaches the library as a failure, never as success.
  EXPECT_EQ(flushes, std::vector<bool>{false});
  // The range covers both indexes; an empty result proves that the valid entry 1 was not left
  // behind by the failed append.
  auto read = run(storage->try_get_log_entries(0, 10));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

TEST_F(RaftLogStorageTest, VoteCommittedAndErrorsPassThrough) {
  {
    // The inner scope drops this storage before the directory is opened again under another key.
    auto storage = open(dek_);
    const raft::Vote vote{raft::LeaderId{3, 5}, false};
    ASSERT_TRUE(run(storage->save_vote(vote)).has_value());
    EXPECT_EQ(run(storage->read_vote()).value(), vote);
    ASSERT_TRUE(run(storage->save_committed(log_id_at(4))).has_value());
    EXPECT_EQ(run(storage->read_committed()).value(), log_id_at(4));
    ASSERT_TRUE(run(storage->truncate(log_id_at(1))).has_value());
  }
  // Opening with a wrong key succeeds; the mismatch shows only when a sealed record is read, and
  // must then arrive as a read error about the vote, not as an absent vote.
  auto wrong = open(Dek::generate());
  auto vote = run(wrong->read_vote());
  ASSERT_FALSE(vote.has_value());
  const auto& io = std::get<raft::StorageIOError>(vote.error().v);
  EXPECT_EQ(io.subject.kind, raft::ErrorSubject::Kind::Vote);
  EXPECT_EQ(io.verb, raft::ErrorVerb::Read);
  EXPECT_THAT(io.message, ::testing::HasSubstr("sealed record failed authenticated decryption"));
}

// The real consensus engine on the sealed LMDB log: a single-node cluster commits writes, stops,
// and on restart finds its vote, its committed position and its log again and re-applies them.
using namespace std::chrono_literals;
using Sm = raft::testing::MemStateMachine<TestTypes>;

// Short timings keep the test quick. The heartbeat of 20ms still fits five times into the shortest
// election timeout of 100ms, so a leader is not challenged for one late beat.
raft::Config fast_config() {
  raft::Config c;
  c.heartbeat_interval = 20ms;
  c.election_timeout_min = 100ms;
  c.election_timeout_max = 200ms;
  c.append_entries_timeout = 50ms;
  c.unreachable_backoff = 20ms;
  return c;
}

// The key 1 must match the node id given to create(), or the node would not be a voter of its own
// cluster.
std::map<raft::NodeId, raft::Node> only_node_one() {
  std::map<raft::NodeId, raft::Node> m;
  m[1] = raft::Node{"127.0.0.1:2377"};
  return m;
}

// Pads the number with zeros to 25 characters, so each n gives a distinct id of equal length: 6
// becomes 24 zeros and a 6.
core::Proposal remove_service(std::uint64_t n) {
  core::Proposal p;
  p.actions.push_back(core::StoreAction::remove(core::ObjectKind::Service,
                                                core::Id::checked(fmt::format("{:0>25}", n))));
  return p;
}

// Answers each entry with its own log index; the engine needs a response, but the tests look only
// at what was applied.
std::shared_ptr<Sm> make_sm() {
  return std::make_shared<Sm>(
      [](const Entry& e) { return ProposalResponse::applied(e.log_id.index); });
}

// Entries the engine adds for itself are left out, so the expected totals depend only on the
// proposals written.
std::size_t normal_count(const std::vector<Entry>& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.is_normal() ? 1 : 0;
  return n;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls (bounded, so a failure cannot hang the test) until `pred` holds.
template <class P>
asio::awaitable<bool> eventually(P pred) {
  // 500 rounds of 10ms give about five seconds; the check after the loop catches a condition that
  // came true during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) co_return true;
    co_await sleep_for(10ms);
  }
  co_return pred();
}

TEST_F(RaftLogStorageTest, SingleNodeClusterSurvivesARestart) {
  const raft::Config config = fast_config();
  const std::map<raft::NodeId, raft::Node> voters = only_node_one();

  // A named local, not a temporary: the coroutine reaches its captures through the closure, which
  // must live until run() returns.
  auto first_life = [&]() -> asio::awaitable<void> {
    auto storage = open(dek_);
    auto sm = make_sm();
    auto factory = std::make_shared<NoPeerNetwork>();
    auto executor = co_await asio::this_coro::executor;
    auto created = co_await ClusterRaft::create(1, config, factory, storage, sm, executor, 4242);
    EXPECT_TRUE(created.has_value());
    // The ASSERT macros leave with a plain return, which a coroutine cannot contain, hence EXPECT
    // followed by co_return.
    if (!created.has_value()) co_return;
    ClusterRaft node = created.value();
    auto init = co_await node.initialize(voters);
    EXPECT_TRUE(init.has_value());
    auto metrics = node.metrics();
    // A write is accepted only by a leader, so the election must be over before the loop starts.
    const bool leads =
        co_await eventually([&] { return metrics.borrow().state == raft::ServerState::Leader; });
    EXPECT_TRUE(leads);
    for (std::uint64_t n = 1; n <= 5; ++n) {
      core::Proposal p = remove_service(n);
      auto w = co_await consensus_of(node)->write(raft::Payload(encode_proposal(p)));
      EXPECT_TRUE(w.has_value()) << "write " << n;
    }
    co_await node.shutdown();
  };
  run(first_life());

  // What the engine left on disk, read through a fresh store.
  std::optional<raft::LogId> committed;
  {
    auto storage = open(dek_);
    auto vote = run(storage->read_vote());
    ASSERT_TRUE(vote.has_value());
    ASSERT_TRUE(vote.value().has_value());
    EXPECT_EQ(vote.value()->leader_id.node_id, 1u);
    EXPECT_TRUE(vote.value()->committed);
    auto c = run(storage->read_committed());
    ASSERT_TRUE(c.has_value());
    committed = c.value();
    ASSERT_TRUE(committed.has_value());
    auto state = run(storage->get_log_state());
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(state->last_log_id.has_value());
    // The saved committed position may trail the log's end but must never point past it.
    EXPECT_GE(state->last_log_id->index, committed->index);
    // One past the last index, because the end of the range is exclusive.
    auto entries = run(storage->try_get_log_entries(0, state->last_log_id->index + 1));
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(normal_count(entries.value()), 5u);
    EXPECT_EQ(entries.value().back().log_id, *state->last_log_id);
  }

  std::size_t reapplied_normals = 0;
  // There is no initialize() here: membership, vote and log have to come from disk.
  auto second_life = [&]() -> asio::awaitable<void> {
    auto storage = open(dek_);
    // A new, empty state machine, so whatever it holds later was applied during this life.
    auto sm = make_sm();
    auto factory = std::make_shared<NoPeerNetwork>();
    auto executor = co_await asio::this_coro::executor;
    auto created = co_await ClusterRaft::create(1, config, factory, storage, sm, executor, 4243);
    EXPECT_TRUE(created.has_value());
    if (!created.has_value()) co_return;
    ClusterRaft node = created.value();
    auto metrics = node.metrics();
    const bool leads =
        co_await eventually([&] { return metrics.borrow().state == raft::ServerState::Leader; });
    EXPECT_TRUE(leads);
    core::Proposal p = remove_service(6);
    auto w = co_await consensus_of(node)->write(raft::Payload(encode_proposal(p)));
    EXPECT_TRUE(w.has_value());
    // The result is ignored because the count is compared after the run: five replayed writes and
    // one new one make 6.
    co_await eventually([&] { return normal_count(sm->applied()) >= 6; });
    reapplied_normals = normal_count(sm->applied());
    co_await node.shutdown();
  };
  run(second_life());
  // The five earlier writes were applied again from the log, then the new one.
  EXPECT_EQ(reapplied_normals, 6u);
}

}  // namespace
}  // namespace vorn::cluster
