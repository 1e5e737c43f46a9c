#include "vorn-backend/networks.hpp"

#include <gtest/gtest.h>

#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/log/log_capture.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using api::BackendError;
using Kind = BackendError::Kind;

core::NetworkSpec spec_of(std::string name,
                          core::NetworkDriver driver = core::NetworkDriver::Overlay) {
  core::NetworkSpec spec;
  spec.annotations.name = std::move(name);
  spec.driver = driver;
  return spec;
}

TEST(Networks, CreateWarningsNamesAndTheOneIngress) {
  SingleManager m;
  const auto overlay = run_on(m.rt(), m.backend().create_network(spec_of("n1")));
  EXPECT_TRUE(core::is_valid_id(overlay.id));
  EXPECT_FALSE(overlay.warning);
  const auto bridge =
      run_on(m.rt(), m.backend().create_network(spec_of("b1", core::NetworkDriver::Bridge)));
  ASSERT_TRUE(bridge.warning);
  EXPECT_EQ(*bridge.warning,
            "a bridge network is node-local and Vorn programs one bridge per node (vorn0): this "
            "object is recorded and can be referenced, but tasks attach to that bridge, not to a "
            "bridge of their own");
  core::NetworkSpec gateway = spec_of("g1");
  gateway.ipam = core::IpamConfig{};
  gateway.ipam->gateway = "10.5.0.1";
  const auto with_gateway = run_on(m.rt(), m.backend().create_network(gateway));
  ASSERT_TRUE(with_gateway.warning);
  EXPECT_TRUE(with_gateway.warning->starts_with("gateway 10.5.0.1 is reserved, not assigned"));
  BackendError e = error_of([&] { run_on(m.rt(), m.backend().create_network(spec_of("n1"))); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(), "network with name n1 already exists");
  core::NetworkSpec ingress = spec_of("ingress");
  ingress.ingress = true;
  run_on(m.rt(), m.backend().create_network(ingress));
  ingress.annotations.name = "another";
  e = error_of([&] { run_on(m.rt(), m.backend().create_network(ingress)); });
  EXPECT_EQ(e.kind(), Kind::Invalid);
  EXPECT_EQ(e.message(),
            "network \"ingress\" is already the cluster's ingress network: there can be only one");
  // A blank name is replaced by a generated one.
  const auto generated = run_on(m.rt(), m.backend().create_network(spec_of("  ")));
  const auto listed = run_on(m.rt(), m.backend().list_networks());
  ASSERT_EQ(listed.size(), 5U);
  for (std::size_t i = 1; i < listed.size(); ++i) {
    EXPECT_LE(listed[i - 1].network.spec.annotations.name, listed[i].network.spec.annotations.name);
  }
  const auto detail = run_on(m.rt(), m.backend().inspect_network(generated.id));
  EXPECT_NE(vorn::trim_whitespace(detail.network.spec.annotations.name), "");
}

// An overlay network whose subnet overlaps another's (allocated, or only asked for) is refused
// at create, also when the other's create commits between this one's check and its own commit;
// a disjoint subnet is made.
TEST(Networks, ASubnetThatOverlapsAnotherIsRefusedAtCreate) {
  SingleManager m;
  const auto asking = [](std::string name, std::string subnet) {
    core::NetworkSpec spec = spec_of(std::move(name));
    spec.ipam = core::IpamConfig{std::move(subnet), std::nullopt, std::nullopt};
    return spec;
  };
  const auto refused = [&](const core::NetworkSpec& spec) {
    const BackendError e = error_of([&] { run_on(m.rt(), m.backend().create_network(spec)); });
    EXPECT_EQ(e.kind(), Kind::Conflict) << spec.annotations.name;
    EXPECT_EQ(e.message(), "Pool overlaps with other one on this address space")
        << spec.annotations.name;
  };
  run_on(m.rt(), m.backend().create_network(asking("a", "10.77.1.0/24")));
  refused(asking("b", "10.77.0.0/16"));
  refused(asking("b", "10.77.1.128/25"));
  run_on(m.rt(), m.backend().create_network(asking("c", "10.77.2.0/24")));
  // A subnet the allocator gave a network that asked for none.
  core::Network numbered = network_named("numbered");
  numbered.subnet = "10.99.0.0/24";
  m.propose({core::StoreAction::create(core::StoreObject{numbered})});
  refused(asking("d", "10.99.0.0/25"));
  // Runs once the loser's view check passed, just before its proposal.
  m.injector().before_next = [&]() -> boost::asio::awaitable<void> {
    co_await m.backend().create_network(asking("e", "10.88.0.0/24"));
  };
  refused(asking("f", "10.88.0.128/25"));
  std::vector<std::string> names;
  for (const auto& n : run_on(m.rt(), m.backend().list_networks())) {
    names.push_back(n.network.spec.annotations.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "e", "numbered"}));
}

