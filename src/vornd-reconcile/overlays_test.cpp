#include "vornd-reconcile/overlays.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vornd-reconcile/claims.hpp"

namespace vorn::daemon::reconcile {
namespace {

using cluster::testutil::id_n;
using core::TaskState;

// id_n makes node, task and network ids alike from a number; 100 and 200 keep the nodes apart from
// the tasks and networks, which use 1 to 9.
constexpr std::uint64_t kOwnNode = 100;
constexpr std::uint64_t kElsewhere = 200;

// Network 1 is named "net1" and gets VNI 4097. The name matters: wanted_text prints it.
core::Network wnetwork(std::uint64_t n, core::NetworkDriver driver = core::NetworkDriver::Overlay) {
  core::Network net;
  net.id = id_n(n);
  net.meta = cluster::testutil::meta_at(0);
  net.spec.annotations.name = fmt::format("net{}", n);
  net.spec.driver = driver;
  net.vni = static_cast<std::uint32_t>(4096 + n);
  return net;
}

// Each attachment pairs a network number with its address texts, kept in the order given because
// the first one that parses as IPv4 wins. Nothing is checked here, so a case can pass a bad
// address or a network that was never created.
core::Task wtask(std::uint64_t n, std::uint64_t node, TaskState state,
                 std::vector<std::pair<std::uint64_t, std::vector<std::string>>> attachments) {
  core::Task t = cluster::testutil::make_task(n);
  t.node_id = id_n(node);
  t.status.state = state;
  for (auto& [network, addresses] : attachments) {
    t.networks.push_back(core::NetworkAttachment{id_n(network), std::move(addresses), {}});
  }
  return t;
}

// The cases that do not call this rely on make_task leaving a desired state that is not past
// Running; otherwise their tasks would be passed over whatever their actual state.
core::Task with_desired(core::Task task, core::DesiredState desired) {
  task.desired_state = desired;
  return task;
}

// "net<n>: t<n>@addr ..." per wanted network in the order answered; a network's tasks sorted
// (they come in the store's listing order, which is unspecified).
std::string wanted_text(const std::vector<node::WantedOverlayNetwork>& wanted) {
  std::string out;
  for (const auto& network : wanted) {
    if (!out.empty()) out += "; ";
    out += network.network.spec.annotations.name + ":";
    std::vector<std::string> tasks;
    for (const auto& task : network.tasks) {
      // Checked while the text is built, so each case that expects a task also checks its jail
      // name.
      EXPECT_EQ(task.jail, task.task_id.str());
      tasks.push_back(
          fmt::format(" t{}@{}", std::stoull(task.task_id.str()), task.address.to_string()));
    }
    // The order is that of the text, so t10 would come before t2; expected strings have to follow
    // it.
    std::sort(tasks.begin(), tasks.end());
    for (const auto& task : tasks) out += task;
  }
  return out;
}

// In each case networks 1 and 2 are overlays, 3 is a bridge and 9 does not exist. An address such
// as "10.0.1/24" does not parse, and the address is looked for before the network is entered, so a
// network whose tasks have no usable address is missing from the answer altogether. In the last
// case task 1 names network 2 before 1, yet net1 comes first, as the answer follows network ids;
// task 2's two attachments to network 2 give two entries.
TEST(WantedOverlays, TheOverlaysOfThisNodesLiveTasksWithTheirFirstIPv4Address) {
  const std::vector<std::string> on1{"10.0.1.5/24"};
  const struct {
    const char* name;
    std::vector<core::Task> tasks;
    std::string expected;
  } cases[] = {
      {"a running task", {wtask(1, kOwnNode, TaskState::Running, {{1, on1}})}, "net1: t1@10.0.1.5"},
      {"assigned and being removed count",
       {wtask(1, kOwnNode, TaskState::Assigned, {{1, on1}}),
        wtask(2, kOwnNode, TaskState::Remove, {{1, {"10.0.1.6/24"}}})},
       "net1: t1@10.0.1.5 t2@10.0.1.6"},
      {"failed, complete, shutdown, rejected and orphaned tasks do not",
       {wtask(1, kOwnNode, TaskState::Failed, {{1, on1}}),
        wtask(2, kOwnNode, TaskState::Complete, {{1, on1}}),
        wtask(3, kOwnNode, TaskState::Shutdown, {{1, on1}}),
        wtask(4, kOwnNode, TaskState::Rejected, {{1, on1}}),
        wtask(5, kOwnNode, TaskState::Orphaned, {{1, on1}})},
       ""},
      {"a running task wanted shut down, complete or removed does not",
       {with_desired(wtask(1, kOwnNode, TaskState::Running, {{1, on1}}),
                     core::DesiredState::Shutdown),
        with_desired(wtask(2, kOwnNode, TaskState::Running, {{1, on1}}),
                     core::DesiredState::Complete),
        with_desired(wtask(3, kOwnNode, TaskState::Starting, {{1, on1}}),
                     core::DesiredState::Remove),
        with_desired(wtask(4, kOwnNode, TaskState::Running, {{1, {"10.0.1.9/24"}}}),
                     core::DesiredState::Running)},
       "net1: t4@10.0.1.9"},
      {"a pending task with this node set does not",
       {wtask(1, kOwnNode, TaskState::Pending, {{1, on1}})},
       ""},
      {"another node's task does not", {wtask(1, kElsewhere, TaskState::Running, {{1, on1}})}, ""},
      {"an IPv6 address is passed over for the next",
       {wtask(1, kOwnNode, TaskState::Running, {{1, {"fd00::5/64", "10.0.1.5/24"}}})},
       "net1: t1@10.0.1.5"},
      {"no parsable address, no address or an unknown network: nothing",
       {wtask(1, kOwnNode, TaskState::Running, {{1, {"fd00::5/64", "10.0.1/24"}}}),
        wtask(2, kOwnNode, TaskState::Running, {{1, {}}}),
        wtask(3, kOwnNode, TaskState::Running, {{9, on1}})},
       ""},
      {"a bridge network never",
       {wtask(1, kOwnNode, TaskState::Running, {{3, {"10.88.0.2/24"}}, {2, on1}})},
       "net2: t1@10.0.1.5"},
      {"network id order; a task attached twice is listed twice",
       {wtask(1, kOwnNode, TaskState::Running, {{2, {"10.0.2.5/24"}}, {1, on1}}),
        wtask(2, kOwnNode, TaskState::Starting, {{2, {"10.0.2.6/24"}}, {2, {"10.0.2.7/24"}}})},
       "net1: t1@10.0.1.5; net2: t1@10.0.2.5 t2@10.0.2.6 t2@10.0.2.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case, so that no task of an earlier case adds to the answer.
    cluster::testutil::MemoryStore memory;
    std::vector<core::StoreAction> actions{
        cluster::testutil::create(wnetwork(1)), cluster::testutil::create(wnetwork(2)),
        cluster::testutil::create(wnetwork(3, core::NetworkDriver::Bridge))};
    for (const auto& t : c.tasks) actions.push_back(cluster::testutil::create(t));
    memory.write(std::move(actions));
    const auto wanted = wanted_overlays(memory.store.view(), id_n(kOwnNode).str());
    EXPECT_EQ(wanted_text(wanted), c.expected);
    // The answer carries the whole network, not just its id; it has to equal what the store holds.
    for (const auto& network : wanted)
      EXPECT_EQ(network.network, *memory.store.view().network(network.network.id));
  }
}

// The two functions differ on a failed task: live_tasks still names it, while wanted_overlays
// drops it for its state. Neither answer can stand in for the other.
TEST(WantedOverlays, AFailedTaskStillInTheStoreIsClaimedButNotWanted) {
  cluster::testutil::MemoryStore memory;
  memory.write(
      {cluster::testutil::create(wnetwork(1)),
       cluster::testutil::create(wtask(1, kOwnNode, TaskState::Failed, {{1, {"10.0.1.5/24"}}}))});
  const auto view = memory.store.view();
  EXPECT_EQ(live_tasks(view, id_n(kOwnNode).str()), ClaimSet{id_n(1).str()});
  EXPECT_TRUE(wanted_overlays(view, id_n(kOwnNode).str()).empty());
}

// A manager's routing mesh reaches tasks elsewhere through the ingress network's bridge: the
// start-up sweep keeps it on a node with no task there.
TEST(WantedOverlays, TheIngressNetworkIsWantedWithoutALocalTask) {
  // The ingress flag and the overlay driver select this network; the name just makes the expected
  // text readable.
  core::Network ingress = wnetwork(4);
  ingress.spec.annotations.name = "ingress";
  ingress.spec.ingress = true;
  cluster::testutil::MemoryStore memory;
  memory.write(
      {cluster::testutil::create(wnetwork(1)), cluster::testutil::create(ingress),
       cluster::testutil::create(
           wtask(1, kElsewhere, TaskState::Running, {{4, {"10.255.0.5/16"}}})),
       cluster::testutil::create(wtask(2, kOwnNode, TaskState::Running, {{1, {"10.0.1.5/24"}}}))});
  // Task 1 runs on the other node, so the ingress network is listed with no tasks behind its
  // colon.
  EXPECT_EQ(wanted_text(wanted_overlays(memory.store.view(), id_n(kOwnNode).str())),
            "net1: t2@10.0.1.5; ingress:");
  // Once a task of this node joins, it is added to the entry the ingress flag already made; the
  // network must not appear twice.
  memory.write({cluster::testutil::create(
      wtask(3, kOwnNode, TaskState::Running, {{4, {"10.255.0.6/16"}}}))});
  EXPECT_EQ(wanted_text(wanted_overlays(memory.store.view(), id_n(kOwnNode).str())),
            "net1: t2@10.0.1.5; ingress: t3@10.255.0.6");
}

}  // namespace
}  // namespace vorn::daemon::reconcile
