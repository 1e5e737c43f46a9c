#include "vorn-raft/storage_sequencer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn-raft/testing/engine_fixtures.hpp"

namespace vorn::raft::engine {
namespace {

using T = fixtures::StringTypes;
using Seqr = StorageSequencer<T>;
using Out = Seqr::Out;

LogId lid(Index i) { return LogId{LeaderId{1, 1}, i}; }
std::vector<Entry<T>> entries(Index from, Index to) {
  std::vector<Entry<T>> es;
  for (Index i = from; i <= to; ++i) es.push_back(Entry<T>{lid(i), std::string("x")});
  return es;
}
// The sequence number a command carries, 0 for one without.
Seq seq_or_zero(const Command<T>& c) {
  Seq s = 0;
  std::visit(
      [&](const auto& x) {
        if constexpr (requires { x.seq; }) s = x.seq;
      },
      c);
  return s;
}

TEST(StorageSequencerTest, NumbersCommandsInOrderAndHoldsAnswersUntilDurable) {
  Seqr s(100);
  Out out;
  EXPECT_TRUE(s.idle());
  s.issue(SaveVote{0, Vote{}}, out);
  s.append(entries(0, 1), out);  // storage busy: coalesced
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(seq_or_zero(out[0]), 1u);
  s.after_durable(RespondAppend{7, AppendEntriesResponse{AppendEntriesResponse::Success{}}}, out);
  EXPECT_EQ(out.size(), 1u);  // held: the append is not even issued
  EXPECT_EQ(s.complete(1, out)->kind, Seqr::Op::Kind::Other);
  ASSERT_EQ(out.size(), 1u);
  s.flush_append(out);
  ASSERT_EQ(out.size(), 2u);
  const auto& append = std::get<AppendLog<T>>(out[1]);
  EXPECT_EQ(append.seq, 2u);
  EXPECT_EQ(append.entries.size(), 2u);
  const auto op = s.complete(2, out);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->kind, Seqr::Op::Kind::Append);
  EXPECT_EQ(op->id, lid(1));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<RespondAppend>(out[2]));
  EXPECT_TRUE(s.idle());
  // With storage idle, an answer goes out at once.
  s.after_durable(RespondVote{8, VoteResponse{}}, out);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_NO_THROW(s.check());
}

TEST(StorageSequencerTest, CoalescedAppendsFlushAtTheBatchBoundAndBeforeOtherCommands) {
  Seqr s(3);
  Out out;
  s.append(entries(0, 0), out);  // idle: issued at once
  s.append(entries(1, 2), out);
  s.append(entries(3, 3), out);  // reaches the bound of 3
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<AppendLog<T>>(out[1]).entries.size(), 3u);
  s.append(entries(4, 4), out);
  s.truncate(lid(4), out);  // the waiting append goes first
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(seq_or_zero(out[2]), 3u);
  EXPECT_EQ(seq_or_zero(out[3]), 4u);
  EXPECT_EQ(s.barrier(), 4u);
  EXPECT_NO_THROW(s.check());
}

// Appends of one pass wait for its end even with storage idle, so that they share one storage
// transaction; answers held for durability wait for that append, and another storage command
// sends it first.
TEST(StorageSequencerTest, AppendsOfOnePassShareOneTransaction) {
  Seqr s(3);
  Out out;
  s.append_with_pass(entries(0, 0), out);
  s.append_with_pass(entries(1, 1), out);
  EXPECT_TRUE(out.empty());  // idle, yet nothing sent before the pass ends
  s.after_durable(RespondAppend{7, AppendEntriesResponse{AppendEntriesResponse::Success{}}}, out);
  EXPECT_TRUE(out.empty());
  s.flush_append(out);  // the end of the pass
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<AppendLog<T>>(out[0]).entries.size(), 2u);
  EXPECT_EQ(s.complete(1, out)->id, lid(1));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<RespondAppend>(out[1]));
  // The batch bound still sends at once; a truncation sends what waits before itself.
  s.append_with_pass(entries(2, 4), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<AppendLog<T>>(out[2]).entries.size(), 3u);
  s.append_with_pass(entries(5, 5), out);
  s.truncate(lid(5), out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(seq_or_zero(out[3]), 3u);
  EXPECT_EQ(std::get<AppendLog<T>>(out[3]).entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TruncateLog>(out[4]));
  EXPECT_NO_THROW(s.check());
}

// Room for another append while storage is busy: only appends outstanding, fewer than the limit.
TEST(StorageSequencerTest, RoomForAnAppendCountsOnlyOutstandingAppends) {
  Seqr s(100);
  Out out;
  EXPECT_TRUE(s.room_for_append(2));  // idle
  s.append(entries(0, 0), out);       // idle: issued
  EXPECT_TRUE(s.room_for_append(2));
  EXPECT_FALSE(s.room_for_append(1));
  s.append_with_pass(entries(1, 1), out);
  s.flush_append(out);  // a second append while the first runs
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(s.room_for_append(2));
  EXPECT_EQ(s.complete(1, out)->kind, Seqr::Op::Kind::Append);
  EXPECT_TRUE(s.room_for_append(2));
  // Any other outstanding command leaves no room, whatever the limit.
  s.issue(SaveVote{0, Vote{}}, out);
  EXPECT_FALSE(s.room_for_append(100));
  s.complete(2, out);
  EXPECT_FALSE(s.room_for_append(100));
  s.complete(3, out);
  EXPECT_TRUE(s.idle());
  EXPECT_TRUE(s.room_for_append(1));
  EXPECT_NO_THROW(s.check());
}

TEST(StorageSequencerTest, CompletionsOutOfOrderOrNeverIssuedBreakAnInvariant) {
  Seqr s(10);
  Out out;
  s.issue(SaveVote{0, Vote{}}, out);
  s.issue(SaveCommitted{0, std::nullopt}, out);
  EXPECT_THROW(s.complete(3, out), InvariantBroken);  // never issued
  s.complete(1, out);
  EXPECT_THROW(s.complete(1, out), InvariantBroken);  // twice
  s.complete(2, out);
  EXPECT_TRUE(s.idle());
  // Held answers are handed back when the engine stops.
  s.issue(SaveVote{0, Vote{}}, out);
  s.after_durable(RespondVote{9, VoteResponse{}}, out);
  EXPECT_EQ(s.take_held().size(), 1u);
}

}  // namespace
}  // namespace vorn::raft::engine
