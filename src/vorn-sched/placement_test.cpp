/*
 * Checks placement on small clusters whose outcome can be worked out by hand. The helpers build
 * nodes and groups of like tasks, place_group runs them through a pipeline, and the tests compare
 * the chosen ids, the leftover tasks and the pipeline's explanation. Since place_group records
 * tasks in the node map it is given, each test builds its own map, and later checks in a test see
 * the earlier placements. Many expected lists rely on the last tie-break, the smaller id.
 */
#include "vorn-sched/placement.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn-sched/testing/builders.hpp"
#include "vorn-sched/testing/recording_filter.hpp"

namespace vorn::sched {
namespace {

using testing::kService;
using testing::make_node;
using testing::make_task;
using testing::NodeShape;
using testing::numbered_id;
using testing::TaskShape;

const Timestamp kPlaceNow{2'000'000, 0};
// The ids sort as kA, kB, kC, so kA wins whenever all earlier steps of the comparison are equal.
const core::Id kA = numbered_id('a', 0);
const core::Id kB = numbered_id('b', 0);
const core::Id kC = numbered_id('c', 0);

// The failures are keyed by service revision and only weigh on a group of that same revision.
void add_node(NodeMap& nodes, const core::Id& id, const NodeShape& shape = {},
              FailureRecord failures = {}) {
  nodes.emplace(id, NodeInfo(make_node(id, shape), kPlaceNow, std::move(failures)));
}

// The tasks share one shape and differ in their ids, as place_group shows only the first one to
// the filters.
std::vector<TaskRef> group_of(std::size_t count,
                              const TaskShape& shape = {.service_id = kService}) {
  std::vector<TaskRef> tasks;
  for (std::size_t i = 0; i < count; ++i) tasks.push_back(make_task(numbered_id('t', i), shape));
  return tasks;
}

std::vector<core::Id> chosen_nodes(const GroupPlacement& placement) {
  std::vector<core::Id> ids;
  for (const auto& a : placement.assignments) ids.push_back(a.node_id);
  return ids;
}

// All the failures carry the same time, so they enter or leave the window together.
std::vector<Timestamp> failures_ago(std::size_t count, std::uint64_t seconds) {
  return std::vector<Timestamp>(count,
                                kPlaceNow.checked_sub(Duration::from_seconds(seconds)).value());
}

// The write of a placement is checked against the node record the placement was decided on.
TEST(Placement, AnAssignmentCarriesTheVersionOfItsNodeRecord) {
  NodeMap nodes;
  for (const auto& [id, version] : {std::pair{kA, 7U}, std::pair{kB, 9U}}) {
    // The built record is shared and const, so it is copied to set the version and then wrapped
    // again.
    core::Node node = *make_node(id);
    node.meta.version = core::Version{version};
    nodes.emplace(id, NodeInfo(std::make_shared<const core::Node>(node), kPlaceNow));
  }
  Pipeline pipeline;
  const auto placed = place_group(nodes, group_of(3), pipeline, kPlaceNow);
  ASSERT_EQ(placed.assignments.size(), 3U);
  for (const auto& a : placed.assignments) {
    EXPECT_EQ(a.node_version, nodes.at(a.node_id).node().meta.version);
  }
  // Three tasks on two idle nodes go to kA, kB, kA. The second assignment must therefore carry 9;
  // a version taken from the wrong node would give 7.
  EXPECT_EQ(placed.assignments[1].node_version, core::Version{9});
}

TEST(Placement, IdleNodesTakeTasksInTurn) {
  NodeMap nodes;
  // Inserted out of order on purpose: the result must follow the ids.
  for (const auto& id : {kC, kA, kB}) add_node(nodes, id);
  Pipeline pipeline;
  const auto tasks = group_of(4);
  const auto placed = place_group(nodes, tasks, pipeline, kPlaceNow);
  // With all counts at 0 the id picks kA. kA then has one task, so kB and kC follow, and at one
  // task each the id picks kA again.
  EXPECT_EQ(chosen_nodes(placed), (std::vector<core::Id>{kA, kB, kC, kA}));
  EXPECT_TRUE(placed.unplaced.empty());
  EXPECT_EQ(placed.assignments[3].task, tasks[3]);
  EXPECT_EQ(nodes.at(kA).active_tasks_for(kService), 2U);
  EXPECT_TRUE(nodes.at(kA).tasks().contains(tasks[3]->id));
}

TEST(Placement, ASpreadPreferenceFillsTheEmptierValueFirst) {
  NodeMap nodes;
  add_node(nodes, kA, {.labels = {{"zone", "east"}}});
  add_node(nodes, kB, {.labels = {{"zone", "east"}}});
  add_node(nodes, kC, {.labels = {{"zone", "west"}}});
  Pipeline pipeline;
  const auto placed =
      place_group(nodes, group_of(2, {.service_id = kService, .spread = {"node.labels.zone"}}),
                  pipeline, kPlaceNow);
  // Both zones start at 0, so the first task goes to kA by id. East then stands at 1 and west at
  // 0, so kC comes before kB although kB is just as idle.
  EXPECT_EQ(chosen_nodes(placed), (std::vector<core::Id>{kA, kC}));
}

TEST(Placement, FewerThanFiveRecentFailuresDoNotMoveANodeBack) {
  const ServiceRevision group{kService, 1};
  for (const std::size_t failures : {4U, 5U}) {
    NodeMap nodes;
    add_node(nodes, kA, {}, {{group, failures_ago(failures, 10)}});
    add_node(nodes, kB);
    // The task on kB makes the next steps favour kA, so only the failures can put kB first. At
    // four they are ignored and kA wins with 0 tasks against 1; at five they decide before tasks
    // are looked at.
    ASSERT_TRUE(nodes.at(kB).add_task(make_task(numbered_id('r', 1), {.service_id = kService})));
    const bool a_first = failures < 5;
    EXPECT_EQ(compare_nodes(nodes.at(kA), nodes.at(kB), group, kPlaceNow, {}),
              a_first ? std::strong_ordering::less : std::strong_ordering::greater)
        << failures;
    Pipeline pipeline;
    // The version must match the revision the failures were recorded under, or they would not
    // count for this group.
    const auto placed = place_group(nodes, group_of(1, {.service_id = kService, .spec_version = 1}),
                                    pipeline, kPlaceNow);
    EXPECT_EQ(chosen_nodes(placed), (std::vector<core::Id>{a_first ? kA : kB})) << failures;
  }
}

TEST(Placement, FailuresOlderThanTheWindowAreIgnored) {
  const ServiceRevision group{kService, 1};
  NodeMap nodes;
  // The age is exactly 300 seconds, which is already outside the window. Seven failures would
  // otherwise clearly put kA behind; with none counting, the nodes tie down to the id and kA is
  // less.
  add_node(nodes, kA, {}, {{group, failures_ago(7, 300)}});
  add_node(nodes, kB);
  EXPECT_EQ(compare_nodes(nodes.at(kA), nodes.at(kB), group, kPlaceNow, {}),
            std::strong_ordering::less);
  // Another revision's failures do not count either.
  nodes.at(kA) =
      NodeInfo(make_node(kA), kPlaceNow, {{ServiceRevision{kService, 2}, failures_ago(7, 1)}});
  EXPECT_EQ(compare_nodes(nodes.at(kA), nodes.at(kB), group, kPlaceNow, {}),
            std::strong_ordering::less);
}

TEST(Placement, CompareNodesDecidesStepByStep) {
  const ServiceRevision group{kService, 1};
  NodeMap nodes;
  add_node(nodes, kA, {.labels = {{"zone", "east"}}}, {{group, failures_ago(6, 1)}});
  add_node(nodes, kB, {.labels = {{"zone", "east"}}}, {{group, failures_ago(5, 1)}});
  add_node(nodes, kC, {.labels = {{"zone", "west"}}});
  ASSERT_TRUE(nodes.at(kC).add_task(make_task(numbered_id('r', 1), {.service_id = kService})));
  // These refer to the map's entries, so assigning to nodes.at(kA) or adding tasks below changes
  // what they show.
  const auto& a = nodes.at(kA);
  const auto& b = nodes.at(kB);
  const auto& c = nodes.at(kC);
  EXPECT_EQ(compare_nodes(b, a, group, kPlaceNow, {}), std::strong_ordering::less);  // 5 before 6
  EXPECT_EQ(compare_nodes(c, b, group, kPlaceNow, {}), std::strong_ordering::less);  // 0 before 5

  // Replacing kA's record clears its failures; otherwise they would decide first and the spread
  // step would not be reached.
  nodes.at(kA) = NodeInfo(make_node(kA, {.labels = {{"zone", "east"}}}), kPlaceNow);
  const std::vector<SpreadCount> spreads{SpreadCount::build(nodes, kService, "node.labels.zone")};
  EXPECT_EQ(spreads[0].counts, (decltype(SpreadCount::counts){{"east", 0}, {"west", 1}}));
  // The spread decides here: east has 0 tasks of the service, west has the 1 running on kC.
  EXPECT_EQ(compare_nodes(nodes.at(kA), c, group, kPlaceNow, spreads), std::strong_ordering::less);
  EXPECT_EQ(compare_nodes(c, nodes.at(kA), group, kPlaceNow, {}), std::strong_ordering::greater);
  // All tasks in total, after the service's own.
  ASSERT_TRUE(nodes.at(kA).add_task(make_task(numbered_id('r', 2))));
  ASSERT_TRUE(nodes.at(kA).add_task(make_task(numbered_id('r', 3))));
  // kA now has two tasks in total against one on kC, but none of the service against one, and the
  // service count is compared first.
  EXPECT_EQ(compare_nodes(nodes.at(kA), c, group, kPlaceNow, {}), std::strong_ordering::less);
  ASSERT_TRUE(nodes.at(kA).add_task(make_task(numbered_id('r', 4), {.service_id = kService})));
  // With one service task on each side the totals decide, 3 against 1.
  EXPECT_EQ(compare_nodes(nodes.at(kA), c, group, kPlaceNow, {}), std::strong_ordering::greater);
  // Only a node compared with itself is equal, since the id is the last step.
  EXPECT_EQ(compare_nodes(c, c, group, kPlaceNow, {}), std::strong_ordering::equal);
}

TEST(Placement, ARefusedCandidateStaysExcludedForTheGroup) {
  NodeMap nodes;
  add_node(nodes, kA, {.resources = {10, 10}});
  add_node(nodes, kB, {.resources = {100, 100}});
  std::vector<core::Id> checked;
  std::vector<std::unique_ptr<Filter>> filters;
  // The wrapper notes the id of each node the resource filter is asked about, which makes repeated
  // questions visible.
  filters.push_back(
      std::make_unique<testing::RecordingFilter>(std::make_unique<ResourceFilter>(), checked));
  Pipeline pipeline = Pipeline::with_filters(std::move(filters));

  const auto placed = place_group(
      nodes, group_of(4, {.service_id = kService, .reservations = core::Resources{10, 10}}),
      pipeline, kPlaceNow);
  // kA has room for one task of this size and kB for ten. At the third task both hold one, so kA
  // is first by id, is refused and leaves the order; the last two tasks go to kB.
  EXPECT_EQ(chosen_nodes(placed), (std::vector<core::Id>{kA, kB, kB, kB}));
  // The candidates, then per task: a; b; a refused, b; b (a is not asked again).
  EXPECT_EQ(checked, (std::vector<core::Id>{kA, kB, kA, kB, kA, kB, kB}));
  // The one entry belongs to the one filter. kA's refusal no longer shows because a node that
  // passes clears the counters.
  EXPECT_EQ(pipeline.counters(), (std::vector<std::uint64_t>{0}));
}

TEST(Placement, TasksAfterTheFirstUnplacedOneStayUnplaced) {
  NodeMap nodes;
  add_node(nodes, kA, {.resources = {10, 10}});
  add_node(nodes, kB, {.state = core::NodeState::Down});
  Pipeline pipeline;
  const auto tasks = group_of(3, {.service_id = kService, .reservations = core::Resources{10, 10}});
  const auto placed = place_group(nodes, tasks, pipeline, kPlaceNow);
  // The first task uses all of kA, and kB was never a candidate. The second task finds nobody,
  // which also ends the search for the third.
  EXPECT_EQ(chosen_nodes(placed), (std::vector<core::Id>{kA}));
  EXPECT_EQ(placed.unplaced, (std::vector<TaskRef>{tasks[1], tasks[2]}));
  // Only the search for the second task: the down node was refused before a passed.
  EXPECT_EQ(pipeline.explain(), "insufficient resources on 1 node");
}

TEST(Placement, WithoutCandidatesEveryTaskIsUnplaced) {
  NodeMap nodes;
  add_node(nodes, kA, {.state = core::NodeState::Down});
  add_node(nodes, kB, {.resources = {1, 1}});
  add_node(nodes, kC, {.resources = {1, 1}});
  Pipeline pipeline;
  const auto tasks = group_of(2, {.service_id = kService, .reservations = core::Resources{5, 5}});
  const auto placed = place_group(nodes, tasks, pipeline, kPlaceNow);
  EXPECT_TRUE(placed.assignments.empty());
  EXPECT_EQ(placed.unplaced, tasks);
  // No candidate was found, so the counts are those of the single pass over all nodes: kB and kC
  // lack resources and kA is down.
  EXPECT_EQ(pipeline.explain(),
            "insufficient resources on 2 nodes; 1 node not available for new tasks");

  // The same pipeline is used again. With no nodes nothing is processed, so the earlier counts
  // have to be gone once the new task is set.
  NodeMap none;
  const auto nothing = place_group(none, tasks, pipeline, kPlaceNow);
  EXPECT_EQ(nothing.unplaced, tasks);
  EXPECT_EQ(pipeline.explain(), "no nodes in the cluster");
}

TEST(Placement, AnEmptyGroupLeavesThePipelineAlone) {
  NodeMap nodes;
  add_node(nodes, kA, {.state = core::NodeState::Down});
  Pipeline pipeline;
  pipeline.set_task(*make_task(numbered_id('t', 1)));
  // Leaves one refusal in the counters. An empty group must return before the task is set, or this
  // count would be lost.
  ASSERT_FALSE(pipeline.process(nodes.at(kA)));
  const auto placed = place_group(nodes, {}, pipeline, kPlaceNow);
  EXPECT_TRUE(placed.assignments.empty());
  EXPECT_TRUE(placed.unplaced.empty());
  EXPECT_EQ(pipeline.explain(), "1 node not available for new tasks");
}

TEST(Placement, FitsOnNode) {
  NodeMap nodes;
  add_node(nodes, kA);
  add_node(nodes, kB, {.availability = core::Availability::Drain});
  Pipeline pipeline;
  pipeline.set_task(*make_task(numbered_id('t', 1)));
  EXPECT_EQ(fits_on_node(nodes, kB, pipeline), NodeFit::Refused);
  // An unknown id is answered before the pipeline is asked, so the explanation below still holds
  // kB's refusal alone.
  EXPECT_EQ(fits_on_node(nodes, kC, pipeline), NodeFit::Unknown);
  EXPECT_EQ(pipeline.explain(), "1 node not available for new tasks");
  EXPECT_EQ(fits_on_node(nodes, kA, pipeline), NodeFit::Fits);
  // kA passing set the counters back to zero, and the explanation for no refusals at all is this
  // text.
  EXPECT_EQ(pipeline.explain(), "no nodes in the cluster");
}

TEST(Placement, DescriptorValues) {
  const auto node = make_node(kA, {.labels = {{"rack", "r1"}, {"", "blank"}},
                                   .engine_labels = {{"tier", "gold"}},
                                   .hostname = "web1"});
  // Without a description the hostname and engine labels read as empty, while node labels come
  // from the spec and remain.
  const auto bare = make_node(kB, {.labels = {{"rack", "r2"}}, .described = false});
  struct Case {
    const char* descriptor;
    std::string value;
    std::string bare_value;
  };
  // The prefix is matched exactly: "node.labels." asks for the label whose key is empty,
  // "node.labels" without the dot is no known descriptor, and the capital in "Node.id" makes it
  // unknown too.
  for (const Case& c :
       {Case{"node.id", kA.str(), kB.str()}, Case{"node.hostname", "web1", ""},
        Case{"node.labels.rack", "r1", "r2"}, Case{"node.labels.", "blank", ""},
        Case{"node.labels.zone", "", ""}, Case{"engine.labels.tier", "gold", ""},
        Case{"Node.id", "", ""}, Case{"node.labels", "", ""}, Case{"node.platform", "", ""}}) {
    EXPECT_EQ(descriptor_value(*node, c.descriptor), c.value) << c.descriptor;
    EXPECT_EQ(descriptor_value(*bare, c.descriptor), c.bare_value) << c.descriptor;
  }
}

TEST(Placement, AnUnknownDescriptorSeparatesNobody) {
  NodeMap nodes;
  add_node(nodes, kA, {.labels = {{"zone", "east"}}});
  add_node(nodes, kB, {.state = core::NodeState::Down, .labels = {{"zone", "west"}}});
  add_node(nodes, kC, {.labels = {{"zone", "west"}}});
  ASSERT_TRUE(nodes.at(kB).add_task(make_task(numbered_id('r', 1), {.service_id = kService})));
  const auto spread = SpreadCount::build(nodes, kService, "zone");
  // The descriptor lacks its prefix, so all three nodes share the empty value and kB's task is
  // counted there.
  EXPECT_EQ(spread.counts, (decltype(SpreadCount::counts){{"", 1}}));
  // Every node counts, eligible or not.
  const auto zones = SpreadCount::build(nodes, kService, "node.labels.zone");
  EXPECT_EQ(zones.counts, (decltype(SpreadCount::counts){{"east", 0}, {"west", 1}}));
  // No node in the map is in zone north, so the value has no entry and reads as 0.
  EXPECT_EQ(zones.of(*make_node(kA, {.labels = {{"zone", "north"}}})), 0U);

  Pipeline pipeline;
  const auto placed = place_group(nodes, group_of(3, {.service_id = kService, .spread = {"zone"}}),
                                  pipeline, kPlaceNow);
  // kB is down and gets nothing. As the shared count never separates kA and kC, they alternate by
  // their own tasks, with the id settling ties.
  EXPECT_EQ(chosen_nodes(placed), (std::vector<core::Id>{kA, kC, kA}));
}

}  // namespace
}  // namespace vorn::sched
