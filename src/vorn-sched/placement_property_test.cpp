// place_group keeps its candidates in an order it updates after each placement; these tests hold
// it to the plain definition: sort every candidate with compare_nodes before every task.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vorn-sched/placement.hpp"
#include "vorn-sched/testing/builders.hpp"
#include "vorn-sched/testing/recording_filter.hpp"

namespace vorn::sched {
namespace {

using testing::make_node;
using testing::make_task;
using testing::NodeShape;
using testing::numbered_id;
using testing::TaskShape;

// One reading of the clock serves the node records, the failure ages and both placements, so
// nothing depends on when the test runs. Ages of up to 900 seconds are taken from it, and each
// subtraction must succeed for its value() to be read.
const Timestamp kPropertyNow{5'000'000, 0};

// The definition, step by step: filter once, then before every task sort the candidates again,
// walk them skipping the excluded ones and take the first that passes.
GroupPlacement place_group_by_sorting(NodeMap& nodes, const std::vector<TaskRef>& tasks,
                                      Pipeline& pipeline, Timestamp now) {
  GroupPlacement result;
  if (tasks.empty()) return result;
  const core::Task& first = *tasks.front();
  // The pipeline needs its task before the first process call. The calls also have to come in the
  // order place_group makes them, because the test compares the sequence of nodes asked as well as
  // the result.
  pipeline.set_task(first);
  const ServiceRevision group = ServiceRevision::of(first);
  std::vector<SpreadCount> spreads;
  for (const auto& p : first.spec.placement.preferences) {
    if (p.spread)
      spreads.push_back(SpreadCount::build(nodes, group.service_id, p.spread->spread_descriptor));
  }
  std::vector<NodeMap::iterator> candidates;
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (pipeline.process(it->second)) candidates.push_back(it);
  }
  if (candidates.empty()) {
    result.unplaced = tasks;
    return result;
  }
  // A refused node is never asked again for this group, even if a later sort brings it to the
  // front. This is the counterpart of drop_best.
  std::set<core::Id> excluded;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The sort reads the active tasks out of the nodes and the spread counts out of the local
    // tables, so both must be current here. compare_nodes ends on the id, which leaves no ties
    // between different nodes.
    std::stable_sort(candidates.begin(), candidates.end(), [&](auto a, auto b) {
      return compare_nodes(a->second, b->second, group, now, spreads) < 0;
    });
    // The end iterator stands for "nobody passed" and is tested after the walk.
    NodeMap::iterator chosen = nodes.end();
    for (const auto candidate : candidates) {
      if (excluded.contains(candidate->first)) continue;
      if (pipeline.process(candidate->second)) {
        chosen = candidate;
        break;
      }
      excluded.insert(candidate->first);
    }
    // The first task without a node ends the whole group: it and the tasks behind it are returned
    // in input order, and no later task is tried.
    if (chosen == nodes.end()) {
      result.unplaced.assign(tasks.begin() + static_cast<std::ptrdiff_t>(i), tasks.end());
      break;
    }
    NodeInfo& node = chosen->second;
    node.add_task(tasks[i]);
    // add_task updates the node's own counts, but these tables were built once before the loop and
    // must be raised by hand. If the same descriptor is preferred twice, each preference has its
    // own table and each gets its own increment.
    for (auto& spread : spreads) {
      ++spread.counts[std::string(descriptor_value(node.node(), spread.descriptor))];
    }
    result.assignments.push_back(Assignment{chosen->first, tasks[i], node.node().meta.version});
  }
  return result;
}

// Builds a cluster and a task group from a seed, so the seed printed by a failed assertion is
// enough to build the same case again with the same standard library. Each draw advances the one
// engine, so adding or reordering a draw changes what the seeds produce. generate() adds to the
// members without clearing them and is meant for one call per object.
class RandomCluster {
 public:
  explicit RandomCluster(std::uint64_t seed) : random_(seed) {}

  NodeMap nodes;
  std::vector<TaskRef> group;

