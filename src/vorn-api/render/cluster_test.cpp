// Cluster documents: golden files per document, the service round trip through the conversion,
// and no document carrying a secret's payload or the unlock key.
#include "vorn-api/render/cluster.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/render/golden_test_util.hpp"
#include "vorn-api/server/body.hpp"
#include "vorn-base/codec/json_record.hpp"

namespace vorn::api::render::cluster {
namespace {

using testing::expect_golden;

// secret_fixture stores this text as the secret's bytes, and the last test searches the listed
// documents for it, both plain and in base64. It has to stay unlike any other fixture text, or a
// match would no longer point to the payload.
constexpr std::string_view kSecretPayload = "hunter2-payload-never-shown";
// swarm_detail sets this as the unlock key together with autolock, so the swarm document is
// rendered from a detail that really holds a key.
constexpr std::string_view kUnlockKey = "SWMKEY-1-never-shown-unlock-key";

// The fraction is 120000000 ns, so the rendered text must drop seven trailing zeros and end in
// ".12Z".
const Timestamp kCreated{1714566645, 120000000};  // 2024-05-01T12:30:45.12Z
// Exactly 3600 seconds after kCreated and on a whole second, which covers the form without a
// fraction.
const Timestamp kUpdated{1714570245, 0};          // 2024-05-01T13:30:45Z

// The object fixtures built through this share both times and differ only in version, so a golden
// file that shows the wrong version points to the wrong object.
core::Meta meta(std::uint64_t version) {
  core::Meta m;
  m.version.value = version;
  m.created_at = kCreated;
  m.updated_at = kUpdated;
  return m;
}

// Repeats one character 25 times. kServiceBody's SecretID has the same form, and id('s') is
// therefore the secret that the service body refers to.
core::Id id(char c) { return core::Id::checked(std::string(25, c)); }

// A service body in the shape the docker CLI sends for
// `service create --endpoint-mode dnsrr --name web --replicas 3 -e A=1 --mount ... --secret ...`.
constexpr std::string_view kServiceBody = R"({
  "Name":"web","Labels":{"tier":"front"},
  "TaskTemplate":{
    "ContainerSpec":{"Image":"127.0.0.1:5000/nginx:1.27","Labels":{"c":"1"},"Command":["nginx"],
      "Args":["-g","daemon off;"],"Env":["A=1","B=2"],"Dir":"/srv","User":"www",
      "Mounts":[{"Type":"bind","Source":"/data","Target":"/data","ReadOnly":true},
                {"Type":"volume","Source":"cache","Target":"/cache","ReadOnly":false}],
      "StopGracePeriod":10000000000,"Init":false,"DNSConfig":{},
      "Secrets":[{"File":{"Name":"db","UID":"0","GID":"0","Mode":292},
                  "SecretID":"sssssssssssssssssssssssss","SecretName":"db"}]},
    "Resources":{"Limits":{"NanoCPUs":500000000},"Reservations":{}},
    "Placement":{"Constraints":["node.role==worker"],
                 "Preferences":[{"Spread":{"SpreadDescriptor":"node.labels.az"}}],"MaxReplicas":2},
    "ForceUpdate":0},
  "Mode":{"Replicated":{"Replicas":3}},
  "UpdateConfig":{"Parallelism":2,"Delay":1000000000,"FailureAction":"rollback","Monitor":0,
                  "MaxFailureRatio":0.25,"Order":"start-first"},
  "EndpointSpec":{"Mode":"dnsrr","Ports":[{"Protocol":"tcp","TargetPort":80,"PublishedPort":8080,"PublishMode":"host"}]}
})";

