// The plan as the allocator loop uses it: over whole stores, pass after pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"
#include "vorn-orchestrator/alloc_test_fixtures.hpp"

namespace vorn::orchestrator::allocator {
namespace {

namespace ae = alloc_errors;
using cluster::testutil::id_n;
using testutil::action_object;
using testutil::fixed_context;
using testutil::new_task;
using testutil::overlay_network;
using testutil::plan_service;
using testutil::planned_tasks;

// Reads a new view at each call, so a test that writes a plan's actions to the store and calls
// this again sees the next pass of the allocator loop. With the default empty map no object counts
// as deferred.
Plan plan_view(const cluster::testutil::MemoryStore& memory, const PlanContext& context,
               const std::map<std::string, std::uint64_t>& deferred = {}) {
  const cluster::StoreView view = memory.store.view();
  return plan(PlanInputs::read(view), deferred, context);
}

core::ObjectKind action_kind(const core::StoreAction& action) {
  return std::visit(
      [](const auto& a) {
        // Actions that carry a whole object are asked for its kind; an alternative without one
        // names the kind itself. The requires test is settled per alternative at compile time, so
        // both branches can sit in one lambda.
        if constexpr (requires { a.object; }) {
          return a.object.kind();
        } else {
          return a.kind;
        }
      },
      action.value);
}

std::size_t count_kind(const Plan& plan, core::ObjectKind kind) {
  return static_cast<std::size_t>(
      std::count_if(plan.actions.begin(), plan.actions.end(),
                    [&](const core::StoreAction& a) { return action_kind(a) == kind; }));
}

// Walks an empty cluster to its settled state in three passes. A network created by a pass is only
// in the store after the commit, so the tasks that need it have to wait for the second pass, and
// the third must find nothing to change.
TEST(PlanPassTest, PublishedPortBringsTheIngressNetworkThenTasksAttachToIt) {
  logging::ScopedCapture capture;
  cluster::testutil::MemoryStore memory;
  auto service = plan_service(30, 80);
  memory.write({cluster::testutil::create(*service),
                cluster::testutil::create(cluster::testutil::make_node(50)),
                cluster::testutil::create(cluster::testutil::make_node(51)),
                cluster::testutil::create(*new_task(20, {}, 30)),
                cluster::testutil::create(*new_task(21, {}, 30))});
  PlanContext context = fixed_context();

  const Plan first = plan_view(memory, context);
  ASSERT_EQ(first.actions.size(), 2U) << "the ingress network and the service, no task";
  const auto* create = std::get_if<core::StoreAction::Create>(&first.actions[0].value);
  ASSERT_NE(create, nullptr);
  const auto& ingress = std::get<core::Network>(create->object.value);
  EXPECT_EQ(ingress.spec.annotations.name, "ingress");
  EXPECT_EQ(ingress.id, id_n(900)) << "from the pass's id source";
  EXPECT_TRUE(ingress.spec.ingress);
  // The service gets its port in the first pass already, as resolving it does not depend on the
  // ingress network being there.
  EXPECT_EQ(action_object<core::Service>(first.actions[1]).endpoint->ports.at(0).published_port,
            30000);
  // The field reads published port, target port, protocol: port 30000 was chosen for the service's
  // port 80.
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .message = "service endpoint allocated",
                           .fields = {{"ports", "30000:80/tcp"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .message = "a service publishes an ingress port; creating the default "
                                      "ingress network"}),
            1U);
  // Committing the actions is what lets the next view show the ingress network as a stored one.
  memory.write(first.actions);

