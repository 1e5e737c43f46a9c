/*
 * Drives RaftLogStorage through the raft library's LogStorage interface, over a real LogStore in a
 * temporary directory. The fixture supplies the runtime, directory and key, and its run() blocks
 * the test thread until a storage coroutine has finished. The tests cover the flush notification
 * on success and failure, reading back, purging, and how store errors appear as raft storage
 * errors.
 */
#include "vorn-cluster/raft_log_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster {

// Outside the anonymous namespace: the coroutine frames built from it live in headers.
struct RaftLogStorageTestTypes {
  using D = core::Proposal;
  using R = int;
  static std::size_t payload_size(const D&) { return 0; }
};

namespace {

namespace asio = boost::asio;
using TestTypes = RaftLogStorageTestTypes;
using Entry = raft::Entry<TestTypes>;

// Every id shares one leader id, so two ids differ by index alone.
raft::LogId log_id(std::uint64_t index) { return raft::LogId{raft::LeaderId{2, 5}, index}; }

// The creation time of -1 seconds is what makes this entry fail to encode; the failed-append test
// depends on that.
Entry unencodable(std::uint64_t index) {
  core::Config config;
  config.meta.created_at = Timestamp{-1, 0};
  core::Proposal p;
  p.actions.push_back(core::StoreAction::create(core::StoreObject{config}));
  return Entry{log_id(index), std::move(p)};
}

class RaftLogStorageTest : public ::testing::Test {
 protected:
  // The library's Result has no empty state, so the future carries it in an optional.
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> work) {
    co_return std::optional<T>(co_await std::move(work));
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    // Runs the work on the runtime's threads while the test thread waits in get(), which also
    // rethrows an exception from the coroutine.
    return *asio::co_spawn(runtime_.executor(), wrap(std::move(work)), asio::use_future).get();
  }

  // Takes the key as a parameter so that a test can open the same directory again under a
  // different one.
  std::shared_ptr<raft::LogStorage<TestTypes>> open(const Dek& dek) {
    return std::make_shared<RaftLogStorage<TestTypes>>(
        LogStore<TestTypes>::open(tmp_.path(), dek, runtime_.blocking_executor()));
  }

  Runtime runtime_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  testutil::TempDir tmp_;
  Dek dek_ = Dek::generate();
};

TEST_F(RaftLogStorageTest, AppendSignalsTheFlushAndReadsBack) {
  auto storage = open(dek_);
  std::vector<bool> flushes;
  raft::LogFlushed flushed(
      [&](raft::Result<void, raft::StorageError> r) { flushes.push_back(r.has_value()); });
  std::vector<Entry> entries{{log_id(1), raft::Blank{}}, {log_id(2), raft::Blank{}}};
  ASSERT_TRUE(run(storage->append(std::move(entries), std::move(flushed))).has_value());
  EXPECT_EQ(flushes, std::vector<bool>{true});

  auto reader = storage->get_log_reader();
  // The end of the range is exclusive: 1 to 3 returns entries 1 and 2.
  auto read = run(reader->try_get_log_entries(1, 3));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].log_id, log_id(2));

  // Purging up to the last entry empties the log, yet the state must still report id 2 in both
  // places instead of forgetting where the log ended.
  ASSERT_TRUE(run(storage->purge(log_id(2))).has_value());
  auto state = run(storage->get_log_state());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, (raft::LogState{log_id(2), log_id(2)}));
}

TEST_F(RaftLogStorageTest, FailedAppendNeverReportsAFlush) {
  auto storage = open(dek_);
  std::vector<bool> flushes;
  raft::LogFlushed flushed(
      [&](raft::Result<void, raft::StorageError> r) { flushes.push_back(r.has_value()); });
  std::vector<Entry> entries{{log_id(1), raft::Blank{}}};
  // The good entry comes first, so the test can tell whether a batch that fails at entry 2 leaves
  // entry 1 behind.
  entries.push_back(unencodable(2));
  auto r = run(storage->append(std::move(entries), std::move(flushed)));
  ASSERT_FALSE(r.has_value());
  const auto& io = std::get<raft::StorageIOError>(r.error().v);
  EXPECT_EQ(io.subject.kind, raft::ErrorSubject::Kind::Log);
  EXPECT_EQ(io.subject.log_id, log_id(2));
  EXPECT_EQ(io.verb, raft::ErrorVerb::Write);
  // The dropped notification reaches the library as a failure, never as success.
  EXPECT_EQ(flushes, std::vector<bool>{false});
  // Entry 1 must be absent as well: a batch is stored whole or not at all.
  auto read = run(storage->try_get_log_entries(0, 10));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

TEST_F(RaftLogStorageTest, VoteCommittedAndErrorsPassThrough) {
  {
    // This handle is released at the end of the block, before the directory is opened again below.
    auto storage = open(dek_);
    const raft::Vote vote{raft::LeaderId{3, 5}, false};
    ASSERT_TRUE(run(storage->save_vote(vote)).has_value());
    EXPECT_EQ(run(storage->read_vote()).value(), vote);
    ASSERT_TRUE(run(storage->save_committed(log_id(4))).has_value());
    EXPECT_EQ(run(storage->read_committed()).value(), log_id(4));
    // Truncating succeeds even though no entry was ever appended here.
    ASSERT_TRUE(run(storage->truncate(log_id(1))).has_value());
  }
  // Opening with another key succeeds; the mismatch surfaces only when the sealed vote is read.
  auto wrong = open(Dek::generate());
  auto vote = run(wrong->read_vote());
  ASSERT_FALSE(vote.has_value());
  const auto& io = std::get<raft::StorageIOError>(vote.error().v);
  EXPECT_EQ(io.subject.kind, raft::ErrorSubject::Kind::Vote);
  EXPECT_EQ(io.verb, raft::ErrorVerb::Read);
  EXPECT_THAT(io.message, ::testing::HasSubstr("sealed record failed authenticated decryption"));
}

}  // namespace
}  // namespace vorn::cluster