// Sends the body through the same reading and conversion that a request uses, so the fixtures hold
// a specification the conversion accepts, not one assembled by hand. The checks are EXPECT because
// gtest's ASSERT macros need a function that returns void.
core::ServiceSpec converted_service_spec() {
  auto wire = read_body<types::ServiceSpecWire>(kServiceBody);
  EXPECT_TRUE(wire);
  auto spec = convert::cluster::service_spec(std::move(*wire));
  EXPECT_TRUE(spec) << spec.error().message();
  // A refused body has already been reported by the check above; the empty specification only
  // gives the function something to return.
  return spec ? std::move(*spec) : core::ServiceSpec{};
}

// A service with an update in progress. Its StartedAt is left unset while CompletedAt is set, so
// the round trip test can check that an absent time leaves out the key.
core::Service service_with_endpoint() {
  core::Service s;
  s.id = id('v');
  s.meta = meta(7);
  s.spec = converted_service_spec();
  // Must follow the assignment of the specification, since both the endpoint's specification and
  // its ports are copied from there. It also relies on kServiceBody having an EndpointSpec.
  s.endpoint = core::Endpoint{*s.spec.endpoint, s.spec.endpoint->ports};
  core::UpdateStatus u;
  u.state = core::UpdateStateKind::RollbackStarted;
  u.completed_at = kUpdated;
  u.message = "rolling back";
  s.update_status = u;
  return s;
}

// The sparse counterpart: a global job whose body has no EndpointSpec, no update settings and no
// labels. It shows what the renderer does with absent parts and which defaults a job gets.
core::Service service_without_endpoint() {
  auto wire = read_body<types::ServiceSpecWire>(
      R"({"Name":"job","TaskTemplate":{"ContainerSpec":{"Image":"127.0.0.1:5000/t/busybox:1"}},)"
      R"("Mode":{"GlobalJob":{}}})");
  core::Service s;
  s.id = id('w');
  s.meta = meta(2);
  s.spec = *convert::cluster::service_spec(std::move(*wire));
  return s;
}

// Fills the fields that a swarm document may show and those it must not, above all the unlock key.
SwarmDetail swarm_detail() {
  SwarmDetail d;
  d.id = std::string(25, 'c');
  d.worker_join_token = "SWMTKN-1-worker";
  d.manager_join_token = "SWMTKN-1-manager";
  d.trust_root = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  d.spec.annotations.name = "default";
  d.spec.raft = {10000, 500, 1, 10};
  d.spec.dispatcher.heartbeat_period = Duration::from_seconds(5);
  // 7776000 seconds are 90 days.
  d.spec.ca.node_cert_expiry = Duration{7776000, 0};
  d.spec.ca.force_rotate = 1;
  d.spec.default_address_pool = {"10.0.0.0/8"};
  d.spec.subnet_size = 24;
  d.spec.autolock = true;
  d.spec.unlock_key = std::string(kUnlockKey);
  // Only the whole seconds are carried over, so the creation time here is 12:30:45 without the .12
  // that kCreated has.
  d.created_at = Time(std::chrono::seconds(kCreated.seconds));
  d.updated_at = Time(std::chrono::seconds(kUpdated.seconds));
  d.version = 12;
  return d;
}

// The manager has a name, a description and a manager status; the worker has none of them. The two
// golden files together cover each of these optional parts both present and absent.
core::Node node_fixture(bool manager) {
  core::Node n;
  n.id = id(manager ? 'm' : 'n');
  n.meta = meta(3);
  n.spec.name = manager ? std::optional<std::string>("mgr") : std::nullopt;
  n.spec.labels = {{"az", "a"}};
  n.spec.role = manager ? core::NodeRole::Manager : core::NodeRole::Worker;
  n.spec.availability = core::Availability::Drain;
  if (manager) {
    core::NodeDescription d;
    d.hostname = "host1";
    d.platform = {"freebsd", "amd64"};
    // Both numbers are beyond the signed 32-bit range, so a field narrowed on the way to the
    // document would change the golden file.
    d.resources = {4000000000, 8589934592};
    d.engine.version = "0.1.0";
    d.engine.labels = {{"e", "1"}};
    n.description = d;
    // The optional has to hold a value before the lines below write through it.
    n.manager_status = core::ManagerStatus{};
    n.manager_status->addr = "10.0.0.1:2377";
    n.manager_status->leader = true;
    n.manager_status->reachability = core::Reachability::Reachable;
  }
  n.status.state = core::NodeState::Ready;
  n.status.addr = "10.0.0.1";
  return n;
}