  const Plan second = plan_view(memory, context);
  // The network with its new numbers and the two tasks; the service was settled by the first pass
  // and is not written again.
  ASSERT_EQ(second.actions.size(), 3U);
  const auto& numbered = action_object<core::Network>(second.actions[0]);
  EXPECT_EQ(numbered.subnet, "10.100.0.0/24");
  EXPECT_EQ(numbered.vni, 4096U);
  // The nodes 50 and 51 run no task here, so on another overlay network they would not be listed.
  EXPECT_EQ(numbered.node_gateways.size(), 2U) << "every node gets a gateway on ingress";
  for (const auto& [id, task] : planned_tasks(second)) {
    EXPECT_EQ(task.status.state, core::TaskState::Pending) << id;
    ASSERT_EQ(task.networks.size(), 1U) << id;
    EXPECT_EQ(task.networks[0].network_id, id_n(900)) << id;
    EXPECT_EQ(task.networks[0].addresses.size(), 1U) << id;
    ASSERT_TRUE(task.endpoint) << id;
    EXPECT_EQ(task.endpoint->ports.at(0).published_port, 30000) << id;
  }
  memory.write(second.actions);
  // Comparing with an empty Plan covers the failures and the again flag as well as the actions.
  EXPECT_EQ(plan_view(memory, context), Plan{}) << "nothing left to do";
}

// The younger network has the lower id and is listed first, so neither the id nor the list order
// can make the right one win; only the creation time does.
TEST(PlanPassTest, SecondIngressNetworkWithTheLowerIdIsRefusedAndTasksAttachToTheOlder) {
  auto older = overlay_network(12, "ingress", 100);
  older->spec.ingress = true;
  auto newer = overlay_network(11, "ingress-2", 200);
  newer->spec.ingress = true;
  const Plan got =
      plan(testutil::inputs({newer, older}, {plan_service(30, 80)}, {new_task(20, {}, 30)}), {},
           fixed_context());
  // Losing the ingress role is the only failure: the service and its task carry on with the older
  // network.
  ASSERT_EQ(got.failures.size(), 1U);
  EXPECT_EQ(got.failures[0].error, AllocError(ae::SecondIngress{"ingress-2", id_n(11), id_n(12)}));
  const auto tasks = planned_tasks(got);
  ASSERT_EQ(tasks.size(), 1U);
  const core::Task& task = tasks.begin()->second;
  ASSERT_EQ(task.networks.size(), 1U);
  EXPECT_EQ(task.networks[0].network_id, id_n(12));
  EXPECT_EQ(task.networks[0].addresses, std::vector<std::string>{"10.100.0.2/24"});
}

// The one network and 250 tasks make 251 actions. The first transaction takes 200 of them, the
// network and 199 tasks, and leaves 51 tasks to the second.
TEST(PlanPassTest, TwoHundredFiftyTasksTakeTwoPasses) {
  cluster::testutil::MemoryStore memory;
  auto network = overlay_network(10, "web");
  std::vector<core::StoreAction> seed{cluster::testutil::create(*network)};
  memory.write(seed);
  // The store's limit of 200 actions holds for the test's own writes too, so the tasks are seeded
  // as two batches of 125.
  for (std::uint64_t batch = 0; batch < 2; ++batch) {
    std::vector<core::StoreAction> tasks;
    for (std::uint64_t i = 0; i < 125; ++i) {
      tasks.push_back(cluster::testutil::create(*new_task(1000 + batch * 125 + i, {"web"})));
    }
    memory.write(std::move(tasks));
  }
  logging::ScopedCapture capture("debug");
  const logging::EventMatch allocated{.target = std::string(kPlanTarget),
                                      .message = "task allocated"};
  const Plan first = plan_view(memory, fixed_context());
  EXPECT_EQ(first.actions.size(), 200U);
  EXPECT_EQ(count_kind(first, core::ObjectKind::Network), 1U) << "networks come first";
  EXPECT_EQ(capture.count(allocated), 199U) << "only the tasks the transaction carries";
  memory.write(first.actions);
  const Plan second = plan_view(memory, fixed_context());
  EXPECT_EQ(second.actions.size(), 51U) << "the 51 tasks the cut left";
  EXPECT_EQ(count_kind(second, core::ObjectKind::Task), 51U);
  // The capture runs across both passes, so this count is the sum of 199 and 51. A task logged in
  // the first pass but cut from its transaction would be counted twice.
  EXPECT_EQ(capture.count(allocated), 250U) << "each task logged once";
}

// Has the byte limit make the cut instead of the action count: 200 tasks with an extra 10 KiB each
// come to about 2000 KiB.
TEST(PlanPassTest, LargeTasksAreCutToTheStoresByteLimitAndTheRestFollows) {
  cluster::testutil::MemoryStore memory;
  auto network = overlay_network(10, "web");
  // The network is stored with its numbers so that it needs no write, and the actions counted
  // below are the 200 tasks alone.
  network->subnet = "10.128.0.0/16";
  network->vni = 4096;
  memory.write({cluster::testutil::create(*network)});
  // Seeding in four batches of 50 keeps each of the test's own writes at roughly 500 KiB.
  for (std::uint64_t batch = 0; batch < 4; ++batch) {
    std::vector<core::StoreAction> tasks;
    for (std::uint64_t i = 0; i < 50; ++i) {
      auto task = new_task(1000 + batch * 50 + i, {"web"});
      task->spec.container.env.push_back("BLOB=" + std::string(10 * 1024, 'x'));
      tasks.push_back(cluster::testutil::create(*task));
    }
    memory.write(std::move(tasks));
  }
  const Plan first = plan_view(memory, fixed_context());
  // Fewer than 200 actions shows that the size made the cut, and more than 100 shows that the cut
  // does not throw away much more than it has to.
  ASSERT_LT(first.actions.size(), 200U);
  ASSERT_GT(first.actions.size(), 100U);
  EXPECT_LE(cluster::encoded_proposal_size(core::Proposal{first.actions}),
            cluster::kMaxProposalBytes);
  memory.write(first.actions);  // throws when the store refuses it
  const Plan second = plan_view(memory, fixed_context());
  EXPECT_EQ(first.actions.size() + second.actions.size(), 200U);
  memory.write(second.actions);
  EXPECT_TRUE(plan_view(memory, fixed_context()).actions.empty());
}

// Combines two matters in one pass: an unusable cluster setting that must stop only new subnets,
// and an ended task whose address and node gateway are given back.
TEST(PlanPassTest, ClusterSettingsAndReleases) {
  core::Cluster small;
  small.id = id_n(1);
  small.meta.version.value = 3;
  small.spec.annotations.name = "default";
  // Sizes above 30 are refused, so this pass runs with no pools at all. The network that stores a
  // subnet goes on working, and the one that needs a new subnet fails.
  small.spec.subnet_size = 31;
  auto stored = overlay_network(10, "kept");
  stored->subnet = "10.5.0.0/24";
  stored->vni = 4096;
  stored->node_gateways = {{id_n(50), "10.5.0.2"}, {id_n(51), "10.5.0.3"}};
  auto fresh = overlay_network(11, "fresh");
  auto done = new_task(20);
  done->status.state = core::TaskState::Complete;
  // Node 51 runs only this ended task and node 50 only the running one, so just node 50 still
  // needs its gateway.
  done->node_id = id_n(51);
  done->networks.push_back({id_n(10), {"10.5.0.9/24"}, {}});
  auto live = new_task(21);
  live->status.state = core::TaskState::Running;
  live->node_id = id_n(50);
  live->networks.push_back({id_n(10), {"10.5.0.10/24"}, {}});

  logging::ScopedCapture capture;
  // No nodes are passed, so the gateways kept can only follow from the node ids the tasks record.
  const Plan got = plan(testutil::inputs({stored, fresh}, {}, {done, live}, {},
                                         std::make_shared<core::Cluster>(small)),
                        {}, fixed_context());
  ASSERT_EQ(got.failures.size(), 2U);
  EXPECT_EQ(got.failures[0].kind, core::ObjectKind::Cluster);
  EXPECT_EQ(got.failures[0].error, AllocError(ae::SubnetSizeUnusable{31}));
  // The size is the default 24 and not the refused 31, and the empty pool list shows as empty
  // brackets in the text.
  EXPECT_EQ(got.failures[1].error, AllocError(ae::PoolExhausted{24, "", "fresh", id_n(11)}));
  EXPECT_EQ(got.failures[1].error.to_string(),
            "no free /24 subnet left in the cluster address pool(s) [] for network 'fresh' (" +
                id_n(11).str() + ")");
  // The pass gave an address and a gateway back, which an object deferred earlier may have been
  // waiting for.
  EXPECT_TRUE(got.again);
  // One write for the network that lost a gateway and one for the ended task. The failed network
  // and the running task are left as they are.
  ASSERT_EQ(got.actions.size(), 2U);
  const auto& kept = action_object<core::Network>(got.actions[0]);
  EXPECT_EQ(kept.subnet, "10.5.0.0/24");
  EXPECT_EQ(kept.node_gateways, (std::map<core::Id, std::string>{{id_n(50), "10.5.0.2"}}))
      << "the node running only an ended task loses its gateway";
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .message = "node gateway released: the node runs no more tasks on "
                                      "this network",
                           .fields = {{"node_id", id_n(51).str()}, {"gateway", "10.5.0.3"}}}),
            1U);
  // The attachment to the network stays on the ended task; only its address list is emptied.
  EXPECT_TRUE(action_object<core::Task>(got.actions[1]).networks[0].addresses.empty());
}

