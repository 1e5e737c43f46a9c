/*
 * Drives StoreStateMachine through opening, applying, building, reading back and installing, and
 * checks the store, the feed, the snapshot file and the error texts after each step. The fixture
 * opens one state machine over a temporary directory and makes a store handle from it, so whatever
 * is applied shows up in the handle's views and watchers through the shared cell and feed. Most
 * tests hand entries straight to the state machine and therefore choose the log indexes
 * themselves; the last one proposes through a single-node consensus. A watcher has to subscribe
 * before the change it is meant to observe, and a view has to be dropped before the same thread
 * applies again, because a live view holds off the write lock.
 */
#include "vorn-cluster/store/state_machine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/node/cluster_raft.hpp"
#include "vorn-cluster/node/no_peer_network.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-raft/testing/mem.hpp"

namespace vorn::cluster::state_machine_test {
namespace {

using core::ObjectKind;
using core::StoreEvent;
using R = ProposalRejection;
using namespace testutil;

// Runs the awaitable to its end on `io` (the consensus library's results have no default value,
// which the future-based runner needs, so they travel in an optional).
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // The task is passed as a parameter rather than captured, so it is moved into the coroutine
  // frame and lives as long as the wrapper runs.
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  // The qualified name picks the base library's runner; the outer dereference takes the result
  // back out of the optional.
  return std::move(*vorn::testing::run_until_done(io, wrapped(std::move(task))));
}

// Not used by these tests: the state machine alone needs no consensus node.
class NoConsensus : public ConsensusHandle {
 public:
  // Answers each write as if the node had stopped, so a proposal through the fixture's handle
  // cannot commit; tests change the store by applying entries directly.
  boost::asio::awaitable<ConsensusWriteResult> write(raft::Payload) override {
    co_return raft::err(raft::ClientWriteError{raft::Fatal{raft::Stopped{}}});
  }
  raft::RaftMetrics metrics() const override { return {}; }
};

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// vector, not a test failure.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StateMachineTest : public ::testing::Test {
 protected:
  // Returns a value, so it cannot use the ASSERT macros: it records the failure and returns null,
  // which callers check. Each call opens the same directory with a new, separate store cell, which
  // is how a restart is imitated.
  std::shared_ptr<StoreStateMachine> open_sm(const Dek& key) {
    auto sm = StoreStateMachine::open(dir.path(), key, pool.get_executor());
    if (!sm) ADD_FAILURE() << sm.error().message();
    return sm ? *sm : nullptr;
  }
  void SetUp() override {
    sm = open_sm(dek);
    ASSERT_NE(sm, nullptr);
    // The handle shares the state machine's cell and event feed, so it needs no refresh after an
    // apply.
    store.emplace(sm->make_store(std::make_shared<NoConsensus>()));
  }
  // Waits for jobs still on the pool while the state machine and the directory exist; members are
  // destroyed only after this.
  void TearDown() override { pool.join(); }

  // Encodes the entries and applies them as one batch. A failed batch is recorded as a test
  // failure and answered with an empty list, so callers that index into the result check its size
  // first.
  std::vector<ProposalResponse> apply(std::vector<LogEntry> entries) {
    auto r = run_until_done(io, sm->apply(encoded(std::move(entries))));
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return std::move(r.value());
  }
  // A failed read and a store with nothing applied both come back as nullopt.
  std::optional<raft::LogId> last_applied() {
    auto r = run_until_done(io, sm->applied_state());
    return r ? r.value().first : std::nullopt;
  }
  // Every item the watcher holds now, without waiting.
  static std::vector<tl::expected<SharedEvent, RecvError>> drain(StoreWatcher& w) {
    // The outer optional says whether an item was waiting and ends the loop; a lag notice is an
    // item holding an error, so it is kept in the list.
    std::vector<tl::expected<SharedEvent, RecvError>> out;
    while (auto item = w.try_recv()) out.push_back(std::move(*item));
    return out;
  }

  // Members are destroyed in reverse order, so the store handle and state machine go before the
  // pool they post to, and the directory goes last.
  testutil::TempDir dir;
  Dek dek = Dek::generate();
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<StoreStateMachine> sm;
  std::optional<ClusterStore> store;
};