// A running replica of the service with id 'v'. Its name is built from the slot and the task's own
// id, "web.2.ttt...", so slot, id and name have to be changed together.
core::Task task_fixture() {
  core::Task t;
  t.id = id('t');
  t.meta = meta(4);
  t.spec = converted_service_spec().task;
  t.service_id = id('v');
  t.slot = 2;
  t.node_id = id('n');
  t.annotations.name = "web.2." + std::string(25, 't');
  t.status.timestamp = kUpdated;
  t.status.state = core::TaskState::Running;
  t.status.message = "started";
  t.status.container = core::ContainerStatus{std::string("jail-7"), 4242, std::nullopt};
  t.status.port_status = {
      core::PortConfig{"", core::PortProtocol::Tcp, 80, 8080, core::PublishMode::Host}};
  t.desired_state = core::DesiredState::Running;
  core::NetworkAttachment a;
  // The same id as network_fixture's. That match lets the golden test render this attachment once
  // without and once with the network's specification.
  a.network_id = id('k');
  a.addresses = {"10.0.1.5/24"};
  a.aliases = {"web"};
  t.networks.push_back(a);
  return t;
}

// An overlay network that has its subnet twice: in the specification's IPAM settings and as the
// network's own value. NetworkIpamEntries clears only the second to find out which one the
// document uses.
core::Network network_fixture() {
  core::Network n;
  n.id = id('k');
  n.meta = meta(1);
  n.spec.annotations = {"front", {{"l", "v"}}};
  n.spec.driver = core::NetworkDriver::Overlay;
  n.spec.encrypted = true;
  n.spec.ipam = core::IpamConfig{std::string("10.1.0.0/16"), std::string("10.1.0.1"),
                                 std::string("10.1.2.0/24")};
  n.subnet = "10.1.0.0/16";
  n.vni = 4097;
  return n;
}

core::Secret secret_fixture() {
  core::Secret s;
  s.id = id('s');
  s.meta = meta(5);
  s.spec.annotations = {"db", {{"k", "v"}}};
  // The payload is stored as raw bytes, so a leak could show up as plain text or as base64; the
  // last test looks for both.
  s.spec.data.assign(kSecretPayload.begin(), kSecretPayload.end());
  return s;
}

core::Config config_fixture() {
  core::Config c;
  c.id = id('g');
  c.meta = meta(6);
  // No labels here, unlike the secret, so the golden file pins how an empty label map is written.
  c.spec.annotations = {"nginx.conf", {}};
  const std::string_view payload = "events {}";
  c.spec.data.assign(payload.begin(), payload.end());
  return c;
}

// Container "c1" appears twice, with "c0" in between and out of order. The document is keyed by
// container, so these three elements become two entries, and "c1" must show "web" with 10.1.0.4.
std::vector<NetworkEndpointInfo> endpoints() {
  return {{"c1", "old", "10.1.0.9", "02:00:00:00:00:09"},
          {"c0", "a", "10.1.0.3", "02:00:00:00:00:03"},
          {"c1", "web", "10.1.0.4", "02:00:00:00:00:04"}};
}

