// Realistic records for tests and benchmarks.
#pragma once

#include "vorn-core/objects.hpp"

namespace vorn::core::testing {

// The same letter gives an equal id each time, so records built by separate functions can refer to
// each other by letter alone.
inline Id id_of(char c) { return Id::checked(std::string(kIdLength, c)); }

inline ContainerSpec sample_container() {
  ContainerSpec c;
  c.image = "registry.example.com/shop/web:1.4.2";
  c.labels = {{"com.example.tier", "frontend"}, {"vorn.jail.allow.raw_sockets", "1"}};
  c.command = {"/usr/local/bin/web"};
  c.args = {"--listen", ":8080", "--log-level", "info"};
  c.hostname = "web";
  c.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "MODE=production", "WORKERS=4"};
  c.dir = "/srv/web";
  c.user = "1001:1001";
  c.groups = {"www"};
  c.stop_signal = "SIGTERM";
  c.stop_grace_period = Duration::from_seconds(10);
  // The members are set by position, so this list must follow the field order of HealthConfig. The
  // 1500 ms value is one second and a half, which gives the sample a duration that whole seconds
  // cannot express.
  c.healthcheck = HealthConfig{{"CMD", "/usr/local/bin/web", "--health"},
                               Duration::from_seconds(5),
                               Duration::from_seconds(3),
                               2,
                               Duration::from_millis(1500)};
  c.hosts = {"10.0.0.10 db.internal"};
  c.dns_config = DnsConfig{{"10.0.0.2"}, {"example.internal"}, {"ndots:2"}};
  // The first mount has a source and the second has none, so both states of the optional are
  // covered.
  c.mounts = {Mount{MountType::Volume, "web-data", "/srv/web/data", false},
              Mount{MountType::Tmpfs, std::nullopt, "/tmp", false}};
  // The id and the name are those of sample_secret(). The modes here and below are octal literals:
  // 0400 is read for the owner only and 0444 read for everyone, and without the leading zero they
  // would be other numbers.
  c.secrets = {SecretReference{id_of('s'), "tls-key", FileTarget{"tls.key", "0", "0", 0400}}};
  c.configs = {ConfigReference{id_of('c'), "web-conf", FileTarget{"web.conf", "0", "0", 0444}}};
  c.platform = Platform{"freebsd", "amd64"};
  return c;
}

