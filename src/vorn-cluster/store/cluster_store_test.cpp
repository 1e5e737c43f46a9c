/*
 * Exercises the replicated store in three stages: log entries applied to the in-memory state,
 * reads through lock-holding views, and proposals sent through a consensus handle. The apply tests
 * feed entries at chosen log indexes, because that index becomes the version of every object the
 * entry writes and a later update must carry the version it replaces. They then check the answer,
 * the emitted events, the lookup indexes and the last applied position, for accepted and rejected
 * entries alike. The view tests fix which locks one thread may hold together and how long an
 * object read from a view stays usable. The propose tests swap the consensus library for a
 * scripted double, so limits, error mapping and status queries run without a cluster.
 */
#include "vorn-cluster/store/cluster_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/store/snapshot.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::cluster {
namespace {

using core::ObjectKind;
using core::StoreEvent;
using R = ProposalRejection;
using namespace testutil;

// A proposal of one config create whose encoding is exactly `target` bytes.
Proposal proposal_of_size(std::uint64_t target) {
  // The first measurement uses the config as the fixture builds it, which gives the fixed
  // overhead. The target must be at least that large, since the subtraction below is unsigned.
  core::Config c = make_config(1, "big");
  Proposal p{{create(c)}};
  std::uint64_t size = encoded_proposal_size(p);
  // Each zero byte of the payload adds one byte; the array head grows in steps, so correct
  // until the size matches (it always converges: heads only grow with the length).
  std::size_t len = target - size;
  // If the longer payload makes the array head 4 bytes larger, the first try overshoots by 4, the
  // length is cut by 4 and the next try normally matches. Eight rounds bound the search.
  for (int i = 0; i < 8; ++i) {
    c.spec.data.assign(len, 0);
    p = Proposal{{create(c)}};
    size = encoded_proposal_size(p);
    if (size == target) return p;
    // Both branches subtract the smaller size from the larger, because these unsigned values would
    // wrap on a negative difference.
    len = size > target ? len - (size - target) : len + (target - size);
  }
  // This failure does not stop the calling test, which receives a proposal of the wrong size. A
  // caller that depends on the exact size has to assert it itself.
  ADD_FAILURE() << "could not build a proposal of " << target << " bytes";
  return p;
}

// The table follows the order of the alternatives in the event variant, as it is indexed by the
// active one. Adding or reordering alternatives means changing the table too.
const char* event_name(const StoreEvent& e) {
  static const char* const names[] = {"Created", "Updated", "Removed", "Applied"};
  return names[e.value.index()];
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty store and can
// choose its log indexes freely. Within one test the indexes rise, as they would in a real log.
class ApplyTest : public ::testing::Test {
 protected:
  ProposalResponse apply(LogEntry entry) { return apply_one(store, std::move(entry), events); }
  // Stores an object created at `index` (so its version is `index`).
  template <class T>
  void seed(std::uint64_t index, T object) {
    // A fatal assertion leaves only this helper and not the test that called it, so after a failed
    // seed the test still runs on, without the object. Events are cleared so that later checks see
    // only what the entry under test emits.
    ASSERT_TRUE(apply(normal_entry(index, {create(std::move(object))})).is_applied());
    events.clear();
  }

  StoreInner store;
  std::vector<StoreEvent> events;
};

TEST_F(ApplyTest, CountLimitPassesAt200AndIsCheckedBeforeSize) {
  std::vector<core::StoreAction> actions;
  // Distinct ids keep duplicate rejections out of the picture; 999 below lies outside 1 to 200 for
  // the same reason.
  for (std::uint64_t i = 0; i < 200; ++i) actions.push_back(create(make_task(i + 1)));
  EXPECT_EQ(apply(normal_entry(5, actions)), ProposalResponse::applied(5));
  EXPECT_EQ(store.objects<core::Task>().size(), 200u);

  // An empty store is needed here: the fixture's store already holds the 200 tasks, so it could
  // not show that the rejected entry wrote nothing.
  StoreInner fresh;
  actions.push_back(create(make_task(999)));
  std::vector<StoreEvent> ev;
  // A measured size over the limit as well: the count decides.
  auto r = apply_entry(fresh, normal_entry(6, actions), kMaxProposalBytes + 10, ev);
  // The rejection carries the actual count, 201, although the size passed in is also 10 bytes over
  // its limit.
  EXPECT_EQ(r, ProposalResponse::rejected(R{R::TooManyActions{201}}));
  EXPECT_EQ(fresh.object_count(), 0u);
  EXPECT_TRUE(ev.empty());
}

TEST_F(ApplyTest, SizeLimitIsInclusive) {
  Proposal exact = proposal_of_size(kMaxProposalBytes);
  // Stops the test if the builder missed its target, since the boundary check would otherwise
  // prove nothing.
  ASSERT_EQ(encoded_proposal_size(exact), kMaxProposalBytes);
  EXPECT_TRUE(apply(LogEntry{log_id(3), exact}).is_applied());

  StoreInner fresh;
  std::vector<StoreEvent> ev;
  Proposal over = proposal_of_size(kMaxProposalBytes + 1);
  auto r = apply_one(fresh, LogEntry{log_id(4), over}, ev);
  EXPECT_EQ(r, ProposalResponse::rejected(R{R::TooLarge{kMaxProposalBytes + 1}}));
  EXPECT_EQ(fresh.object_count(), 0u);
  // A rejected entry still uses up its log index: the position moves to 4 while the store stays
  // empty.
  EXPECT_EQ(fresh.last_applied, log_id(4));
}

// The create and the update are valid on their own and come first, so the failing removal is
// reached only after both were accepted. The whole transaction must then vanish, including its
// traces in the name index and the event list.
TEST_F(ApplyTest, FailureInThirdActionLeavesNothingApplied) {
  seed(2, make_service(20, "b"));
  // Taken before the entry so the whole object can be compared. A leaked update would show up as
  // name "b2" and version 7.
  const auto before = store.get_object(ObjectKind::Service, id_n(20));
  // The capture has to exist before the entry is applied in order to see its log record. The count
  // below demands exactly one match, so a rejection logged twice fails as well.
  logging::ScopedCapture capture;
  auto r = apply(normal_entry(7, {create(make_node(10, "a")), update(make_service(20, "b2", 2)),
                                  remove(ObjectKind::Task, 30)}));
  EXPECT_EQ(r, ProposalResponse::rejected(R{R::NotFound{ObjectKind::Task, id_n(30)}}));
  EXPECT_FALSE(store.contains(ObjectKind::Node, id_n(10)));
  EXPECT_EQ(store.get_object(ObjectKind::Service, id_n(20)), before);
  EXPECT_EQ(store.by_name(ObjectKind::Service, "b"), id_n(20));
  EXPECT_FALSE(store.by_name(ObjectKind::Node, "a"));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(store.last_applied, log_id(7));
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = "vorn_cluster::state_machine",
                           .message = "store transaction rejected",
                           .fields = {{"log_index", "7"},
                                      {"actions", "3"},
                                      {"rejection", "task " + id_n(30).str() + " not found"}}}),
            1u);
}