// Renders each fixture and compares it with its golden file. One status object serves both swarm
// sections, so the order matters: the locked one is rendered while the counts, the managers and
// the cluster are still unset.
TEST(RenderClusterGolden, Documents) {
  SwarmStatus status;
  status.node_id = std::string(25, 'm');
  status.node_addr = "10.0.0.1";
  status.local_node_state = LocalNodeState::Locked;
  expect_golden("swarm-info-locked", json::to_json(swarm_info(status)));
  status.local_node_state = LocalNodeState::Active;
  status.control_available = true;
  status.remote_managers = {{std::string(25, 'm'), "10.0.0.1:2377"}};
  status.nodes = 3;
  status.managers = 1;
  // A manager's status carries the cluster, shown without its join tokens.
  status.cluster = swarm_detail();
  expect_golden("swarm-info", json::to_json(swarm_info(status)));
  expect_golden("swarm", json::to_json(swarm(swarm_detail())));
  expect_golden("node-manager", json::to_json(node(node_fixture(true))));
  expect_golden("node-worker", json::to_json(node(node_fixture(false))));
  // The counts are 2 running, 3 desired and 0 completed; the service below is rendered without
  // counts.
  expect_golden("service-endpoint",
                json::to_json(service(service_with_endpoint(), TaskCounts{2, 3, 0})));
  expect_golden("service-no-endpoint", json::to_json(service(service_without_endpoint())));
  expect_golden("task", json::to_json(task(task_fixture())));
  // The same task as above, now with the network its attachment names, so the two golden files
  // differ only by what that network adds.
  expect_golden("task-network-spec",
                json::to_json(task(task_fixture(),
                                   {std::make_shared<const core::Network>(network_fixture())})));
  expect_golden("network", json::to_json(network_document(network_fixture(),
                                                          std::string("10.1.0.1"), endpoints())));
  expect_golden("secret", json::to_json(secret(secret_fixture())));
  expect_golden("config", json::to_json(config(config_fixture())));
}

// Compares parsed JSON, not text, so key order plays no part. Where the renderer fills in defaults
// or drops keys, single values are checked instead of whole objects.
TEST(RenderCluster, ServiceRoundTripCarriesTheBody) {
  const auto doc = nlohmann::json::parse(json::to_json(service(service_with_endpoint())));
  const auto& spec = doc.at("Spec");
  const auto body = nlohmann::json::parse(kServiceBody);
  EXPECT_EQ(spec.at("Name"), "web");
  EXPECT_EQ(spec.at("Labels"), body.at("Labels"));
  EXPECT_EQ(spec.at("Mode"), body.at("Mode"));
  EXPECT_EQ(spec.at("EndpointSpec"), body.at("EndpointSpec"));
  const auto& c = spec.at("TaskTemplate").at("ContainerSpec");
  const auto& bc = body.at("TaskTemplate").at("ContainerSpec");
  // These keys must come back exactly as sent; keys whose treatment differs are checked one by one
  // below.
  for (const char* key : {"Image", "Labels", "Command", "Args", "Env", "Dir", "User", "Mounts",
                          "StopGracePeriod", "Secrets"}) {
    EXPECT_EQ(c.at(key), bc.at(key)) << key;
  }
  // The body sends Init as false, and the document leaves the key out.
  EXPECT_FALSE(c.contains("Init"));
  EXPECT_EQ(c.at("DNSConfig"), nlohmann::json::object());  // given empty, kept empty
  const auto& t = spec.at("TaskTemplate");
  EXPECT_EQ(t.at("Placement"), body.at("TaskTemplate").at("Placement"));
  EXPECT_EQ(t.at("Resources").at("Limits").at("NanoCPUs"), 500000000);
  EXPECT_EQ(t.at("Runtime"), "container");
  // Defaults made visible: restart any after 5 s, monitor 5 s.
  EXPECT_EQ(t.at("RestartPolicy").at("Condition"), "any");
  EXPECT_EQ(t.at("RestartPolicy").at("Delay"), 5000000000);
  EXPECT_EQ(t.at("RestartPolicy").at("MaxAttempts"), 0);
  const auto& u = spec.at("UpdateConfig");
  EXPECT_EQ(u.at("Parallelism"), 2);
  EXPECT_EQ(u.at("Delay"), 1000000000);
  EXPECT_EQ(u.at("FailureAction"), "rollback");
  // The body sends Monitor as 0, which comes back as the default of 5 s, 5000000000 ns.
  EXPECT_EQ(u.at("Monitor"), 5000000000);
  EXPECT_EQ(u.at("Order"), "start-first");
  EXPECT_FLOAT_EQ(u.at("MaxFailureRatio").get<float>(), 0.25f);
  EXPECT_EQ(doc.at("Endpoint").at("Spec").at("Mode"), "dnsrr");
  EXPECT_EQ(doc.at("UpdateStatus").at("State"), "rollback_started");
  // The fixture never sets a start time, so the key must be missing, not filled with a zero time.
  EXPECT_FALSE(doc.at("UpdateStatus").contains("StartedAt"));
}