// ---- determinism and properties over random stores

// A random store is just what a pass reads.
using RandomStore = PlanInputs;

// Stores drawn small and from few numbers, so stored subnets, VNIs, ports and addresses clash.
RandomStore random_store(std::mt19937& random) {
  // Draws from 0 to n - 1, so n must not be 0: the subtraction would wrap round to the largest
  // size. The callers below check for empty lists first or draw from lists that cannot be empty.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const auto chance = [&](int percent) { return static_cast<int>(pick(100)) < percent; };
  const std::vector<std::string> subnets = {"10.100.0.0/24", "10.100.1.0/24", "10.100.0.0/23",
                                            "10.100.0.0/16", "10.100.2.0/28", "10.9.0.0/24",
                                            "10.100.3.0/33"};
  RandomStore store;
  const std::size_t node_count = pick(4);
  for (std::size_t i = 0; i < node_count; ++i) {
    store.nodes.push_back(std::make_shared<core::Node>(cluster::testutil::make_node(50 + i)));
  }
  // At least one network, because the tasks below pick from this list.
  const std::size_t network_count = 1 + pick(6);
  for (std::size_t i = 0; i < network_count; ++i) {
    // Up to six networks share three creation times, so ties that the id has to break are common.
    auto network = overlay_network(10 + i, "n" + std::to_string(i), static_cast<int>(pick(3)));
    if (chance(15)) network->spec.driver = core::NetworkDriver::Bridge;
    network->spec.ingress = chance(15);
    network->spec.encrypted = chance(40);
    if (chance(50)) network->subnet = subnets[pick(subnets.size())];
    // Four VNIs for up to six networks, and three ports just below, make stored duplicates likely.
    if (chance(40)) network->vni = static_cast<std::uint32_t>(4096 + pick(4));
    if (chance(40)) network->vxlan_port = static_cast<std::uint16_t>(4790 + pick(3));
    if (chance(15)) {
      network->spec.ipam = core::IpamConfig{};
      network->spec.ipam->subnet = subnets[pick(subnets.size())];
    }
    if (network->subnet && chance(50) && !store.nodes.empty()) {
      const std::string base = network->subnet->substr(0, network->subnet->rfind('.') + 1);
      network->node_gateways[store.nodes[pick(store.nodes.size())]->id] =
          base + std::to_string(pick(6));
    }
    store.networks.push_back(network);
  }
  const std::size_t service_count = pick(4);
  for (std::size_t i = 0; i < service_count; ++i) {
    auto service = plan_service(30 + i);
    if (chance(70)) {
      service->spec.endpoint = core::EndpointSpec{};
      const std::size_t ports = 1 + pick(2);
      for (std::size_t p = 0; p < ports; ++p) {
        // Zero stands for a port the plan has to choose, and two of the five entries are zero. The
        // fixed ones include 30000 and 30001, where the chosen ports start, so requested and
        // chosen ports meet.
        const std::uint16_t published[] = {0, 0, 30000, 30001, 8080};
        service->spec.endpoint->ports.push_back(core::PortConfig{
            "", core::PortProtocol::Tcp, static_cast<std::uint16_t>(80 + pick(3)),
            published[pick(5)], chance(80) ? core::PublishMode::Ingress : core::PublishMode::Host});
      }
      if (chance(50)) {
        // The stored endpoint keeps the request as it was, zeros included, and only the resolved
        // copy gets numbers. Two services can thereby store the same port, as a clash the plan has
        // to settle.
        core::Endpoint stored{*service->spec.endpoint, service->spec.endpoint->ports};
        for (auto& port : stored.ports) {
          if (port.published_port == 0)
            port.published_port = static_cast<std::uint16_t>(30000 + pick(3));
        }
        service->endpoint = stored;
      }
    }
    store.services.push_back(service);
  }
  const std::size_t task_count = pick(16);
  // New is listed twice, so two tasks in five still need allocating, on average.
  const core::TaskState states[] = {core::TaskState::New, core::TaskState::New,
                                    core::TaskState::Running, core::TaskState::Complete,
                                    core::TaskState::Failed};
  for (std::size_t i = 0; i < task_count; ++i) {
    std::optional<std::uint64_t> service;
    if (!store.services.empty() && chance(70)) service = 30 + pick(store.services.size());
    auto task = new_task(100 + i, {}, service);
    // Five creation times for up to 15 tasks, again so that the id often decides the order.
    task->meta.created_at.seconds = static_cast<std::int64_t>(pick(5));
    task->status.state = states[pick(5)];
    if (chance(15)) task->desired_state = core::DesiredState::Shutdown;
    if (!store.nodes.empty() && chance(70))
      task->node_id = store.nodes[pick(store.nodes.size())]->id;
    // Distinct networks per task, each asked for by name or id, or stored with one address.
    std::set<std::size_t> chosen;
    // The set drops a network drawn twice, so a task names at most two, and always different ones.
    for (std::size_t k = pick(3); k > 0; --k) chosen.insert(pick(store.networks.size()));
    for (std::size_t n : chosen) {
      const auto& network = store.networks[n];
      // The other New tasks, like those in later states, get a stored attachment, so the plan also
      // meets new tasks that already record an address.
      if (task->status.state == core::TaskState::New && chance(70)) {
        task->spec.networks.push_back(
            {chance(50) ? network->spec.annotations.name : network->id.str(), {}});
      } else {
        std::vector<std::string> addresses;
        if (network->subnet && chance(80)) {
          const std::string base = network->subnet->substr(0, network->subnet->rfind('.') + 1);
          // The last number runs from 0 to 7, so tasks collide with one another, with node
          // gateways and with the set-aside addresses. The /24 is written whatever prefix the
          // subnet has.
          addresses.push_back(base + std::to_string(pick(8)) + "/24");
        }
        task->networks.push_back({network->id, std::move(addresses), {}});
      }
    }
    store.tasks.push_back(task);
  }
  if (chance(30)) {
    core::Cluster cluster;
    cluster.id = id_n(1);
    // Sizes run from 24 to 28, with 31 mixed in as one the plan must refuse.
    cluster.spec.subnet_size = static_cast<std::uint8_t>(chance(90) ? 24 + pick(5) : 31);
    // The /22 holds only four /24 subnets and overlaps the stored ones, so carving may have to
    // move on to the second pool.
    if (chance(50)) cluster.spec.default_address_pool = {"10.100.0.0/22", "10.200.0.0/16"};
    store.cluster = std::make_shared<core::Cluster>(cluster);
  }
  return store;
}