TEST_F(ApplyTest, EventsComeInActionOrderThenApplied) {
  seed(2, make_service(20, "b"));
  seed(3, make_task(30));
  // The update carries version 2, the index at which the service was seeded; any other value would
  // be refused as a conflict. After the entry both written objects are at version 9.
  auto r = apply(normal_entry(9, {create(make_node(10, "a")), update(make_service(20, "b", 2)),
                                  remove(ObjectKind::Task, 30)}));
  ASSERT_EQ(r, ProposalResponse::applied(9));
  // Fatal, because the lines below index into the list: one event for each of the three actions
  // plus the closing one.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_STREQ(event_name(events[0]), "Created");
  EXPECT_STREQ(event_name(events[1]), "Updated");
  EXPECT_STREQ(event_name(events[2]), "Removed");
  EXPECT_STREQ(event_name(events[3]), "Applied");
  const auto& created = std::get<StoreEvent::Created>(events[0].value);
  EXPECT_EQ(created.object.id(), id_n(10));
  EXPECT_EQ(created.object.meta().version.value, 9u);
  const auto& updated = std::get<StoreEvent::Updated>(events[1].value);
  EXPECT_EQ(updated.object.meta().version.value, 9u);
  // The update event carries the replaced object too, so a receiver can compare version 2 with
  // version 9 without having kept a copy.
  ASSERT_TRUE(updated.previous.has_value());
  EXPECT_EQ(updated.previous->meta().version.value, 2u);
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(std::get<StoreEvent::Removed>(events[2].value),
            (StoreEvent::Removed{ObjectKind::Task, id_n(30)}));
  EXPECT_EQ(std::get<StoreEvent::Applied>(events[3].value).version, 9u);
}

// A transaction without actions is valid and is still announced, with its log index 4 as the
// version.
TEST_F(ApplyTest, EmptyTransactionGivesOnlyApplied) {
  EXPECT_EQ(apply(normal_entry(4, {})), ProposalResponse::applied(4));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (StoreEvent{StoreEvent::Applied{4}}));
}

// Each action is checked against the state left by the earlier actions of the same transaction,
// not against the store as it was before the entry. Presence is checked afterwards to show that a
// rejected case falls back to the starting state.
TEST_F(ApplyTest, OverlayCasesWithinOneTransaction) {
  struct Case {
    const char* name;
    std::vector<core::StoreAction> actions;
    // Empty when the case is expected to be applied; otherwise the exact rejection, including its
    // ids and versions.
    std::optional<R> rejection;
    std::uint64_t node = 0;  // the node whose presence is checked afterwards
    bool present_after = false;
  };
  // All cases start from node 2 stored at index 3 and run as entry 10. A node created inside the
  // transaction is therefore already at version 10: an update carrying 10 passes, while one
  // carrying 0 conflicts with expected 10 and found 0. "Remove twice" ends with node 2 present
  // because the first removal is discarded with the rest.
  const Case cases[] = {
      {"create then remove",
       {create(make_node(1)), remove(ObjectKind::Node, 1)},
       std::nullopt,
       1,
       false},
      {"remove then create",
       {remove(ObjectKind::Node, 2), create(make_node(2))},
       std::nullopt,
       2,
       true},
      {"remove then update",
       {remove(ObjectKind::Node, 2), update(make_node(2, std::nullopt, 3))},
       R{R::NotFound{ObjectKind::Node, id_n(2)}},
       2,
       true},
      {"remove twice",
       {remove(ObjectKind::Node, 2), remove(ObjectKind::Node, 2)},
       R{R::NotFound{ObjectKind::Node, id_n(2)}},
       2,
       true},
      {"create twice",
       {create(make_node(1)), create(make_node(1))},
       R{R::AlreadyExists{ObjectKind::Node, id_n(1)}},
       1,
       false},
      {"create then update at the entry's index",
       {create(make_node(1)), update(make_node(1, std::nullopt, 10))},
       std::nullopt,
       1,
       true},
      {"create then update at another version",
       {create(make_node(1)), update(make_node(1, std::nullopt, 0))},
       R{R::SequenceConflict{ObjectKind::Node, id_n(1), 10, 0}},
       1,
       false},
  };
  for (const auto& c : cases) {
    // A store for each case, so that what one case creates or removes cannot decide the next.
    StoreInner s;
    std::vector<StoreEvent> ev;
    ASSERT_TRUE(apply_one(s, normal_entry(3, {create(make_node(2))}), ev).is_applied());
    auto r = apply_one(s, normal_entry(10, c.actions), ev);
    if (c.rejection) {
      EXPECT_EQ(r, ProposalResponse::rejected(*c.rejection)) << c.name;
    } else {
      EXPECT_TRUE(r.is_applied()) << c.name;
    }
    EXPECT_EQ(s.contains(ObjectKind::Node, id_n(c.node)), c.present_after) << c.name;
  }
}