TEST_F(StateMachineTest, OpenWithoutSnapshotFileIsEmptyAndQuiet) {
  // Capture starts after SetUp has opened its own state machine, so the count covers just the
  // second open.
  logging::ScopedCapture capture;
  auto fresh = open_sm(dek);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->store()->inner.object_count(), 0u);
  EXPECT_EQ(capture.events().size(), 0u);
  EXPECT_EQ(fresh->snapshot_path(), dir.path() / "snapshot");
}

TEST_F(StateMachineTest, OpenRefusesAnUnreadableSnapshotFile) {
  // A file of zero bytes still exists, so it must be reported as unreadable and not be mistaken
  // for a missing snapshot, which would start an empty store.
  std::ofstream(dir.path() / "snapshot").close();  // empty
  auto empty = StoreStateMachine::open(dir.path(), dek, pool.get_executor());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), StateMachineError::Kind::Unseal);
  EXPECT_EQ(empty.error().message(), "snapshot file " + (dir.path() / "snapshot").string() +
                                         ": sealed record is truncated: 0 bytes, need at least 41");
}

TEST_F(StateMachineTest, BatchAppliesUnderOneLockAndPublishesAfterwards) {
  StoreWatcher watcher = store->watch();
  // Entry 2 removes a task that does not exist. That is an answer for this one entry, not a
  // failure of the batch: entry 3 is still applied.
  auto responses = apply({normal_entry(1, {create(make_node(1, "a"))}),
                          normal_entry(2, {remove(ObjectKind::Task, 9)}),
                          normal_entry(3, {create(make_task(2))})});
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0], ProposalResponse::applied(1));
  EXPECT_EQ(responses[1], ProposalResponse::rejected(R{R::NotFound{ObjectKind::Task, id_n(9)}}));
  EXPECT_EQ(responses[2], ProposalResponse::applied(3));
  EXPECT_EQ(last_applied(), log_id(3));

  auto items = drain(watcher);
  // Entries 1 and 3 give a Created and an Applied each, the rejected entry 2 gives none: 2 + 0 + 2
  // = 4, although apply reserves room for 6 (one action plus one transaction, three times).
  ASSERT_EQ(items.size(), 4u);
  std::vector<std::size_t> kinds;
  for (const auto& item : items) {
    ASSERT_TRUE(item);
    kinds.push_back((*item)->value.index());
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 3, 0, 3}));  // Created, Applied, Created, Applied
  // The version is the log index of the entry, 3, and not a count of the transactions that
  // succeeded, which is 2.
  EXPECT_EQ(std::get<StoreEvent::Applied>((*items[3])->value).version, 3u);

  // An empty batch answers nothing and publishes nothing; a batch ending in a rejection still
  // moves the position.
  EXPECT_TRUE(apply({}).empty());
  EXPECT_TRUE(drain(watcher).empty());
  // None of the three kinds of entry changes an object: blank, membership and a rejected removal.
  // The position must still reach 6, or the engine and the store would disagree about what has
  // been applied.
  apply({blank_entry(4), membership_entry(5, {1}), normal_entry(6, {remove(ObjectKind::Node, 7)})});
  EXPECT_EQ(last_applied(), log_id(6));
  EXPECT_TRUE(drain(watcher).empty());
}

TEST_F(StateMachineTest, UnreadableProposalFailsTheWholeBatchBeforeAnyChange) {
  StoreWatcher watcher = store->watch();
  // One well-formed item that is no proposal: a map without "actions".
  std::vector<ConsensusEntry> batch =
      encoded(std::vector<LogEntry>{normal_entry(1, {create(make_node(1))})});
  // Built from raw bytes, this payload holds no local proposal, so apply has to take the decoding
  // path.
  batch.push_back(ConsensusEntry{log_id(2), raft::Payload({0xa0})});
  auto r = run_until_done(io, sm->apply(std::move(batch)));
  ASSERT_FALSE(r);
  const auto& e = std::get<raft::StorageIOError>(r.error().v);
  EXPECT_EQ(e.subject.kind, raft::ErrorSubject::Kind::Apply);
  EXPECT_EQ(e.subject.log_id, log_id(2));
  EXPECT_EQ(e.verb, raft::ErrorVerb::Read);
  EXPECT_EQ(e.message, "read proposal: missing field `actions`");
  // Entry 1 was readable, yet nothing of it is applied: the read pass covers the whole batch and
  // returns its error before the write lock is taken.
  EXPECT_EQ(last_applied(), std::nullopt);
  EXPECT_EQ(store->view().node(id_n(1)), nullptr);
  EXPECT_TRUE(drain(watcher).empty());
}

