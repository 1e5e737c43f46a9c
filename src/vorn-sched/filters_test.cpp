/*
 * Tests the filters at three levels: each filter's set_task alone, the whole pipeline against one
 * node, and the placement requirements and platform rule without a pipeline. Most pipeline tests
 * build a task record from a TaskShape and nodes from a NodeShape, call set_task, feed the nodes
 * to process, and then read the counters or the explanation. Fields left out of a shape take the
 * builders' defaults, which describe a node that passes, so a case spells out just what matters to
 * it. Log warnings are checked through a ScopedCapture that is created before the call that logs.
 */
#include "vorn-sched/filters.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-core/service.hpp"
#include "vorn-sched/testing/builders.hpp"

namespace vorn::sched {
namespace {

using testing::host_port;
using testing::kService;
using testing::make_node;
using testing::make_task;
using testing::NodeShape;
using testing::numbered_id;
using testing::TaskShape;

// A fixed time handed to every NodeInfo, so that no result depends on the clock.
const Timestamp kFilterNow{1'000'000, 0};

// The entries must stay in pipeline order, because refusing_filter uses a counter's position as
// the index into this array.
constexpr std::array<std::string_view, 7> kFilterNames{
    "ready", "resource", "constraint", "platform", "limits", "host-port", "max-replicas"};

// The name of the one filter that counted a refusal, "" after a pass.
std::string refusing_filter(const Pipeline& pipeline) {
  // Meant for a pipeline that has processed a single node since set_task. process returns at the
  // first refusal, so one counter at most can then be non-zero; a second one fails the expectation
  // below.
  std::string name;
  for (std::size_t i = 0; i < pipeline.counters().size(); ++i) {
    if (pipeline.counters()[i] == 0) continue;
    EXPECT_TRUE(name.empty()) << "more than one counter is set";
    name = kFilterNames.at(i);
  }
  return name;
}

TEST(Filters, NamesAreFixed) {
  EXPECT_EQ(NodeReadyFilter().name(), "ready");
  EXPECT_EQ(ResourceFilter().name(), "resource");
  EXPECT_EQ(ConstraintFilter().name(), "constraint");
  EXPECT_EQ(PlatformFilter().name(), "platform");
  EXPECT_EQ(LimitsFilter().name(), "limits");
  EXPECT_EQ(HostPortFilter().name(), "host-port");
  EXPECT_EQ(MaxReplicasFilter().name(), "max-replicas");
  EXPECT_EQ(Pipeline().counters().size(), 7U);
}

// Which filters apply to a task: set_task of each filter on its own.
TEST(Filters, SetTaskAppliesOnlyWhatTheTaskAsksFor) {
  struct Case {
    const char* what;
    TaskShape shape;
    // One flag per filter, in pipeline order, matching the order of the set_task calls in the
    // loop.
    std::array<bool, 7> applies;
  };
  // Resources are written as CPU first, then memory. The zero cases show that a reservation or
  // limit which is present but all zero counts as none, while a single byte or a single nano-CPU
  // is enough. The ready filter applies in every row, and an ingress port does not bring in the
  // host-port filter.
  const std::vector<Case> cases{
      {"no requirements", {}, {true, false, false, false, false, false, false}},
      {"zero reservation",
       {.reservations = core::Resources{0, 0}},
       {true, false, false, false, false, false, false}},
      {"one byte",
       {.reservations = core::Resources{0, 1}},
       {true, true, false, false, false, false, false}},
      {"constraint",
       {.constraints = {"node.role==worker"}},
       {true, false, true, false, false, false, false}},
      {"platform", {.platforms = {{"", "amd64"}}}, {true, false, false, true, false, false, false}},
      {"host port", {.ports = {host_port(80)}}, {true, false, false, false, false, true, false}},
      {"ingress port",
       {.ports = {{"p", core::PortProtocol::Tcp, 80, 80, core::PublishMode::Ingress}}},
       {true, false, false, false, false, false, false}},
      {"memory limit",
       {.limits = core::Resources{0, 1}},
       {true, false, false, false, true, false, false}},
      {"cpu limit",
       {.limits = core::Resources{1, 0}},
       {true, false, false, false, true, false, false}},
      {"zero limits",
       {.limits = core::Resources{0, 0}},
       {true, false, false, false, false, false, false}},
      {"max replicas",
       {.service_id = kService, .max_replicas = 1},
       {true, false, false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    const core::Task task = testing::task_record(numbered_id('t', 1), c.shape);
    // New filters for each case, so that nothing kept from the previous task can influence the
    // result.
    NodeReadyFilter ready;
    ResourceFilter resource;
    ConstraintFilter constraint;
    PlatformFilter platform;
    LimitsFilter limits;
    HostPortFilter ports;
    MaxReplicasFilter replicas;
    // The braces evaluate their elements from left to right, and each element calls one filter
    // directly, without a pipeline in between.
    const std::array<bool, 7> got{ready.set_task(task),      resource.set_task(task),
                                  constraint.set_task(task), platform.set_task(task),
                                  limits.set_task(task),     ports.set_task(task),
                                  replicas.set_task(task)};
    EXPECT_EQ(got, c.applies) << c.what;
  }
}

// One task, one node and the tasks the node already holds. refused_by gives both expectations:
// empty means process returns true and no counter is set, a name means it returns false and that
// filter's counter alone is set.
struct CheckCase {
  const char* what;
  TaskShape task;
  NodeShape node;
  std::vector<TaskShape> already_on_node;
  std::string refused_by;  // "" for a pass
};

TEST(Filters, EachFilterAtItsBoundary) {
  const TaskShape of_service{.service_id = kService};
  // Most rows come in pairs on either side of a limit: 1'000 bytes wanted passes with 1'000
  // available and is refused with 999. The paused node also lacks CPU and memory, and the drained
  // one has the wrong OS, yet both count under "ready" because that filter runs first. The first
  // row passes with -5 of both resources, since without a reservation the resource filter is not
  // asked. A platform of two empty fields would match any reported platform, but a node without a
  // description is still refused.
  const std::vector<CheckCase> cases{
      {"no requirements: readiness only",
       {},
       {.resources = {-5, -5}},
       {{.ports = {host_port(80)}}},
       ""},
      {"zero reservation skips resources",
       {.reservations = core::Resources{0, 0}},
       {.resources = {-1, -1}},
       {},
       ""},
      {"one byte checks memory",
       {.reservations = core::Resources{0, 1}},
       {.resources = {5, 0}},
       {},
       "resource"},
      {"one byte checks cpu too",
       {.reservations = core::Resources{0, 1}},
       {.resources = {-1, 1}},
       {},
       "resource"},
      {"memory exactly available",
       {.reservations = core::Resources{10, 1'000}},
       {.resources = {10, 1'000}},
       {},
       ""},
      {"one byte short",
       {.reservations = core::Resources{10, 1'000}},
       {.resources = {10, 999}},
       {},
       "resource"},
      {"paused node counted under ready",
       {.reservations = core::Resources{99, 99}},
       {.resources = {0, 0}, .availability = core::Availability::Pause},
       {},
       "ready"},
      {"drained node",
       {.platforms = {{"linux", ""}}},
       {.availability = core::Availability::Drain},
       {},
       "ready"},
      {"node not ready", {}, {.state = core::NodeState::Down}, {}, "ready"},
      {"constraint holds",
       {.constraints = {"node.labels.zone==east"}},
       {.labels = {{"zone", "east"}}},
       {},
       ""},
      {"constraint fails",
       {.constraints = {"node.labels.zone==east"}},
       {.labels = {{"zone", "west"}}},
       {},
       "constraint"},
      {"aarch64 accepts arm64",
       {.platforms = {{"freebsd", "aarch64"}}},
       {.platform = {"freebsd", "arm64"}},
       {},
       ""},
      {"x86_64 accepts amd64",
       {.platforms = {{"", "x86_64"}}},
       {.platform = {"freebsd", "amd64"}},
       {},
       ""},
      {"x86_64 accepts x86_64",
       {.platforms = {{"", "x86_64"}}},
       {.platform = {"linux", "x86_64"}},
       {},
       ""},
      {"ARM64 is not arm64",
       {.platforms = {{"", "arm64"}}},
       {.platform = {"freebsd", "ARM64"}},
       {},
       "platform"},
      {"os compared as it is",
       {.platforms = {{"FreeBSD", ""}}},
       {.platform = {"freebsd", "amd64"}},
       {},
       "platform"},
      {"second entry matches", {.platforms = {{"linux", ""}, {"freebsd", ""}}}, {}, {}, ""},
      {"no description fails a platform list",
       {.platforms = {{"", ""}}},
       {.described = false},
       {},
       "platform"},
      {"limits on a node that enforces them", {.limits = core::Resources{0, 1 << 20}}, {}, {}, ""},
      {"memory limit on a node without racct",
       {.limits = core::Resources{0, 1 << 20}},
       {.racct_enabled = false},
       {},
       "limits"},
      {"cpu limit on a node without racct",
       {.limits = core::Resources{500'000'000, 0}},
       {.racct_enabled = false},
       {},
       "limits"},
      {"no limits on a node without racct", {}, {.racct_enabled = false}, {}, ""},
      {"limits on a node without a description",
       {.limits = core::Resources{0, 1 << 20}},
       {.described = false},
       {},
       "limits"},
      {"host port taken",
       {.ports = {host_port(443)}},
       {},
       {{.ports = {host_port(443)}}},
       "host-port"},
      {"other protocol is free",
       {.ports = {host_port(443)}},
       {},
       {{.ports = {host_port(443, core::PortProtocol::Udp)}}},
       ""},
      {"max 3 passes 2 active",
       {.service_id = kService, .max_replicas = 3},
       {},
       {of_service, of_service},
       ""},
      {"max 2 refuses 2 active",
       {.service_id = kService, .max_replicas = 2},
       {},
       {of_service, of_service},
       "max-replicas"},
      {"inactive tasks do not count",
       {.service_id = kService, .max_replicas = 1},
       {},
       {{.service_id = kService, .desired = core::DesiredState::Shutdown}},
       ""},
  };
  for (const CheckCase& c : cases) {
    NodeInfo info(make_node(numbered_id('n', 1), c.node), kFilterNow);
    for (std::size_t i = 0; i < c.already_on_node.size(); ++i) {
      // Each existing task gets its own id. A task that could not be added ends the test here, as
      // the port and replica rows depend on what the node holds.
      ASSERT_TRUE(info.add_task(make_task(numbered_id('r', i), c.already_on_node[i])));
    }
    // A new pipeline per case keeps the counters down to this one node, which refusing_filter
    // relies on.
    Pipeline pipeline;
    pipeline.set_task(testing::task_record(numbered_id('t', 1), c.task));
    EXPECT_EQ(pipeline.process(info), c.refused_by.empty()) << c.what;
    EXPECT_EQ(refusing_filter(pipeline), c.refused_by) << c.what;
  }
}

TEST(Filters, UnparseableConstraintsAreLoggedAndSkipped) {
  logging::ScopedCapture capture;
  // The second text has no operator and does not parse. The first one is well formed, but it is
  // dropped along with it.
  const auto task = testing::task_record(
      numbered_id('t', 1), {.constraints = {"node.role==worker", "node.labels.zone"}});
  const std::vector<std::string> texts = task.spec.placement.constraints;
  // The expected error text is taken from the parser itself, so the test does not repeat its
  // wording.
  const std::string error = core::Constraints::parse_all(texts).error().message();

  Pipeline pipeline;
  pipeline.set_task(task);
  NodeInfo manager(make_node(numbered_id('n', 1)), kFilterNow);
  // The constraint filter does not apply after the failed parse, so the node passes on the
  // remaining filters.
  EXPECT_TRUE(pipeline.process(manager));
  // The warning is logged by set_task, once for the task, and names the task as well as the parse
  // error.
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .target = std::string(kFiltersTarget),
                           .message = "ignoring unparseable placement constraints",
                           .fields = {{"task_id", task.id.str()}, {"error", error}}}),
            1U);
}

TEST(Filters, ExplainRanksTheCountersLargestFirst) {
  Pipeline pipeline;
  // Before any task is set every counter is 0, which gives the same text as an empty cluster.
  EXPECT_EQ(pipeline.explain(), "no nodes in the cluster");

  pipeline.set_task(
      testing::task_record(numbered_id('t', 1), {.reservations = core::Resources{100, 100}}));
  // Each call builds a new node with the same id. The pipeline keeps no record of nodes, so it
  // counts refusals and not distinct ids.
  const auto process = [&](const NodeShape& shape) {
    NodeInfo info(make_node(numbered_id('n', 1), shape), kFilterNow);
    return pipeline.process(info);
  };
  ASSERT_FALSE(process({.state = core::NodeState::Down}));
  // The CPU is one short (100 <= 99 is false) while the memory fits exactly, so each of the three
  // nodes counts under "resource".
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(process({.resources = {99, 100}}));
  // The three resource refusals come before the single readiness refusal, although the ready
  // filter runs first and its node was processed first. The count of 1 also takes the singular "1
  // node".
  EXPECT_EQ(pipeline.explain(),
            "insufficient resources on 3 nodes; 1 node not available for new tasks");

  // The default node has enough for the reservation. Its pass clears the four refusals counted so
  // far, and the explanation falls back to the text for no nodes.
  ASSERT_TRUE(process({}));
  EXPECT_EQ(pipeline.counters(), (std::vector<std::uint64_t>(7, 0)));
  EXPECT_EQ(pipeline.explain(), "no nodes in the cluster");
}

TEST(Filters, EqualCountsKeepPipelineOrderAndMaxReplicasHasNoCount) {
  Pipeline pipeline;
  pipeline.set_task(
      testing::task_record(numbered_id('t', 1), {.service_id = kService,
                                                 .constraints = {"node.labels.zone==east"},
                                                 .platforms = {{"freebsd", ""}},
                                                 .max_replicas = 1}));
  // Runs one node that must be refused. With with_task set, the node already holds an active task
  // of the same service, which reaches the maximum of 1.
  const auto refuse = [&](const NodeShape& shape, bool with_task) {
    NodeInfo info(make_node(numbered_id('n', 1), shape), kFilterNow);
    if (with_task) {
      EXPECT_TRUE(info.add_task(make_task(numbered_id('r', 1), {.service_id = kService})));
    }
    EXPECT_FALSE(pipeline.process(info));
  };
  // Nodes meant for a later filter need this label; without it the constraint filter would refuse
  // them first and take the count.
  const core::Labels east{{"zone", "east"}};
  // The platform refusals are made before the constraint ones on purpose of order: both end at 2,
  // and the explanation still puts the constraint first, which shows that ties follow the pipeline
  // and not the order of the nodes.
  for (int i = 0; i < 2; ++i) refuse({.labels = east, .platform = {"linux", "amd64"}}, false);
  for (int i = 0; i < 2; ++i) refuse({.labels = {{"zone", "west"}}}, false);
  // These nodes pass the label and platform checks and fail on 1 < 1. With 3 refusals the last
  // filter in the pipeline comes first in the line.
  for (int i = 0; i < 3; ++i) refuse({.labels = east}, true);
  EXPECT_EQ(pipeline.explain(),
            "max replicas per node limit exceeded; scheduling constraints not satisfied on 2 "
            "nodes; unsupported platform on 2 nodes");
}

TEST(Filters, ANodeThatCannotEnforceLimitsIsNamedInTheExplanation) {
  Pipeline pipeline;
  pipeline.set_task(
      testing::task_record(numbered_id('t', 1), {.limits = core::Resources{0, 64 << 20}}));
  // Both nodes differ from the default only in having accounting off, so the limits filter is the
  // one that refuses them and its counter reaches 2.
  for (int i = 0; i < 2; ++i) {
    NodeInfo info(make_node(numbered_id('n', i), {.racct_enabled = false}), kFilterNow);
    ASSERT_FALSE(pipeline.process(info));
  }
  EXPECT_EQ(pipeline.explain(),
            "resource limits cannot be enforced on 2 nodes (kern.racct.enable=0)");
}

TEST(Filters, SetTaskStartsTheCountersAgain) {
  Pipeline pipeline;
  const auto task = testing::task_record(numbered_id('t', 1));
  pipeline.set_task(task);
  NodeInfo down(make_node(numbered_id('n', 1), {.state = core::NodeState::Down}), kFilterNow);
  ASSERT_FALSE(pipeline.process(down));
  // Setting a task clears the counters even when it is the same task again, so the refusal of the
  // down node is gone from the explanation.
  pipeline.set_task(task);
  EXPECT_EQ(pipeline.explain(), "no nodes in the cluster");
}

// Applies to every task and refuses every node, so after set_task its counter equals the number of
// process calls.
class RefuseAll final : public Filter {
 public:
  std::string_view name() const override { return "refuse-all"; }
  bool set_task(const core::Task&) override { return true; }
  bool check(const NodeInfo&) const override { return false; }
  std::string explain(std::uint64_t refused) const override {
    return "refused " + std::to_string(refused);
  }
};

TEST(Filters, WithFiltersRunsTheGivenFilters) {
  std::vector<std::unique_ptr<Filter>> filters;
  filters.push_back(std::make_unique<RefuseAll>());
  Pipeline pipeline = Pipeline::with_filters(std::move(filters));
  // There is one counter per given filter, and it exists at 0 before any task is set.
  EXPECT_EQ(pipeline.counters(), (std::vector<std::uint64_t>{0}));
  // This call is needed for the refusals below: until set_task has run the filter does not apply,
  // and process would return true.
  pipeline.set_task(testing::task_record(numbered_id('t', 1)));
  NodeInfo info(make_node(numbered_id('n', 1)), kFilterNow);
  EXPECT_FALSE(pipeline.process(info));
  EXPECT_FALSE(pipeline.process(info));
  // The text comes from the filter, with the counter passed in: the same node processed twice
  // gives 2.
  EXPECT_EQ(pipeline.explain(), "refused 2");
}

TEST(PlacementRequirements, UnparseableConstraintsAreDroppedWithAWarning) {
  logging::ScopedCapture capture;
  core::TaskSpec spec;
  // "zone" alone has no operator, so the whole list fails to parse, including the valid first
  // entry.
  spec.placement.constraints = {"node.labels.zone==east", "zone"};
  spec.placement.platforms = {{"freebsd", "x86_64"}};
  const std::string error =
      core::Constraints::parse_all(spec.placement.constraints).error().message();

  const auto requirements = PlacementRequirements::of(spec);
  // An empty item list shows that the valid east constraint was dropped too, while the platform
  // list is kept as given.
  EXPECT_TRUE(requirements.constraints.items().empty());
  EXPECT_EQ(requirements.platforms, spec.placement.platforms);
  // The filter leaves the fields open so that the single event can be examined below, both for the
  // error it has and for the task_id it must not have.
  const auto events = capture.matching({.level = logging::Level::warn,
                                        .target = std::string(kFiltersTarget),
                                        .message = "ignoring unparseable placement constraints"});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].field_text("error"), error);
  EXPECT_EQ(events[0].field("task_id"), nullptr);

  // Only the platform list is left to decide.
  EXPECT_TRUE(
      requirements.satisfied_by(*make_node(numbered_id('n', 1), {.labels = {{"zone", "west"}}})));
  // The wanted "x86_64" reads as "amd64", which differs from the reported "arm64", so the platform
  // list still refuses.
  EXPECT_FALSE(requirements.satisfied_by(
      *make_node(numbered_id('n', 2), {.platform = {"freebsd", "arm64"}})));
}

TEST(PlacementRequirements, ConstraintsAndPlatformsMustBothHold) {
  core::TaskSpec spec;
  spec.placement.constraints = {"node.labels.zone==east"};
  spec.placement.platforms = {{"", "aarch64"}};
  const auto requirements = PlacementRequirements::of(spec);
  // Makes sure the constraint was parsed and kept; a dropped one would leave the cases below to
  // the platform alone.
  ASSERT_EQ(requirements.constraints.items().size(), 1U);

  struct Case {
    NodeShape node;
    bool satisfied;
  };
  // The first case meets both requirements, with "aarch64" matching "arm64". The others each break
  // one: the label, then the architecture, then the description that a non-empty platform list
  // needs.
  for (const Case& c :
       {Case{{.labels = {{"zone", "east"}}, .platform = {"freebsd", "arm64"}}, true},
        Case{{.labels = {{"zone", "west"}}, .platform = {"freebsd", "arm64"}}, false},
        Case{{.labels = {{"zone", "east"}}, .platform = {"freebsd", "amd64"}}, false},
        Case{{.labels = {{"zone", "east"}}, .described = false}, false}}) {
    EXPECT_EQ(requirements.satisfied_by(*make_node(numbered_id('n', 1), c.node)), c.satisfied);
  }
  // An empty specification asks for nothing, so even a node without a description satisfies it.
  EXPECT_TRUE(PlacementRequirements::of(core::TaskSpec{})
                  .satisfied_by(*make_node(numbered_id('n', 1), {.described = false})));
}

TEST(PlatformSupported, AnEmptyListAcceptsEveryNode) {
  EXPECT_TRUE(platform_supported({}, *make_node(numbered_id('n', 1), {.described = false})));
  // A list holding one entry of empty fields is not an empty list, but it matches this node
  // because the node has a description.
  EXPECT_TRUE(platform_supported({{"", ""}}, *make_node(numbered_id('n', 1))));
  // Here the alias is on the node's side: the reported "aarch64" is read as "arm64" before the
  // comparison.
  EXPECT_TRUE(platform_supported(
      {{"", "arm64"}}, *make_node(numbered_id('n', 1), {.platform = {"freebsd", "aarch64"}})));
}

TEST(PlatformSupported, NormalisesTheTwoArchitectureAliasesOnly) {
  struct Case {
    std::vector<core::Platform> wanted;
    std::optional<core::Platform> node;  // none: a node without description
    bool supported;
  };
  // The aliases work in both directions, and an alias also matches itself. Upper case "ARM64" and
  // "FreeBSD" do not match their lower case forms. In the last row the architecture is left open,
  // so "riscv64" is accepted on the OS of the second entry.
  const Case cases[] = {
      {{{"freebsd", "amd64"}}, std::nullopt, false},
      {{{"freebsd", "aarch64"}}, core::Platform{"freebsd", "arm64"}, true},
      {{{"", "x86_64"}}, core::Platform{"freebsd", "amd64"}, true},
      {{{"", "x86_64"}}, core::Platform{"linux", "x86_64"}, true},
      {{{"", "amd64"}}, core::Platform{"freebsd", "x86_64"}, true},
      {{{"", "ARM64"}}, core::Platform{"freebsd", "arm64"}, false},
      {{{"FreeBSD", ""}}, core::Platform{"freebsd", "arm64"}, false},
      {{{"linux", ""}, {"freebsd", ""}}, core::Platform{"freebsd", "riscv64"}, true},
  };
  for (const Case& c : cases) {
    // An absent platform becomes a node without a description, which is different from a node that
    // reports empty fields.
    const NodeShape shape = c.node ? NodeShape{.platform = *c.node} : NodeShape{.described = false};
    // The failure text reads the first wanted entry, so each row must list at least one platform.
    EXPECT_EQ(platform_supported(c.wanted, *make_node(numbered_id('n', 1), shape)), c.supported)
        << c.wanted[0].os << "/" << c.wanted[0].arch;
  }
}

}  // namespace
}  // namespace vorn::sched
