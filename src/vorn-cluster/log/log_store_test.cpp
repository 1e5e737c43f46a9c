/*
 * Tests the raft log store against a real database in a temporary directory. The fixture opens a
 * store on a background runtime, and run() turns each coroutine into a blocking call, so a test
 * reads as plain sequential steps. Entries built by the small helpers go in through append, come
 * back through reads, and are compared by index or payload. Several tests open the same directory
 * again, with the same key, another key, or the raw LogDb, to see what reached the disk and how
 * bad rows are reported.
 */
#include "vorn-cluster/log/log_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <vector>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster::log_store_test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using ::testing::HasSubstr;

struct TestTypes {
  using D = core::Proposal;
  using R = int;
  static std::size_t payload_size(const D&) { return 0; }
};
using Store = LogStore<TestTypes>;
using Entry = raft::Entry<TestTypes>;

// The node id is fixed at 7, which is why expected error subjects below read log(1, 7, 2): term 1,
// node 7, index 2.
raft::LogId log_id(std::uint64_t term, std::uint64_t index) {
  return raft::LogId{raft::LeaderId{term, 7}, index};
}

Entry blank(std::uint64_t index, std::uint64_t term = 1) {
  return Entry{log_id(term, index), raft::Blank{}};
}

// The index is padded with zeros to a 25-character id, so normal(2) removes the id made of 24
// zeros and a 2. The result depends on nothing but the index, so a test can call normal(2) again
// and compare payloads.
Entry normal(std::uint64_t index) {
  core::Proposal p;
  p.actions.push_back(core::StoreAction::remove(core::ObjectKind::Service,
                                                core::Id::checked(fmt::format("{:0>25}", index))));
  return Entry{log_id(1, index), std::move(p)};
}

Entry membership(std::uint64_t index) {
  raft::Membership m;
  // One config with voters 1 and 2; both also appear in the node map.
  m.configs = {{1, 2}};
  m.nodes = {{1, raft::Node{"10.0.0.1:2377"}}, {2, raft::Node{"10.0.0.2:2377"}}};
  return Entry{log_id(1, index), std::move(m)};
}

// An entry the CBOR writer refuses: a time stamp before the Unix epoch.
Entry unencodable(std::uint64_t index) {
  core::Config config;
  // One second before the epoch. Building the entry succeeds; the error comes up when it is
  // encoded, inside append.
  config.meta.created_at = Timestamp{-1, 0};
  core::Proposal p;
  p.actions.push_back(core::StoreAction::create(core::StoreObject{config}));
  return Entry{log_id(1, index), std::move(p)};
}

std::vector<std::uint64_t> indexes(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.log_id.index);
  return out;
}

class LogStoreTest : public ::testing::Test {
 protected:
  // Spawns the coroutine on the runtime and blocks the test thread until it ends; an exception
  // that leaves the coroutine is rethrown by get(). Because it blocks, call it from the test
  // thread and not from a runtime worker.
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
  }

  // Each call opens the same directory again, so a second store sees what the first one left. The
  // key is a parameter so that a test can open with a wrong one.
  Store open(const Dek& dek) { return Store::open(tmp_.path(), dek, runtime_.blocking_executor()); }

  // After a failed read the test goes on with an empty vector. The expectation has already marked
  // the test as failed by then, so a caller that expects emptiness cannot pass by accident.
  std::vector<Entry> read_all(const Store& store) {
    auto r = run(store.read_entries(IndexBound::unbounded(), IndexBound::unbounded()));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<Entry>{};
  }

  // Requires exactly one flush signal by the time append has completed. ASSERT_* leaves just this
  // helper, not the calling test, so the test body continues after a failure here.
  void append(const Store& store, std::vector<Entry> entries) {
    int flushed = 0;
    auto r = run(store.append(std::move(entries), [&] { ++flushed; }));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(flushed, 1);
  }

  // Both ends are included: 1 to 10 appends ten blank entries in a single call.
  void append_range(const Store& store, std::uint64_t from, std::uint64_t to) {
    std::vector<Entry> entries;
    for (std::uint64_t i = from; i <= to; ++i) entries.push_back(blank(i));
    append(store, std::move(entries));
  }

  Runtime runtime_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  testutil::TempDir tmp_;
  Dek dek_ = Dek::generate();
};