TEST_F(StateMachineTest, CurrentSnapshotReadFailureIsAReadStorageError) {
  // Written after SetUp, which found no file. With 50 bytes the record passes the minimum of 41,
  // so the read gets as far as decryption and fails there, not on the length.
  std::ofstream(sm->snapshot_path(), std::ios::binary) << std::string(50, '\x01');
  auto r = run_until_done(io, sm->get_current_snapshot());
  ASSERT_FALSE(r);
  const auto& e = std::get<raft::StorageIOError>(r.error().v);
  EXPECT_EQ(e.verb, raft::ErrorVerb::Read);
  EXPECT_EQ(e.subject.kind, raft::ErrorSubject::Kind::Snapshot);
  const std::string p = sm->snapshot_path().string();
  // The path appears twice: the loader puts it in its own message, and snapshot_err appends it
  // again.
  EXPECT_EQ(e.message, "unseal snapshot " + p +
                           ": sealed record failed authenticated decryption: wrong DEK or "
                           "corrupted/tampered data (snapshot file " +
                           p + ")");
}

TEST_F(StateMachineTest, WatcherSeesTheWholeBatchWhenTheFirstEventArrives) {
  // Subscribed before the reader thread starts, so the first event cannot be missed however late
  // the thread runs.
  StoreWatcher watcher = store->watch();
  // An ASSERT that fails inside the thread leaves just the lambda; this flag shows that the reader
  // got to its end.
  std::atomic<bool> checked{false};
  std::thread reader([&] {
    // The main thread runs the apply on the fixture's io context, so the reader waits on one of
    // its own.
    boost::asio::io_context local;
    auto first = run_until_done(local, watcher.recv());
    ASSERT_TRUE(first);
    StoreView view = store->view();
    EXPECT_NE(view.node(id_n(1)), nullptr);
    // The first event describes node 1, but node 2 from the next entry must be visible too: events
    // are sent after the whole batch has been applied and the lock released.
    EXPECT_NE(view.node(id_n(2)), nullptr);
    checked = true;
  });
  apply({normal_entry(1, {create(make_node(1))}), normal_entry(2, {create(make_node(2))})});
  reader.join();
  EXPECT_TRUE(checked.load());
}

TEST_F(StateMachineTest, LiveViewBlocksTheApplyPathUntilDropped) {
  std::atomic<bool> applied{false};
  // Declared outside the block so that the join can come after the view is gone; joining while the
  // view lives would wait forever.
  std::optional<std::thread> applier;
  {
    // Holds the read lock until the end of the block.
    StoreView view = store->view();
    applier.emplace([&] {
      boost::asio::io_context local;
      auto r = run_until_done(
          local,
          sm->apply(encoded(std::vector<LogEntry>{normal_entry(1, {create(make_node(1))})})));
      EXPECT_TRUE(r.has_value());
      applied = true;
    });
    // The applier is waiting for the write lock held off by this view.
    while (sm->store()->lock.waiting_writers() == 0) std::this_thread::yield();
    // Checked once a writer is known to be waiting. Without that wait the check could pass merely
    // because the thread had not started yet.
    EXPECT_FALSE(applied.load());
    EXPECT_EQ(view.node(id_n(1)), nullptr);
  }
  applier->join();
  EXPECT_TRUE(applied.load());
  EXPECT_NE(store->view().node(id_n(1)), nullptr);
}