TEST(Networks, InUseTable) {
  const core::Network net = network_named("n1");
  core::Service by_name = service_named("api");
  by_name.spec.task.networks.push_back({"n1", {}});
  core::Task attached = task_of(service_named("web"), 1, core::TaskState::Running);
  attached.networks.push_back({net.id, {"10.0.1.5/24"}, {}});
  core::Task pending = task_of(service_named("job"), 1, core::TaskState::Pending);
  pending.spec.networks.push_back({"n1", {}});
  core::Task removing = task_of(service_named("old"), 1, core::TaskState::Remove);
  removing.spec.networks.push_back({net.id.str(), {}});
  core::Task failed = task_of(service_named("dead"), 1, core::TaskState::Failed);
  failed.networks.push_back({net.id, {"10.0.1.6/24"}, {}});
  const auto shared = [](auto v) { return std::make_shared<const decltype(v)>(std::move(v)); };
  using Tasks = std::vector<cluster::Shared<core::Task>>;
  using Services = std::vector<cluster::Shared<core::Service>>;
  struct Case {
    const char* name;
    Tasks tasks;
    Services services;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"nothing", {}, {}, std::nullopt},
      {"only failed tasks", {shared(failed)}, {}, std::nullopt},
      {"an attached task",
       {shared(attached), shared(failed)},
       {shared(by_name)},
       "network n1 has active endpoints: 1 task(s) are still attached, starting with web. Remove "
       "the container or the service first"},
      {"a pending task asking by name",
       {shared(pending)},
       {},
       "network n1 has active endpoints: 1 task(s) are still attached, starting with job. Remove "
       "the container or the service first"},
      {"a task being removed",
       {shared(removing), shared(pending)},
       {},
       "network n1 has active endpoints: 2 task(s) are still attached, starting with old. Remove "
       "the container or the service first"},
      {"only a service",
       {},
       {shared(by_name)},
       "network n1 is in use by service api: its next task could not be placed without it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networks::in_use_reason(net, c.tasks, c.services), c.reason) << c.name;
  }
}