TEST_F(LogStoreTest, EntriesOfEveryKindRoundTripAndSurviveReopening) {
  {
    const Store store = open(dek_);
    append(store, {blank(1, 3), normal(2), membership(3)});
  }
  const Store store = open(dek_);
  const auto entries = read_all(store);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].log_id, log_id(3, 1));
  EXPECT_TRUE(entries[0].is_blank());
  EXPECT_EQ(entries[1].payload, normal(2).payload);
  EXPECT_EQ(entries[2].payload, membership(3).payload);
  const auto state = run(store.get_log_state());
  ASSERT_TRUE(state.has_value());
  // The last id follows the highest index, not the highest term: entry 1 has term 3, yet the
  // answer is term 1, index 3.
  EXPECT_EQ(state->last_log_id, log_id(1, 3));
  EXPECT_EQ(state->last_purged_log_id, std::nullopt);
}

// A caller waiting for the flush of an empty append must still be woken, although there is nothing
// to write.
TEST_F(LogStoreTest, EmptyAppendSignalsTheFlush) {
  const Store store = open(dek_);
  int flushed = 0;
  auto r = run(store.append({}, [&] { ++flushed; }));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(flushed, 1);
}

// The append is all or nothing: entry 1 encodes well and comes before the bad one, yet it is not
// stored either. The error names the entry that failed, index 2, rather than the start of the
// batch.
TEST_F(LogStoreTest, UnencodableSecondEntryStoresNothingAndNeverSignals) {
  const Store store = open(dek_);
  int flushed = 0;
  auto r = run(store.append({blank(1), unencodable(2), blank(3)}, [&] { ++flushed; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().subject(), storage_subject::log(1, 7, 2));
  EXPECT_EQ(r.error().verb(), raft::ErrorVerb::Write);
  EXPECT_EQ(r.error().message(), "time stamp must be later than the Unix epoch");
  EXPECT_EQ(flushed, 0);
  EXPECT_TRUE(read_all(store).empty());
}

// Appends take their places when called: awaited in another order, they are still written in
// the order of the calls, and an append that fails fails those called after it (their flushes
// never come) but not those called before or later.
TEST_F(LogStoreTest, OverlappingAppendsAreWrittenInTheOrderOfTheirCalls) {
  const Store store = open(dek_);
  // Flush notifications may run on runtime threads, hence the lock around the push.
  std::mutex mu;
  std::vector<int> flushed;
  // k is copied because the parameter is gone when the notification runs; mu and flushed are
  // captured by reference and must outlive the appends.
  auto note = [&](int k) {
    return [&, k] {
      std::lock_guard lk(mu);
      flushed.push_back(k);
    };
  };
  // These calls fix the order a, b, c; the coroutines themselves do not run until passed to run().
  auto a = store.append({blank(1), blank(2)}, note(1));
  auto b = store.append({blank(3)}, note(2));
  auto c = store.append({blank(4), blank(5)}, note(3));
  // Success here means the rows were handed over, not that they are on disk; the flush
  // notification is what reports durability. OrderedWrites::submit works the same way: a batch
  // whose turn has not come stays in ready_ and the call returns.
  EXPECT_TRUE(run(std::move(c)).has_value());
  EXPECT_TRUE(run(std::move(b)).has_value());
  EXPECT_TRUE(flushed.empty());  // both wait for the first
  // With a in place nothing blocks the order any more, so entries 1 to 5 are written and the three
  // signals arrive before this returns.
  EXPECT_TRUE(run(std::move(a)).has_value());
  EXPECT_EQ(flushed, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(indexes(read_all(store)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

  auto d = store.append({blank(6)}, note(4));
  auto e = store.append({unencodable(7)}, note(5));
  // Index 7 is used by e, f and later g. That leaves no duplicate, since neither e nor f reaches
  // the log and it still ends at 6.
  auto f = store.append({blank(7)}, note(6));
  EXPECT_TRUE(run(std::move(f)).has_value());  // waits for e, which fails it
  EXPECT_TRUE(run(std::move(d)).has_value());
  const auto failed = run(std::move(e));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().subject(), storage_subject::log(1, 7, 7));
  // Called after e has failed, so its place lies beyond the failure and it is written as usual.
  auto g = store.append({blank(7), blank(8)}, note(7));
  EXPECT_TRUE(run(std::move(g)).has_value());
  // Notes 5 and 6 are missing: a dropped append is never signalled, even though f itself returned
  // success.
  EXPECT_EQ(flushed, (std::vector<int>{1, 2, 3, 4, 7}));
  EXPECT_EQ(indexes(read_all(store)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(LogStoreTest, PurgeToTenGivesTenForBothAndEmptyReads) {
  const Store store = open(dek_);
  append_range(store, 1, 10);
  // Capturing starts after the append, so the count covers just the purge.
  logging::ScopedCapture capture;
  ASSERT_TRUE(run(store.purge(log_id(1, 10))).has_value());
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .target = "vorn_cluster::log_store",
                           .message = "purging raft log up to index (inclusive)",
                           .fields = {{"index", "10"}}}),
            1u);
  const auto state = run(store.get_log_state());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->last_purged_log_id, log_id(1, 10));
  // The log is now empty, so the last id falls back to the purged one instead of becoming none.
  EXPECT_EQ(state->last_log_id, log_id(1, 10));
  // Reading a purged range is a success with no entries, not an error.
  auto entries = run(store.read_entries(IndexBound::included(1), IndexBound::included(10)));
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
}

TEST_F(LogStoreTest, TruncateAtSixLeavesFive) {
  const Store store = open(dek_);
  append_range(store, 1, 10);
  logging::ScopedCapture capture;
  ASSERT_TRUE(run(store.truncate(log_id(1, 6))).has_value());
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .message = "truncating raft log from index (inclusive)",
                           .fields = {{"index", "6"}}}),
            1u);
  // The upper bound is excluded, so 11 asks for everything up to 10 and shows that 6 to 10 are
  // gone.
  auto entries = run(store.try_get_log_entries(1, 11));
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(indexes(*entries), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(run(store.get_log_state())->last_log_id, log_id(1, 5));
}

TEST_F(LogStoreTest, VoteAndCommittedRoundTrip) {
  const Store store = open(dek_);
  // A value never written reads as none and is not an error.
  EXPECT_EQ(run(store.read_vote()).value(), std::nullopt);
  EXPECT_EQ(run(store.read_committed()).value(), std::nullopt);

  const raft::Vote vote{raft::LeaderId{4, 9}, true};
  ASSERT_TRUE(run(store.save_vote(vote)).has_value());
  EXPECT_EQ(run(store.read_vote()).value(), vote);

  ASSERT_TRUE(run(store.save_committed(log_id(2, 5))).has_value());
  EXPECT_EQ(run(store.read_committed()).value(), log_id(2, 5));
  // Written as none reads as none, exactly like never written.
  ASSERT_TRUE(run(store.save_committed(std::nullopt)).has_value());
  EXPECT_EQ(run(store.read_committed()).value(), std::nullopt);
}

TEST_F(LogStoreTest, MetaValuesHaveTheirCborForms) {
  const raft::Vote vote{raft::LeaderId{4, 9}, true};
  // {"leader_id": {"term": 4, "node_id": 9}, "committed": true}
  const Bytes want_vote = {0xa2, 0x69, 'l', 'e', 'a',  'd',  'e', 'r', '_', 'i', 'd', 0xa2, 0x64,
                           't',  'e',  'r', 'm', 0x04, 0x67, 'n', 'o', 'd', 'e', '_', 'i',  'd',
                           0x09, 0x69, 'c', 'o', 'm',  'm',  'i', 't', 't', 'e', 'd', 0xf5};
  // Compared byte for byte, because a round trip alone would still pass if encoder and decoder
  // changed together, and votes already on disk would then no longer decode.
  EXPECT_EQ(encode_vote(vote), want_vote);
  EXPECT_EQ(decode_vote(want_vote), vote);
  EXPECT_EQ(encode_optional_log_id(std::nullopt), Bytes{0xf6});
  EXPECT_EQ(decode_optional_log_id(Bytes{0xf6}), std::nullopt);
  EXPECT_EQ(decode_log_id(encode_log_id(log_id(3, 8))), log_id(3, 8));
}

TEST_F(LogStoreTest, WrongKeyFailsWithTheAuthenticatedDecryptionText) {
  {
    const Store store = open(dek_);
    append_range(store, 1, 2);
    ASSERT_TRUE(run(store.save_vote(raft::Vote{raft::LeaderId{1, 7}, false})).has_value());
  }
  // Opening with the wrong key succeeds; the mismatch shows when a sealed value is read.
  const Store store = open(Dek::generate());
  const std::string aead =
      "sealed record failed authenticated decryption: wrong DEK or corrupted/tampered data";
  auto entries = run(store.read_entries(IndexBound::unbounded(), IndexBound::unbounded()));
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().message(),
            fmt::format("unseal log entry 1 in {}: {}", store.path().string(), aead));
  auto vote = run(store.read_vote());
  ASSERT_FALSE(vote.has_value());
  EXPECT_EQ(vote.error().subject(), storage_subject::vote());
  EXPECT_THAT(vote.error().message(), HasSubstr(aead));
  auto state = run(store.get_log_state());
  ASSERT_FALSE(state.has_value());
  // The state is derived from the last row, so the error names index 2, while the full read above
  // stops at row 1.
  EXPECT_EQ(state.error().subject(), storage_subject::log_index(2));
}