TEST_F(StateMachineTest, LaggingWatcherGetsLaggedAndRecoversFromAView) {
  StoreWatcher watcher = store->watch();
  std::vector<LogEntry> batch;
  batch.push_back(normal_entry(1, {create(make_node(1, "first"))}));  // Created + Applied
  // Entries without actions publish one Applied each: 1,023 here, plus the 2 events of entry 1,
  // makes 1,025.
  for (std::uint64_t i = 2; i <= 1024; ++i) batch.push_back(normal_entry(i, {}));  // Applied each
  apply(std::move(batch));  // 1,025 events: one more than the feed keeps

  auto first = watcher.try_recv();
  ASSERT_TRUE(first.has_value());
  // An item is there, but it is an error and not an event.
  ASSERT_FALSE(*first);
  // One event too many pushes out the oldest, the Created of entry 1, so the watcher missed
  // exactly one.
  EXPECT_EQ(first->error(), RecvError::lagged(1));
  // Then the oldest event still kept: the Applied of entry 1.
  auto next = watcher.try_recv();
  ASSERT_TRUE(next && *next);
  ASSERT_NE(**next, nullptr);
  EXPECT_EQ((**next)->value, (StoreEvent{StoreEvent::Applied{1}}).value);
  // Recovery: a fresh view holds what the missed event described.
  StoreView view = store->view();
  // Node "first" is the object whose Created event was lost.
  EXPECT_EQ(view.node_by_name("first")->id, id_n(1));
}

TEST_F(StateMachineTest, SnapshotBuildServesTheSameSnapshot) {
  // No snapshot file is a success with an empty optional, which the engine can tell apart from a
  // failed read.
  auto none = run_until_done(io, sm->get_current_snapshot());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value().has_value());

  // Membership and object change sit at different indexes, so the metadata below must show 2 for
  // the last entry and 1 for the membership.
  apply({membership_entry(1, {1, 2}), normal_entry(2, {create(make_service(5, "web-frontend"))})});
  logging::ScopedCapture capture;
  auto builder = sm->get_snapshot_builder();
  auto built = run_until_done(io, builder->build_snapshot());
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built.value().meta.last_log_id, log_id(2));
  EXPECT_EQ(built.value().meta.last_membership.log_id, log_id(1));
  // The id starts with the last applied position, here index 2. Finding the prefix at offset 0 is
  // the check; the rest of the id is left open.
  EXPECT_EQ(built.value().meta.snapshot_id.rfind("T1-N1-2-", 0), 0u);
  EXPECT_EQ(built.value().data->pos, 0u);
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = "vorn_cluster::state_machine",
                           .message = "building store snapshot",
                           .fields = {{"snapshot_id", built.value().meta.snapshot_id}}}),
            1u);

  // This copy is read back from the file and unsealed, while the built one comes from memory;
  // equal bytes show that the builder returns the plaintext it sealed.
  auto current = run_until_done(io, sm->get_current_snapshot());
  ASSERT_TRUE(current);
  ASSERT_TRUE(current.value().has_value());
  EXPECT_EQ(current.value()->meta, built.value().meta);
  EXPECT_EQ(current.value()->data->bytes, built.value().data->bytes);

  // A restart loads the file: the store begins at the snapshot's position.
  capture.clear();
  // The second state machine has its own cell, so what it holds can only have come from the file.
  auto reopened = open_sm(dek);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->store()->inner.last_applied, log_id(2));
  EXPECT_EQ(reopened->store()->inner.by_name(ObjectKind::Service, "web-frontend"), id_n(5));
  EXPECT_EQ(capture.count({.message = "loaded persisted store snapshot"}), 1u);

  // Another key cannot open it.
  auto wrong = StoreStateMachine::open(dir.path(), Dek::generate(), pool.get_executor());
  // A wrong key is an error on open, not an empty store.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "snapshot file " + sm->snapshot_path().string() +
                ": sealed record failed authenticated decryption: wrong DEK or "
                "corrupted/tampered data");
}

