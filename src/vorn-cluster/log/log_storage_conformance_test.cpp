// One suite of log storage behaviours the consensus engine relies on, run against the engine's
// in-memory store and against the sealed LMDB store. (The LMDB store's own file-level checks, such
// as fresh nonces per stored row and entries surviving SIGKILL, are in log_db_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-cluster/log/raft_log_storage.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-raft/testing/mem.hpp"

namespace vorn::cluster {
namespace {

namespace asio = boost::asio;
using C = ProposalTypes;
using Storage = raft::LogStorage<C>;
using testutil::log_id;

using Pool = vorn::BlockingExecutor;

// Both backends offer the same members (a constructor from a pool, open, reopen and the flag),
// which the typed fixture and tests use without a common base class. Here open() hands out the
// same object each time, so anything written through one handle is seen through the next.
struct MemBackend {
  explicit MemBackend(Pool) {}
  std::shared_ptr<Storage> open() { return mem; }
  // The in-memory store survives a restart when the same object is kept.
  std::shared_ptr<Storage> reopen(std::shared_ptr<Storage>& old) {
    old.reset();
    return mem;
  }
  // Read by the bad-entry test, which skips a backend that has no encoding step to fail.
  static constexpr bool kRefusesUnencodableEntries = false;
  std::shared_ptr<raft::testing::MemLogStorage<C>> mem =
      std::make_shared<raft::testing::MemLogStorage<C>>();
};

// Each open() builds a new storage object over the same directory and key, so what a reopened
// store returns must have come from disk.
struct LmdbBackend {
  explicit LmdbBackend(Pool p) : pool(p) {}
  std::shared_ptr<Storage> open() {
    return std::make_shared<RaftLogStorage<C>>(LogStore<C>::open(tmp.path(), dek, pool));
  }
  // Takes the caller's own pointer by reference and clears it first. LMDB does not allow one
  // environment to be open twice in a process, so the old handle has to go before open() runs; the
  // caller must hold no other copy.
  std::shared_ptr<Storage> reopen(std::shared_ptr<Storage>& old) {
    old.reset();
    return open();
  }
  static constexpr bool kRefusesUnencodableEntries = true;
  testutil::TempDir tmp;
  // Made once per backend and kept across reopen. A new key for each open() would leave the rows
  // sealed earlier unreadable.
  Dek dek = Dek::generate();
  Pool pool;
};

LogEntry blank(std::uint64_t index) { return testutil::blank_entry(index); }
// Both ends are included: blanks(1, 4) gives 1, 2, 3 and 4. A first index above the last gives an
// empty list.
std::vector<LogEntry> blanks(std::uint64_t first, std::uint64_t last) {
  std::vector<LogEntry> out;
  for (std::uint64_t i = first; i <= last; ++i) out.push_back(blank(i));
  return out;
}
std::vector<std::uint64_t> indexes(const std::vector<LogEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.log_id.index);
  return out;
}

template <class Backend>
class LogStorageConformance : public ::testing::Test {
 protected:
  // When a coroutine throws, co_spawn still completes with a default-made value beside the
  // exception, so its result type must be default constructible. Wrapping in an optional lifts
  // that demand from T.
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> work) {
    co_return std::optional<T>(co_await std::move(work));
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    // Blocks the test thread until the work ends on the runtime, and get() rethrows whatever the
    // work threw. On a normal return the optional is always filled, so the dereference holds.
    return *asio::co_spawn(runtime_.executor(), wrap(std::move(work)), asio::use_future).get();
  }

  // Appends and reports how the flush notification was signalled: nothing (never), or the
  // outcome.
  struct AppendOutcome {
    bool returned_ok = false;
    std::vector<bool> flushes;
  };
  // The list is shared with the callback, so a signal arriving after this returns still has
  // somewhere to write. The outcome copies what had been signalled by the time the append
  // finished, with true for success and false for failure.
  AppendOutcome append(Storage& s, std::vector<LogEntry> entries) {
    auto flushes = std::make_shared<std::vector<bool>>();
    raft::LogFlushed flushed(
        [flushes](raft::Result<void, raft::StorageError> r) { flushes->push_back(r.has_value()); });
    AppendOutcome out;
    out.returned_ok = run(s.append(std::move(entries), std::move(flushed))).has_value();
    out.flushes = *flushes;
    return out;
  }
  // The range is half-open, and the defaults cover every index these tests use. A failed read is
  // recorded as a test failure before the empty list is returned, so it cannot pass as an empty
  // log.
  std::vector<std::uint64_t> stored(Storage& s, std::uint64_t first = 0,
                                    std::uint64_t last = 1000) {
    auto r = run(s.try_get_log_entries(first, last));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? indexes(r.value()) : std::vector<std::uint64_t>{};
  }
  raft::LogState state(Storage& s) {
    auto r = run(s.get_log_state());
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? r.value() : raft::LogState{};
  }