// Every key of a JSON object `want` is in `got` with the same value, recursively; `got` may hold
// more (the defaults made visible).
void expect_contains(const nlohmann::json& got, const nlohmann::json& want, const std::string& at) {
  // Anything that is not an object, arrays included, is compared whole. A default added inside an
  // array element therefore counts as a difference.
  if (!want.is_object()) {
    EXPECT_EQ(got, want) << at;
    return;
  }
  // A failed ASSERT leaves only this call; the callers go on with their remaining keys, so one run
  // can report several differences.
  ASSERT_TRUE(got.is_object()) << at << ": " << got;
  for (const auto& [key, value] : want.items()) {
    // Only a missing key is excused. If the document has the key with true, the recursive call
    // below still fails.
    if (value.is_boolean() && !value.get<bool>() && !got.contains(key)) continue;  // false, unset
    if (value.is_object() && value.empty() && !got.contains(key)) continue;  // {}: nothing set
    // Must come before the lookup below, which would throw for a missing key and hide the path of
    // the difference.
    ASSERT_TRUE(got.contains(key)) << at << "." << key;
    expect_contains(got.at(key), value, at + "." + key);
  }
}

// The body the docker CLI sent for `service create --name web --replicas 2 -p 8080:80 nginx`,
// with the endpoint mode dnsrr (Vorn's only mode), comes back with every value it set.
TEST(RenderCluster, CapturedCliBodyRoundTrips) {
  std::ifstream in(std::filesystem::path(VORN_API_TESTDATA) / "client-bodies" /
                   "cli-service-create.json");
  std::ostringstream text;
  text << in.rdbuf();
  auto body = nlohmann::json::parse(text.str());
  // Makes sure the captured body still has the mode that the next line replaces; otherwise the
  // edit could go unnoticed as the file changes.
  ASSERT_EQ(body.at("EndpointSpec").at("Mode"), "vip");
  body["EndpointSpec"]["Mode"] = "dnsrr";
  body["TaskTemplate"]["ContainerSpec"].erase("Init");  // false: refused keys are never written
  auto wire = read_body<types::ServiceSpecWire>(body.dump());
  ASSERT_TRUE(wire);
  auto spec = convert::cluster::service_spec(std::move(*wire));
  ASSERT_TRUE(spec) << spec.error().message();
  core::Service s;
  s.id = id('v');
  s.spec = std::move(*spec);
  const auto doc = nlohmann::json::parse(json::to_json(service(s)));
  // The body is compared after both edits, so it expects dnsrr and no Init.
  expect_contains(doc.at("Spec"), body, "Spec");
  EXPECT_EQ(doc.at("Spec").at("TaskTemplate").at("RestartPolicy").at("Condition"), "any");
}