TEST_F(StateMachineTest, InstallingAnEmptyBufferFailsAndChangesNothing) {
  apply({normal_entry(1, {create(make_node(1))})});
  auto buffer = run_until_done(io, sm->begin_receiving_snapshot());
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(buffer->bytes.empty());
  EXPECT_EQ(buffer->pos, 0u);

  raft::SnapshotMeta meta;
  // The metadata claims index 9, so a position still at 1 afterwards proves that it was not taken
  // over from a failed install.
  meta.last_log_id = log_id(9);
  meta.snapshot_id = "none-1";
  auto r = run_until_done(io, sm->install_snapshot(meta, buffer));
  ASSERT_FALSE(r);
  const auto& io_error = std::get<raft::StorageIOError>(r.error().v);
  EXPECT_EQ(io_error.verb, raft::ErrorVerb::Write);
  EXPECT_EQ(io_error.subject.kind, raft::ErrorSubject::Kind::Snapshot);
  // The suffix is found exactly its own length before the end, which means the message ends with
  // it.
  EXPECT_EQ(
      io_error.message.find(" (snapshot file " + sm->snapshot_path().string() + ")"),
      io_error.message.size() - (" (snapshot file " + sm->snapshot_path().string() + ")").size());
  EXPECT_EQ(last_applied(), log_id(1));
  EXPECT_NE(store->view().node(id_n(1)), nullptr);
  // The failed install leaves no file behind that a later open would trip over.
  EXPECT_FALSE(std::filesystem::exists(sm->snapshot_path()));
}