  void generate() {
    const core::Id service = numbered_id('s', pick(1, 2));
    const std::uint64_t version = pick(1, 2);
    // The list mixes values shared by many nodes with node.id, which gives each node a value of
    // its own, and node.bogus, which gives all nodes the same empty text.
    const std::vector<std::string> descriptors{"node.labels.zone", "node.labels.rack",
                                               "node.hostname",    "engine.labels.tier",
                                               "node.id",          "node.bogus"};
    const std::uint64_t values = pick(1, 4);
    TaskShape shape{.service_id = service, .spec_version = version};
    // Both draws may pick the same descriptor, so a repeated preference is covered too.
    for (std::uint64_t i = pick(0, 2); i > 0; --i) {
      shape.spread.push_back(descriptors[pick(0, descriptors.size() - 1)]);
    }
    if (chance(60))
      shape.reservations = core::Resources{static_cast<std::int64_t>(pick(0, 3)),
                                           static_cast<std::int64_t>(pick(0, 3))};
    if (chance(30)) shape.max_replicas = pick(1, 3);
    if (chance(25))
      shape.ports = {testing::host_port(static_cast<std::uint16_t>(8000 + pick(0, 1)))};
    if (chance(15)) shape.constraints = {"node.labels.zone!=z0"};

    const std::uint64_t node_count = pick(1, 40);
    // The set drops repeated numbers, so the loop draws until enough distinct ones exist. It ends
    // because 1,000 numbers are possible and at most 40 are wanted.
    std::set<std::uint64_t> numbers;
    while (numbers.size() < node_count) numbers.insert(pick(0, 999));
    std::uint64_t task_number = 0;
    for (const std::uint64_t n : numbers) {
      // Each call draws afresh, so zone, rack, tier and hostname vary independently. With at most
      // four values among up to 40 nodes, many nodes share one; when values is 1, all of them get
      // z0.
      const auto value = [&] { return "z" + std::to_string(pick(0, values - 1)); };
      NodeShape node{
          .resources = {static_cast<std::int64_t>(pick(0, 12)),
                        static_cast<std::int64_t>(pick(0, 12))},
          .state = chance(90) ? core::NodeState::Ready : core::NodeState::Down,
          .availability = chance(90) ? core::Availability::Active : core::Availability::Pause,
          .labels = {{"zone", value()}, {"rack", value()}},
          .engine_labels = {{"tier", value()}},
          .hostname = value(),
          .described = chance(95)};
      FailureRecord failures;
      // Up to seven failures lie on both sides of the threshold of five. Those aged 300 seconds or
      // more, and those of the next version, must not count: seven failures of which three are too
      // old weigh as four, that is, as none.
      for (std::uint64_t f = pick(0, 7); f > 0; --f) {
        const std::uint64_t age = chance(60) ? pick(0, 299) : pick(300, 900);
        const ServiceRevision which =
            chance(80) ? ServiceRevision{service, version} : ServiceRevision{service, version + 1};
        failures[which].push_back(kPropertyNow.checked_sub(Duration::from_seconds(age)).value());
      }
      const core::Id id = numbered_id('n', n);
      auto& info =
          nodes.emplace(id, NodeInfo(make_node(id, node), kPropertyNow, std::move(failures)))
              .first->second;
      // Tasks already on the node give the candidates unequal starting counts. Some have no
      // service and some are meant to be shut down, so total and per-service counts can differ.
      for (std::uint64_t t = pick(0, 2); t > 0; --t) {
        TaskShape existing{
            .service_id = chance(70) ? std::optional<core::Id>(service) : std::nullopt,
            .desired = chance(80) ? core::DesiredState::Running : core::DesiredState::Shutdown,
            .reservations = core::Resources{1, 1}};
        if (chance(20)) existing.ports = {testing::host_port(8000)};
        info.add_task(make_task(numbered_id('e', task_number++), existing));
      }
    }
    // The group's tasks are copies of one record that differ only in their id, which fits
    // place_group letting the first task stand for all. At least one is made, so the test may read
    // group.front().
    core::Task task = testing::task_record(numbered_id('t', 0), shape);
    for (std::uint64_t t = pick(1, 20); t > 0; --t) {
      task.id = numbered_id('t', task_number++);
      group.push_back(std::make_shared<const core::Task>(task));
    }
  }

 private:
  // Both bounds are included and low must not exceed high, so callers passing a size minus one
  // need a size of at least 1.
  std::uint64_t pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  // The draw runs from 1 to 100, so chance(60) holds for the 60 values 1 to 60.
  bool chance(std::uint64_t percent) { return pick(1, 100) <= percent; }

  std::mt19937_64 random_;
};