// The node is at version 12 and the update was built from version 9, so it is refused and the
// rejection names both numbers, stored one first. The stored version stays 12 rather than moving
// to 13.
TEST_F(ApplyTest, StaleUpdateIsASequenceConflict) {
  seed(12, make_node(1, "n"));
  auto r = apply(normal_entry(13, {update(make_node(1, "n", 9))}));
  EXPECT_EQ(r,
            ProposalResponse::rejected(R{R::SequenceConflict{ObjectKind::Node, id_n(1), 12, 9}}));
  EXPECT_EQ(store.version_of(ObjectKind::Node, id_n(1).str()), 12u);
}

TEST_F(ApplyTest, KindsHaveTheirOwnIdSpaces) {
  seed(2, make_node(1));
  EXPECT_TRUE(apply(normal_entry(3, {create(make_task(1))})).is_applied());
  EXPECT_TRUE(store.contains(ObjectKind::Node, id_n(1)));
  EXPECT_TRUE(store.contains(ObjectKind::Task, id_n(1)));
}

TEST_F(ApplyTest, VersionIsTheIndexAndTimesAreKept) {
  // Two creates in one entry share the version 57, so a version alone does not identify an object.
  // The whole metadata is compared below, not just the version.
  ASSERT_TRUE(
      apply(normal_entry(57, {create(make_node(1)), create(make_service(2, "s"))})).is_applied());
  for (auto kind : {ObjectKind::Node, ObjectKind::Service}) {
    auto o = store.get_object(kind, id_n(kind == ObjectKind::Node ? 1 : 2));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->meta(), meta_at(57));
  }
}

// The specification version moves only when the specification differs, while the object version
// moves on every update. After entry 8 they are 5 and 8, which is why the next update has to carry
// 8. After entry 11 both are 11.
TEST_F(ApplyTest, ServiceSpecVersionFollowsSpecificationChanges) {
  seed(5, make_service(1, "web"));
  EXPECT_EQ(store.objects<core::Service>().at(id_n(1).str())->spec_version, 5u);
  // Same specification: kept.
  ASSERT_TRUE(apply(normal_entry(8, {update(make_service(1, "web", 5))})).is_applied());
  EXPECT_EQ(store.objects<core::Service>().at(id_n(1).str())->spec_version, 5u);
  // A changed label: the entry's index.
  core::Service changed = make_service(1, "web", 8);
  changed.spec.annotations.labels["tier"] = "front";
  ASSERT_TRUE(apply(normal_entry(11, {update(changed)})).is_applied());
  const auto& stored = *store.objects<core::Service>().at(id_n(1).str());
  EXPECT_EQ(stored.spec_version, 11u);
  EXPECT_EQ(stored.meta.version.value, 11u);
}