TEST_F(StateMachineTest, InstallReplacesTheStoreAndTellsWatchersTheyLagged) {
  apply({normal_entry(1, {create(make_node(1, "old"))})});

  // The leader's snapshot, built from another store.
  StoreInner leader;
  std::vector<StoreEvent> ev;
  apply_one(leader, membership_entry(3, {1, 2, 3}), ev);
  // Voter 3 is in the first membership and missing from the second, which is what puts it among
  // the removed ids checked after the install.
  apply_one(leader, membership_entry(4, {1, 2}), ev);
  apply_one(leader, normal_entry(8, {create(make_service(2, "svc")), create(make_task(3))}), ev);
  SnapshotPayload record = SnapshotPayload::from_store(leader, "T1-N1-8-1");
  // Kept const and copied into the buffer below, so it can still be compared with the file's
  // content after the install.
  const auto blob = *encode_snapshot_blob(record);

  // Subscribed after the first apply, so the events of the old node are not in its queue.
  StoreWatcher watcher = store->watch();
  auto buffer = run_until_done(io, sm->begin_receiving_snapshot());
  buffer->bytes = blob;
  // Install must take the bytes from the start; reading on from this position would give it an
  // empty blob.
  buffer->pos = blob.size();  // wherever the writer left it
  raft::SnapshotMeta meta = record.meta();
  logging::ScopedCapture capture;
  auto r = run_until_done(io, sm->install_snapshot(meta, buffer));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(capture.count(
                {.message = "installing store snapshot", .fields = {{"snapshot_id", "T1-N1-8-1"}}}),
            1u);

  {
    StoreView view = store->view();
    EXPECT_EQ(view.node(id_n(1)), nullptr);
    // The version 8 is the index of the entry that created the service on the leader; it travels
    // with the object.
    EXPECT_EQ(view.service_by_name("svc")->meta.version.value, 8u);
    EXPECT_NE(view.task(id_n(3)), nullptr);
  }
  auto state = run_until_done(io, sm->applied_state());
  ASSERT_TRUE(state);
  EXPECT_EQ(state.value().first, log_id(8));
  EXPECT_EQ(state.value().second, meta.last_membership);
  EXPECT_EQ(store->removed_raft_ids(), (std::set<std::uint64_t>{3}));

  // No object events; a lag notice instead, so the watcher rebuilds from a view.
  auto items = drain(watcher);
  // Install sends a null event in place of object events, and the watcher receives it as a lag
  // error.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0]);
  EXPECT_TRUE(items[0].error().is_lagged());

  // The file holds the received blob, sealed with this node's key.
  auto plain = dek.open(read_bytes(sm->snapshot_path()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, blob);

  // Later transactions publish as usual.
  apply({normal_entry(9, {create(make_node(4))})});
  auto after = drain(watcher);
  // Created and Applied: the lag notice did not end the subscription.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0] && after[1]);
}

// Moves the action into the vector; a braced list would copy it, and would put an initializer list
// inside the co_await expressions below.
std::vector<core::StoreAction> one(core::StoreAction action) {
  std::vector<core::StoreAction> out;
  out.push_back(std::move(action));
  return out;
}

// The whole write path through the consensus library: a single-node cluster over in-memory log
// storage and this state machine.
TEST_F(StateMachineTest, ProposeThroughASingleNodeConsensus) {
  using namespace std::chrono_literals;
  // Five heartbeats of 20 ms fit into the shortest election timeout of 100 ms, and an election
  // fits many times into the 10 s the scenario waits for a leader.
  raft::Config config;
  config.heartbeat_interval = 20ms;
  config.election_timeout_min = 100ms;
  config.election_timeout_max = 200ms;
  config.append_entries_timeout = 50ms;
  auto log = std::make_shared<raft::testing::MemLogStorage<ClusterRaftTypes>>();
  auto no_peers = std::make_shared<NoPeerNetwork>();
  std::map<raft::NodeId, raft::Node> voters;
  voters[1] = raft::Node{"10.0.0.1:4242"};
  // Built outside the coroutine (docs/conventions.md).
  const std::vector<core::StoreAction> create_alpha{create(make_node(1, "alpha"))};
  std::vector<core::StoreAction> too_many;
  // 201 creates with distinct ids, so a refusal comes from their number and not from a clash
  // between them.
  for (std::uint64_t i = 0; i < 201; ++i) too_many.push_back(create(make_task(i + 1)));

  // Captures by reference, so the closure and the locals must outlive the coroutine; they do,
  // because the call below runs it to its end.
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto created = co_await ClusterRaft::create(1, config, no_peers, log, sm, ex, 7);
    // EXPECT is used throughout: ASSERT expands to a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE(created.has_value());
    if (!created) co_return;
    ClusterRaft node = created.value();
    auto init = co_await node.initialize(voters);
    EXPECT_TRUE(init.has_value());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Running into the deadline is not reported here; the is_leader check after the loop fails
    // instead.
    while (node.metrics().borrow().state != raft::ServerState::Leader &&
           std::chrono::steady_clock::now() < deadline) {
      // Waits on a timer and not by sleeping, because the node runs on this same executor and a
      // blocked thread would keep it from electing itself.
      boost::asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    ClusterStore cs = sm->make_store(consensus_of(node));
    EXPECT_TRUE(cs.metrics().is_leader);
    EXPECT_EQ(cs.leader_addr(), std::string("10.0.0.1:4242"));

    auto v1 = co_await cs.propose(create_alpha);
    EXPECT_TRUE(v1.has_value());
    std::uint64_t first = v1 ? *v1 : 0;
    {
      // The block drops the view before the next proposal, whose apply needs the write lock.
      StoreView view = cs.view();
      auto alpha = view.node_by_name("alpha");
      EXPECT_TRUE(alpha && alpha->meta.version.value == first);
    }
    // An update names the version it was made from. This one names the current version and is
    // accepted, which moves the node on to a newer one.
    auto v2 = co_await cs.propose(one(update(make_node(1, "alpha", first))));
    EXPECT_TRUE(v2 && *v2 > first);
    // The same version again, now outdated by the update before it, so the proposal commits to the
    // log but the store rejects it.
    auto stale = co_await cs.propose(one(update(make_node(1, "alpha", first))));
    EXPECT_FALSE(stale);
    if (!stale) {
      EXPECT_EQ(stale.error().kind(), ProposeError::Kind::Rejected);
      EXPECT_TRUE(stale.error().message().starts_with(std::string("sequence conflict on node")));
    }

    const auto before = node.metrics().borrow().last_log_index;
    auto refused = co_await cs.propose(too_many);
    EXPECT_FALSE(refused);
    // An unchanged last index shows that the oversized proposal was refused before it reached the
    // log.
    EXPECT_EQ(node.metrics().borrow().last_log_index, before);

    co_await node.shutdown();
    // The handle outlives the node, and a proposal after shutdown must end in an error and not
    // wait for an answer.
    auto after = co_await cs.propose(std::vector<core::StoreAction>());
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().kind(), ProposeError::Kind::Raft);
      EXPECT_TRUE(after.error().message().starts_with(std::string("raft error: ")));
    }
  };
  vorn::testing::run_until_done(io, scenario());
  // One node: the update replaced alpha and the stale one added nothing.
  EXPECT_EQ(sm->store()->inner.objects<core::Node>().size(), 1u);
}

}  // namespace
}  // namespace vorn::cluster::state_machine_test
