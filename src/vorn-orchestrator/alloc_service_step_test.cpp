#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"

namespace vorn::orchestrator::allocator {
namespace {

namespace ae = alloc_errors;
using cluster::testutil::id_n;
using core::PortConfig;
using core::PortProtocol;
using core::PublishMode;

PortConfig ingress_port(std::uint16_t target, std::uint16_t published = 0) {
  return PortConfig{"p" + std::to_string(target), PortProtocol::Tcp, target, published,
                    PublishMode::Ingress};
}

std::shared_ptr<core::Service> port_service(std::uint64_t n, std::vector<PortConfig> requested) {
  auto service = std::make_shared<core::Service>();
  service->id = id_n(n);
  service->meta.version.value = 2;
  service->meta.created_at.seconds = static_cast<std::int64_t>(n);
  service->spec.annotations.name = "s" + std::to_string(n);
  service->spec.endpoint = core::EndpointSpec{core::EndpointMode::Dnsrr, std::move(requested)};
  return service;
}

// A live task of service `service` holding host port `published` (a container publishing -p).
std::shared_ptr<core::Task> host_port_task(std::uint64_t n, std::uint64_t service,
                                           std::uint16_t published) {
  auto task = std::make_shared<core::Task>(cluster::testutil::make_task(n));
  task->service_id = id_n(service);
  task->status.state = core::TaskState::Running;
  task->desired_state = core::DesiredState::Running;
  task->endpoint =
      core::Endpoint{{}, {PortConfig{"", PortProtocol::Tcp, 80, published, PublishMode::Host}}};
  return task;
}

struct ServiceRun {
  explicit ServiceRun(std::vector<Shared<core::Service>> services,
                      std::map<std::string, std::uint64_t> deferred_versions = {},
                      std::vector<Shared<core::Task>> tasks = {})
      : deferred(std::move(deferred_versions)), pass(address_pools(nullptr), deferred) {
    services = ordered_services(std::move(services));
    context.now.seconds = 77;
    pass.claim_endpoints(services);
    pass.hold_host_ports(tasks);
    pass.allocate_services(services, context);
  }
  const core::Service& updated(std::size_t i) const {
    return std::get<core::Service>(
        std::get<core::StoreAction::Update>(pass.actions.at(i).value).object.value);
  }
  std::map<std::string, std::uint64_t> deferred;
  PlanContext context;
  Pass pass;
};

TEST(ServiceStepTest, NewServiceGetsADynamicPortAndKeepsItNextPass) {
  logging::ScopedCapture capture;
  ServiceRun first({port_service(10, {ingress_port(80)})});
  ASSERT_EQ(first.pass.actions.size(), 1U);
  const core::Service& stored = first.updated(0);
  ASSERT_TRUE(stored.endpoint);
  EXPECT_EQ(stored.endpoint->ports.at(0).published_port, 30000);
  EXPECT_EQ(stored.meta.updated_at.seconds, 77);
  EXPECT_FALSE(first.pass.unsettled_endpoints.contains(id_n(10).str()));
  EXPECT_EQ(first.pass.endpoints.at(id_n(10).str()), stored.endpoint);
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = std::string(kPlanTarget),
                           .message = "service endpoint allocated",
                           .fields = {{"service_id", id_n(10).str()},
                                      {"service", "s10"},
                                      {"ports", "30000:80/tcp"}}}),
            1U);

  ServiceRun second({std::make_shared<core::Service>(stored)});
  EXPECT_TRUE(second.pass.actions.empty());
  EXPECT_FALSE(second.pass.again);
}

TEST(ServiceStepTest, ChangedPortsSetAgainOnlyWhenAPortIsGivenUp) {
  ServiceRun first({port_service(10, {ingress_port(80)})});
  core::Service stored = first.updated(0);

  auto added = std::make_shared<core::Service>(stored);
  added->spec.endpoint->ports.push_back(ingress_port(81));
  ServiceRun grow({added});
  ASSERT_EQ(grow.pass.actions.size(), 1U);
  EXPECT_EQ(grow.updated(0).endpoint->ports.at(0).published_port, 30000);
  EXPECT_EQ(grow.updated(0).endpoint->ports.at(1).published_port, 30001);
  EXPECT_FALSE(grow.pass.again);

  auto dropped = std::make_shared<core::Service>(stored);
  dropped->spec.endpoint->ports.clear();
  ServiceRun shrink({dropped});
  ASSERT_EQ(shrink.pass.actions.size(), 1U);
  EXPECT_TRUE(shrink.updated(0).endpoint->ports.empty());
  EXPECT_TRUE(shrink.pass.again);
}