template <class T>
std::vector<Shared<T>> shuffled(std::vector<Shared<T>> objects, std::mt19937& random) {
  std::shuffle(objects.begin(), objects.end(), random);
  return objects;
}

// Each of 25 stores is planned once as drawn and then 20 times with every list shuffled. No id
// occurs twice in a store, so creation time and id fix one order, and the plans must match in
// full, down to the order of actions and failures.
TEST(PlanPropertyTest, ShuffledInputsGiveIdenticalPlans) {
  std::mt19937 random(20261219);
  for (int store_n = 0; store_n < 25; ++store_n) {
    const RandomStore store = random_store(random);
    const Plan reference = plan(store, {}, fixed_context());
    for (int order = 0; order < 20; ++order) {
      const PlanInputs inputs = testutil::inputs(
          shuffled(store.networks, random), shuffled(store.services, random),
          shuffled(store.tasks, random), shuffled(store.nodes, random), store.cluster);
      // Every plan gets a context of its own, so no state of the id source carries over from one
      // plan to the next.
      ASSERT_EQ(plan(inputs, {}, fixed_context()), reference) << "store " << store_n;
    }
  }
}

// The store after a plan's actions: updated objects replace the stored ones, created ones join.
RandomStore applied(const RandomStore& store, const Plan& plan) {
  std::map<std::string, Shared<core::Network>> networks;
  std::map<std::string, Shared<core::Service>> services;
  std::map<std::string, Shared<core::Task>> tasks;
  // Keyed by id, the maps let a planned object replace the stored one of the same id. As a side
  // effect the lists come back in id order, which the plan must not depend on.
  for (const auto& n : store.networks) networks[n->id.str()] = n;
  for (const auto& s : store.services) services[s->id.str()] = s;
  for (const auto& t : store.tasks) tasks[t->id.str()] = t;
  for (const auto& action : plan.actions) {
    const auto* update = std::get_if<core::StoreAction::Update>(&action.value);
    const auto* create = std::get_if<core::StoreAction::Create>(&action.value);
    if (update == nullptr && create == nullptr) {
      ADD_FAILURE() << "the plan removes nothing";
      continue;
    }
    const core::StoreObject& object = update ? update->object : create->object;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, core::Network>) {
            // A changed object gets a new allocation, while an untouched one keeps the very
            // reference it came with. The caller uses this to tell whether a task was written.
            networks[value.id.str()] = std::make_shared<T>(value);
          } else if constexpr (std::is_same_v<T, core::Service>) {
            services[value.id.str()] = std::make_shared<T>(value);
          } else if constexpr (std::is_same_v<T, core::Task>) {
            tasks[value.id.str()] = std::make_shared<T>(value);
          } else {
            ADD_FAILURE() << "the plan writes only networks, services and tasks";
          }
        },
        object.value);
  }
  // The copy brings over the nodes and the cluster, which no plan changes; the three lists are
  // then filled again from the maps.
  RandomStore out = store;
  out.networks.clear();
  out.services.clear();
  out.tasks.clear();
  for (auto& [id, n] : networks) out.networks.push_back(n);
  for (auto& [id, s] : services) out.services.push_back(s);
  for (auto& [id, t] : tasks) out.tasks.push_back(t);
  return out;
}