// What the bookkeeping of a node holds, for comparing two runs.
struct NodeSummary {
  core::Resources available;
  std::uint64_t active = 0;
  std::map<std::optional<core::Id>, std::uint64_t> by_service;
  std::vector<core::Id> tasks;
  // The defaulted comparison covers each field, so a field added here joins the check by itself.
  bool operator==(const NodeSummary&) const = default;
};

// Reduces each node to values that can be compared, with its tasks given by id.
std::map<core::Id, NodeSummary> summary(const NodeMap& nodes) {
  std::map<core::Id, NodeSummary> out;
  for (const auto& [id, info] : nodes) {
    NodeSummary s{info.available(), info.active_tasks(), info.active_by_service(), {}};
    for (const auto& [task_id, task] : info.tasks()) s.tasks.push_back(task_id);
    out.emplace(id, std::move(s));
  }
  return out;
}

TEST(PlacementProperty, TheKeptOrderEqualsSortingBeforeEveryTask) {
  constexpr std::uint64_t kClusters = 5'000;
  std::uint64_t with_unplaced = 0;
  std::uint64_t with_reuse = 0;
  std::uint64_t with_failing_nodes = 0;
  for (std::uint64_t seed = 1; seed <= kClusters; ++seed) {
    RandomCluster cluster(seed);
    cluster.generate();
    // Placing records tasks in the nodes, so each run works on its own copy. cluster.nodes stays
    // as generated and is read again below for the failures.
    NodeMap fast_nodes = cluster.nodes;
    NodeMap sorted_nodes = cluster.nodes;
    // The recording pipelines write into these lists, which are declared first so that they
    // outlive them.
    std::vector<core::Id> fast_processed;
    std::vector<core::Id> sorted_processed;
    Pipeline fast_pipeline = testing::recording_pipeline(fast_processed);
    Pipeline sorted_pipeline = testing::recording_pipeline(sorted_processed);
    const auto fast = place_group(fast_nodes, cluster.group, fast_pipeline, kPropertyNow);
    const auto sorted =
        place_group_by_sorting(sorted_nodes, cluster.group, sorted_pipeline, kPropertyNow);

    // Equal sizes come first because the loop below indexes both lists with one counter.
    ASSERT_EQ(fast.assignments.size(), sorted.assignments.size()) << "seed " << seed;
    for (std::size_t i = 0; i < fast.assignments.size(); ++i) {
      ASSERT_EQ(fast.assignments[i].node_id, sorted.assignments[i].node_id)
          << "seed " << seed << " task " << i;
      ASSERT_EQ(fast.assignments[i].task, sorted.assignments[i].task) << "seed " << seed;
    }
    ASSERT_EQ(fast.unplaced, sorted.unplaced) << "seed " << seed;
    // Stricter than equal assignments: asking a refused node twice, or asking nodes in another
    // order, shows up here even when the tasks land on the same nodes.
    ASSERT_EQ(fast_processed, sorted_processed) << "seed " << seed;
    ASSERT_EQ(fast_pipeline.counters(), sorted_pipeline.counters()) << "seed " << seed;
    ASSERT_EQ(fast_pipeline.explain(), sorted_pipeline.explain()) << "seed " << seed;
    ASSERT_EQ(summary(fast_nodes), summary(sorted_nodes)) << "seed " << seed;
    // Counts only groups that ran out part way; a group with nothing placed never reaches the kept
    // order's later steps.
    if (!fast.unplaced.empty() && !fast.assignments.empty()) ++with_unplaced;
    std::set<core::Id> used;
    for (const auto& a : fast.assignments) used.insert(a.node_id);
    if (used.size() < fast.assignments.size()) ++with_reuse;
    const ServiceRevision group = ServiceRevision::of(*cluster.group.front());
    for (const auto& [id, info] : cluster.nodes) {
      if (info.recent_failures(group, kPropertyNow) >= kFailuresThatCount) {
        ++with_failing_nodes;
        // One failing node is enough, so that the counter counts clusters and not nodes.
        break;
      }
    }
  }
  // The random clusters reach the interesting paths: groups that run out part way, nodes chosen
  // more than once, nodes whose failures move them back.
  EXPECT_GT(with_unplaced, kClusters / 20);
  // A twentieth of 5,000 is 250, so at least 251 clusters must take each path. A change to the
  // generator that starves one fails here instead of quietly weakening the comparison.
  EXPECT_GT(with_reuse, kClusters / 20);
  EXPECT_GT(with_failing_nodes, kClusters / 20);
}

}  // namespace
}  // namespace vorn::sched
