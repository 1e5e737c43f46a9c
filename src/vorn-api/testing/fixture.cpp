// The fixture script of the recording backend: a small cluster as a client sees it.
#include <stdexcept>

#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/server/body.hpp"
#include "vorn-api/testing/recording_backend.hpp"

namespace vorn::api::testing {

namespace {

constexpr Timestamp kCreated{1714566645, 0};  // 2024-05-01T12:30:45Z

core::Meta meta(std::uint64_t version) {
  core::Meta m;
  m.version.value = version;
  m.created_at = kCreated;
  m.updated_at = kCreated;
  return m;
}

core::Id id(std::string_view text) { return core::Id::checked(std::string(text)); }

// A repeated pattern cut to the id length.
core::Id id_of(std::string_view pattern) {
  std::string text;
  while (text.size() < 25) text += pattern;
  return id(text.substr(0, 25));
}

std::string hex64(char c) { return std::string(64, c); }

Time at(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

ContainerSummary container(std::string id, std::string name, std::string image,
                           core::TaskState state, std::optional<std::int64_t> exit_code) {
  ContainerSummary c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.image = std::move(image);
  c.image_id = "sha256:" + hex64('a');
  c.command = {"/bin/sh", "-c", "serve"};
  c.state.state = state;
  c.state.exit_code = exit_code;
  c.state.started_at = at(kCreated.seconds + 10);
  if (exit_code) c.state.finished_at = at(kCreated.seconds + 100);
  c.created = at(kCreated.seconds);
  c.network = "bridge";
  return c;
}

NetworkSummary network(std::string_view ident, std::string name, core::NetworkDriver driver,
                       bool ingress) {
  NetworkSummary n;
  n.network.id = id_of(ident);
  n.network.meta = meta(2);
  n.network.spec.annotations.name = std::move(name);
  n.network.spec.driver = driver;
  n.network.spec.ingress = ingress;
  return n;
}

NodeSummary node(std::string_view ident, std::string hostname, core::NodeRole role, bool leader) {
  NodeSummary n;
  n.node.id = id(ident);
  n.node.meta = meta(5);
  n.node.spec.role = role;
  core::NodeDescription d;
  d.hostname = std::move(hostname);
  d.platform = {"freebsd", "amd64"};
  d.resources = {4'000'000'000, 8LL << 30};
  d.engine.version = "0.1.0";
  n.node.description = d;
  n.node.status.state = core::NodeState::Ready;
  n.node.status.addr = "10.0.0.1";
  if (role == core::NodeRole::Manager) {
    core::ManagerStatus m;
    m.addr = "10.0.0.1:2377";
    m.leader = leader;
    m.reachability = core::Reachability::Reachable;
    n.node.manager_status = m;
  }
  return n;
}

core::ServiceSpec service_spec(std::string_view body) {
  auto wire = read_body<types::ServiceSpecWire>(body);
  if (!wire) throw std::logic_error(wire.error().message);
  auto spec = convert::cluster::service_spec(std::move(*wire));
  if (!spec) throw std::logic_error(spec.error().message());
  return std::move(*spec);
}

ServiceSummary service(std::string_view ident, std::string_view body, std::uint64_t running,
                       std::uint64_t desired) {
  ServiceSummary s;
  s.service.id = id(ident);
  s.service.meta = meta(7);
  s.service.spec = service_spec(body);
  s.running = running;
  s.desired = desired;
  return s;
}

TaskSummary task(std::string_view ident, const ServiceSummary& of, std::uint64_t slot,
                 std::string_view node_id, core::TaskState state) {
  TaskSummary t;
  t.task.id = id_of(ident);
  t.task.meta = meta(3);
  t.task.spec = of.service.spec.task;
  t.task.service_id = of.service.id;
  t.task.slot = slot;
  t.task.node_id = id(node_id);
  t.task.service_annotations = of.service.spec.annotations;
  t.task.status.timestamp = kCreated;
  t.task.status.state = state;
  t.task.desired_state = core::DesiredState::Running;
  return t;
}

}  // namespace

RecordingBackend::Script fixture_script() {
  RecordingBackend::Script s;
  s.counts = {5, 3, 0, 2, 4};
  s.containers = {
      container(std::string(fixture::kFirstContainer), "web-1", "nginx:1.25",
                core::TaskState::Running, std::nullopt),
      container(hex64('2'), "web-2", "nginx:1.25", core::TaskState::Running, std::nullopt),
      container(hex64('3'), "db", "postgres:16", core::TaskState::Running, std::nullopt),
      container(hex64('4'), "migrate", "postgres:16", core::TaskState::Complete, 0),
      container(hex64('5'), "crashed", "busybox:1.36", core::TaskState::Failed, 2),
  };
  s.networks = {
      network("ingr", "ingress", core::NetworkDriver::Overlay, true),
      network("brdg", "bridge", core::NetworkDriver::Bridge, false),
      network("back", "backend", core::NetworkDriver::Overlay, false),
  };
  for (const auto& [ident, name] : {std::pair{"sec1", "db-password"}, {"sec2", "tls-key"}}) {
    core::Secret secret;
    secret.id = id_of(ident);
    secret.meta = meta(1);
    secret.spec.annotations.name = name;
    secret.spec.data = {'s', '3', 'c', 'r', '3', 't'};
    s.secrets.push_back(std::move(secret));
  }
  core::Config config;
  config.id = id_of("cfg1");
  config.meta = meta(1);
  config.spec.annotations.name = "app-conf";
  config.spec.data = {'k', '=', 'v'};
  s.configs.push_back(std::move(config));
  VolumeInfo volume;
  volume.name = "data";
  volume.driver = "local";
  volume.mountpoint = "/var/db/vorn/volumes/data";
  volume.created = at(kCreated.seconds);
  s.volumes.push_back(std::move(volume));
  s.nodes = {
      node(fixture::kSelfNode, "mgr-1", core::NodeRole::Manager, true),
      node("mgr2mgr2mgr2mgr2mgr2mgr2m", "mgr-2", core::NodeRole::Manager, false),
      node("wrk1wrk1wrk1wrk1wrk1wrk1w", "wrk-1", core::NodeRole::Worker, false),
  };
  s.services = {
      service(
          "api0api0api0api0api0api0a",
          R"({"Name":"api","TaskTemplate":{"ContainerSpec":{"Image":"registry.local/api:2.1"}},)"
          R"("Mode":{"Replicated":{"Replicas":2}}})",
          2, 2),
      service("bkp0bkp0bkp0bkp0bkp0bkp0b",
              R"({"Name":"backup","TaskTemplate":{"ContainerSpec":{"Image":"busybox:1.36"}},)"
              R"("Mode":{"ReplicatedJob":{"MaxConcurrent":1,"TotalCompletions":1}}})",
              0, 1),
      service("mon0mon0mon0mon0mon0mon0m",
              R"({"Name":"monitor","TaskTemplate":{"ContainerSpec":{"Image":"node-exporter:1.7"}},)"
              R"("Mode":{"Global":{}}})",
              3, 3),
      service(fixture::kWebService,
              R"({"Name":"web","TaskTemplate":{"ContainerSpec":{"Image":"nginx:1.25"}},)"
              R"("Mode":{"Replicated":{"Replicas":3}}})",
              2, 3),
  };
  const auto& api = s.services[0];
  const auto& monitor = s.services[2];
  const auto& web = s.services[3];
  s.tasks = {
      task("tsk1", web, 1, fixture::kSelfNode, core::TaskState::Running),
      task("tsk2", web, 2, "wrk1wrk1wrk1wrk1wrk1wrk1w", core::TaskState::Running),
      task("tsk3", web, 3, "mgr2mgr2mgr2mgr2mgr2mgr2m", core::TaskState::Pending),
      task("tsk4", api, 1, fixture::kSelfNode, core::TaskState::Running),
      task("tsk5", api, 2, "wrk1wrk1wrk1wrk1wrk1wrk1w", core::TaskState::Running),
      task("tsk6", monitor, 0, fixture::kSelfNode, core::TaskState::Running),
  };
  SwarmStatus status;
  status.node_id = std::string(fixture::kSelfNode);
  status.node_addr = "10.0.0.1";
  status.local_node_state = LocalNodeState::Active;
  status.control_available = true;
  status.nodes = 3;
  status.managers = 2;
  status.remote_managers = {{std::string(fixture::kSelfNode), "10.0.0.1:2377"}};
  s.swarm_status = status;
  s.swarm.id = std::string(25, 'c');
  s.swarm.spec.annotations.name = "default";
  s.swarm.created_at = at(kCreated.seconds);
  s.swarm.updated_at = at(kCreated.seconds);
  s.swarm.version = 12;
  return s;
}

}  // namespace vorn::api::testing