// Every number the plan handed out or changed has no second owner among the stored and planned
// objects, and every new address lies in its subnet and is not reserved.
void expect_no_second_owner(const RandomStore& before, const RandomStore& after, int store_n) {
  std::map<std::string, Shared<core::Network>> old_networks;
  for (const auto& n : before.networks) old_networks[n->id.str()] = n;
  std::vector<std::pair<core::Ipv4Cidr, std::string>> subnets;  // every overlay subnet held
  std::map<std::uint32_t, std::vector<std::string>> vnis;
  std::map<std::uint16_t, std::vector<std::string>> ports;
  // Counts what restore_network would claim: overlay networks only, a subnet only if it parses,
  // and a VXLAN port only on an encrypted network.
  const auto add_network = [&](const core::Network& n) {
    if (n.spec.driver != core::NetworkDriver::Overlay) return;
    if (n.subnet) {
      if (auto parsed = core::Ipv4Cidr::parse(*n.subnet))
        subnets.emplace_back(parsed->canonical(), n.id.str());
    }
    if (n.vni) vnis[*n.vni].push_back(n.id.str());
    if (n.vxlan_port && n.spec.encrypted) ports[*n.vxlan_port].push_back(n.id.str());
  };
  // The three tables hold the numbers as they stood before the plan, which a new number is then
  // compared with.
  for (const auto& n : before.networks) add_network(*n);
  for (const auto& n : after.networks) {
    const auto old = old_networks.find(n->id.str());
    const bool is_new = old == old_networks.end();
    // Random stores are full of stored clashes that the plan reports but does not undo, so
    // unchanged objects are passed over and only what was written is judged.
    if (!is_new && *old->second == *n) continue;
    if (n->spec.driver != core::NetworkDriver::Overlay) continue;
    if (n->subnet && (is_new || old->second->subnet != n->subnet)) {
      const auto mine = core::Ipv4Cidr::parse(*n->subnet)->canonical();
      for (const auto& [other, owner] : subnets) {
        if (owner == n->id.str()) continue;
        EXPECT_FALSE(other.contains_subnet(mine) || mine.contains_subnet(other))
            << "store " << store_n << ": " << mine.to_string() << " overlaps " << other.to_string();
      }
    }
    if (n->vni && (is_new || old->second->vni != n->vni)) {
      // The list has to be empty, even of the network itself, as this branch is only reached when
      // its VNI is new or changed.
      EXPECT_TRUE(vnis[*n->vni].empty()) << "store " << store_n << ": VNI " << *n->vni;
    }
    if (n->vxlan_port && n->spec.encrypted &&
        (is_new || old->second->vxlan_port != n->vxlan_port)) {
      EXPECT_TRUE(ports[*n->vxlan_port].empty())
          << "store " << store_n << ": port " << *n->vxlan_port;
    }
  }
  // Addresses, per network: stored holders, then what the plan wrote.
  std::map<std::string, Shared<core::Network>> networks;
  for (const auto& n : after.networks) networks[n->id.str()] = n;
  std::map<std::string, std::map<std::string, std::set<std::string>>>
      holders;  // net → addr → owners
  const auto hold_all = [&](const RandomStore& store) {
    for (const auto& n : store.networks) {
      for (const auto& [node, address] : n->node_gateways)
        holders[n->id.str()][address].insert(node.str());
    }
    for (const auto& t : store.tasks) {
      for (const auto& a : t->networks) {
        for (const auto& text : a.addresses) {
          holders[a.network_id.str()][text.substr(0, text.find('/'))].insert(t->id.str());
        }
      }
    }
  };
  // Who holds what once the plan is applied: an address an ended task gave back in this plan may
  // go to a new task of the same plan (the release is never cut off the transaction before it).
  hold_all(after);
  std::map<std::string, Shared<core::Task>> old_tasks;
  for (const auto& t : before.tasks) old_tasks[t->id.str()] = t;
  for (const auto& t : after.tasks) {
    // A plan creates no tasks, so each one is found among the old; otherwise at would throw and
    // fail the test.
    const auto& old = old_tasks.at(t->id.str());
    for (std::size_t i = 0; i < t->networks.size(); ++i) {
      const auto& attachment = t->networks[i];
      // Attachments are matched by their position. One whose addresses did not change was not
      // handed out by this plan, and may be one side of a stored clash.
      const bool stored =
          i < old->networks.size() && old->networks[i].addresses == attachment.addresses;
      if (stored || attachment.addresses.empty()) continue;
      const auto& network = networks.at(attachment.network_id.str());
      const auto subnet = core::Ipv4Cidr::parse(*network->subnet)->canonical();
      // Parsing keeps the host part, so addr gives the task's own address here and not that of the
      // network.
      const auto address = core::Ipv4Cidr::parse(attachment.addresses.at(0))->addr();
      EXPECT_TRUE(subnet.contains_subnet(*core::Ipv4Cidr::create(address, 32)))
          << "store " << store_n;
      EXPECT_NE(address, subnet.network()) << "store " << store_n;
      EXPECT_NE(address, subnet.broadcast()) << "store " << store_n;
      EXPECT_NE(address, *subnet.gateway()) << "store " << store_n;
      // The holders were taken from the store after the plan, which includes this task, so the set
      // must be this one id and nothing else.
      EXPECT_EQ(holders[network->id.str()][address.to_string()], std::set<std::string>{t->id.str()})
          << "store " << store_n << ": " << address.to_string();
    }
  }
  for (const auto& n : after.networks) {
    const auto old = old_networks.find(n->id.str());
    for (const auto& [node, address] : n->node_gateways) {
      if (old != old_networks.end()) {
        const auto was = old->second->node_gateways.find(node);
        // A gateway stored before and left alone may clash with something equally old; only those
        // handed out or changed are checked.
        if (was != old->second->node_gateways.end() && was->second == address) continue;
      }
      EXPECT_EQ(holders[n->id.str()][address], std::set<std::string>{node.str()})
          << "store " << store_n << ": gateway " << address;
    }
  }
  // Published ports: a port the plan resolved anew has one service.
  std::map<std::pair<std::uint16_t, core::PortProtocol>, std::set<std::string>> published;
  // Both stores are counted, so a port one service gave up in this plan must not go to another
  // within the same plan. A service found in both counts once, as the ids form a set.
  for (const auto* store : {&before, &after}) {
    for (const auto& s : store->services) {
      if (!s->endpoint) continue;
      for (const auto& p : s->endpoint->ports) {
        if (p.publish_mode == core::PublishMode::Ingress && p.published_port != 0) {
          // The protocol is part of the key: the same port number on TCP and on UDP can belong to
          // two services.
          published[{p.published_port, p.protocol}].insert(s->id.str());
        }
      }
    }
  }
  std::map<std::string, Shared<core::Service>> old_services;
  for (const auto& s : before.services) old_services[s->id.str()] = s;
  for (const auto& s : after.services) {
    const auto& old = old_services.at(s->id.str())->endpoint;
    if (!s->endpoint || old == s->endpoint) continue;
    for (const auto& p : s->endpoint->ports) {
      if (p.publish_mode != core::PublishMode::Ingress) continue;
      // A port the service held already is not a new claim (a clash of two stored endpoints
      // fails the later service and leaves it as stored).
      if (old && std::any_of(old->ports.begin(), old->ports.end(), [&](const auto& q) {
            return q.publish_mode == core::PublishMode::Ingress &&
                   q.published_port == p.published_port && q.protocol == p.protocol;
          })) {
        continue;
      }
      const std::set<std::string> holders_of = published[{p.published_port, p.protocol}];
      EXPECT_EQ(holders_of, std::set<std::string>{s->id.str()})
          << "store " << store_n << ": port " << p.published_port;
    }
  }
}