// Names need not be unique in the store: two services may both be called "web", and the index
// holds one id per name, that of the latest write. A removal must therefore compare ids before
// dropping an entry, or removing service 1 would hide service 2.
TEST_F(ApplyTest, NameIndexKeepsTheLastWritten) {
  seed(2, make_service(1, "web"));
  seed(3, make_service(2, "web"));
  EXPECT_EQ(store.by_name(ObjectKind::Service, "web"), id_n(2));
  // Removing the unindexed one leaves the entry.
  ASSERT_TRUE(apply(normal_entry(4, {remove(ObjectKind::Service, 1)})).is_applied());
  EXPECT_EQ(store.by_name(ObjectKind::Service, "web"), id_n(2));
  seed(5, make_service(1, "web"));
  EXPECT_EQ(store.by_name(ObjectKind::Service, "web"), id_n(1));
  // Removing the indexed one drops the entry; the other is not found until written again.
  ASSERT_TRUE(apply(normal_entry(6, {remove(ObjectKind::Service, 1)})).is_applied());
  EXPECT_FALSE(store.by_name(ObjectKind::Service, "web"));
  // Service 2 was last written at index 3, so its update carries 3 even though other entries came
  // in between. The name does not change here, yet the write alone is enough to index it again.
  ASSERT_TRUE(apply(normal_entry(7, {update(make_service(2, "web", 3))})).is_applied());
  EXPECT_EQ(store.by_name(ObjectKind::Service, "web"), id_n(2));
  // A rename moves the entry.
  ASSERT_TRUE(apply(normal_entry(8, {update(make_service(2, "api", 7))})).is_applied());
  EXPECT_FALSE(store.by_name(ObjectKind::Service, "web"));
  EXPECT_EQ(store.by_name(ObjectKind::Service, "api"), id_n(2));
  // A node whose name is cleared loses its entry; tasks are never indexed.
  seed(9, make_node(3, "n1"));
  EXPECT_EQ(store.by_name(ObjectKind::Node, "n1"), id_n(3));
  // The old entry has to be dropped even though there is no new name to replace it, or the lookup
  // would keep leading to a node that no longer bears the name.
  ASSERT_TRUE(apply(normal_entry(10, {update(make_node(3, std::nullopt, 9))})).is_applied());
  EXPECT_FALSE(store.by_name(ObjectKind::Node, "n1"));
}

// The ids of the tasks the service index holds for `service`, sorted.
std::vector<core::Id> task_ids_of(const StoreInner& store, std::uint64_t service) {
  std::vector<core::Id> out;
  for (const auto& task : store.tasks_of(id_n(service).str())) out.push_back(task->id);
  // Sorted so that the tests compare contents and do not depend on the order in which the index
  // yields tasks.
  std::sort(out.begin(), out.end());
  return out;
}

// Without a service the task keeps what the fixture set. The version matters only for updates,
// where it must equal the index of the task's last write.
core::Task task_of_service(std::uint64_t n, std::optional<std::uint64_t> service,
                           std::uint64_t version = 0) {
  core::Task t = make_task(n, version);
  if (service) t.service_id = id_n(*service);
  return t;
}

std::vector<core::Id> task_ids_on(const StoreInner& store, std::uint64_t node) {
  std::vector<core::Id> out;
  for (const auto& task : store.tasks_on(id_n(node).str())) out.push_back(task->id);
  std::sort(out.begin(), out.end());
  return out;
}

core::Task task_on_node(std::uint64_t n, std::optional<std::uint64_t> node,
                        std::uint64_t version = 0) {
  // Every task built here belongs to service 1, so a test can move tasks between nodes and check
  // that the service index does not change.
  core::Task t = task_of_service(n, 1, version);
  if (node) t.node_id = id_n(*node);
  return t;
}

// Node 5 starts with tasks 10 and 11 while 12 is unassigned. One entry then assigns 12, moves 11
// to node 6 and unassigns 10, which leaves only 12 on node 5. The updates carry 4, 3 and 2, the
// indexes at which those tasks were seeded.
TEST_F(ApplyTest, TasksOnANodeFollowAssignmentsMovesRemovalsAndSnapshots) {
  seed(2, task_on_node(10, 5));
  seed(3, task_on_node(11, 5));
  seed(4, task_on_node(12, std::nullopt));
  EXPECT_EQ(task_ids_on(store, 5), (std::vector<core::Id>{id_n(10), id_n(11)}));
  // Assigned, moved to another node, unassigned: each lands where its node id says.
  ASSERT_TRUE(apply(normal_entry(5, {update(task_on_node(12, 5, 4)), update(task_on_node(11, 6, 3)),
                                     update(task_on_node(10, std::nullopt, 2))}))
                  .is_applied());
  EXPECT_EQ(task_ids_on(store, 5), (std::vector<core::Id>{id_n(12)}));
  EXPECT_EQ(task_ids_on(store, 6), (std::vector<core::Id>{id_n(11)}));
  // The service index is kept beside it.
  EXPECT_EQ(task_ids_of(store, 1), (std::vector<core::Id>{id_n(10), id_n(11), id_n(12)}));
  ASSERT_TRUE(apply(normal_entry(6, {remove(ObjectKind::Task, 11)})).is_applied());
  // A node whose last task is gone yields an empty range, so callers need no separate check for a
  // missing key.
  EXPECT_TRUE(task_ids_on(store, 6).empty());
  StoreInner copy;
  // The copy starts empty and receives its contents only through the install, so a correct answer
  // shows that the node index is filled on that path as well as by applied entries.
  SnapshotPayload::from_store(store, "s").install_into(copy);
  EXPECT_EQ(task_ids_on(copy, 5), (std::vector<core::Id>{id_n(12)}));
}