TEST_F(LogStoreTest, UndecodableRowNamesItsIndex) {
  const Store store = open(dek_);
  append_range(store, 1, 3);
  {
    // A sealed value that opens but is not a log entry (no "payload").
    const LogDb db = LogDb::open(tmp_.path(), dek_);
    // Writing index 2 again replaces the row. The value is sealed with the right key, so unsealing
    // passes and decoding is the step that fails.
    db.append_blocking({{2, dek_.seal(cbor::encode(std::map<std::string, int>{{"log_id", 1}}))}},
                       [] {});
  }
  auto entries = run(store.read_entries(IndexBound::included(1), IndexBound::included(3)));
  // One bad row fails the whole read; entry 1 is not returned as a partial result.
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().subject(), storage_subject::log_index(2));
  EXPECT_THAT(entries.error().message(),
              HasSubstr(fmt::format("decode log entry 2 in {}: ", store.path().string())));
}

TEST_F(LogStoreTest, EntryStoredUnderAnotherIndexIsRefused) {
  const Store store = open(dek_);
  append_range(store, 1, 2);
  {
    // Row 2 replaced by a validly sealed copy of entry 1.
    const LogDb db = LogDb::open(tmp_.path(), dek_);
    // This row unseals and decodes without error, so comparing the index inside the entry with the
    // row's index is what catches it.
    const Bytes plain = encode_log_entry<TestTypes>(blank(1));
    db.append_blocking({{2, dek_.seal(plain)}}, [] {});
  }
  auto entries = run(store.read_entries(IndexBound::unbounded(), IndexBound::unbounded()));
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().subject(), storage_subject::log_index(2));
  EXPECT_EQ(entries.error().message(),
            fmt::format("decode log entry 2 in {}: the stored entry carries index 1",
                        store.path().string()));
}