  // Must stay above backend_: members are initialised in declaration order and the backend takes
  // its pool from the runtime. Destruction runs the other way, so the backend goes first.
  Runtime runtime_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  Backend backend_{runtime_.blocking_executor()};
};

using Backends = ::testing::Types<MemBackend, LmdbBackend>;
// Supplies the readable suffix of each typed suite's name. Every type but MemBackend is called
// "Lmdb", so a third backend needs a branch of its own.
class BackendNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, MemBackend> ? "Memory" : "Lmdb";
  }
};
TYPED_TEST_SUITE(LogStorageConformance, Backends, BackendNames);

// Reading a vote or committed position that was never saved is a success holding none, not an
// error, which is why value() is called before the comparison.
TYPED_TEST(LogStorageConformance, EmptyStoreHasNoState) {
  auto s = this->backend_.open();
  EXPECT_EQ(this->state(*s), raft::LogState{});
  EXPECT_TRUE(this->stored(*s).empty());
  EXPECT_EQ(this->run(s->read_vote()).value(), std::nullopt);
  EXPECT_EQ(this->run(s->read_committed()).value(), std::nullopt);
}

// With no rows to write it would be easy to skip the signal, and a caller waiting for it would
// then wait forever.
TYPED_TEST(LogStorageConformance, EmptyAppendStillSignalsTheFlush) {
  auto s = this->backend_.open();
  const auto out = this->append(*s, {});
  EXPECT_TRUE(out.returned_ok);
  EXPECT_EQ(out.flushes, std::vector<bool>{true});
}