// Covers the three ways a task leaves a service: moving to another one, losing its service id and
// being removed. Task 11 must disappear from service 1 and appear under service 2 within the same
// entry.
TEST_F(ApplyTest, TasksOfAServiceFollowInsertsMovesRemovalsAndSnapshots) {
  seed(2, task_of_service(10, 1));
  seed(3, task_of_service(11, 1));
  seed(4, task_of_service(12, 2));
  seed(5, task_of_service(13, std::nullopt));
  EXPECT_EQ(task_ids_of(store, 1), (std::vector<core::Id>{id_n(10), id_n(11)}));
  // A task that changes service moves; one that loses its service leaves the index.
  ASSERT_TRUE(apply(normal_entry(6, {update(task_of_service(11, 2, 3)),
                                     update(task_of_service(12, std::nullopt, 4))}))
                  .is_applied());
  EXPECT_EQ(task_ids_of(store, 1), (std::vector<core::Id>{id_n(10)}));
  EXPECT_EQ(task_ids_of(store, 2), (std::vector<core::Id>{id_n(11)}));
  ASSERT_TRUE(apply(normal_entry(7, {remove(ObjectKind::Task, 10)})).is_applied());
  EXPECT_TRUE(task_ids_of(store, 1).empty());
  // A refused transaction leaves the index as it was.
  EXPECT_FALSE(
      apply(normal_entry(8, {create(task_of_service(14, 1)), remove(ObjectKind::Task, 99)}))
          .is_applied());
  // Service 1 had just been emptied, so task 14 would be visible here if the refused create had
  // reached the index before the removal of the unknown task 99 failed.
  EXPECT_TRUE(task_ids_of(store, 1).empty());
  // The view reads the updated object, and a snapshot install rebuilds the index.
  ASSERT_EQ(store.tasks_of(id_n(2).str()).front()->meta.version.value, 6U);
  StoreInner copy;
  SnapshotPayload::from_store(store, "s").install_into(copy);
  EXPECT_EQ(task_ids_of(copy, 2), (std::vector<core::Id>{id_n(11)}));
}

// The stamp lets a reader tell whether the objects changed by comparing two numbers. It must hold
// still for reads and refused entries and move for each kind of write, and only inequality is
// tested, not order or step size.
TEST_F(ApplyTest, TheObjectsStampMovesWithEveryChangeOfTheObjectsAndOnlyThen) {
  seed(2, task_of_service(10, 1));
  const std::uint64_t seeded = store.objects_stamp();
  EXPECT_EQ(store.objects_stamp(), seeded) << "reading changes nothing";
  // A refused transaction and an entry without objects leave it.
  EXPECT_FALSE(
      apply(normal_entry(3, {create(task_of_service(11, 1)), remove(ObjectKind::Task, 99)}))
          .is_applied());
  EXPECT_EQ(store.objects_stamp(), seeded);
  std::uint64_t last = seeded;
  // Each call compares with the previous call and then advances, so it reports only what happened
  // in between. Call it once per change; a second call without a write returns false.
  const auto moved = [&] {
    const std::uint64_t now = store.objects_stamp();
    const bool changed = now != last;
    last = now;
    return changed;
  };
  // The refused entry 3 left task 10 untouched, so the version to carry is still 2.
  ASSERT_TRUE(apply(normal_entry(4, {update(task_of_service(10, 2, 2))})).is_applied());
  EXPECT_TRUE(moved()) << "an update";
  ASSERT_TRUE(apply(normal_entry(5, {create(task_of_service(12, 1))})).is_applied());
  EXPECT_TRUE(moved()) << "a create";
  ASSERT_TRUE(apply(normal_entry(6, {remove(ObjectKind::Task, 12)})).is_applied());
  EXPECT_TRUE(moved()) << "a removal";
  // Other contents never carry the same stamp, not even a copy holding the same objects.
  const StoreInner copy = store;
  // Copying the store gives the copy a stamp of its own, so equal objects do not imply equal
  // stamps.
  EXPECT_NE(copy.objects_stamp(), store.objects_stamp());
  StoreInner installed;
  // Read before the install to show that the install counts as a change. The new stamp also
  // differs from that of the store the snapshot came from.
  const std::uint64_t empty = installed.objects_stamp();
  SnapshotPayload::from_store(store, "s").install_into(installed);
  EXPECT_NE(installed.objects_stamp(), empty);
  EXPECT_NE(installed.objects_stamp(), store.objects_stamp());
}

// An id counts as removed once it was in the previous membership and is missing from the next:
// going from 1-5 to 1, 2 and 4 records 3 and 5. Learners count as members, so the return of 3 and
// its second departure pass through the same check without adding anything.
TEST_F(ApplyTest, MembershipRecordsRemovedRaftIdsOnce) {
  logging::ScopedCapture capture;
  ASSERT_EQ(apply(membership_entry(2, {1, 2, 3, 4, 5})), ProposalResponse::applied(2));
  EXPECT_TRUE(store.removed_raft_ids.empty());
  ASSERT_EQ(apply(membership_entry(3, {1, 2, 4})), ProposalResponse::applied(3));
  EXPECT_EQ(store.removed_raft_ids, (std::set<std::uint64_t>{3, 5}));
  EXPECT_EQ(store.last_membership.log_id, log_id(3));
  // 3 comes back (as a learner) and leaves again: not logged a second time.
  ASSERT_TRUE(apply(membership_entry(4, {1, 2, 4}, {3})).is_applied());
  ASSERT_TRUE(apply(membership_entry(5, {1, 2, 4})).is_applied());
  EXPECT_EQ(store.removed_raft_ids, (std::set<std::uint64_t>{3, 5}));
  // Membership entries are applied and answered like any other, but they emit no store events.
  EXPECT_TRUE(events.empty());

  auto logged = capture.matching({.level = logging::Level::info,
                                  .target = "vorn_cluster::state_machine",
                                  .message = "raft member removed; its raft ID is blacklisted from "
                                             "reuse"});
  // Three departures took place, 3 and 5 at index 3 and then 3 again at index 5, yet only two
  // records may exist. The assertion is fatal because both are indexed below.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].field_text("raft_id"), "3");
  EXPECT_EQ(logged[1].field_text("raft_id"), "5");
  EXPECT_EQ(logged[0].field_text("log_index"), "3");
}

