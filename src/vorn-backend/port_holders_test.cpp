/*
 * Runs both port checks against one small in-memory store and compares the exact refusal text. The
 * fixture writes services and tasks that each stand for one way of holding a port, or of no longer
 * holding it. Its two helpers build a request, run the check on a fresh view and turn the outcome
 * into a string, where an empty string means accepted. The requests themselves are not written to
 * the store, so the cases do not affect one another.
 */
#include "vorn-backend/port_holders.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::backend::port_holders {
namespace {

using api::BackendError;
using cluster::testutil::id_n;
using core::PortConfig;
using core::PortProtocol;
using core::PublishMode;

// Numbers for node ids. No node objects are stored under them, because the checks compare only the
// node id carried by a task.
constexpr std::uint64_t kHere = 100, kThere = 200;

// The 80 is the same for every port; the tests vary what the checks compare, namely published
// number, protocol and mode.
PortConfig port(std::uint16_t published, PublishMode mode,
                PortProtocol protocol = PortProtocol::Tcp) {
  return PortConfig{"", protocol, 80, published, mode};
}

// `asked` goes into the spec and `stored` into the endpoint. Leaving `stored` empty leaves the
// endpoint unset, which is a service the allocator has not served yet.
core::Service service(std::uint64_t n, std::string name, std::vector<PortConfig> asked,
                      std::vector<PortConfig> stored = {}) {
  core::Service s = cluster::testutil::make_service(n, std::move(name));
  s.spec.endpoint = core::EndpointSpec{core::EndpointMode::Dnsrr, std::move(asked)};
  if (!stored.empty()) s.endpoint = core::Endpoint{*s.spec.endpoint, std::move(stored)};
  return s;
}

// A task of service `of` (named `name`) on `node`, publishing `ports`; a container's when
// `container`.
core::Task task(std::uint64_t n, std::uint64_t of, std::string name, std::uint64_t node,
                std::vector<PortConfig> ports, bool container = false,
                core::TaskState state = core::TaskState::Running) {
  core::Task t = cluster::testutil::make_task(n);
  t.service_id = id_n(of);
  t.service_annotations.name = std::move(name);
  // This label is the only thing that sets a container's task apart here, and it decides whether a
  // refusal says "container" or "service".
  if (container) {
    t.service_annotations.labels.emplace(std::string(orchestrator::kAutostartLabel), "true");
  }
  t.node_id = id_n(node);
  t.status.state = state;
  t.desired_state = core::DesiredState::Running;
  t.endpoint = core::Endpoint{{}, std::move(ports)};
  return t;
}

// Gives "409: ..." for a conflict and "400: ..." for any other BackendError kind. An exception of
// another type is not caught and fails the test.
std::string refusal(const std::function<void()>& check) {
  try {
    check();
  } catch (const BackendError& e) {
    return fmt::format("{}: {}", e.kind() == BackendError::Kind::Conflict ? "409" : "400",
                       e.message());
  }
  return "";
}

// Stored holders by port: 34082 and 30000 belong to webx, 34090 to asked, 34080 to a container on
// kHere, 34081/udp to a service task on kThere. 34083 and 34084 belong to tasks that are not live.
// The tasks' services, 3 to 5 and 7, have no objects of their own, since a holder's name is taken
// from the task.
struct PortHolders : ::testing::Test {
  cluster::testutil::MemoryStore memory;
  void SetUp() override {
    core::Task created =
        task(13, 7, "made", kHere, {port(34084, PublishMode::Host)}, true, core::TaskState::Ready);
    // The helper sets the desired state to Running, which would make this task live; Ready turns
    // it into a container that was created but not started.
    created.desired_state = core::DesiredState::Ready;
    memory.write({
        cluster::testutil::create(
            service(1, "webx", {port(34082, PublishMode::Ingress)},
                    {port(34082, PublishMode::Ingress), port(30000, PublishMode::Ingress)})),
        cluster::testutil::create(service(2, "asked", {port(34090, PublishMode::Ingress)})),
        cluster::testutil::create(
            task(10, 3, "app1", kHere, {port(34080, PublishMode::Host)}, true)),
        cluster::testutil::create(
            task(11, 4, "hostmode", kThere, {port(34081, PublishMode::Host, PortProtocol::Udp)})),
        cluster::testutil::create(task(12, 5, "gone", kHere, {port(34083, PublishMode::Host)}, true,
                                       core::TaskState::Complete)),
        cluster::testutil::create(created),
    });
  }
  // Without `self` the request is a create; with it, an update of that stored service.
  std::string for_service(std::vector<PortConfig> ports, std::optional<core::Id> self = {}) {
    core::ServiceSpec spec;
    spec.annotations.name = "new";
    spec.endpoint = core::EndpointSpec{core::EndpointMode::Dnsrr, std::move(ports)};
    return refusal([&] { check_service(memory.store.view(), spec, self); });
  }
  std::string for_start(std::uint64_t node, std::vector<PortConfig> ports) {
    // Task 20 of service 6 exists only in this call. Its ports are passed twice on purpose:
    // check_container_start judges the list it is handed and does not read the task's own
    // endpoint.
    core::Task starting = task(20, 6, "pc2", node, ports, true, core::TaskState::Ready);
    return refusal([&] { check_container_start(memory.store.view(), starting, ports); });
  }
};

TEST_F(PortHolders, AServiceIsRefusedAPortAnotherWorkloadHolds) {
  // Id 10 is the container's task, while the hostmode case below expects 4, the service, and not
  // its task 11.
  const std::string app1 = fmt::format("container 'app1' ({})", id_n(10));
  // Each row is one request and its expected text. The rows with an empty text matter as much as
  // the refusals: they pin down that protocol, the service's own ports, ended tasks and host-mode
  // pairs do not cause a conflict.
  const struct {
    const char* name;
    std::vector<PortConfig> ports;
    std::optional<core::Id> self;
    std::string refused;
  } cases[] = {
      {"a free port", {port(8080, PublishMode::Ingress)}, {}, ""},
      {"a container's host port, anywhere",
       {port(34080, PublishMode::Ingress)},
       {},
       "409: port '34080' is already in use by " + app1 + " as a host port"},
      {"another service's host-mode port, on another node",
       {port(34081, PublishMode::Ingress, PortProtocol::Udp)},
       {},
       fmt::format("409: port '34081/udp' is already in use by service 'hostmode' ({}) as a host "
                   "port",
                   id_n(4))},
      {"the same number over the other protocol", {port(34081, PublishMode::Ingress)}, {}, ""},
      {"an ingress port the allocator chose",
       {port(30000, PublishMode::Ingress)},
       {},
       fmt::format("409: port '30000' is already in use by service 'webx' ({}) as an ingress port",
                   id_n(1))},
      {"an ingress port asked for, not allocated yet",
       {port(34090, PublishMode::Host)},
       {},
       fmt::format("409: port '34090' is already in use by service 'asked' ({}) as an ingress port",
                   id_n(2))},
      {"its own ports, at an update", {port(34082, PublishMode::Ingress)}, id_n(1), ""},
      {"an ended container holds nothing", {port(34083, PublishMode::Ingress)}, {}, ""},
      {"nor one created and never started", {port(34084, PublishMode::Ingress)}, {}, ""},
      {"a host-mode port beside another host-mode one: the scheduler's",
       {port(34080, PublishMode::Host)},
       {},
       ""},
      {"one port twice",
       {port(9000, PublishMode::Ingress), port(9000, PublishMode::Host)},
       {},
       "400: duplicate published ports provided: 9000 is listed twice"},
  };
  for (const auto& c : cases) {
    // The row's name is printed on a mismatch, since the loop would otherwise not tell which
    // request failed.
    EXPECT_EQ(for_service(c.ports, c.self), c.refused) << c.name;
  }
}

// The same port number is tried from both nodes, because here a host-mode holder counts only on
// the node where the container starts.
TEST_F(PortHolders, AContainerStartIsRefusedAPortTheMeshOrItsNodeHolds) {
  EXPECT_EQ(for_start(kHere, {port(8080, PublishMode::Host)}), "");
  EXPECT_EQ(for_start(kHere, {port(34080, PublishMode::Host)}),
            fmt::format("409: Bind for 0.0.0.0:34080 failed: port is already allocated to "
                        "container 'app1' ({})",
                        id_n(10)));
  // Another node's host port is that node's.
  EXPECT_EQ(for_start(kThere, {port(34080, PublishMode::Host)}), "");
  // The mirror of the case above: 34081/udp is held on kThere, so a start on kHere may have it.
  EXPECT_EQ(for_start(kHere, {port(34081, PublishMode::Host, PortProtocol::Udp)}), "");
  // The routing mesh publishes on every node.
  EXPECT_EQ(for_start(kThere, {port(34082, PublishMode::Host)}),
            fmt::format("409: Bind for 0.0.0.0:34082 failed: port is already allocated to service "
                        "'webx' ({}) as an ingress port",
                        id_n(1)));
  // Both holders sit on kHere, the node of the start, so it is only their not being live that
  // frees the ports: 34083's task is Complete although still desired Running, and 34084's has not
  // got past desired Ready.
  EXPECT_EQ(for_start(kHere, {port(34083, PublishMode::Host)}), "");
  EXPECT_EQ(for_start(kHere, {port(34084, PublishMode::Host)}), "");
}

}  // namespace
}  // namespace vorn::backend::port_holders