inline TaskSpec sample_task_spec() {
  TaskSpec t;
  t.container = sample_container();
  t.resources.limits = Resources{2'000'000'000, 536'870'912};
  // Both reservations are a quarter of their limits: 500'000'000 of 2'000'000'000, and 128 * 1024
  // * 1024 of 512 * 1024 * 1024.
  t.resources.reservations = Resources{500'000'000, 134'217'728};
  t.restart = RestartPolicy{RestartCondition::OnFailure, Duration::from_seconds(5), 3,
                            Duration::from_seconds(120)};
  t.placement.constraints = {"node.role==worker", "node.labels.zone==eu-1"};
  t.placement.platforms = {Platform{"freebsd", "amd64"}};
  t.placement.preferences = {PlacementPreference{SpreadPreference{"node.labels.rack"}}};
  t.networks = {NetworkAttachmentConfig{"backend", {"web", "www"}}};
  t.force_update = 1;
  return t;
}

// Takes the published port first, while PortConfig stores the target first. Both are 16-bit
// integers, so swapped arguments still compile: port(8080, 80) publishes 8080 for target 80.
inline PortConfig port(std::uint16_t published, std::uint16_t target) {
  return PortConfig{"http", PortProtocol::Tcp, target, published, PublishMode::Ingress};
}

// Fits the other samples: service_id is the id of sample_service(), node_id that of sample_node(),
// the attached network's id that of sample_network(), and spec_version equals the service's.
// Change these letters and numbers together.
inline Task sample_task() {
  Task t;
  t.id = id_of('t');
  t.meta = Meta{Version{42}, Timestamp{1'765'000'000, 123'456'789}, Timestamp{1'765'000'100, 0}};
  t.spec = sample_task_spec();
  t.spec_version = 3;
  t.service_id = id_of('v');
  t.slot = 2;
  t.node_id = id_of('n');
  // Built from the id, so t.id must be set before this line; the 2 repeats t.slot.
  t.annotations = Annotations{"web.2." + t.id.str(), {}};
  t.service_annotations = Annotations{"web", {{"com.example.team", "shop"}}};
  t.status.timestamp = Timestamp{1'765'000'050, 5};
  t.status.state = TaskState::Running;
  t.status.message = "started";
  t.status.container = ContainerStatus{"vorn-" + t.id.str(), 4242, std::nullopt};
  t.status.port_status = {port(8080, 80)};
  t.status.applied_by = id_of('d');
  t.status.applied_at = Timestamp{1'765'000'051, 0};
  t.desired_state = DesiredState::Running;
  t.networks = {NetworkAttachment{id_of('k'), {"10.0.1.5/24"}, {"web"}}};
  t.endpoint = Endpoint{EndpointSpec{EndpointMode::Dnsrr, {port(8080, 80)}}, {port(8080, 80)}};
  return t;
}

// Uses the same task spec, labels, port and spec version as sample_task(), so the two can stand
// for a service and one of its tasks.
inline Service sample_service() {
  Service s;
  s.id = id_of('v');
  s.meta = Meta{Version{40}, Timestamp{1'764'999'000, 0}, Timestamp{1'765'000'000, 1}};
  s.spec.annotations = Annotations{"web", {{"com.example.team", "shop"}}};
  s.spec.task = sample_task_spec();
  s.spec.mode = ServiceMode::replicated(3);
  // Set by position, so the order must follow the fields of UpdateConfig. 0.1f has no exact binary
  // form, which makes it a better check of a float's round trip than a value such as 0.5.
  s.spec.update = UpdateConfig{
      1,    Duration::from_seconds(10), FailureAction::Rollback, Duration::from_seconds(5),
      0.1f, UpdateOrder::StartFirst};
  s.spec.endpoint = EndpointSpec{EndpointMode::Dnsrr, {port(8080, 80)}};
  // Dereferences the optional filled just above, so the two lines cannot be swapped.
  s.endpoint = Endpoint{*s.spec.endpoint, {port(8080, 80)}};
  s.spec_version = 3;
  s.update_status = UpdateStatus{UpdateStateKind::Completed, Timestamp{1'765'000'000, 0},
                                 Timestamp{1'765'000'060, 0}, "update completed"};
  return s;
}

inline Node sample_node() {
  Node n;
  n.id = id_of('n');
  // 999'999'999 is the largest count of nanoseconds that stays below a full second.
  n.meta = Meta{Version{7}, Timestamp{1'765'000'000, 0}, Timestamp{1'765'000'200, 999'999'999}};
  n.spec = NodeSpec{
      "fbsd-01", {{"zone", "eu-1"}, {"disk", "ssd"}}, NodeRole::Manager, Availability::Drain};
  n.description = NodeDescription{"fbsd-01.example.internal",
                                  Platform{"freebsd", "amd64"},
                                  Resources{8'000'000'000, 17'179'869'184},
                                  EngineDescription{"0.4.0", {{"storage", "zfs"}}},
                                  false,
                                  true,
                                  "192.0.2.10"};
  n.status = NodeStatus{NodeState::Ready, "", "192.0.2.10"};
  n.manager_status = ManagerStatus{3, "192.0.2.10:2377", true, Reachability::Reachable};
  n.certificate_status = CertificateStatus::Issued;
  n.certificate_issuer = "sha256:0b7e";
  return n;
}

// Starts from default_cluster(), so whatever is not assigned below keeps the value given there and
// changes along with those defaults.
inline Cluster sample_cluster() {
  Cluster c = default_cluster(id_of('c'), Timestamp{1'765'000'000, 5});
  c.spec.annotations.labels = {{"owner", "ops"}};
  c.spec.unlock_key = "SWMKEY-1-abc";
  c.spec.autolock = true;
  c.join_tokens = JoinTokens{"SWMTKN-1-worker", "SWMTKN-1-manager"};
  c.blacklisted_certs = {{id_of('x').str(), Timestamp{1'773'000'000, 0}},
                         {id_of('a').str(), Timestamp{1'772'000'000, 1}}};
  // 0xff never occurs in UTF-8 and 0x00 would end a C string, so these bytes survive only where
  // they are handled as bytes with a length, not as text.
  c.root_ca_cert = std::vector<std::uint8_t>{'-', '-', '-', '-', '-', 0x0a, 0xff, 0x00};
  c.encrypted_root_ca_key = std::vector<std::uint8_t>{1, 2, 3};
  c.root_rotation = RootRotation{{9, 8}, {7}, {}, Timestamp{1'765'000'001, 0}};
  return c;
}

inline Network sample_network() {
  Network n;
  n.id = id_of('k');
  n.meta = Meta{Version{12}, Timestamp{1'765'000'000, 0}, Timestamp{1'765'000'000, 0}};
  // The four booleans are set by position and alternate, so swapping two neighbours changes the
  // record.
  n.spec = NetworkSpec{Annotations{"backend", {{"tier", "db"}}},
                       NetworkDriver::Overlay,
                       IpamConfig{"10.0.9.0/24", "10.0.9.1", std::nullopt},
                       false,
                       true,
                       false,
                       true};
  n.vni = 4097;
  n.vxlan_port = 4789;
  n.subnet = "10.0.9.0/24";
  n.node_gateways = {{id_of('n'), "10.0.9.2"}, {id_of('b'), "10.0.9.3"}};
  NetworkKey key;
  key.tag = 2;
  // Fills the key with 0x00, 0x11, 0x22 and so on up to 0xff at index 15; past that the cast
  // wraps, giving 0x10 at index 16. Neighbouring bytes differ, so a shifted or reordered key is
  // noticed.
  for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<std::uint8_t>(i * 17);
  key.primary = true;
  n.keys = {key};
  n.keys_updated_at = Timestamp{1'765'000'010, 0};
  return n;
}

// The data sits on the limits of CBOR's integer heads. Bytes are written as an array of integers,
// where 0x00 takes one byte, while 0x18 (24) is the first value to need two, 18 18, and 0xff
// becomes 18 ff.
inline Secret sample_secret() {
  return Secret{id_of('s'), Meta::at(Timestamp{1'765'000'000, 0}),
                SecretSpec{Annotations{"tls-key", {{"app", "web"}}}, {0x00, 0x18, 0xff}}};
}

inline Config sample_config() {
  return Config{id_of('g'), Meta::at(Timestamp{1'765'000'000, 0}),
                ConfigSpec{Annotations{"web-conf", {}}, {'l', 'i', 's', 't', 'e', 'n'}}};
}

}  // namespace vorn::core::testing