// Blank, membership and rejected entries all advance the last applied position, even though none
// of them emits an event here. A position that skipped rejected entries would fall behind the log.
TEST_F(ApplyTest, EveryEntryMovesThePosition) {
  EXPECT_EQ(apply(blank_entry(1)), ProposalResponse::applied(1));
  EXPECT_EQ(store.last_applied, log_id(1));
  EXPECT_TRUE(apply(membership_entry(2, {1})).is_applied());
  EXPECT_EQ(store.last_applied, log_id(2));
  EXPECT_FALSE(apply(normal_entry(3, {remove(ObjectKind::Task, 1)})).is_applied());
  EXPECT_EQ(store.last_applied, log_id(3));
  EXPECT_TRUE(events.empty());
}

// ----- views -------------------------------------------------------------------------------------

std::shared_ptr<StoreCell> cell_with(std::vector<LogEntry> entries) {
  auto cell = std::make_shared<StoreCell>();
  std::vector<StoreEvent> ev;
  // Written without a lock, as no one else holds the cell yet. The results are not looked at, so
  // the entries passed in have to be valid for the lookups that follow.
  for (auto& e : entries) apply_one(cell->inner, std::move(e), ev);
  return cell;
}

TEST(StoreView, LookupsByIdAndName) {
  auto cell = cell_with({normal_entry(
      2, {create(make_node(1, "n1")), create(make_node(2)), create(make_service(3, "web")),
          create(make_task(4)), create(make_config(5, "cfg"))})});
  // This node has a hostname but no name in its specification. The lookup by "host6" below finds
  // nothing because only the specification name is indexed.
  core::Node host_named = make_node(6);
  host_named.description.emplace().hostname = "host6";
  std::vector<StoreEvent> ev;
  apply_one(cell->inner, normal_entry(3, {create(host_named)}), ev);

  // Opened after the last write, because a view holds the read lock until it is destroyed.
  StoreView view(cell);
  EXPECT_EQ(view.node(id_n(1))->spec.name, "n1");
  // Id 3 exists, but as a service: a lookup under another kind gives null rather than an object of
  // the wrong type.
  EXPECT_EQ(view.node(id_n(3)), nullptr);
  EXPECT_EQ(view.service(id_n(3))->spec.annotations.name, "web");
  EXPECT_NE(view.task(id_n(4)), nullptr);
  EXPECT_EQ(view.nodes().size(), 3u);
  EXPECT_EQ(view.tasks().size(), 1u);
  EXPECT_EQ(view.node_by_name("n1")->id, id_n(1));
  EXPECT_EQ(view.service_by_name("web")->id, id_n(3));
  // Name lookups are case-sensitive.
  EXPECT_EQ(view.service_by_name("Web"), nullptr);
  EXPECT_EQ(view.config_by_name("cfg")->id, id_n(5));
  EXPECT_EQ(view.node_by_name("host6"), nullptr);
  EXPECT_FALSE(view.by_name(ObjectKind::Task, ""));
  EXPECT_EQ(view.cluster(), nullptr);
}

TEST(StoreView, ObjectsOutliveTheViewAndUpdates) {
  auto cell = cell_with({normal_entry(2, {create(make_service(1, "web"))})});
  // Outlives the view that fills it. An update puts a new object in place of the old one instead
  // of changing it, so this pointer goes on showing name "web" and version 2 after the rename.
  Shared<core::Service> kept;
  {
    StoreView view(cell);
    kept = view.service(id_n(1));
  }
  std::vector<StoreEvent> ev;
  {
    // The view above had to be closed first, since taking the write lock while the same thread
    // holds a view aborts. This block likewise ends before the next view is opened.
    StoreWriteLock lock(*cell);
    apply_one(lock.inner(), normal_entry(3, {update(make_service(1, "api", 2))}), ev);
  }
  EXPECT_EQ(kept->spec.annotations.name, "web");
  EXPECT_EQ(kept->meta.version.value, 2u);
  StoreView view(cell);
  EXPECT_EQ(view.service(id_n(1))->spec.annotations.name, "api");
}

#ifndef NDEBUG
TEST(StoreViewDeathTest, ViewKeptAcrossThreadsOrNestedAborts) {
  // In this style the test binary is run again for each death statement instead of going on in a
  // forked copy, which matters because one of the statements starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto cell = std::make_shared<StoreCell>();
  EXPECT_DEATH(
      {
        StoreView outer(cell);
        StoreView inner(cell);
      },
      "already holds a store view");
  // The read lock belongs to the thread that took it. Holding it through a pointer lets another
  // thread destroy it, which is what the check has to catch.
  EXPECT_DEATH(
      {
        auto view = std::make_unique<StoreReadLock>(*cell);
        std::thread([&] { view.reset(); }).join();
      },
      "dropped on another thread");
  // A thread waiting for the write lock while it holds a read lock itself would wait for its own
  // release, so the attempt aborts instead of hanging.
  EXPECT_DEATH(
      {
        StoreView view(cell);
        StoreWriteLock lock(*cell);
      },
      "takes the write lock");
}
#endif