// A job defaults to restarting on failure, where the replicated service in the round trip test
// gets "any". A missing endpoint still gives an Endpoint key with an empty Spec, while missing
// counts leave out ServiceStatus altogether.
TEST(RenderCluster, JobRestartAndNoEndpoint) {
  const auto doc = nlohmann::json::parse(json::to_json(service(service_without_endpoint())));
  EXPECT_EQ(doc.at("Spec").at("TaskTemplate").at("RestartPolicy").at("Condition"), "on-failure");
  EXPECT_EQ(doc.at("Endpoint"), nlohmann::json::parse(R"({"Spec":{}})"));
  EXPECT_FALSE(doc.contains("ServiceStatus"));
}

// A job's status names the specification version its runs belong to and when that run began;
// the other modes have none. Each run names the same iteration.
TEST(RenderCluster, JobServicesNameTheirIterationAndTheirRunsTheirs) {
  const struct {
    std::string mode;
    bool job;
  } cases[] = {{R"({"Replicated":{"Replicas":2}})", false},
               {R"({"Global":{}})", false},
               {R"({"ReplicatedJob":{"MaxConcurrent":1,"TotalCompletions":3}})", true},
               {R"({"GlobalJob":{}})", true}};
  for (const auto& c : cases) {
    auto wire = read_body<types::ServiceSpecWire>(
        R"({"Name":"j","TaskTemplate":{"ContainerSpec":{"Image":"127.0.0.1:5000/t/busybox:1"}},)"
        R"("Mode":)" +
        c.mode + "}");
    ASSERT_TRUE(wire) << c.mode;
    core::Service s;
    s.id = id('j');
    s.meta = meta(9);
    // Kept different from the version 9 above, so an Index of 7 proves that the iteration comes
    // from the specification's version and not from the object's.
    s.spec_version = 7;  // the specification last changed before the service's last write
    s.spec = *convert::cluster::service_spec(std::move(*wire));
    const auto doc = nlohmann::json::parse(json::to_json(service(s, TaskCounts{0, 3, 1})));
    // Counts were passed for these modes too, so it is the mode alone that decides whether
    // JobStatus appears.
    if (!c.job) {
      EXPECT_FALSE(doc.contains("JobStatus")) << c.mode;
      continue;
    }
    // The last execution is checked against the same document's UpdatedAt, which ties the two
    // together whatever time the fixture uses.
    EXPECT_EQ(doc.at("JobStatus"), nlohmann::json({{"JobIteration", {{"Index", 7}}},
                                                   {"LastExecution", doc.at("UpdatedAt")}}))
        << c.mode;
  }
  // A replica keeps its slot; a replicated job's run is numbered from 0 as the engine API
  // numbers completions; a global job's run (slot 0) keeps 0.
  const struct {
    std::optional<std::uint64_t> iteration;
    std::uint64_t slot;
    // For a job's run the expected value is the slot less one, so 3 gives 2 and 1 gives 0. Slot 0
    // has to stay 0, since an unsigned subtraction would wrap around to the largest value.
    std::uint64_t wire_slot;
  } runs[] = {{std::nullopt, 2, 2}, {7, 1, 0}, {7, 3, 2}, {7, 0, 0}};
  for (const auto& r : runs) {
    core::Task run = task_fixture();
    run.slot = r.slot;
    run.job_iteration = r.iteration;
    const auto doc = nlohmann::json::parse(json::to_json(task(run)));
    EXPECT_EQ(doc.at("Slot"), r.wire_slot) << r.slot;
    if (r.iteration) {
      EXPECT_EQ(doc.at("JobIteration"), nlohmann::json({{"Index", *r.iteration}})) << r.slot;
    } else {
      EXPECT_FALSE(doc.contains("JobIteration"));
    }
  }
}

// The input has counts of 4 and 2, so their absence shows that they were dropped, not merely
// unset. Comparing the exact text also pins the key order and the null for missing managers.
TEST(RenderCluster, StaticSwarmSectionHasNoCounts) {
  types::SwarmInfoResponse info;
  info.local_node_state = "inactive";
  info.nodes = 4;
  info.managers = 2;
  EXPECT_EQ(json::to_json(swarm_info_static(info)),
            R"({"NodeID":"","NodeAddr":"","LocalNodeState":"inactive","ControlAvailable":false,)"
            R"("Error":"","RemoteManagers":null})");
}

