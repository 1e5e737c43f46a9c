/*
 * Checks how a planning pass treats tasks and their network addresses, first by claiming stored
 * addresses on a Pass directly and then by running whole plans. The plan tests build store objects
 * with the shared fixtures, call plan with a deferred map and a fixed context, and read back the
 * task updates, the failures and the captured log lines. Tasks and networks are tied together by
 * small numbers turned into ids with id_n, so 10 in an attachment means the network built with 10.
 * Each log-checking test creates its capture before calling plan, because the records are counted
 * afterwards.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"
#include "vorn-orchestrator/alloc_test_fixtures.hpp"

namespace vorn::orchestrator::allocator {
namespace {

namespace ae = alloc_errors;
using cluster::testutil::id_n;
using testutil::overlay_network;

// Builds a task as the store would hold it after an earlier allocation: its one attachment, to
// network 10, already lists addresses. The creation second equals n, so a lower number also means
// an older task. Without a node the task's node_id stays at its default.
std::shared_ptr<core::Task> attached_task(std::uint64_t n, core::TaskState state,
                                          std::optional<std::uint64_t> node,
                                          std::vector<std::string> addresses) {
  auto task = std::make_shared<core::Task>();
  task->id = id_n(n);
  task->meta.created_at.seconds = static_cast<std::int64_t>(n);
  task->annotations.name = "t" + std::to_string(n);
  task->status.state = state;
  if (node) task->node_id = id_n(*node);
  task->networks.push_back(core::NetworkAttachment{id_n(10), std::move(addresses), {}});
  return task;
}

// Covers four stored tasks on one network: two that record the same address, one that has ended,
// and one whose address text cannot be parsed.
TEST(ClaimTaskAddressesTest, StoredAddressesAreClaimedOnceAndLiveTasksNeedGateways) {
  std::map<std::string, std::uint64_t> deferred;
  Pass pass(address_pools(nullptr), deferred);
  auto network = overlay_network(10, "n");
  network->subnet = "10.0.0.0/24";
  // The network goes in before the tasks, since their attachments refer to it by id and the
  // lookups with at() below throw when nothing is recorded under that id.
  pass.restore_network(network);
  const std::vector<Shared<core::Task>> tasks = ordered_tasks({
      attached_task(23, core::TaskState::Running, 51, {"10.0.0.9/24"}),  // clashes with 20
      attached_task(20, core::TaskState::Running, 50, {"10.0.0.9/24"}),
      attached_task(21, core::TaskState::Complete, 52, {"10.0.0.10/24"}),
      attached_task(22, core::TaskState::New, std::nullopt, {"10.0.0.300/24", "10.0.0.11/24"}),
  });
  pass.claim_task_addresses(tasks);

  // Nodes 50 and 51 belong to the running tasks. Node 51 counts although the claim of task 23
  // fails, node 52 is left out because its task is complete, and task 22 has no node.
  EXPECT_EQ(pass.gateway_nodes.at(id_n(10).str()),
            (std::set<std::string>{id_n(50).str(), id_n(51).str()}));
  const AddressSpace& space = pass.spaces.at(id_n(10).str());
  EXPECT_EQ(space.address_of(id_n(20).str()), core::Ipv4Addr::parse("10.0.0.9"));
  // A completed task still gets its claim here, so its address stays taken until the task is
  // released.
  EXPECT_EQ(space.address_of(id_n(21).str()), core::Ipv4Addr::parse("10.0.0.10"));
  EXPECT_EQ(space.address_of(id_n(22).str()), std::nullopt) << "stops at the unreadable text";
  // This must stop the test when it fails, since the next lines index into the list.
  ASSERT_EQ(pass.failures.size(), 2U);
  // Task 22 fails before task 23, following the task order. The reason is taken from the parser
  // itself, so a change of its wording does not break this check.
  EXPECT_EQ(pass.failures[0].error, AllocError(ae::AddressUnreclaimable{
                                        "10.0.0.300/24", id_n(22), "n",
                                        core::Ipv4Cidr::parse("10.0.0.300/24").error().message()}));
  EXPECT_EQ(pass.failures[1].error,
            AllocError(ae::AddressUnreclaimable{"10.0.0.9/24", id_n(23), "n",
                                                "already claimed by " + id_n(20).str()}));
  EXPECT_EQ(pass.failures[1].kind, core::ObjectKind::Task);
}

}  // namespace
}  // namespace vorn::orchestrator::allocator

namespace vorn::orchestrator::allocator {
namespace {

using testutil::fixed_context;
using testutil::new_task;
using testutil::plan_service;
using testutil::planned_tasks;

// What one plan did to each input task, in id order: "pending" with its attachments written
// "<network name>=<addresses>", "released" with what it kept, "waits: <error>" for a new task
// told why it waits, the failure text (unless the error says it already), or "-".
std::vector<std::string> task_outcomes(const PlanInputs& inputs, const Plan& plan) {
  // Maps network ids to names so that the expected outcomes can be written with names.
  std::map<std::string, std::string> names;
  for (const auto& network : inputs.networks)
    names[network->id.str()] = network->spec.annotations.name;
  const auto updated = planned_tasks(plan);
  // Keyed by id, so the outcomes come out in id order whatever the order of the input tasks.
  std::map<std::string, std::string> by_id;
  for (const auto& task : inputs.tasks) {
    std::string out = "-";
    if (const auto u = updated.find(task->id.str()); u != updated.end()) {
      // A written task that is neither pending nor new counts as released, whichever ended state
      // it is in.
      out = u->second.status.state == core::TaskState::Pending ? "pending" : "released";
      const bool waits = u->second.status.state == core::TaskState::New;
      if (waits) out = "waits: " + u->second.status.err.value_or("");
      // The attachments of a waiting task are left out, so its outcome is the error text alone.
      // The conditional yields a temporary vector, which the range-for keeps alive for the loop.
      for (const auto& attachment :
           waits ? std::vector<core::NetworkAttachment>{} : u->second.networks) {
        // A network that is not among the inputs, such as one the plan itself creates, has no name
        // here and is shown by its id.
        const auto name = names.find(attachment.network_id.str());
        out += " " + (name != names.end() ? name->second : attachment.network_id.str()) + "=";
        for (std::size_t i = 0; i < attachment.addresses.size(); ++i) {
          // Two addresses read "web=a,b", while an attachment without addresses leaves a bare
          // "web=".
          out += (i ? "," : "") + attachment.addresses[i];
        }
      }
    }
    for (const auto& failure : plan.failures) {
      // The same reason can sit both in the task's error and in the plan's failures. It is skipped
      // here so that a waiting task shows it once.
      if (failure.id != task->id.str() || out == "waits: " + failure.error.to_string()) continue;
      // The first failure replaces "-", and a failure on top of another outcome is joined to it,
      // as in "released web= | address ...".
      out = out == "-" ? failure.error.to_string() : out + " | " + failure.error.to_string();
    }
    by_id[task->id.str()] = out;
  }
  std::vector<std::string> out;
  for (auto& [id, text] : by_id) out.push_back(std::move(text));
  return out;
}

// Sets the subnet on the network itself rather than as a request in its spec, so the plan sees a
// network that is already numbered. The vni follows from the id: network 10 gets 4106.
std::shared_ptr<core::Network> subnet_network(std::uint64_t n, std::string name,
                                              std::string subnet) {
  auto network = testutil::overlay_network(n, std::move(name));
  network->subnet = std::move(subnet);
  network->vni = static_cast<std::uint32_t>(4096 + n);
  return network;
}

// Runs a table of store views through one plan each. A case lists the expected outcome of each
// input task in id order, then whether the plan asks to be run again.
TEST(TaskStepTest, NewAndEndedTasksAcrossTheirNetworks) {
  struct Case {
    std::string name;
    std::function<PlanInputs()> inputs;
    std::vector<std::string> outcomes;
    // In this table it is true just for the cases where an ended task still records an address,
    // that is, where the plan releases something.
    bool again = false;
  };
  const std::string unknown_id = id_n(77).str();
  const std::vector<Case> cases = {
      {"first free address of an empty space",
       [] {
         // The first task gets .2 because .0 is the network address and .1 is held back for the
         // gateway.
         return testutil::inputs({subnet_network(10, "web", "10.0.1.0/24")}, {},
                                 {new_task(20, {"web"})});
       },
       {"pending web=10.0.1.2/24"}},
      {"target by id, then by name, aliases kept",
       [] {
         // The first target is the id of network 11 and the second is a name. The attachments
         // follow the order of the targets, so db comes before web although its id is higher.
         auto task = new_task(20, {id_n(11).str(), "web"});
         task->spec.networks[1].aliases = {"www"};
         return testutil::inputs(
             {subnet_network(10, "web", "10.0.1.0/24"), subnet_network(11, "db", "10.0.2.0/24")},
             {}, {task});
       },
       {"pending db=10.0.2.2/24 web=10.0.1.2/24"}},
      {"unknown target named as written",
       [] {
         // The error quotes the target text from the spec. The service is shown as '' because the
         // task belongs to none.
         return testutil::inputs({subnet_network(10, "web", "10.0.1.0/24")}, {},
                                 {new_task(20, {"nope"})});
       },
       {"waits: task " + id_n(20).str() +
        " of service '' attaches to network 'nope', which does not exist"}},
      {"stored attachment to a removed network",
       [&] {
         // The missing network is recorded in the task's stored attachments, not in its spec, so
         // the id is the one thing the error can name it by.
         auto task = new_task(20);
         task->networks.push_back({id_n(77), {}, {}});
         return testutil::inputs({}, {}, {task});
       },
       {"waits: task " + id_n(20).str() + " of service '' attaches to network '" + unknown_id +
        "', which does not exist"}},
      {"bridge network: no address, still pending",
       [] {
         // A bridge network gets an attachment with an empty address list, and that does not keep
         // the task from becoming pending.
         auto bridge = testutil::overlay_network(10, "br");
         bridge->spec.driver = core::NetworkDriver::Bridge;
         return testutil::inputs({bridge}, {}, {new_task(20, {"br"})});
       },
       {"pending br="}},
      {"an attachment with an address keeps it",
       [] {
         // The address comes from the stored attachment alone, as the spec names no network. It
         // stays .9 although .2 is free.
         auto task = new_task(20);
         task->networks.push_back({id_n(10), {"10.0.1.9/24"}, {}});
         return testutil::inputs({subnet_network(10, "web", "10.0.1.0/24")}, {}, {task});
       },
       {"pending web=10.0.1.9/24"}},
      {"network without a subnet: the task waits",
       [] {
         // The network has no subnet of its own, just a request for a /31, which is refused. The
         // task repeats the network's own error as its reason for waiting.
         auto network = testutil::overlay_network(10, "web");
         network->spec.ipam = core::IpamConfig{};
         network->spec.ipam->subnet = "10.0.0.0/31";
         return testutil::inputs({network}, {}, {new_task(20, {"web"})});
       },
       {"waits: network 'web' (" + id_n(10).str() +
        "): requested subnet 10.0.0.0/31 is too small: a /31 or /32 has no room for a gateway "
        "and a task"}},
      {"desired shutdown is not allocated",
       [] {
         // The state is still new, but a task that should shut down is neither written nor
         // reported.
         auto task = new_task(20, {"web"});
         task->desired_state = core::DesiredState::Shutdown;
         return testutil::inputs({subnet_network(10, "web", "10.0.1.0/24")}, {}, {task});
       },
       {"-"}},
      {"ended task gives its addresses back; a new task of the same pass may take them",
       [] {
         // The release comes before the allocation within the pass, so .2 is the lowest free
         // address again when task 21 is served. The ended task keeps its attachment with the
         // addresses emptied.
         auto done = new_task(20);
         done->status.state = core::TaskState::Complete;
         done->networks.push_back({id_n(10), {"10.0.1.2/24"}, {}});
         return testutil::inputs({subnet_network(10, "web", "10.0.1.0/24")}, {},
                                 {done, new_task(21, {"web"})});
       },
       {"released web=", "pending web=10.0.1.2/24"},
       true},
      {"ended task whose address clashed is still given back",
       [] {
         // Task 20 claims .5 first, so the claim of task 21 fails. Task 21 is released all the
         // same and its failure is reported beside that, while the running task is left unwritten.
         auto live = new_task(20);
         live->status.state = core::TaskState::Running;
         live->networks.push_back({id_n(10), {"10.0.1.5/24"}, {}});
         auto done = new_task(21);
         done->status.state = core::TaskState::Failed;
         done->networks.push_back({id_n(10), {"10.0.1.5/24"}, {}});
         return testutil::inputs({subnet_network(10, "web", "10.0.1.0/24")}, {}, {live, done});
       },
       {"-", "released web= | address 10.0.1.5/24 recorded for task " + id_n(21).str() +
                 " on network 'web' cannot be reclaimed: already claimed by " + id_n(20).str()},
       true},
      {"an address given back passes to the task still recording it, not to a new task",
       [] {
         // Task 19 claims .2 first, so task 20 is reported as clashing. Once 19 is released the
         // address goes to 20, which still records it. A /30 has one usable address, so new task
         // 21 finds the subnet full instead of being given an address in use.
         auto done = new_task(19);
         done->status.state = core::TaskState::Complete;
         done->networks.push_back({id_n(10), {"10.0.1.2/30"}, {}});
         auto live = new_task(20);
         live->status.state = core::TaskState::Running;
         live->networks.push_back({id_n(10), {"10.0.1.2/30"}, {}});
         return testutil::inputs({subnet_network(10, "web", "10.0.1.0/30")}, {},
                                 {done, live, new_task(21, {"web"})});
       },
       {"released web=",
        "address 10.0.1.2/30 recorded for task " + id_n(20).str() +
            " on network 'web' cannot be reclaimed: already claimed by " + id_n(19).str(),
        "waits: subnet 10.0.1.0/30 of network 'web' is full (1 usable addresses): no address "
        "left for task " +
            id_n(21).str()},
       true},
      {"full subnet",
       [] {
         // A /30 holds four addresses. Without the network, gateway and broadcast addresses one is
         // left, and the lower-numbered task gets it.
         return testutil::inputs({subnet_network(10, "web", "10.0.1.0/30")}, {},
                                 {new_task(20, {"web"}), new_task(21, {"web"})});
       },
       {"pending web=10.0.1.2/30",
        "waits: subnet 10.0.1.0/30 of network 'web' is full (1 usable addresses): no address "
        "left for task " +
            id_n(21).str()}},
      {"ip range: the first task gets the range's first address",
       [] {
         // The range narrows which addresses are handed out, not the prefix: .128 is an ordinary
         // host address in the /24, so it is usable, and it is written with /24 rather than the
         // range's /25.
         auto network = subnet_network(10, "web", "10.1.2.0/24");
         network->spec.ipam = core::IpamConfig{};
         network->spec.ipam->ip_range = "10.1.2.128/25";
         return testutil::inputs({network}, {}, {new_task(20, {"web"})});
       },
       {"pending web=10.1.2.128/24"}},
      {"a service's endpoint not settled: its task waits",
       [] {
         // Both services ask for port 8080. The older service 30 gets it, so service 31 stays
         // unsettled and its task waits with the service's error, even though it asks for no
         // network itself.
         auto service = plan_service(30, 80);
         service->spec.endpoint->ports[0].published_port = 8080;
         auto other = plan_service(31, 80);
         other->spec.endpoint->ports[0].published_port = 8080;
         return testutil::inputs({subnet_network(10, "ingress", "10.0.0.0/24")}, {service, other},
                                 {new_task(20, {}, 31)});
       },
       {"waits: published port 8080/tcp requested by service 's31' (" + id_n(31).str() +
        ") is already published by service " + id_n(30).str()}},
  };
  for (const Case& c : cases) {
    // The inputs are kept in a variable because task_outcomes needs them again, to name the
    // networks and to list tasks the plan did not touch.
    const PlanInputs inputs = c.inputs();
    const Plan got = plan(inputs, {}, fixed_context());
    EXPECT_EQ(task_outcomes(inputs, got), c.outcomes) << c.name;
    EXPECT_EQ(got.again, c.again) << c.name;
  }
}

// Follows one task through a successful allocation and checks the fields of the written object as
// well as the log records.
TEST(TaskStepTest, TaskWritesCarryTheEndpointStatusAndEvents) {
  logging::ScopedCapture capture;
  auto network = subnet_network(10, "web", "10.0.1.0/24");
  auto ingress = subnet_network(11, "ingress", "10.255.0.0/16");
  ingress->spec.ingress = true;
  // The service publishes target port 80 in ingress mode with published port 0, which leaves the
  // choice of the port to the plan.
  auto service = plan_service(30, 80);
  auto task = new_task(20, {"web"}, 30);
  task->slot = 4;
  const Plan got =
      plan(testutil::inputs({network, ingress}, {service}, {task}), {}, fixed_context(1234));
  const auto tasks = planned_tasks(got);
  // Stops here if the task was not written, since the at() below would throw.
  ASSERT_EQ(tasks.size(), 1U);
  const core::Task& pending = tasks.at(id_n(20).str());
  EXPECT_EQ(pending.status.state, core::TaskState::Pending);
  EXPECT_EQ(pending.status.message, "pending task scheduling");
  EXPECT_EQ(pending.status.timestamp.seconds, 1234);
  EXPECT_EQ(pending.meta.updated_at.seconds, 1234);
  EXPECT_EQ(pending.meta.version.value, 3U) << "the version read, so a concurrent change conflicts";
  // One attachment comes from the task's own target web, the other from its service publishing a
  // port through ingress.
  ASSERT_EQ(pending.networks.size(), 2U);
  EXPECT_EQ(pending.networks[1].network_id, id_n(11)) << "the ingress attachment comes last";
  ASSERT_TRUE(pending.endpoint);
  // The port was picked in this same pass: the service went in with a spec alone, and the task
  // already carries the settled endpoint.
  EXPECT_EQ(pending.endpoint->ports.at(0).published_port, 30000);
  // The hardware address is derived from the IP address: after the prefix 02:42, the bytes 0a, ff,
  // 00 and 02 are 10, 255, 0 and 2.
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = std::string(kPlanTarget),
                           .message = "task address allocated",
                           .fields = {{"task_id", id_n(20).str()},
                                      {"network", "ingress"},
                                      {"address", "10.255.0.2"},
                                      {"subnet", "10.255.0.0/16"},
                                      {"mac", "02:42:0a:ff:00:02"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = std::string(kPlanTarget),
                           .message = "task allocated",
                           .fields = {{"task_id", id_n(20).str()},
                                      {"service_id", id_n(30).str()},
                                      {"slot", "4"},
                                      {"attachments", "2"},
                                      {"from", "new"},
                                      {"to", "pending"}}}),
            1U);
}

// Puts a task that must wait, an ended one and two deferred ones through the same plan, to show
// that each is handled on its own terms.
TEST(TaskStepTest, WaitingReleasedAndSkippedTasksLogWhy) {
  logging::ScopedCapture capture;
  auto done = new_task(21);
  done->status.state = core::TaskState::Shutdown;
  // Service 31 is not among the inputs, so this also shows that a release does not depend on
  // finding the task's service.
  done->service_id = id_n(31);
  done->networks.push_back({id_n(10), {"10.0.1.7/24"}, {}});
  auto deferred_task = new_task(22, {"web"});
  auto changed_task = new_task(23, {"web"});
  // The value is the object version at which the task was put off. new_task gives version 3, so
  // task 22 matches and is skipped, while the entry for task 23 is out of date and it is tried
  // again.
  const std::map<std::string, std::uint64_t> deferred = {{id_n(22).str(), 3}, {id_n(23).str(), 2}};
  const Plan got =
      plan(testutil::inputs({subnet_network(10, "web", "10.0.1.0/24")}, {plan_service(30, 80)},
                            {new_task(20, {"web"}, 30), done, deferred_task, changed_task}),
           deferred, fixed_context());
  const auto tasks = planned_tasks(got);
  EXPECT_FALSE(tasks.contains(id_n(20).str())) << "no ingress network yet";
  EXPECT_FALSE(tasks.contains(id_n(22).str())) << "deferred at its version";
  EXPECT_TRUE(tasks.contains(id_n(23).str())) << "changed since it was deferred";
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .message = "task allocation waiting for the ingress network to exist",
                           .fields = {{"task_id", id_n(20).str()}, {"service", "s30"}}}),
            0U)
      << "the pass creates the ingress network, so the task waits for its subnet";
  // The new ingress network exists within the pass but has no subnet yet, so this is the reason
  // logged for task 20.
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .message = "task allocation waiting for its network's subnet",
                           .fields = {{"task_id", id_n(20).str()}, {"network", "ingress"}}}),
            1U);
  // The record lists the address the task gave up, which its emptied attachment no longer shows.
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .message = "task addresses released",
                           .fields = {{"task_id", id_n(21).str()},
                                      {"service_id", id_n(31).str()},
                                      {"state", "shutdown"},
                                      {"addresses", "10.0.1.7/24"}}}),
            1U);
}

// Two tasks wait for different reasons, and the difference decides whether the store is written: a
// conflict is told to the user, while a wait that later passes resolve is just logged.
TEST(TaskStepTest, TasksWaitingForTheirServiceOrTheIngressNetworkSayWhich) {
  logging::ScopedCapture capture;
  // Service 30 is older and gets port 8080, so its task is held up by the ingress network alone.
  // Service 31 loses the port.
  auto first = plan_service(30, 80);
  first->spec.endpoint->ports[0].published_port = 8080;
  auto second = plan_service(31, 80);
  second->spec.endpoint->ports[0].published_port = 8080;
  // An ingress network the network step does not number (not an overlay) is none to attach to.
  auto bridge = testutil::overlay_network(10, "ingress");
  bridge->spec.driver = core::NetworkDriver::Bridge;
  bridge->spec.ingress = true;
  const Plan got = plan(
      testutil::inputs({bridge}, {first, second}, {new_task(20, {}, 30), new_task(21, {}, 31)}), {},
      fixed_context());
  // The task whose service's port another holds says why; the one that waits for the ingress
  // network to be made (a step later) is not written.
  const auto tasks = planned_tasks(got);
  ASSERT_EQ(tasks.size(), 1U);
  const core::Task& told = tasks.at(id_n(21).str());
  // Writing the error does not move the task forward; it stays new and can be allocated later.
  EXPECT_EQ(told.status.state, core::TaskState::New);
  EXPECT_EQ(told.status.err, "published port 8080/tcp requested by service 's31' (" +
                                 id_n(31).str() + ") is already published by service " +
                                 id_n(30).str());
  // Names the tasks that were written just to carry a reason, so task 20 is absent.
  EXPECT_EQ(got.noted_tasks, std::set<std::string>{id_n(21).str()});
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .target = std::string(kPlanTarget),
                           .message = "task allocation waiting for the ingress network to exist",
                           .fields = {{"task_id", id_n(20).str()}, {"service", "s30"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .target = std::string(kPlanTarget),
                           .message = "task allocation waiting for its service's endpoint",
                           .fields = {{"task_id", id_n(21).str()}, {"service", "s31"}}}),
            1U);
}

// A new task that waits for a reason the pass knows says so in its error, where `service ps`
// shows it: its network cannot be numbered (now, or when it was deferred), or has no address
// left for it. A task that already says so is not written again.
TEST(TaskStepTest, ATaskThatCannotBeAllocatedSaysWhy) {
  // Sets up three causes: tiny can never be numbered as requested, full has room for a single
  // task, and later was already put off.
  auto tiny = overlay_network(11, "tiny");
  tiny->spec.ipam = core::IpamConfig{"10.0.0.0/31", std::nullopt, std::nullopt};
  const std::string too_small = "network 'tiny' (" + id_n(11).str() +
                                "): requested subnet 10.0.0.0/31 is too small: a /31 or /32 has "
                                "no room for a gateway and a task";
  // Carries the exact text the plan would write, so there is nothing to change for this task.
  auto told_before = new_task(25, {"tiny"});
  told_before->status.err = too_small;
  auto later = overlay_network(13, "later");
  PlanContext context = fixed_context();
  // The reason is filed under the network's id, not the task's. The deferred entry below holds
  // version 5, the version overlay_network gives, so the network is not tried again and its
  // earlier reason is passed on to task 26.
  context.deferred_reasons = {{id_n(13).str(), "why it failed before"}};
  const std::map<std::string, std::uint64_t> deferred = {{id_n(13).str(), 5}};
  const Plan got =
      plan(testutil::inputs({tiny, subnet_network(12, "full", "10.9.0.0/30"), later}, {},
                            {new_task(22, {"tiny"}), new_task(23, {"full"}), new_task(24, {"full"}),
                             told_before, new_task(26, {"later"})}),
           deferred, context);
  const auto tasks = planned_tasks(got);
  // Tells a task that was not written apart from one written without an error, which gives an
  // empty string.
  const auto error_of = [&](std::uint64_t n) {
    const auto task = tasks.find(id_n(n).str());
    return task == tasks.end() ? std::string("(not written)")
                               : task->second.status.err.value_or("");
  };
  EXPECT_EQ(error_of(22), too_small);
  // Task 23 comes before 24 and takes the single usable address of the /30.
  EXPECT_EQ(tasks.at(id_n(23).str()).status.state, core::TaskState::Pending);
  EXPECT_EQ(error_of(24),
            "subnet 10.9.0.0/30 of network 'full' is full (1 usable addresses): no "
            "address left for task " +
                id_n(24).str());
  EXPECT_EQ(tasks.at(id_n(24).str()).status.state, core::TaskState::New);
  EXPECT_EQ(error_of(25), "(not written)");
  EXPECT_EQ(error_of(26), "why it failed before");
  // Task 23 is missing because it was allocated, and task 25 because its error was already right.
  EXPECT_EQ(got.noted_tasks,
            (std::set<std::string>{id_n(22).str(), id_n(24).str(), id_n(26).str()}));
}

}  // namespace
}  // namespace vorn::orchestrator::allocator
