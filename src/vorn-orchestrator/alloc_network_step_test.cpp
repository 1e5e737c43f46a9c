/*
 * Runs the network step on small in-memory inputs and inspects the actions, failures, held numbers
 * and log lines it leaves in the `Pass`. `StepRun` does the work in its constructor: it orders the
 * networks, restores their stored numbers, then allocates, so a test only has to look at the
 * result. Several tests expect exact addresses and numbers, which holds because each run starts
 * from fresh pools and a fixed clock and id source.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"
#include "vorn-orchestrator/alloc_test_fixtures.hpp"

namespace vorn::orchestrator::allocator {
namespace {

namespace ae = alloc_errors;
using cluster::testutil::id_n;
using testutil::overlay_network;

// Every call returns a service with the same id; the network step looks only at its ports.
Shared<core::Service> ingress_service() {
  auto service = std::make_shared<core::Service>();
  service->id = id_n(300);
  service->spec.annotations.name = "web";
  service->spec.endpoint = core::EndpointSpec{};
  service->spec.endpoint->ports.push_back(
      core::PortConfig{"web", core::PortProtocol::Tcp, 80, 0, core::PublishMode::Ingress});
  return service;
}

// One network step over these inputs, after their stored numbers were claimed.
struct StepRun {
  explicit StepRun(std::vector<Shared<core::Network>> inputs,
                   std::vector<Shared<core::Service>> services = {},
                   std::vector<Shared<core::Node>> nodes = {},
                   AddressPools pools = address_pools(nullptr))
      : pass(std::move(pools), deferred) {
    // The order decides who gets the lowest free numbers, so tests may list their networks in any
    // order.
    inputs = ordered_networks(std::move(inputs));
    // All stored numbers are claimed before any new one is handed out; otherwise a new network
    // could receive a number that a later one already holds.
    for (const auto& n : inputs) pass.restore_network(n);
    context.now.seconds = 1000;
    context.new_id = [] { return id_n(999); };
    pass.allocate_networks(inputs, services, nodes, context);
  }
  // `i` counts actions, not input networks, and unchanged networks produce no action. A missing
  // index, or an action that is not a network update, throws and so fails the test.
  const core::Network& updated(std::size_t i) const {
    return std::get<core::Network>(
        std::get<core::StoreAction::Update>(pass.actions.at(i).value).object.value);
  }

  // Must stay declared above `pass`: members are constructed in declaration order, and the
  // constructor of `pass` is given this map.
  std::map<std::string, std::uint64_t> deferred;
  PlanContext context;
  Pass pass;
};

TEST(NetworkStepTest, NewNetworksGetSubnetVniAndPortThenStayUnchanged) {
  auto plain = overlay_network(10, "plain", 1);
  auto secret = overlay_network(11, "secret", 2);
  secret->spec.encrypted = true;
  StepRun run({secret, plain});
  ASSERT_TRUE(run.pass.failures.empty());
  ASSERT_EQ(run.pass.actions.size(), 2U);
  EXPECT_EQ(run.updated(0).subnet, "10.100.0.0/24");
  EXPECT_EQ(run.updated(0).vni, 4096U);
  EXPECT_EQ(run.updated(0).vxlan_port, std::nullopt);
  EXPECT_EQ(run.updated(0).meta.updated_at.seconds, 1000);
  EXPECT_EQ(run.updated(1).subnet, "10.100.1.0/24");
  EXPECT_EQ(run.updated(1).vni, 4097U);
  EXPECT_EQ(run.updated(1).vxlan_port, 4790U);

  // Feeds the written networks back in as stored ones; the step must then find nothing to change.
  StepRun again({std::make_shared<core::Network>(run.updated(0)),
                 std::make_shared<core::Network>(run.updated(1))});
  EXPECT_TRUE(again.pass.actions.empty());
  EXPECT_TRUE(again.pass.failures.empty());
}

TEST(NetworkStepTest, RequestedSubnetsAreCanonicalOrRefused) {
  struct Case {
    std::string requested;
    std::optional<std::string> subnet;
    std::optional<std::string> failure;
  };
  const std::string id = id_n(10).str();
  const std::vector<Case> cases = {
      {"10.1.2.3/24", "10.1.2.0/24", std::nullopt},
      {"10.1.2.0/31", std::nullopt,
       "network 'n' (" + id +
           "): requested subnet 10.1.2.0/31 is too small: a /31 or /32 has no room for a gateway "
           "and a task"},
      {"10.9.0.0/16", std::nullopt,
       "subnet 10.9.0.0/16 of network 'n' (" + id +
           ") overlaps the subnet already allocated to network " + id_n(20).str()},
  };
  for (const Case& c : cases) {
    auto network = overlay_network(10, "n", 1);
    network->spec.ipam = core::IpamConfig{c.requested, std::nullopt, std::nullopt};
    // The holder is fully numbered already, so it adds no action of its own and each count below
    // speaks for network `n` alone.
    auto holder = overlay_network(20, "holder", 0);
    holder->subnet = "10.9.1.0/24";
    holder->vni = 5000;
    StepRun run({network, holder});
    if (c.subnet) {
      ASSERT_EQ(run.pass.actions.size(), 1U) << c.requested;
      EXPECT_EQ(run.updated(0).subnet, *c.subnet);
    } else {
      ASSERT_EQ(run.pass.failures.size(), 1U) << c.requested;
      EXPECT_EQ(run.pass.failures[0].error.to_string(), *c.failure);
      EXPECT_TRUE(run.pass.actions.empty());
      // The VNI is allocated before the subnet is tried, so a refused subnet has to undo it. The
      // one left is the holder's 5000.
      EXPECT_EQ(run.pass.vnis.held().size(), 1U) << "the new VNI is given back";
    }
  }
}

TEST(NetworkStepTest, NoPoolsFailNewNetworksButStoredSubnetsStay) {
  core::Cluster cluster;
  cluster.id = id_n(1);
  // An unusable size leaves the allocator with no pools at all, and the failure then reports size
  // 24, not 31. The stored network needs no pool and goes through unchanged.
  cluster.spec.subnet_size = 31;
  auto fresh = overlay_network(10, "fresh", 1);
  auto stored = overlay_network(11, "stored", 2);
  stored->subnet = "10.5.0.0/24";
  stored->vni = 4200;
  StepRun run({fresh, stored}, {}, {}, address_pools(&cluster));
  ASSERT_EQ(run.pass.failures.size(), 1U);
  EXPECT_EQ(run.pass.failures[0].error, AllocError(ae::PoolExhausted{24, "", "fresh", id_n(10)}));
  EXPECT_EQ(run.pass.failures[0].error.to_string(),
            "no free /24 subnet left in the cluster address pool(s) [] for network 'fresh' (" +
                id_n(10).str() + ")");
  EXPECT_TRUE(run.pass.actions.empty());
}

TEST(NetworkStepTest, ExhaustedVxlanPortsGiveTheNewVniToTheNextNetwork) {
  std::vector<Shared<core::Network>> inputs;
  for (std::uint16_t p = kFirstVxlanPort; p <= kLastVxlanPort; ++p) {
    auto holder = overlay_network(1000 + p, "h" + std::to_string(p), 0);
    holder->spec.encrypted = true;
    holder->vxlan_port = p;
    holder->vni = 100000U + p;
    holder->subnet = fmt::format("10.{}.{}.0/24", 200 + (p - kFirstVxlanPort) / 256,
                                 (p - kFirstVxlanPort) % 256);
    inputs.push_back(holder);
  }
  auto encrypted = overlay_network(10, "enc", 1);
  encrypted->spec.encrypted = true;
  auto plain = overlay_network(11, "plain", 2);
  inputs.push_back(encrypted);
  inputs.push_back(plain);
  StepRun run(inputs);
  ASSERT_EQ(run.pass.failures.size(), 1U);
  EXPECT_EQ(run.pass.failures[0].error,
            AllocError(ae::VxlanPortsExhausted{4790, 4999, "enc", id_n(10)}));
  ASSERT_EQ(run.pass.actions.size(), 1U);
  EXPECT_EQ(run.updated(0).id, id_n(11));
  // `enc` comes first and takes 4096, fails on the port and gives it back, so `plain` receives
  // 4096 and not 4097.
  EXPECT_EQ(run.updated(0).vni, 4096U);
}

TEST(NetworkStepTest, IngressNetworkIsCreatedOnceAndGatesEveryNode) {
  logging::ScopedCapture capture;
  // Two services ask for ingress, yet only one network may be created.
  StepRun create({}, {ingress_service(), ingress_service()});
  ASSERT_EQ(create.pass.actions.size(), 1U);
  const auto& made = std::get<core::Network>(
      std::get<core::StoreAction::Create>(create.pass.actions[0].value).object.value);
  EXPECT_EQ(made.id, id_n(999));
  EXPECT_EQ(made.spec.annotations.name, "ingress");
  EXPECT_TRUE(made.spec.ingress);
  EXPECT_EQ(made.meta.created_at.seconds, 1000);
  EXPECT_EQ(create.pass.network_names.at("ingress"), id_n(999).str());
  EXPECT_EQ(capture.count({.message = "a service publishes an ingress port; creating the default "
                                      "ingress network"}),
            1U);

  auto node = std::make_shared<core::Node>();
  node->id = id_n(50);
  // Drops the lines of the first run, so the counts below belong to the second one.
  capture.clear();
  // The created network has no numbers yet; passing it in as an input is what gets it a subnet, a
  // VNI and a gateway on the node.
  StepRun numbered({std::make_shared<core::Network>(made)}, {ingress_service()}, {node});
  ASSERT_EQ(numbered.pass.actions.size(), 1U);
  EXPECT_EQ(numbered.updated(0).node_gateways,
            (std::map<core::Id, std::string>{{id_n(50), "10.100.0.2"}}));
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .message = "node gateway allocated",
                           .fields = {{"node_id", id_n(50).str()},
                                      {"gateway", "10.100.0.2"},
                                      {"subnet", "10.100.0.0/24"},
                                      {"mac", "02:42:0a:64:00:02"}}}),
            1U);
  EXPECT_EQ(capture.count({.message = "network allocated",
                           .fields = {{"vni", "4096"}, {"node_gateways", "1"}}}),
            1U);
}

// The older network wins although it has the higher id and is passed last. The refusal of the
// newer one does not stop the older one from being numbered.
TEST(NetworkStepTest, SecondIngressNetworkIsRefusedInPlanOrder) {
  auto older = overlay_network(20, "ingress", 1);
  older->spec.ingress = true;
  auto newer = overlay_network(10, "ingress2", 2);  // lower id, created later
  newer->spec.ingress = true;
  StepRun run({newer, older});
  ASSERT_EQ(run.pass.failures.size(), 1U);
  EXPECT_EQ(run.pass.failures[0].error,
            AllocError(ae::SecondIngress{"ingress2", id_n(10), id_n(20)}));
  ASSERT_EQ(run.pass.actions.size(), 1U);
  EXPECT_EQ(run.updated(0).id, id_n(20));
}

// Subnet and VNI are already stored, so the lost gateway is the only difference and the only cause
// of the update.
TEST(NetworkStepTest, NodeWithoutTasksLosesItsGateway) {
  auto network = overlay_network(10, "n");
  network->subnet = "10.0.0.0/24";
  network->vni = 4096;
  network->node_gateways = {{id_n(50), "10.0.0.2"}};
  logging::ScopedCapture capture;
  StepRun run({network});
  ASSERT_EQ(run.pass.actions.size(), 1U);
  EXPECT_TRUE(run.updated(0).node_gateways.empty());
  EXPECT_TRUE(run.pass.again);
  EXPECT_EQ(capture.count(
                {.level = logging::Level::info,
                 .message = "node gateway released: the node runs no more tasks on this network",
                 .fields = {{"node_id", id_n(50).str()}, {"gateway", "10.0.0.2"}}}),
            1U);
}

TEST(NetworkStepTest, DeferredAndBridgeNetworksAreLeftAlone) {
  auto deferred = overlay_network(10, "d");
  auto bridge = overlay_network(11, "br");
  bridge->spec.driver = core::NetworkDriver::Bridge;
  std::map<std::string, std::uint64_t> versions{{id_n(10).str(), 5}};
  // Built directly because `StepRun` runs the step in its constructor with an empty deferral map,
  // which leaves no chance to fill it first.
  Pass pass(address_pools(nullptr), versions);
  PlanContext context{Timestamp{}, [] { return id_n(999); }};
  pass.allocate_networks({deferred, bridge}, {}, {}, context);
  EXPECT_TRUE(pass.actions.empty());
  // Shows that both networks were skipped before any number was taken, not merely left out of the
  // actions.
  EXPECT_TRUE(pass.vnis.held().empty());
}

}  // namespace
}  // namespace vorn::orchestrator::allocator
