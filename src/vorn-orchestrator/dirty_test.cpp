/*
 * Checks, on hand-built objects and without a running loop, how a service change is weighed
 * against a task that already exists. The tables start from a task made from its service, change
 * one or both, and compare the verdict of is_task_dirty with the expected one. The remaining tests
 * cover the placement side: whether a node meets a list of constraints, and whether a task has to
 * leave its node because of them. The nodes come from one helper, so a test spells out only what
 * differs from a manager or worker with resource accounting on.
 */
#include "vorn-orchestrator/dirty.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-orchestrator/node_enforcer.hpp"
#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using testutil::id_n;
using testutil::replicated_service;
using testutil::service_task;

// The id is fixed at 900 so that a task can be assigned to this node by number, as the
// ConstraintsUnmet test does. Availability stays at its default, and accounting is on, so limits
// count as enforceable unless a test turns it off.
core::Node node_with(core::NodeRole role, std::string os = "freebsd", std::string arch = "amd64") {
  core::Node node;
  node.id = id_n(900);
  node.spec.role = role;
  node.description = core::NodeDescription{};
  node.description->platform = core::Platform{std::move(os), std::move(arch)};
  node.description->racct_enabled = true;
  return node;
}

// The target port is the same in each result, so two configs built here differ only in the
// published port.
core::PortConfig published(std::uint16_t port) {
  core::PortConfig p;
  p.target_port = 80;
  p.published_port = port;
  return p;
}

// One row: `change` edits a fresh service and task, and `with_node` false passes a null node to
// the check.
struct DirtyCase {
  const char* name;
  std::function<void(core::Service&, core::Task&)> change;
  bool with_node;
  bool dirty;
};

