/*
 * Checks the pure task and slot helpers on hand-built services and tasks, with no store and no
 * running loop. The tests build their objects through the harness, pass one fixed time, and
 * compare the returned task, groups or slot set with exact values. Update actions are unpacked
 * down to the task copy they carry, because update_task and raise_desired_state return an action
 * and leave their argument alone. The scale-down ranking and the autostart label are driven by
 * case tables, whose name or label is printed when a case fails.
 */
#include "vorn-orchestrator/task.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using testutil::id_n;
using testutil::replicated_service;
using testutil::service_task;

// One fixed time, so stamped fields can be compared for equality instead of against a range.
const Timestamp kNow{1'800'000'000, 0};

// TaskList holds shared pointers to const tasks, so a hand-built task is moved into one here.
Shared<core::Task> shared(core::Task task) {
  return std::make_shared<const core::Task>(std::move(task));
}

TEST(BuildTask, NamesTheTaskBySlotOrByNodeAndStartsItNew) {
  core::Service service = replicated_service(1, "web", 3);
  service.spec_version = 17;
  core::Task by_slot = build_task(service, 3, std::nullopt, kNow);
  EXPECT_EQ(by_slot.annotations.name, "web.3." + by_slot.id.str());
  EXPECT_EQ(by_slot.slot, 3U);
  EXPECT_EQ(by_slot.spec_version, 17U);
  EXPECT_EQ(by_slot.service_id, service.id);
  EXPECT_EQ(by_slot.spec, service.spec.task);
  EXPECT_EQ(by_slot.status.state, core::TaskState::New);
  EXPECT_EQ(by_slot.status.message, "created");
  EXPECT_EQ(by_slot.status.timestamp, kNow);
  EXPECT_EQ(by_slot.meta.created_at, kNow);
  // A built task has not been written to a store yet, so its version is still 0.
  EXPECT_EQ(by_slot.meta.version.value, 0U);
  EXPECT_FALSE(by_slot.node_id);
  EXPECT_FALSE(by_slot.endpoint);
  EXPECT_EQ(by_slot.service_annotations, service.spec.annotations);

  const core::Id node = id_n(900);
  // Slot 3 is passed again, now with a node: the name then carries the node id in the slot's
  // place.
  core::Task by_node = build_task(service, 3, node, kNow);
  EXPECT_EQ(by_node.annotations.name, "web." + node.str() + "." + by_node.id.str());
  EXPECT_EQ(by_node.node_id, node);
  // Two builds from one service differ in id, which keeps their names apart as well.
  EXPECT_NE(by_node.id, by_slot.id);
}

TEST(BuildTask, CopiesTheResolvedEndpointOrElseTheDeclaredPorts) {
  core::Service service = replicated_service(1, "web", 1);
  core::PortConfig port;
  port.target_port = 80;
  port.published_port = 8080;
  service.spec.endpoint = core::EndpointSpec{core::EndpointMode::Dnsrr, {port}};
  core::Task declared = build_task(service, 1, std::nullopt, kNow);
  ASSERT_TRUE(declared.endpoint);
  EXPECT_EQ(declared.endpoint->spec, *service.spec.endpoint);
  // While the service has no resolved endpoint, the declared ports show up only in the endpoint's
  // spec; its own port list stays empty.
  EXPECT_TRUE(declared.endpoint->ports.empty());

  service.endpoint = core::Endpoint{*service.spec.endpoint, {port}};
  core::Task resolved = build_task(service, 1, std::nullopt, kNow);
  // Once the service has a resolved endpoint it is copied whole, ports included, in preference to
  // the declared spec.
  EXPECT_EQ(resolved.endpoint, service.endpoint);
}

TEST(InitialDesiredState, OnlyAFalseAutostartLabelInAnyCaseMeansReady) {
  struct Case {
    std::optional<std::string> label;
    core::DesiredState expected;
  };
  // The match is on the whole label text: " false" is not trimmed, "falsey" does not match by its
  // prefix, and "no" or "0" are not read as false. An absent label means running.
  const Case cases[] = {
      {"false", core::DesiredState::Ready},    {"False", core::DesiredState::Ready},
      {"FALSE", core::DesiredState::Ready},    {" false", core::DesiredState::Running},
      {"no", core::DesiredState::Running},     {"0", core::DesiredState::Running},
      {"falsey", core::DesiredState::Running}, {std::nullopt, core::DesiredState::Running},
  };
  for (const Case& c : cases) {
    core::Service service = replicated_service(1, "web", 1);
    if (c.label) service.spec.annotations.labels["vorn.autostart"] = *c.label;
    EXPECT_EQ(initial_desired_state(service), c.expected) << c.label.value_or("(absent)");
    // build_task must choose the same initial state, so both are checked on every case.
    EXPECT_EQ(build_task(service, 1, std::nullopt, kNow).desired_state, c.expected);
  }
}

TEST(RaiseDesiredState, RaisesButNeverLowers) {
  const core::Service service = replicated_service(1, "web", 1);
  const core::Task task =
      service_task(service, 10, 1, core::TaskState::Running, core::DesiredState::Running);
  // Running to running changes nothing and running to ready would lower it, so no action comes
  // back and the caller has nothing to propose.
  EXPECT_FALSE(raise_desired_state(task, core::DesiredState::Running, kNow));
  EXPECT_FALSE(raise_desired_state(task, core::DesiredState::Ready, kNow));
  auto raised = raise_desired_state(task, core::DesiredState::Shutdown, kNow);
  ASSERT_TRUE(raised);
  const auto& update = std::get<core::StoreAction::Update>(raised->value);
  const auto& copy = std::get<core::Task>(update.object.value);
  EXPECT_EQ(copy.desired_state, core::DesiredState::Shutdown);
  EXPECT_EQ(copy.meta.updated_at, kNow);
  // The copy keeps the version of the task it was made from, although updated_at moves to kNow.
  EXPECT_EQ(copy.meta.version, task.meta.version);
}

TEST(UpdateTask, TheAllocatorsEditsReplaceStatusOrEmptyAddresses) {
  const core::Service service = replicated_service(1, "web", 1);
  core::Task task = service_task(service, 10, 1, core::TaskState::New);
  // The leftover error proves below that allocation_done replaces the whole status, not just its
  // state and message.
  task.status.err = "old";
  core::NetworkAttachment attachment{id_n(50), {"10.0.1.5/24"}, {"web"}};
  auto action = update_task(task, allocation_done({attachment}, std::nullopt, kNow), kNow);
  const auto& done =
      std::get<core::Task>(std::get<core::StoreAction::Update>(action.value).object.value);
  EXPECT_EQ(done.networks, std::vector<core::NetworkAttachment>{attachment});
  EXPECT_EQ(done.status.state, core::TaskState::Pending);
  EXPECT_EQ(done.status.message, "pending task scheduling");
  EXPECT_FALSE(done.status.err);
  EXPECT_EQ(done.status.timestamp, kNow);

  core::Task released = done;
  // Releasing empties the address list but leaves the attachment and its aliases in place.
  addresses_released(released);
  ASSERT_EQ(released.networks.size(), 1U);
  EXPECT_TRUE(released.networks[0].addresses.empty());
  EXPECT_EQ(released.networks[0].aliases, attachment.aliases);
}

TEST(GroupBySlot, SkipsRemovedTasksAndKeepsInputOrder) {
  const core::Service service = replicated_service(1, "web", 2);
  TaskList tasks{
      shared(service_task(service, 10, 2)),
      shared(service_task(service, 11, 1, core::TaskState::Failed)),
      shared(service_task(service, 12, 2, core::TaskState::Shutdown, core::DesiredState::Remove)),
      shared(service_task(service, 13, 2, core::TaskState::New)),
  };
  // Of the four tasks, 12 is at desired state remove and drops out. Slot 2 keeps 10 and then 13,
  // and slot 1 keeps its failed task, because the desired state decides and not the observed one.
  SlotGroups groups = group_by_slot(tasks);
  ASSERT_EQ(groups.size(), 2U);
  ASSERT_EQ(groups[2].size(), 2U);
  EXPECT_EQ(groups[2][0]->id, id_n(10));
  EXPECT_EQ(groups[2][1]->id, id_n(13));
  // A slot with nothing but removed tasks gets no entry at all, rather than an empty list.
  EXPECT_TRUE(group_by_slot({tasks[2]}).empty());
}

TEST(GroupByNode, SkipsTasksWithoutNodeOrRemoved) {
  const core::Service service = replicated_service(1, "web", 2);
  TaskList tasks{
      shared(service_task(service, 10, 0, core::TaskState::Running, core::DesiredState::Running,
                          id_n(901))),
      shared(service_task(service, 11, 0)),
      shared(service_task(service, 12, 0, core::TaskState::Running, core::DesiredState::Remove,
                          id_n(900))),
      shared(service_task(service, 13, 0, core::TaskState::Running, core::DesiredState::Running,
                          id_n(900))),
  };
  NodeGroups groups = group_by_node(tasks);
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_EQ(groups.begin()->first, id_n(900));
  // Tasks 12 and 13 are both on node 900, but 12 is at desired state remove, so one is left. Task
  // 11 has no node and appears in no group.
  EXPECT_EQ(groups[id_n(900)].size(), 1U);
  EXPECT_EQ(groups[id_n(901)].size(), 1U);
}

struct SlotCase {
  const char* name;
  // Per slot: node number (0 for none) and whether its task runs.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> slots;
  std::uint64_t replicas;
  std::set<std::uint64_t> expected;
};

TEST(SlotsToRemove, RanksSlotsByRunningThenNodeLoadThenNumber) {
  // In the spread case slots 1 and 2 are the first on their nodes and rank 0, while 3 and 4 each
  // have one lower slot on the same node and rank 1, so 3 and 4 go. With three different nodes
  // every rank is 0, and the higher numbers 2 and 3 go.
  const SlotCase cases[] = {
      {"slot 0 always goes", {{0, 0, true}, {1, 0, true}, {2, 0, true}}, 2, {0}},
      {"zero replicas remove all", {{0, 0, true}, {1, 0, true}, {2, 0, true}}, 0, {0, 1, 2}},
      {"spread over nodes: A1 B2 A3 B4 to 2",
       {{1, 901, true}, {2, 902, true}, {3, 901, true}, {4, 902, true}},
       2,
       {3, 4}},
      {"not running goes first", {{1, 901, false}, {2, 902, true}}, 1, {1}},
      {"ties go to the higher slots", {{1, 901, true}, {2, 902, true}, {3, 903, true}}, 1, {2, 3}},
      {"only slot 3 runs", {{1, 901, false}, {2, 902, false}, {3, 903, true}}, 1, {1, 2}},
      {"enough replicas", {{1, 901, true}, {2, 902, true}}, 5, {}},
  };
  const core::Service service = replicated_service(1, "web", 1);
  for (const SlotCase& c : cases) {
    TaskList tasks;
    std::set<std::uint64_t> occupied;
    std::uint64_t n = 10;
    for (const auto& [slot, node, running] : c.slots) {
      std::optional<core::Id> node_id;
      if (node) node_id = id_n(node);
      tasks.push_back(shared(service_task(
          service, n++, slot, running ? core::TaskState::Running : core::TaskState::Pending,
          core::DesiredState::Running, node_id)));
      occupied.insert(slot);
    }
    EXPECT_EQ(slots_to_remove(group_by_slot(tasks), occupied, c.replicas), c.expected) << c.name;
  }
}

TEST(SlotTuple, OnlySlotZeroCarriesTheNode) {
  const core::Service service = replicated_service(1, "web", 1);
  core::Task global = service_task(service, 10, 0, core::TaskState::Running,
                                   core::DesiredState::Running, id_n(900));
  core::Task replicated = service_task(service, 11, 4, core::TaskState::Running,
                                       core::DesiredState::Running, id_n(900));
  EXPECT_EQ(SlotTuple::of(global), (SlotTuple{service.id, 0, id_n(900)}));
  // Task 11 sits on node 900, yet service and slot 4 alone identify it, so a replacement on
  // another node has the same identity.
  EXPECT_EQ(SlotTuple::of(replicated), (SlotTuple{service.id, 4, std::nullopt}));
  EXPECT_LT((SlotTuple{service.id, 0, std::nullopt}), (SlotTuple{service.id, 0, id_n(1)}));
}

}  // namespace
}  // namespace vorn::orchestrator