// An exception thrown by work on the blocking pool must come back as an error value, not escape
// through the coroutine. The verb is Write even though the work is named "read vote".
TEST_F(LogStoreTest, WorkThatEscapesBecomesTheFailedOrCancelledError) {
  const Store store = open(dek_);
  auto r = run(store.blocking<int>("read vote", []() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().subject(), storage_subject::store());
  EXPECT_EQ(r.error().verb(), raft::ErrorVerb::Write);
  EXPECT_EQ(r.error().message(),
            fmt::format("blocking task for read vote on {} failed or was cancelled: task "
                        "threw: boom",
                        store.path().string()));
}

// Needs no store, hence TEST without the fixture. std::get throws if the variant holds another
// alternative, so each call also checks that the result is an I/O error.
TEST(LogStoreErrors, MapToTheConsensusLibrarysStorageError) {
  const raft::StorageError entry = to_storage_error(
      LogStoreError(storage_subject::log(3, 7, 12), raft::ErrorVerb::Write, "writer failed"));
  const auto& io = std::get<raft::StorageIOError>(entry.v);
  EXPECT_EQ(io.subject.kind, raft::ErrorSubject::Kind::Log);
  // Equal because log_id() fills in node 7, the same node as in the subject.
  EXPECT_EQ(io.subject.log_id, log_id(3, 12));
  EXPECT_EQ(io.verb, raft::ErrorVerb::Write);
  EXPECT_EQ(io.message, "writer failed");

  const raft::StorageError row = to_storage_error(
      LogStoreError(storage_subject::log_index(4), raft::ErrorVerb::Read, "unseal log entry 4"));
  const auto& row_io = std::get<raft::StorageIOError>(row.v);
  EXPECT_EQ(row_io.subject.kind, raft::ErrorSubject::Kind::LogIndex);
  // A row that cannot be unsealed has no readable term or leader, so its subject carries the index
  // alone.
  EXPECT_EQ(row_io.subject.index, 4u);
  EXPECT_EQ(row_io.verb, raft::ErrorVerb::Read);

  const raft::StorageError del = to_storage_error(
      LogStoreError(storage_subject::logs(), raft::ErrorVerb::Delete, "commit purge"));
  EXPECT_EQ(std::get<raft::StorageIOError>(del.v).subject.kind, raft::ErrorSubject::Kind::Logs);
  EXPECT_EQ(std::get<raft::StorageIOError>(del.v).verb, raft::ErrorVerb::Delete);
}

TEST_F(LogStoreTest, ReaderIsACloneOnTheSameDatabase) {
  const Store store = open(dek_);
  // Taken before the append, so finding the entries shows that the reader follows the live
  // database and is not a snapshot.
  const Store reader = store.get_log_reader();
  append_range(store, 1, 4);
  auto entries = run(reader.try_get_log_entries(2, 4));
  ASSERT_TRUE(entries.has_value());
  // The range is half-open: 2 to 4 gives 2 and 3.
  EXPECT_EQ(indexes(*entries), (std::vector<std::uint64_t>{2, 3}));
}

}  // namespace
}  // namespace vorn::cluster::log_store_test