TEST(IsTaskDirty, AbsorbsVersionPlacementAndResourceChangesOnly) {
  const DirtyCase cases[] = {
      {"same version, other image",
       [](core::Service& s, core::Task& t) {
         // Equal versions settle the matter before the specs are compared: the image below differs
         // and the task still counts as clean.
         t.spec_version = s.spec_version;
         t.spec.container.image = "other";
       },
       true, false},
      {"no version, equal spec", [](core::Service&, core::Task&) {}, true, false},
      {"no version, other image",
       [](core::Service&, core::Task& t) { t.spec.container.image = "other"; }, true, true},
      {"pull options only, live",
       [](core::Service& s, core::Task&) {
         s.spec.task.container.pull_options = core::PullOptions{"token"};
       },
       true, false},
      {"pull options only, failed",
       [](core::Service& s, core::Task& t) {
         s.spec.task.container.pull_options = core::PullOptions{"token"};
         // The same pull options leave a live task alone; the failed state is what turns this row
         // dirty.
         t.status.state = core::TaskState::Failed;
       },
       true, true},
      {"constraints the node still meets",
       [](core::Service& s, core::Task&) {
         // The loop below builds a manager, so the node the task sits on already fulfils the new
         // constraint and nothing has to move.
         s.spec.task.placement.constraints = {"node.role==manager"};
       },
       true, false},
      {"new constraints and no node",
       [](core::Service& s, core::Task&) {
         // With no node to test against, changed constraints cannot be shown to hold, so the
         // change is not absorbed.
         s.spec.task.placement.constraints = {"node.role==manager"};
       },
       false, true},
      {"constraints the node breaks",
       [](core::Service& s, core::Task&) {
         s.spec.task.placement.constraints = {"node.role==worker"};
       },
       true, true},
      {"limits only",
       [](core::Service& s, core::Task&) {
         s.spec.task.resources.limits = core::Resources{1'000'000'000, 1 << 20};
       },
       true, false},
      {"limits and image",
       [](core::Service& s, core::Task& t) {
         // Absorbing the limits must not hide a second difference: the image alone still makes the
         // task dirty.
         s.spec.task.resources.limits = core::Resources{1'000'000'000, 1 << 20};
         t.spec.container.image = "other";
       },
       true, true},
      {"published port, task without endpoint",
       [](core::Service& s, core::Task&) {
         s.spec.endpoint = core::EndpointSpec{core::EndpointMode::Dnsrr, {published(8080)}};
       },
       true, true},
      {"endpoint without ports, task without endpoint",
       [](core::Service& s, core::Task&) {
         // Only the mode is set and neither side has a port, so a missing task endpoint equals an
         // endpoint without ports.
         s.spec.endpoint = core::EndpointSpec{core::EndpointMode::Dnsrr, {}};
       },
       true, false},
      {"task ports differ",
       [](core::Service& s, core::Task& t) {
         // Both sides carry one port with target 80, so 8080 against 9090 is the sole difference
         // in the ports.
         s.spec.endpoint = core::EndpointSpec{core::EndpointMode::Dnsrr, {published(8080)}};
         t.endpoint = core::Endpoint{{core::EndpointMode::Dnsrr, {published(9090)}}, {}};
       },
       true, true},
  };
  for (const DirtyCase& c : cases) {
    core::Service service = replicated_service(1, "web", 1);
    // Set before `change` runs, because the first row copies this version to the task.
    service.spec_version = 40;
    core::Task task = service_task(service, 10, 1);
    c.change(service, task);
    const core::Node node = node_with(core::NodeRole::Manager);
    // The row name is printed on failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(is_task_dirty(service, task, c.with_node ? &node : nullptr), c.dirty) << c.name;
  }
}

// A task is resized in place only where its node can enforce the new limits; on a node whose
// resource accounting is off it is replaced, and the replacement waits for a node that can.
TEST(IsTaskDirty, LimitsANodeCannotEnforceReplaceTheTask) {
  struct Case {
    const char* name;
    std::optional<core::Resources> task_limits;
    std::optional<core::Resources> wanted_limits;
    bool racct;
    bool dirty;
  };
  // The first member is the cpu amount and the second the memory, so each constant limits one
  // resource and leaves the other at zero.
  const core::Resources memory{0, 64 << 20};
  const core::Resources cpus{500'000'000, 0};
  // With accounting off, only a limit that is really wanted makes the task dirty. Dropped limits
  // and limits of zero leave the node nothing to enforce, so both are absorbed.
  const Case cases[] = {
      {"new memory limit, accounting on", std::nullopt, memory, true, false},
      {"new memory limit, accounting off", std::nullopt, memory, false, true},
      {"new cpu limit, accounting off", std::nullopt, cpus, false, true},
      {"changed limit, accounting off", cpus, memory, false, true},
      {"limits dropped, accounting off", memory, std::nullopt, false, false},
      {"zero limits, accounting off", std::nullopt, core::Resources{0, 0}, false, false},
  };
  for (const Case& c : cases) {
    core::Service service = replicated_service(1, "web", 1);
    service.spec_version = 40;
    core::Task task = service_task(service, 10, 1);
    task.spec.resources.limits = c.task_limits;
    service.spec.task.resources.limits = c.wanted_limits;
    core::Node node = node_with(core::NodeRole::Worker);
    // Overrides the helper's default of true; this flag alone separates the first two rows.
    node.description->racct_enabled = c.racct;
    EXPECT_EQ(is_task_dirty(service, task, &node), c.dirty) << c.name;
  }
}

TEST(NodeSatisfies, EmptyHoldsEverywhereAndABadTextCountsAsSatisfied) {
  logging::ScopedCapture capture;
  const core::Node manager = node_with(core::NodeRole::Manager);
  const std::vector<std::string> none;
  const std::vector<std::string> role{"node.role==manager"};
  const std::vector<std::string> worker{"node.role==worker"};
  const std::vector<std::string> bad{"node.role==manager", "no operator"};
  // An empty list holds even without a node, while one constraint is enough to fail on a null
  // node.
  EXPECT_TRUE(node_satisfies(none, nullptr));
  EXPECT_FALSE(node_satisfies(role, nullptr));
  EXPECT_TRUE(node_satisfies(role, &manager));
  EXPECT_FALSE(node_satisfies(worker, &manager));
  // Well-formed constraints, met or not, must not warn; this also makes the count of one below
  // belong to the bad text alone.
  EXPECT_EQ(capture.count({.level = logging::Level::warn}), 0U);
  // The first text is met and the second cannot be parsed, so the list as a whole holds, at the
  // price of one warning that names the node.
  EXPECT_TRUE(node_satisfies(bad, &manager));
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .target = "vorn_orchestrator::dirty",
                           .message = "unparseable placement constraint treated as satisfied",
                           .fields = {{"node_id", manager.id.str()}}}),
            1U);
}

TEST(ConstraintsUnmet, OnlyForWantedUnfinishedTasksOnActiveNodesThatBreakThem) {
  core::TaskSpec spec;
  spec.placement.constraints = {"node.role==worker"};
  const core::Service service = replicated_service(1, "web", 1);
  // Assigned to node 900, the id node_with gives, so the task and the node below belong together.
  const core::Task running = service_task(service, 10, 1, core::TaskState::Running,
                                          core::DesiredState::Running, id_n(900));
  core::Node manager = node_with(core::NodeRole::Manager);
  EXPECT_TRUE(constraints_unmet(spec, running, manager));

  // Each copy breaks one condition of the positive case above: no node, no longer wanted, or
  // already finished.
  core::Task no_node = running;
  no_node.node_id.reset();
  core::Task shutting = running;
  shutting.desired_state = core::DesiredState::Shutdown;
  core::Task failed = running;
  failed.status.state = core::TaskState::Failed;
  EXPECT_FALSE(constraints_unmet(spec, no_node, manager));
  EXPECT_FALSE(constraints_unmet(spec, shutting, manager));
  EXPECT_FALSE(constraints_unmet(spec, failed, manager));
  core::Node paused = manager;
  // The paused node still breaks the constraint; its availability alone turns the answer to false.
  paused.spec.availability = core::Availability::Pause;
  EXPECT_FALSE(constraints_unmet(spec, running, paused));
  EXPECT_FALSE(constraints_unmet(spec, running, node_with(core::NodeRole::Worker)));
}

}  // namespace
}  // namespace vorn::orchestrator