TEST(ServiceStepTest, PortClashesFailTheLaterServiceWhichStaysUnsettled) {
  ServiceRun run(
      {port_service(11, {ingress_port(80, 8080)}), port_service(10, {ingress_port(80, 8080)})});
  ASSERT_EQ(run.pass.failures.size(), 1U);
  EXPECT_EQ(run.pass.failures[0].error,
            AllocError(ae::PortInUse{8080, PortProtocol::Tcp, "s11", id_n(11), id_n(10)}));
  EXPECT_TRUE(run.pass.unsettled_endpoints.contains(id_n(11).str()));
  ASSERT_EQ(run.pass.actions.size(), 1U);
  EXPECT_EQ(run.updated(0).id, id_n(10));

  // Two stored endpoints holding one port: the later fails while claiming and is not resolved.
  auto a = std::make_shared<core::Service>(run.updated(0));
  auto b = port_service(11, {ingress_port(80, 8080)});
  b->endpoint = a->endpoint;
  ServiceRun restored({b, a});
  ASSERT_EQ(restored.pass.failures.size(), 1U);
  EXPECT_EQ(restored.pass.failures[0].id, id_n(11).str());
  EXPECT_TRUE(restored.pass.actions.empty());
}

// The routing mesh publishes on every manager: a port a started task holds in host mode is given
// to no service, asked for or not; an ended task and a created container hold nothing.
TEST(ServiceStepTest, HostPortsOfLiveTasksAreGivenToNoService) {
  auto ended = host_port_task(2, 21, 30001);
  ended->status.state = core::TaskState::Complete;
  auto created = host_port_task(4, 23, 30001);
  created->desired_state = core::DesiredState::Ready;
  ServiceRun run({port_service(10, {ingress_port(80)}), port_service(11, {ingress_port(80, 8080)})},
                 {}, {host_port_task(1, 20, 30000), host_port_task(3, 22, 8080), ended, created});
  ASSERT_EQ(run.pass.failures.size(), 1U);
  EXPECT_EQ(run.pass.failures[0].error,
            AllocError(ae::PortInUse{8080, PortProtocol::Tcp, "s11", id_n(11), id_n(22)}));
  ASSERT_EQ(run.pass.actions.size(), 1U);
  EXPECT_EQ(run.updated(0).id, id_n(10));
  EXPECT_EQ(run.updated(0).endpoint->ports.at(0).published_port, 30001);
}

TEST(ServiceStepTest, SettledTestAndDeferredServices) {
  auto none = std::make_shared<core::Service>();
  none->id = id_n(20);
  auto deferred = port_service(21, {ingress_port(80)});
  auto duplicate = port_service(22, {ingress_port(80, 9000), ingress_port(81, 9000)});
  ServiceRun run({none, deferred, duplicate}, {{id_n(21).str(), 2}});
  EXPECT_FALSE(run.pass.unsettled_endpoints.contains(id_n(20).str()));
  EXPECT_TRUE(run.pass.unsettled_endpoints.contains(id_n(21).str()));
  EXPECT_TRUE(run.pass.unsettled_endpoints.contains(id_n(22).str()));
  EXPECT_EQ(run.pass.endpoints.at(id_n(21).str()), std::nullopt);
  EXPECT_TRUE(run.pass.actions.empty());
  ASSERT_EQ(run.pass.failures.size(), 1U);
  EXPECT_EQ(run.pass.failures[0].error,
            AllocError(ae::DuplicatePort{"s22", id_n(22), 9000, PortProtocol::Tcp}));
}

}  // namespace
}  // namespace vorn::orchestrator::allocator