// Writes out the requested and the resolved ports, so that a failed comparison shows readable
// text. A port chosen for target 80 gives "spec 0:80/ingress resolved 30000:80/ingress". Protocol
// and port name are not part of the text.
std::string endpoint_text(const std::optional<core::Endpoint>& endpoint) {
  if (!endpoint) return "none";
  std::string out = "spec";
  for (const auto& p : endpoint->spec.ports) {
    out += fmt::format(" {}:{}/{}", p.published_port, p.target_port,
                       p.publish_mode == core::PublishMode::Ingress ? "ingress" : "host");
  }
  out += " resolved";
  for (const auto& p : endpoint->ports) {
    out += fmt::format(" {}:{}/{}", p.published_port, p.target_port,
                       p.publish_mode == core::PublishMode::Ingress ? "ingress" : "host");
  }
  return out;
}

// Mirrors the order of actions in a transaction. Networks must come first so that the cut, which
// keeps the front, does not store a task whose network numbers were dropped.
int kind_rank(const core::StoreAction& action) {
  switch (action_kind(action)) {
    case core::ObjectKind::Network:
      return 0;
    case core::ObjectKind::Service:
      return 1;
    default:
      return 2;
  }
}

// Checks three things on each store: the actions come in kind order, no number handed out clashes,
// and a second plan over the result leaves the first one's work alone.
TEST(PlanPropertyTest, RandomStoresWithClashingNumbers) {
  // The fixed seed makes a failure repeatable in the same build, and the store number in each
  // message tells which draw it was. Another standard library may draw other stores from the same
  // seed.
  std::mt19937 random(48);
  logging::ScopedCapture quiet;  // keeps a thousand stores' events off the test output
  for (int store_n = 0; store_n < 1000; ++store_n) {
    const RandomStore store = random_store(random);
    const Plan first = plan(store, {}, fixed_context());
    EXPECT_TRUE(
        std::is_sorted(first.actions.begin(), first.actions.end(),
                       [](const auto& a, const auto& b) { return kind_rank(a) < kind_rank(b); }))
        << "store " << store_n;
    const RandomStore after = applied(store, first);
    expect_no_second_owner(store, after, store_n);

    // Planning again over the result moves nothing the first pass allocated.
    const Plan second = plan(after, {}, fixed_context());
    const RandomStore again = applied(after, second);
    std::map<std::string, Shared<core::Network>> networks;
    for (const auto& n : after.networks) networks[n->id.str()] = n;
    for (const auto& n : again.networks) {
      // A network that only the second plan created would make at throw, which fails the test as
      // well.
      const auto& was = networks.at(n->id.str());
      // Only numbers present after the first plan are compared; the second may still fill in one
      // that was missing.
      if (was->subnet) {
        EXPECT_EQ(n->subnet, was->subnet) << "store " << store_n;
      }
      if (was->vni) {
        EXPECT_EQ(n->vni, was->vni) << "store " << store_n;
      }
      if (was->vxlan_port) {
        EXPECT_EQ(n->vxlan_port, was->vxlan_port) << "store " << store_n;
      }
      for (const auto& [node, address] : n->node_gateways) {
        const auto kept = was->node_gateways.find(node);
        // Gateways may be added or released by the second plan, but a node that keeps one must
        // keep the same address.
        if (kept != was->node_gateways.end()) {
          EXPECT_EQ(address, kept->second) << "store " << store_n;
        }
      }
    }
    std::map<std::string, Shared<core::Task>> tasks;
    for (const auto& t : after.tasks) tasks[t->id.str()] = t;
    for (const auto& t : again.tasks) {
      const auto& was = tasks.at(t->id.str());
      // The random stores contain no Pending task, so one found here was readied by the first
      // plan. The comparison is between references, not contents: applied makes a new object for
      // every write, so even a write that changes nothing is caught.
      if (was->status.state != core::TaskState::Pending || was == t) continue;
      ADD_FAILURE() << "store " << store_n << ": a task readied by the first pass changed";
    }
    std::map<std::string, Shared<core::Service>> services;
    for (const auto& s : after.services) services[s->id.str()] = s;
    for (const auto& s : again.services) {
      const auto& was = services.at(s->id.str());
      // This holds for failed services too: what the first plan could not resolve must not be
      // settled differently by the second.
      EXPECT_EQ(endpoint_text(s->endpoint), endpoint_text(was->endpoint)) << "store " << store_n;
    }
  }
}

}  // namespace
}  // namespace vorn::orchestrator::allocator