TEST(Networks, RemoveRefusesAServiceThatUsesItAndResolvesReferences) {
  SingleManager m;
  const auto n1 = run_on(m.rt(), m.backend().create_network(spec_of("n1")));
  core::Service api = service_named("api");
  api.spec.task.networks.push_back({n1.id, {}});
  m.propose({core::StoreAction::create(core::StoreObject{api})});
  BackendError e = error_of([&] { run_on(m.rt(), m.backend().remove_network("n1")); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(),
            "network n1 is in use by service api: its next task could not be placed without it");
  m.propose({core::StoreAction::remove(core::ObjectKind::Service, api.id)});
  logging::ScopedCapture capture;
  run_on(m.rt(), m.backend().remove_network(n1.id.substr(0, 10)));
  EXPECT_EQ(capture.count({.target = std::string(networks::kTarget),
                           .message = "network removed",
                           .fields = {{"name", "n1"}}}),
            1U);
  e = error_of([&] { run_on(m.rt(), m.backend().remove_network("n1")); });
  EXPECT_EQ(e.kind(), Kind::NotFound);
  EXPECT_EQ(e.message(), "network n1 not found");
  e = error_of([&] { run_on(m.rt(), m.backend().remove_network(" ")); });
  EXPECT_EQ(e.message(), "no network id or name given");
}

TEST(Networks, ResolveAmbiguousPrefixAndNameBeforePrefix) {
  SingleManager m;
  core::Network a = network_named("a");
  core::Network b = network_named("b");
  a.id = core::Id::checked("k" + std::string(24, '1'));
  b.id = core::Id::checked("k" + std::string(24, '2'));
  m.propose({core::StoreAction::create(core::StoreObject{a}),
             core::StoreAction::create(core::StoreObject{b})});
  {
    const cluster::StoreView view = m.store().view();
    const BackendError e = error_of([&] { networks::resolve_network(view, "k"); });
    EXPECT_EQ(e.kind(), Kind::Conflict);
    EXPECT_EQ(e.message(), "network k is ambiguous: it matches 2 networks");
  }
  const core::Network k = network_named("k");
  m.propose({core::StoreAction::create(core::StoreObject{k})});
  const cluster::StoreView view = m.store().view();
  EXPECT_EQ(networks::resolve_network(view, "k").id, k.id);
}

TEST(Networks, InspectListsLiveAttachedTasksOnEveryNode) {
  SingleManager m;
  const core::Network net = network_named("n1");
  core::Task running = task_of(service_named("b-web"), 1);
  running.node_id = core::Id::generate();  // another node
  running.networks.push_back({net.id, {"10.0.1.5/24"}, {}});
  core::Task odd = task_of(service_named("a-odd"), 1);
  odd.networks.push_back({net.id, {"not-an-address"}, {}});
  core::Task failed = task_of(service_named("c-dead"), 1, core::TaskState::Failed);
  failed.networks.push_back({net.id, {"10.0.1.6/24"}, {}});
  core::Task asking = task_of(service_named("d-pending"), 1, core::TaskState::Pending);
  asking.spec.networks.push_back({"n1", {}});
  m.propose({core::StoreAction::create(core::StoreObject{net}),
             core::StoreAction::create(core::StoreObject{running}),
             core::StoreAction::create(core::StoreObject{odd}),
             core::StoreAction::create(core::StoreObject{failed}),
             core::StoreAction::create(core::StoreObject{asking})});
  const auto detail = run_on(m.rt(), m.backend().inspect_network("n1"));
  ASSERT_EQ(detail.containers.size(), 2U);
  EXPECT_EQ(detail.containers[0].name, "a-odd.1");
  EXPECT_EQ(detail.containers[0].mac_address, "");
  EXPECT_EQ(detail.containers[1].name, "b-web.1");
  EXPECT_EQ(detail.containers[1].ipv4_address, "10.0.1.5/24");
  EXPECT_EQ(detail.containers[1].mac_address, "02:42:0a:00:01:05");
}

// A task's endpoints: each network of the store it has an address on, with its node's gateway
// there; a network the store no longer holds or one without an address is left out.
TEST(Networks, TaskEndpointsNameEachNetworkWithTheTasksAddressThere) {
  SingleManager m;
  core::Network ov1 = network_named("ov1");
  core::Network ov2 = network_named("ov2");
  const core::Id node = core::Id::generate();
  ov1.node_gateways.emplace(node, "10.0.1.2");
  ov1.node_gateways.emplace(core::Id::generate(), "10.0.1.3");
  core::Task task = task_of(service_named("web"), 1);
  task.node_id = node;
  task.networks.push_back({ov2.id, {"10.0.2.7/24"}, {}});
  task.networks.push_back({core::Id::generate(), {"10.0.3.7/24"}, {}});  // gone from the store
  task.networks.push_back({ov1.id, {}, {}});                             // no address yet
  task.networks.push_back({ov1.id, {"10.0.1.9/24", "10.0.1.10/24"}, {}});
  m.propose({core::StoreAction::create(core::StoreObject{ov1}),
             core::StoreAction::create(core::StoreObject{ov2})});
  const auto endpoints = networks::task_endpoints(m.store().view(), task);
  EXPECT_EQ(endpoints,
            (std::vector<api::NetworkEndpoint>{
                {"ov2", ov2.id.str(), "10.0.2.7", 24, "", "02:42:0a:00:02:07"},
                {"ov1", ov1.id.str(), "10.0.1.9", 24, "10.0.1.2", "02:42:0a:00:01:09"}}));
}

TEST(Networks, ConnectAndDisconnectAreRefusedOnceBothNamesResolve) {
  SingleManager m;
  const core::Network net = network_named("n1");
  const core::Service web = container_service_named("web");
  m.propose({core::StoreAction::create(core::StoreObject{net}),
             core::StoreAction::create(core::StoreObject{web}),
             core::StoreAction::create(core::StoreObject{task_of(web, 1)})});
  BackendError e = error_of([&] {
    run_on(m.rt(), m.backend().connect_network("n1", {"ghost", {}}));
  });
  EXPECT_EQ(e.kind(), Kind::NotFound);
  EXPECT_EQ(e.message(), "No such container: ghost");
  logging::ScopedCapture capture;
  e = error_of([&] { run_on(m.rt(), m.backend().connect_network("n1", {"web", {"a", "b"}})); });
  EXPECT_EQ(e.kind(), Kind::NotImplemented);
  EXPECT_TRUE(e.message().starts_with("cannot attach container web to network n1: "))
      << e.message();
  EXPECT_EQ(capture.count({.level = logging::Level::warn, .fields = {{"aliases", "2"}}}), 1U);
  e = error_of([&] { run_on(m.rt(), m.backend().disconnect_network("n1", {"web", true})); });
  EXPECT_EQ(e.kind(), Kind::NotImplemented);
  EXPECT_TRUE(e.message().starts_with("cannot detach container web from network n1: "));
}

TEST(Networks, DerivedMacTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.1.5/24", "02:42:0a:00:01:05"},
      {"192.168.255.1/16", "02:42:c0:a8:ff:01"},
      {"10.0.1.5", ""},
      {"10.0.1/24", ""},
      {"10.0.1.256/24", ""},
      {"10.0.1.5/33", ""},
      {"a.b.c.d/8", ""},
  };
  for (const auto& [address, mac] : cases)
    EXPECT_EQ(networks::derived_mac(address), mac) << address;
}

}  // namespace
}  // namespace vorn::backend