// ----- propose and the consensus queries ---------------------------------------------------------

// A consensus handle double: answers client writes with a scripted result and counts them.
class FakeConsensus : public ConsensusHandle {
 public:
  boost::asio::awaitable<ConsensusWriteResult> write(raft::Payload proposal) override {
    ++writes;
    // Decoding the payload shows what was really encoded for the log. An undecodable payload makes
    // value() throw, so it cannot pass unnoticed.
    last = decode_proposal(proposal.bytes()).value();
    co_return answer;
  }
  raft::RaftMetrics metrics() const override { return metrics_value; }
  std::optional<std::string> storage_failure() const override { return storage_failure_value; }

  int writes = 0;
  std::optional<Proposal> last;
  // Successful by default, so tests that do not script an answer, such as the one at the limits,
  // see their proposals accepted.
  ConsensusWriteResult answer = ConsensusWriteResponse{log_id(1), ProposalResponse::applied(1), {}};
  // Tests change these values in place, and the store sees them at its next query.
  raft::RaftMetrics metrics_value;
  std::optional<std::string> storage_failure_value;
};

class ProposeTest : public ::testing::Test {
 protected:
  tl::expected<std::uint64_t, ProposeError> propose(std::vector<core::StoreAction> actions) {
    // Drives the coroutine on the fixture's context until it finishes, so the tests can be written
    // as plain synchronous calls.
    return vorn::testing::run_until_done(io, store.propose(std::move(actions)));
  }

  boost::asio::io_context io;
  // Has to be declared before the store: members are initialized in declaration order and the
  // store receives this pointer.
  std::shared_ptr<FakeConsensus> consensus = std::make_shared<FakeConsensus>();
  ClusterStore store{std::make_shared<StoreCell>(), EventFeed::channel(kEventFeedCapacity).first,
                     consensus};
};

// The limits are checked before anything is handed to consensus, with the same rejections that
// applying an entry gives. An oversized transaction thus costs no log entry.
TEST_F(ProposeTest, OverLimitTransactionsNeverReachTheConsensusLibrary) {
  std::vector<core::StoreAction> many;
  for (std::uint64_t i = 0; i < 201; ++i) many.push_back(create(make_task(i + 1)));
  // Passed by copy, so the same list can be shortened to 200 actions and proposed again further
  // down.
  auto r = propose(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProposeError::Kind::Rejected);
  EXPECT_EQ(*r.error().rejection(), (R{R::TooManyActions{201}}));
  EXPECT_EQ(r.error().message(), "transaction has 201 actions, more than the maximum of 200");

  auto big = propose(proposal_of_size(kMaxProposalBytes + 1).actions);
  ASSERT_FALSE(big);
  EXPECT_EQ(*big.error().rejection(), (R{R::TooLarge{kMaxProposalBytes + 1}}));
  // Covers both refusals above: neither the count nor the size violation led to a write.
  EXPECT_EQ(consensus->writes, 0);

  // At the limits the transaction goes through.
  many.pop_back();
  EXPECT_TRUE(propose(many));
  EXPECT_TRUE(propose(proposal_of_size(kMaxProposalBytes).actions));
  EXPECT_EQ(consensus->writes, 2);
}

