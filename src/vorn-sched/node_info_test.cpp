/*
 * Checks the node bookkeeping through its public methods: reservations, active counts, host ports,
 * failure times and the saturating sums beneath them. Most cases start from an idle node of known
 * size, add or replace tasks made by the shared builders, then compare the accessors with amounts
 * worked out by hand. Time is passed in as fixed timestamps, so the window and clock cases run
 * without waiting and give the same result on each run.
 */
#include "vorn-sched/node_info.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vorn-sched/testing/builders.hpp"

namespace vorn::sched {
namespace {

using testing::at_seconds;
using testing::host_port;
using testing::kService;
using testing::make_node;
using testing::make_task;
using testing::numbered_id;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const Timestamp kCreated = at_seconds(1'000'000);

const core::Id kOtherService = numbered_id('s', 2);

// The defaults of 4,000 nano CPUs and 8,000 bytes are the base for the expected amounts below, so
// changing them breaks those cases. The failure record starts empty and the sweep reference is
// kCreated.
NodeInfo idle_node(core::Resources resources = {4'000, 8'000}) {
  return NodeInfo(make_node(numbered_id('n', 1), {.resources = resources}), kCreated);
}

// Adding leaves 4,000 - 1,500 = 2,500 and 8,000 - 3,000 = 5,000. The second removal returns false
// because the first one erased the entry.
TEST(NodeInfo, AddThenRemoveRestoresAvailable) {
  NodeInfo info = idle_node();
  const auto task = make_task(numbered_id('t', 1), {.reservations = core::Resources{1'500, 3'000}});
  ASSERT_TRUE(info.add_task(task));
  EXPECT_EQ(info.available(), (core::Resources{2'500, 5'000}));
  ASSERT_TRUE(info.remove_task(task->id));
  EXPECT_EQ(info.available(), (core::Resources{4'000, 8'000}));
  EXPECT_FALSE(info.remove_task(task->id));
}

// Adding a task does not check that it fits: 4,000 - 5,000 is stored as -1,000, so readers of the
// available amount must expect negative values.
TEST(NodeInfo, AReservationBeyondAvailableDrivesItNegative) {
  NodeInfo info = idle_node();
  ASSERT_TRUE(
      info.add_task(make_task(numbered_id('t', 1), {.reservations = core::Resources{5'000, 1}})));
  EXPECT_EQ(info.available(), (core::Resources{-1'000, 7'999}));
}

TEST(NodeInfo, TheSameTaskTwiceKeepsTheFirstRecordUntilItsActivityChanges) {
  NodeInfo info = idle_node();
  const auto first = make_task(numbered_id('t', 1), {.service_id = kService,
                                                     .reservations = core::Resources{100, 200},
                                                     .ports = {host_port(8080)}});
  // Shares the id and service of the first record but carries no reservation or ports, which makes
  // it visible whose values the node keeps.
  auto again = testing::task_record(first->id, {.service_id = kService});
  again.slot = 7;
  ASSERT_TRUE(info.add_task(first));
  EXPECT_FALSE(info.add_task(std::make_shared<const core::Task>(again)));
  // Comparing shared pointers tests identity, so this shows that the first record itself is still
  // stored, not an equal copy.
  EXPECT_EQ(info.tasks().at(first->id), first);

  // Shutdown flips the activity, the one difference that lets a known id replace its stored
  // record.
  again.desired_state = core::DesiredState::Shutdown;
  const auto stopped = std::make_shared<const core::Task>(again);
  EXPECT_TRUE(info.add_task(stopped));
  EXPECT_EQ(info.tasks().at(first->id), stopped);
  EXPECT_EQ(info.active_tasks(), 0U);
  EXPECT_EQ(info.active_tasks_for(kService), 0U);
  EXPECT_TRUE(info.active_by_service().empty());
  // Still 4,000 - 100 and 8,000 - 200: the swap changed the counts but left the first record's
  // reservation and port in place.
  EXPECT_EQ(info.available(), (core::Resources{3'900, 7'800}));
  EXPECT_EQ(info.host_ports(), (std::set<HostPort>{{8080, core::PortProtocol::Tcp}}));

  // Active again: counted again, still nothing reserved twice.
  EXPECT_TRUE(info.add_task(first));
  EXPECT_EQ(info.active_tasks_for(kService), 1U);
  EXPECT_EQ(info.available(), (core::Resources{3'900, 7'800}));
}

// The count falls from 2 to 1 by a removal and from 1 to 0 by a re-added record with an inactive
// state, so both routes into decrement_active are covered. The entry must be gone, not left at 0.
TEST(NodeInfo, TheServiceEntryVanishesWithItsLastActiveTask) {
  NodeInfo info = idle_node();
  const auto a = make_task(numbered_id('t', 1), {.service_id = kService});
  const auto b = make_task(numbered_id('t', 2), {.service_id = kService});
  ASSERT_TRUE(info.add_task(a));
  ASSERT_TRUE(info.add_task(b));
  EXPECT_EQ(info.active_tasks_for(kService), 2U);

  ASSERT_TRUE(info.remove_task(a->id));
  EXPECT_EQ(info.active_tasks_for(kService), 1U);
  ASSERT_TRUE(info.add_task(
      make_task(b->id, {.service_id = kService, .desired = core::DesiredState::Remove})));
  EXPECT_EQ(info.active_tasks_for(kService), 0U);
  EXPECT_FALSE(info.active_by_service().contains(kService));
  EXPECT_EQ(info.active_tasks(), 0U);
}

// An absent service id is a map key of its own, so the two tasks without a service share one count
// of 2. A service with no entry reads as 0.
TEST(NodeInfo, TasksWithoutAServiceCountApart) {
  NodeInfo info = idle_node();
  ASSERT_TRUE(info.add_task(make_task(numbered_id('t', 1))));
  ASSERT_TRUE(info.add_task(make_task(numbered_id('t', 2), {.service_id = kService})));
  ASSERT_TRUE(info.add_task(make_task(numbered_id('t', 3))));
  EXPECT_EQ(info.active_tasks_for(std::nullopt), 2U);
  EXPECT_EQ(info.active_tasks_for(kService), 1U);
  EXPECT_EQ(info.active_tasks_for(kOtherService), 0U);
  EXPECT_EQ(info.active_tasks(), 3U);
}

// With no tasks recorded, the total is already 0 and the service has no entry; the unsigned total
// would wrap to a huge value if it were decremented.
TEST(NodeInfo, DecrementActiveNeverGoesBelowZero) {
  NodeInfo info = idle_node();
  info.decrement_active(kService);
  EXPECT_EQ(info.active_tasks(), 0U);
  EXPECT_TRUE(info.active_by_service().empty());
}

// The set holds one element per port and protocol, not a count of holders. Three published ports
// thus give two elements, TCP and UDP 9000, and the loop shows that the order of the tasks does
// not matter.
TEST(NodeInfo, AHostPortPublishedTwiceIsFreedByRemovingEither) {
  for (const int removed : {1, 2}) {
    NodeInfo info = idle_node();
    ASSERT_TRUE(info.add_task(make_task(numbered_id('t', 1), {.ports = {host_port(9000)}})));
    ASSERT_TRUE(info.add_task(
        make_task(numbered_id('t', 2),
                  {.ports = {host_port(9000), host_port(9000, core::PortProtocol::Udp)}})));
    ASSERT_EQ(info.host_ports().size(), 2U);
    ASSERT_TRUE(info.remove_task(numbered_id('t', removed)));
    EXPECT_FALSE(info.host_ports().contains(HostPort{9000, core::PortProtocol::Tcp}))
        << "removed task " << removed;
  }
}

// Each port fails a different half of the filter: the first has a number but the wrong mode, the
// second the host mode but number 0.
TEST(NodeInfo, IngressPortsAndPortZeroNeverEnterHostPorts) {
  NodeInfo info = idle_node();
  auto ingress = host_port(8080);
  ingress.publish_mode = core::PublishMode::Ingress;
  ASSERT_TRUE(info.add_task(make_task(numbered_id('t', 1), {.ports = {ingress, host_port(0)}})));
  EXPECT_TRUE(info.host_ports().empty());
}

// The new record offers 0, so the result is 0 - 10 - 1 = -11 and 0 - 20 - 2 = -22. The tasks and
// their counts survive the change of record.
TEST(NodeInfo, SetNodeWithoutDescriptionLeavesZeroMinusTheReservations) {
  NodeInfo info = idle_node();
  ASSERT_TRUE(
      info.add_task(make_task(numbered_id('t', 1), {.reservations = core::Resources{10, 20}})));
  ASSERT_TRUE(
      info.add_task(make_task(numbered_id('t', 2), {.reservations = core::Resources{1, 2}})));
  info.set_node(make_node(info.node().id, {.described = false}));
  EXPECT_EQ(info.available(), (core::Resources{-11, -22}));
  EXPECT_EQ(info.active_tasks(), 2U);
}

// Only 100 seconds have passed since creation, so no sweep runs here. The time 400 seconds back is
// skipped when counting and is dropped by the trim of the group's own list when the new failure is
// recorded.
TEST(NodeInfo, OnlyRecentFailuresCountAndRecordingDropsTheOldOnes) {
  const ServiceRevision group{kService, 3};
  const Timestamp now = kCreated.checked_add(Duration::from_seconds(100)).value();
  const auto ago = [&](std::uint64_t s) {
    return now.checked_sub(Duration::from_seconds(s)).value();
  };
  NodeInfo info(make_node(numbered_id('n', 1)), kCreated,
                FailureRecord{{group, {ago(400), ago(200), ago(10)}}});
  EXPECT_EQ(info.recent_failures(group, now), 2U);
  EXPECT_EQ(info.recent_failures(ServiceRevision{kService, 4}, now), 0U);

  info.record_failure(group, now);
  EXPECT_EQ(info.failures().at(group), (std::vector<Timestamp>{ago(200), ago(10), now}));
  EXPECT_EQ(info.recent_failures(group, now), 3U);
}

// Only the whole seconds of the age are compared with 300. One nanosecond less than 300 seconds
// gives 299 and is still recent, while exactly 300 is not.
TEST(NodeInfo, RecentMeansUnder300WholeSecondsOrInTheFuture) {
  const Timestamp now = at_seconds(10'000);
  struct Case {
    Timestamp at;
    bool recent;
  };
  for (const Case& c : {Case{Timestamp{10'000 - 300, 0}, false},
                        Case{Timestamp{10'000 - 300, 1}, true},  // 299.999999999 s old
                        Case{Timestamp{10'000 - 299, 0}, true}, Case{now, true},
                        Case{Timestamp{20'000, 0}, true}}) {
    EXPECT_EQ(is_recent_failure(c.at, now), c.recent) << c.at.seconds << "." << c.at.nanos;
  }
}

// The sweep reference is 10,000. A failure at 9,000 lies before it and one at 10,299 is 299
// seconds after, so neither sweeps and the stale entry stays; 10,300 reaches the full 300 and
// moves the reference. The time 9,000 was already trimmed by the failure at 10,299.
TEST(NodeInfo, AClockThatWentBackSweepsNothingUntil300SecondsPastTheLastSweep) {
  const ServiceRevision stale{kService, 1};
  const ServiceRevision fresh{kService, 2};
  const Timestamp created = at_seconds(10'000);
  NodeInfo info(make_node(numbered_id('n', 1)), created,
                FailureRecord{{stale, {at_seconds(5'000)}}});

  info.record_failure(fresh, at_seconds(9'000));  // the clock went back
  info.record_failure(fresh, at_seconds(10'299));
  EXPECT_TRUE(info.failures().contains(stale));
  EXPECT_EQ(info.last_failure_sweep(), created);

  info.record_failure(fresh, at_seconds(10'300));
  EXPECT_FALSE(info.failures().contains(stale));
  EXPECT_EQ(info.last_failure_sweep(), at_seconds(10'300));
  EXPECT_EQ(info.failures().at(fresh),
            (std::vector<Timestamp>{at_seconds(10'299), at_seconds(10'300)}));
}

// At 1,100 the sweep is due and the time 100 is 1,000 seconds old, yet it stays because 1,000 in
// the same entry is recent. Old times leave such an entry only when a failure of its own group is
// recorded.
TEST(NodeInfo, ASweepKeepsEveryTimeOfAnEntryThatHasARecentOne) {
  const ServiceRevision kept{kService, 1};
  const ServiceRevision other{kService, 2};
  NodeInfo info(make_node(numbered_id('n', 1)), at_seconds(0),
                FailureRecord{{kept, {at_seconds(100), at_seconds(1'000)}}});
  info.record_failure(other, at_seconds(1'100));
  EXPECT_EQ(info.failures().at(kept), (std::vector<Timestamp>{at_seconds(100), at_seconds(1'000)}));
}

TEST(NodeInfo, SumsSaturateAtTheSigned64BitLimits) {
  struct Case {
    std::int64_t available;
    std::int64_t reserved;
    std::int64_t after_add;
  };
  // Adding a task subtracts its reservation, so a negative one raises the available amount: 0 -
  // kMin stops at kMax. The last case stays in range and shows that ordinary sums are exact.
  for (const Case& c : {Case{kMin + 5, 10, kMin}, Case{0, kMin, kMax}, Case{-2, kMax, kMin},
                        Case{kMax, -1, kMax}, Case{100, 30, 70}}) {
    NodeInfo info = idle_node({c.available, c.available});
    ASSERT_TRUE(info.add_task(
        make_task(numbered_id('t', 1), {.reservations = core::Resources{c.reserved, c.reserved}})));
    EXPECT_EQ(info.available().nano_cpus, c.after_add) << c.available << " - " << c.reserved;
    EXPECT_EQ(info.available().memory_bytes, c.after_add);
  }
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_add(kMax, kMin), -1);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
  EXPECT_EQ(saturating_sub(-2, kMax), kMin);
  // This one is exact, not clamped: -1 - kMax equals kMin, whereas -2 - kMax above would be one
  // below it.
  EXPECT_EQ(saturating_sub(-1, kMax), kMin);
}

// Fields compare in declaration order, service id before spec version, so an absent version of a
// service still follows all revisions without a service. Checking neighbours is enough because the
// order is transitive.
TEST(ServiceRevision, AbsentFieldsOrderFirst) {
  const std::vector<ServiceRevision> ordered{
      {std::nullopt, std::nullopt}, {std::nullopt, 0}, {std::nullopt, 9},
      {kService, std::nullopt},     {kService, 1},     {kService, 2},
      {kOtherService, std::nullopt}};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]) << i;
  }
  const auto task =
      testing::task_record(numbered_id('t', 1), {.service_id = kService, .spec_version = 4});
  EXPECT_EQ(ServiceRevision::of(task), (ServiceRevision{kService, 4}));
}

}  // namespace
}  // namespace vorn::sched