// The flush is signalled once per append, not once per entry: four entries give a single true.
// Reading from 2 to 4 returns 2 and 3, as the upper bound is left out.
TYPED_TEST(LogStorageConformance, AppendSignalsOnceAndReadsBackInOrder) {
  auto s = this->backend_.open();
  const auto out = this->append(*s, blanks(1, 4));
  EXPECT_TRUE(out.returned_ok);
  EXPECT_EQ(out.flushes, std::vector<bool>{true});
  EXPECT_THAT(this->stored(*s), ::testing::ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(this->stored(*s, 2, 4), ::testing::ElementsAre(2, 3));
  EXPECT_EQ(this->state(*s).last_log_id, log_id(4));
  // A range past the end stops at the last row.
  auto read = this->run(s->try_get_log_entries(3, 10));
  ASSERT_TRUE(read.has_value());
  EXPECT_THAT(indexes(read.value()), ::testing::ElementsAre(3, 4));
}

// The first entry is valid on purpose. LogStore encodes the whole batch before handing any row to
// the database, so a failure at index 2 must leave index 1 unwritten too.
TYPED_TEST(LogStorageConformance, BadSecondEntryStoresNothingAndNeverSignals) {
  if (!TypeParam::kRefusesUnencodableEntries) {
    GTEST_SKIP() << "the in-memory store keeps entries without encoding them";
  }
  auto s = this->backend_.open();
  std::vector<LogEntry> entries;
  entries.push_back(blank(1));
  entries.push_back(testutil::unencodable_entry(testutil::log_id(2)));
  const auto out = this->append(*s, std::move(entries));
  EXPECT_FALSE(out.returned_ok);
  // The library's notification reports a drop as a failure; it never reports success.
  EXPECT_THAT(out.flushes, ::testing::Each(false));
  EXPECT_TRUE(this->stored(*s).empty());
  EXPECT_EQ(this->state(*s).last_log_id, std::nullopt);
}

// Purging includes the given index, so all ten rows go. With no row left, the last log id falls
// back to the watermark and reads 10 rather than none, which lets the log go on at 11.
TYPED_TEST(LogStorageConformance, PurgeToTenGivesTenForBothAndEmptyReads) {
  auto s = this->backend_.open();
  ASSERT_TRUE(this->append(*s, blanks(1, 10)).returned_ok);
  ASSERT_TRUE(this->run(s->purge(log_id(10))).has_value());
  const raft::LogState st = this->state(*s);
  EXPECT_EQ(st.last_purged_log_id, log_id(10));
  EXPECT_EQ(st.last_log_id, log_id(10));
  EXPECT_TRUE(this->stored(*s, 0, 11).empty());
  EXPECT_TRUE(this->stored(*s, 5, 100).empty());
  // The log continues after the watermark.
  ASSERT_TRUE(this->append(*s, blanks(11, 12)).returned_ok);
  EXPECT_THAT(this->stored(*s), ::testing::ElementsAre(11, 12));
  EXPECT_EQ(this->state(*s).last_purged_log_id, log_id(10));
}

// Truncation includes the given index: 6 to 10 are removed and 5 becomes the last. The watermark
// belongs to purge alone and stays unset.
TYPED_TEST(LogStorageConformance, TruncateAtSixLeavesFive) {
  auto s = this->backend_.open();
  ASSERT_TRUE(this->append(*s, blanks(1, 10)).returned_ok);
  ASSERT_TRUE(this->run(s->truncate(log_id(6))).has_value());
  EXPECT_THAT(this->stored(*s), ::testing::ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(this->state(*s).last_log_id, log_id(5));
  EXPECT_EQ(this->state(*s).last_purged_log_id, std::nullopt);
}

// Rows are keyed by index, so a second entry at 3 takes the place of the first. Reading 3 to 4
// must give one entry, carrying the newer log id.
TYPED_TEST(LogStorageConformance, AppendOverAnIndexReplacesTheEntry) {
  auto s = this->backend_.open();
  ASSERT_TRUE(this->append(*s, blanks(1, 3)).returned_ok);
  ASSERT_TRUE(this->append(*s, {LogEntry{log_id(3, 2), raft::Blank{}}}).returned_ok);
  auto read = this->run(s->try_get_log_entries(3, 4));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read.value().size(), 1u);
  EXPECT_EQ(read.value()[0].log_id, log_id(3, 2));
}

TYPED_TEST(LogStorageConformance, VoteAndCommittedRoundTripAndNoneReadsAsNone) {
  auto s = this->backend_.open();
  const raft::Vote vote{raft::LeaderId{3, 7}, true};
  ASSERT_TRUE(this->run(s->save_vote(vote)).has_value());
  EXPECT_EQ(this->run(s->read_vote()).value(), vote);

  ASSERT_TRUE(this->run(s->save_committed(log_id(4))).has_value());
  EXPECT_EQ(this->run(s->read_committed()).value(), log_id(4));
  // Saving none has to overwrite the earlier position. LogStore stores it as a null value rather
  // than deleting the row, and both read back as none.
  ASSERT_TRUE(this->run(s->save_committed(std::nullopt)).has_value());
  EXPECT_EQ(this->run(s->read_committed()).value(), std::nullopt);
}

// Writes blank, proposal and membership entries along with the vote, watermark and committed
// position, then reads all of them through a new handle.
TYPED_TEST(LogStorageConformance, ReopeningFindsEveryCommittedRow) {
  auto s = this->backend_.open();
  std::vector<LogEntry> entries = blanks(1, 5);
  entries.push_back(
      testutil::normal_entry(6, {testutil::create(testutil::make_service(1, "web"))}));
  entries.push_back(testutil::membership_entry(7, {1, 2}));
  // Passes a copy, because the originals are compared with the stored entries at the end.
  ASSERT_TRUE(this->append(*s, entries).returned_ok);
  ASSERT_TRUE(this->run(s->purge(log_id(2))).has_value());
  const raft::Vote vote{raft::LeaderId{1, 1}, true};
  ASSERT_TRUE(this->run(s->save_vote(vote)).has_value());
  ASSERT_TRUE(this->run(s->save_committed(log_id(6))).has_value());

  s = this->backend_.reopen(s);
  EXPECT_EQ(this->run(s->read_vote()).value(), vote);
  EXPECT_EQ(this->run(s->read_committed()).value(), log_id(6));
  const raft::LogState st = this->state(*s);
  EXPECT_EQ(st.last_purged_log_id, log_id(2));
  EXPECT_EQ(st.last_log_id, log_id(7));
  auto read = this->run(s->try_get_log_entries(0, 100));
  ASSERT_TRUE(read.has_value());
  ASSERT_THAT(indexes(read.value()), ::testing::ElementsAre(3, 4, 5, 6, 7));
  EXPECT_TRUE(read.value()[3].is_normal());
  // The purge removed indexes 1 and 2, so positions shift by two: read position 3 is index 6,
  // which is entries[5], and position 4 is index 7, entries[6].
  EXPECT_EQ(std::get<Proposal>(read.value()[3].payload), std::get<Proposal>(entries[5].payload));
  ASSERT_TRUE(read.value()[4].is_membership());
  EXPECT_EQ(*read.value()[4].membership(), *entries[6].membership());
}

}  // namespace
}  // namespace vorn::cluster