TEST_F(ProposeTest, AnswersMapToVersionOrError) {
  consensus->answer = ConsensusWriteResponse{log_id(8), ProposalResponse::applied(8), {}};
  auto ok = propose({create(make_node(1))});
  ASSERT_TRUE(ok);
  // The caller gets the log index of the entry, which is also the version its objects now have.
  EXPECT_EQ(*ok, 8u);
  ASSERT_TRUE(consensus->last);
  EXPECT_EQ(consensus->last->actions.size(), 1u);

  struct Case {
    ConsensusWriteResult answer;
    ProposeError::Kind kind;
    std::string text;
    std::string debug;
  };
  const R conflict{R::SequenceConflict{ObjectKind::Node, id_n(1), 12, 9}};
  // A rejection by the state machine and a missing leader are separate kinds, as only the second
  // can be solved by asking another node. The leader hint is present when the error names a
  // leader, here node 3, and empty otherwise. None of these kinds carries an underlying cause.
  const Case cases[] = {
      {ConsensusWriteResponse{log_id(9), ProposalResponse::rejected(conflict), {}},
       ProposeError::Kind::Rejected, conflict.to_string(),
       "Rejected(SequenceConflict { kind: Node, id: Id(\"" + id_n(1).str() +
           "\"), expected: 12, found: 9 })"},
      {raft::err(raft::ClientWriteError{raft::ForwardToLeader{3, raft::Node{"10.0.0.3:4242"}}}),
       ProposeError::Kind::NotLeader, "not the raft leader; current leader is raft node 3",
       "NotLeader { leader_hint: Some(3) }"},
      {raft::err(raft::ClientWriteError{raft::ForwardToLeader{}}), ProposeError::Kind::NotLeader,
       "not the raft leader; no leader is currently known", "NotLeader { leader_hint: None }"},
  };
  for (const auto& c : cases) {
    consensus->answer = c.answer;
    auto r = propose({create(make_node(1))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().debug(), c.debug);
    EXPECT_EQ(r.error().cause(), nullptr);
  }

  const raft::ClientWriteError stopped{raft::Fatal{raft::Stopped{}}};
  consensus->answer = raft::err(stopped);
  // An empty transaction is within the limits and is still handed to consensus, which is how the
  // scripted error comes back.
  auto r = propose({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProposeError::Kind::Raft);
  EXPECT_EQ(r.error().message(), "raft error: " + raft::to_string(stopped));
  ASSERT_NE(r.error().raft_error(), nullptr);
  EXPECT_EQ(*r.error().raft_error(), stopped);
  // Checked fatally first, because rethrowing a null exception pointer is undefined behaviour.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_THROW(std::rethrow_exception(r.error().cause()), RaftClientError);
}

TEST_F(ProposeTest, ConsensusQueriesReadTheLatestMetrics) {
  // A reference into the double, so each assignment below is visible to the store's next query
  // without rebuilding anything.
  raft::RaftMetrics& m = consensus->metrics_value;
  m.id = 2;
  m.current_term = 7;
  m.state = raft::ServerState::Follower;
  // Two voter sets at once, as during a joint membership change. The voters are their union, 1, 2
  // and 3, while node 9 appears only among the nodes and so does not vote.
  m.membership_config.membership.configs = {{1, 2}, {2, 3}};
  m.membership_config.membership.nodes = {{3, raft::Node{"10.0.0.3:4242"}},
                                          {1, raft::Node{""}},
                                          {2, raft::Node{"10.0.0.2:4242"}},
                                          {9, raft::Node{"10.0.0.9:4242"}}};

  EXPECT_EQ(store.leader_addr(), std::nullopt);
  m.current_leader = 1;  // recorded with an empty address
  EXPECT_EQ(store.leader_addr(), std::nullopt);
  m.current_leader = 3;
  EXPECT_EQ(store.leader_addr(), "10.0.0.3:4242");

  // A follower: itself and its leader reachable, the others unknown to it.
  using R = core::Reachability;
  // In this test R stands for reachability and hides the rejection alias used above. The rows come
  // in id order; the first flag is true for the voters 1, 2 and 3, the second only for the current
  // leader.
  EXPECT_EQ(store.raft_members(),
            (std::vector<RaftMember>{{"", 1, true, false, R::Unknown},
                                     {"10.0.0.2:4242", 2, true, false, R::Reachable},
                                     {"10.0.0.3:4242", 3, true, true, R::Reachable},
                                     {"10.0.0.9:4242", 9, false, false, R::Unknown}}));
  // The leader: its targets by whether they answered lately; itself unreachable while its log
  // cannot be written.
  m.state = raft::ServerState::Leader;
  m.current_leader = 2;
  m.reachable = std::set<raft::NodeId>{3};
  consensus->storage_failure_value = "No space left on device";
  // Only 3 is in the reachable set, so 1 and 9 count as unreachable. Node 2 is the leader itself
  // and would be reachable but for the storage failure.
  EXPECT_EQ(store.raft_members(),
            (std::vector<RaftMember>{{"", 1, true, false, R::Unreachable},
                                     {"10.0.0.2:4242", 2, true, true, R::Unreachable},
                                     {"10.0.0.3:4242", 3, true, false, R::Reachable},
                                     {"10.0.0.9:4242", 9, false, false, R::Unreachable}}));
  // Puts the follower setup back, so that the next difference can come only from the snapshot
  // failure.
  consensus->storage_failure_value.reset();
  m.state = raft::ServerState::Follower;
  m.current_leader = 3;
  m.reachable.reset();
  // A follower that cannot install its leader's snapshot shows itself unreachable, and says why.
  EXPECT_EQ(store.snapshot_install_failure(), std::nullopt);
  m.snapshot_install_failure = "No space left on device";
  // Index 1 is the row of raft id 2, the node itself, as the rows are sorted by id.
  EXPECT_EQ(store.raft_members()[1], (RaftMember{"10.0.0.2:4242", 2, true, false, R::Unreachable}));
  EXPECT_EQ(store.snapshot_install_failure(), "No space left on device");
  m.snapshot_install_failure.reset();
  EXPECT_EQ(store.raft_members()[1], (RaftMember{"10.0.0.2:4242", 2, true, false, R::Reachable}));

  EXPECT_TRUE(store.is_caught_up());  // empty log
  m.last_log_index = 5;
  // The log now ends at 5 and nothing has been applied. Applying up to 4 is still not enough; only
  // equality with the last log index counts as caught up.
  EXPECT_FALSE(store.is_caught_up());
  m.last_applied = log_id(4);
  EXPECT_FALSE(store.is_caught_up());
  m.last_applied = log_id(5);
  EXPECT_TRUE(store.is_caught_up());

  // The last applied entry, log_id(5), is of term 1.
  EXPECT_EQ(store.metrics(), (RaftStatus{3, 5, 2, 7, false, raft::ServerState::Follower, 1, 5}));
  m.state = raft::ServerState::Leader;
  // Leadership follows from the server state and not from the recorded leader, which is still 3
  // here while this node is 2.
  EXPECT_TRUE(store.metrics().is_leader);
  // No entry has been applied to this fixture's cell, so no removed id is recorded.
  EXPECT_TRUE(store.removed_raft_ids().empty());
}

}  // namespace
}  // namespace vorn::cluster