TEST(RenderCluster, Durations) {
  // 2 s are 2000000000 ns, and the 500000000 ns are added to that.
  EXPECT_EQ(duration_nanos(Duration{2, 500000000}), 2500000000);
  // The sum is 9223372036854775808, one more than the largest signed 64-bit value, so this is the
  // shortest span that has to be capped.
  EXPECT_EQ(duration_nanos(Duration{9223372036, 854775808}), INT64_MAX);
  EXPECT_EQ(duration_nanos(Duration::max()), INT64_MAX);
}

TEST(RenderCluster, NetworkIpamEntries) {
  auto n = network_fixture();
  n.subnet.reset();
  // The specification still has its own subnet and gateway here. The empty list shows that an
  // entry is made only from the network's subnet or the gateway passed in.
  auto doc = nlohmann::json::parse(json::to_json(network_document(n, std::nullopt, {})));
  EXPECT_TRUE(doc.at("IPAM").at("Config").empty());
  // A gateway alone is enough for an entry, which then has no Subnet key.
  doc = nlohmann::json::parse(json::to_json(network_document(n, std::string("10.1.0.1"), {})));
  ASSERT_EQ(doc.at("IPAM").at("Config").size(), 1u);
  EXPECT_FALSE(doc.at("IPAM").at("Config")[0].contains("Subnet"));
  n.vni.reset();
  n.spec.driver = core::NetworkDriver::Bridge;
  n.spec.encrypted = false;
  doc = nlohmann::json::parse(json::to_json(network_document(n, std::nullopt, endpoints())));
  EXPECT_FALSE(doc.contains("Vni"));
  EXPECT_EQ(doc.at("Scope"), "local");
  EXPECT_EQ(doc.at("Driver"), "bridge");
  EXPECT_EQ(doc.at("Containers").size(), 2u);
  EXPECT_EQ(doc.at("Containers").at("c1").at("Name"), "web");  // the later element wins
}

// No cluster document may carry a secret's payload or the unlock key, in any encoding.
TEST(RenderCluster, NoDocumentCarriesSecretsOrTheUnlockKey) {
  const auto s = secret_fixture();
  // The order matters for the second element: the last check of this test reads the secret's
  // document as docs[1].
  std::vector<std::string> docs = {
      json::to_json(swarm(swarm_detail())),
      json::to_json(secret(s)),
      json::to_json(service(service_with_endpoint(), TaskCounts{})),
      json::to_json(service(service_without_endpoint())),
      json::to_json(task(task_fixture())),
      json::to_json(node(node_fixture(true))),
      json::to_json(network_document(network_fixture(), std::nullopt, endpoints())),
      json::to_json(config(config_fixture())),
      json::to_json(swarm_info(SwarmStatus{}))};
  const std::string payload(kSecretPayload);
  // The length that libsodium's macro gives includes the terminating zero byte. The payload has 27
  // bytes, which makes 36 base64 characters and a buffer of 37.
  std::string encoded(sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_ORIGINAL),
                      '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Removes that zero byte. If it stayed, the search would look for it as part of the text and
  // could never find an encoded payload, so the test would pass without checking anything.
  encoded.resize(encoded.size() - 1);
  for (const auto& doc : docs) {
    EXPECT_EQ(doc.find(payload), std::string::npos) << doc;
    EXPECT_EQ(doc.find(encoded), std::string::npos) << doc;
    EXPECT_EQ(doc.find(kUnlockKey), std::string::npos) << doc;
  }
  // The key itself must be missing; an empty Data would get past the searches above.
  EXPECT_FALSE(nlohmann::json::parse(docs[1]).at("Spec").contains("Data"));
}

}  // namespace
}  // namespace vorn::api::render::cluster
