#include "vorn-raft/in_memory_log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn-raft/testing/engine_fixtures.hpp"

namespace vorn::raft::engine {
namespace {

using T = fixtures::StringTypes;
using fixtures::lid;
using fixtures::voters;
using Log = InMemoryLog<T>;

Entry<T> normal(Term t, Index i) { return Entry<T>{lid(t, i), std::string("x")}; }
Entry<T> member(Term t, Index i, std::set<NodeId> ids) {
  return Entry<T>{lid(t, i), voters(std::move(ids))};
}
// Entries 0..4 of term 1: a membership {1,2} at 0, another {1,2,3} at 3.
Log five() {
  std::vector<Entry<T>> es;
  es.push_back(member(1, 0, {1, 2}));
  es.push_back(normal(1, 1));
  es.push_back(normal(1, 2));
  es.push_back(member(1, 3, {1, 2, 3}));
  es.push_back(normal(1, 4));
  return Log(std::nullopt, std::move(es), StoredMembership{});
}

TEST(InMemoryLogTest, AppendTakesTheNextIndexAndAMembershipTakesEffectAtOnce) {
  Log log = five();
  EXPECT_EQ(log.last_log_id(), lid(1, 4));
  EXPECT_EQ(log.next_index(), 5u);
  EXPECT_EQ(log.effective_membership().log_id, lid(1, 3));
  EXPECT_EQ(log.committed_membership(lid(1, 2)).log_id, lid(1, 0));
  EXPECT_EQ(log.committed_membership(std::nullopt).log_id, std::nullopt);  // the base one
  log.append(member(2, 5, {1}));
  EXPECT_EQ(log.effective_membership().membership, voters({1}));
  EXPECT_NO_THROW(log.check());
  // A gap, or an index already taken, breaks the log.
  EXPECT_THROW(log.append(normal(2, 7)), InvariantBroken);
  EXPECT_THROW(log.append(normal(2, 3)), InvariantBroken);
}

TEST(InMemoryLogTest, TruncateFromRemovesTheTailAndItsMemberships) {
  Log log = five();
  EXPECT_EQ(log.truncate_from(3), lid(1, 3));
  EXPECT_EQ(log.last_log_id(), lid(1, 2));
  EXPECT_EQ(log.effective_membership().log_id, lid(1, 0));           // reverted
  EXPECT_EQ(log.committed_membership(lid(1, 9)).log_id, lid(1, 0));  // none left behind
  log.append(normal(2, 3));
  EXPECT_NO_THROW(log.check());
  EXPECT_THROW(log.truncate_from(9), InvariantBroken);
  // Truncating everything leaves an empty log that restarts at the appended index.
  EXPECT_EQ(log.truncate_from(0), lid(1, 0));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(log.effective_membership(), StoredMembership{});
}

TEST(InMemoryLogTest, PurgeToMovesThePurgePointAndAppliedMembershipsIntoTheBase) {
  Log log = five();
  EXPECT_EQ(log.purge_to(3), lid(1, 3));
  EXPECT_EQ(log.last_purged(), lid(1, 3));
  EXPECT_EQ(log.first_index(), 4u);
  EXPECT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.log_id_at(3), lid(1, 3));  // the purge point itself
  EXPECT_EQ(log.entry_at(3), nullptr);
  EXPECT_EQ(log.base_membership().log_id, lid(1, 3));
  EXPECT_EQ(log.effective_membership().log_id, lid(1, 3));
  EXPECT_NO_THROW(log.check());
  EXPECT_EQ(log.purge_to(9), std::nullopt);  // not in the log: nothing happens
  EXPECT_EQ(log.first_index(), 4u);
  // Purging the whole log leaves the purge point as its last log id.
  EXPECT_EQ(log.purge_to(4), lid(1, 4));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(log.last_log_id(), lid(1, 4));
  EXPECT_EQ(log.next_index(), 5u);
  log.append(normal(2, 5));
  EXPECT_NO_THROW(log.check());
}

TEST(InMemoryLogTest, InstallKeepsAMatchingTailAndDropsADivergentLog) {
  SnapshotMeta meta{lid(1, 2), StoredMembership{lid(1, 0), voters({1, 2})}, "s"};
  {
    Log log = five();
    EXPECT_EQ(log.install(meta), std::nullopt);
    EXPECT_EQ(log.last_purged(), lid(1, 2));
    EXPECT_EQ(log.first_index(), 3u);
    EXPECT_EQ(log.last_log_id(), lid(1, 4));
    EXPECT_EQ(log.effective_membership().log_id, lid(1, 3));  // still in the tail
    EXPECT_NO_THROW(log.check());
  }
  {
    Log log = five();
    meta.last_log_id = lid(2, 2);  // the log holds another entry there
    EXPECT_EQ(log.install(meta), lid(1, 0));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.last_log_id(), lid(2, 2));
    EXPECT_EQ(log.effective_membership(), meta.last_membership);
    EXPECT_NO_THROW(log.check());
  }
  {
    Log log = five();
    meta.last_log_id = lid(1, 8);  // beyond the log
    EXPECT_EQ(log.install(meta), lid(1, 0));
    EXPECT_EQ(log.next_index(), 9u);
  }
}

TEST(InMemoryLogTest, RestartAfterAnAppliedStateBeyondTheLog) {
  Log log = five();
  // A state machine at (2, 3): the log's entries from index 4 on must go from storage.
  EXPECT_EQ(log.restart_after(lid(2, 3)), lid(1, 4));
  EXPECT_EQ(log.last_log_id(), lid(2, 3));
  EXPECT_EQ(log.first_index(), 4u);
  Log shorter = five();
  EXPECT_EQ(shorter.restart_after(lid(2, 9)), std::nullopt);
  EXPECT_EQ(shorter.next_index(), 10u);
}

TEST(InMemoryLogTest, LoadsAfterThePurgePoint) {
  std::vector<Entry<T>> es;
  es.push_back(normal(1, 5));
  es.push_back(normal(1, 6));
  Log log(lid(1, 4), std::move(es), StoredMembership{lid(1, 0), voters({1})});
  EXPECT_EQ(log.first_index(), 5u);
  EXPECT_EQ(log.effective_membership().log_id, lid(1, 0));
  EXPECT_NO_THROW(log.check());
  std::vector<Entry<T>> gap;
  gap.push_back(normal(1, 7));
  EXPECT_THROW(Log(lid(1, 4), std::move(gap), StoredMembership{}), InvariantBroken);
}

}  // namespace
}  // namespace vorn::raft::engine
