// Bodies in the shapes that common engine API clients send (the CLI's create, run, exec, network
// create, service create, swarm init and secret create, and a Python client's create), written
// from the engine API's request documentation. Each reads cleanly, and every body record reads
// back what it writes.
#include <gtest/gtest.h>

#include <string>

#include "vorn-api/server/body.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-api/types/image.hpp"
#include "vorn-api/types/network.hpp"
#include "vorn-api/types/service.hpp"
#include "vorn-api/types/swarm.hpp"

namespace vorn::api::types {
namespace {

// Adjacent raw literals join into one JSON text with nothing between them, so each piece must
// carry its own comma or brace at the seam. The body mixes three ways of saying "nothing set":
// null (Env, Cmd), an empty object or list (Labels, Dns) and an empty string (User). The reader
// has to accept each of them where it stands here.
constexpr std::string_view kCliCreate =
    R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":true,)"
    R"("AttachStderr":true,"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":null,)"
    R"("Cmd":null,"Image":"nginx","Volumes":{},"WorkingDir":"","Entrypoint":null,)"
    R"("OnBuild":null,"Labels":{},"HostConfig":{"Binds":null,"ContainerIDFile":"",)"
    R"("LogConfig":{"Type":"","Config":{}},"NetworkMode":"default","PortBindings":{},)"
    R"("RestartPolicy":{"Name":"no","MaximumRetryCount":0},"AutoRemove":false,)"
    R"("VolumeDriver":"","VolumesFrom":null,"ConsoleSize":[0,0],"CapAdd":null,"CapDrop":null,)"
    R"("CgroupnsMode":"","Dns":[],"DnsOptions":[],"DnsSearch":[],"ExtraHosts":null,)"
    R"("GroupAdd":null,"IpcMode":"","Cgroup":"","Links":null,"OomScoreAdj":0,"PidMode":"",)"
    R"("Privileged":false,"PublishAllPorts":false,"ReadonlyRootfs":false,"SecurityOpt":null,)"
    R"("UTSMode":"","UsernsMode":"","ShmSize":0,"Isolation":"","CpuShares":0,"Memory":0,)"
    R"("NanoCpus":0,"CgroupParent":"","BlkioWeight":0,"BlkioWeightDevice":[],)"
    R"("BlkioDeviceReadBps":[],"BlkioDeviceWriteBps":[],"BlkioDeviceReadIOps":[],)"
    R"("BlkioDeviceWriteIOps":[],"CpuPeriod":0,"CpuQuota":0,"CpuRealtimePeriod":0,)"
    R"("CpuRealtimeRuntime":0,"CpusetCpus":"","CpusetMems":"","Devices":[],)"
    R"("DeviceCgroupRules":null,"DeviceRequests":null,"MemoryReservation":0,"MemorySwap":0,)"
    R"("MemorySwappiness":null,"OomKillDisable":null,"PidsLimit":null,"Ulimits":[],)"
    R"("CpuCount":0,"CpuPercent":0,"IOMaximumIOps":0,"IOMaximumBandwidth":0,)"
    R"("MaskedPaths":null,"ReadonlyPaths":null},"NetworkingConfig":{"EndpointsConfig":{}}})";

// Unlike the create body, this one carries real values in its maps and lists: a bind, an exposed
// port and a port binding. Both port maps use the key "80/tcp", and HostPort is a string, not a
// number.
constexpr std::string_view kCliRun =
    R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,)"
    R"("AttachStderr":false,"ExposedPorts":{"80/tcp":{}},"Tty":false,"OpenStdin":false,)"
    R"("StdinOnce":false,"Env":null,"Cmd":null,"Image":"nginx","Volumes":{},"WorkingDir":"",)"
    R"("Entrypoint":null,"OnBuild":null,"Labels":{},"HostConfig":{"Binds":["/a:/b"],)"
    R"("NetworkMode":"default","PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"8080"}]},)"
    R"("RestartPolicy":{"Name":"no","MaximumRetryCount":0},"AutoRemove":false,)"
    R"("CapAdd":null,"CapDrop":null,"SecurityOpt":null,"Mounts":null,"Memory":0},)"
    R"("NetworkingConfig":{"EndpointsConfig":{}}})";

// Here the null stands even for plain text members such as Hostname, User and WorkingDir, where
// the CLI bodies send an empty string. Cmd is a single string instead of a list, so the record
// must take both shapes.
constexpr std::string_view kPythonCreate =
    R"({"Hostname":null,"Domainname":null,"ExposedPorts":null,"User":null,"Tty":false,)"
    R"("OpenStdin":false,"StdinOnce":false,"AttachStdin":false,"AttachStdout":false,)"
    R"("AttachStderr":false,"Env":null,"Cmd":"echo hi","Image":"busybox","Volumes":null,)"
    R"("NetworkDisabled":false,"Entrypoint":null,"WorkingDir":null,"Labels":null,)"
    R"("StopSignal":null,"Healthcheck":null,"StopTimeout":null,"Runtime":null,)"
    R"("HostConfig":{"NetworkMode":"default"}})";

// Cmd is a list here, the counterpart of the single string in the Python body.
constexpr std::string_view kCliExec =
    R"({"User":"","Privileged":false,"Tty":false,"ConsoleSize":[0,0],"AttachStdin":false,)"
    R"("AttachStderr":true,"AttachStdout":true,"Detach":false,"DetachKeys":"","Env":null,)"
    R"("WorkingDir":"","Cmd":["ls","-l"]})";

// EnableIPv6 is null while the other switches are true or false, and the one IPAM entry gives a
// subnet with no further members.
constexpr std::string_view kCliNetworkCreate =
    R"({"Name":"n1","CheckDuplicate":true,"Driver":"overlay","Scope":"","EnableIPv6":null,)"
    R"("IPAM":{"Driver":"default","Options":{},"Config":[{"Subnet":"10.1.0.0/24"}]},)"
    R"("Internal":false,"Attachable":true,"Ingress":false,"ConfigOnly":false,)"
    R"("ConfigFrom":null,"Options":{},"Labels":{}})";

// Durations are integers in nanoseconds: StopGracePeriod 10000000000 is 10 seconds, and Delay and
// Monitor 5000000000 are 5 seconds. The service mode is told by which member is present under
// Mode, here Replicated. Several objects are empty (DNSConfig, Limits, Placement) and still have
// to read.
constexpr std::string_view kCliServiceCreate =
    R"({"Name":"web","Labels":{},"TaskTemplate":{"ContainerSpec":{"Image":"nginx:latest",)"
    R"("Init":false,"StopGracePeriod":10000000000,"DNSConfig":{},"Isolation":"default"},)"
    R"("Resources":{"Limits":{},"Reservations":{}},"RestartPolicy":{"Condition":"any",)"
    R"("Delay":5000000000,"MaxAttempts":0},"Placement":{},"ForceUpdate":0,)"
    R"("Runtime":"container"},"Mode":{"Replicated":{"Replicas":2}},"UpdateConfig":)"
    R"({"Parallelism":1,"FailureAction":"pause","Monitor":5000000000,"MaxFailureRatio":0,)"
    R"("Order":"stop-first"},"RollbackConfig":{"Parallelism":1,"FailureAction":"pause",)"
    R"("Monitor":5000000000,"MaxFailureRatio":0,"Order":"stop-first"},"EndpointSpec":)"
    R"({"Mode":"vip","Ports":[{"Protocol":"tcp","TargetPort":80,"PublishedPort":8080,)"
    R"("PublishMode":"ingress"}]}})";

// AutoLockManagers appears twice, at the top level and inside the spec's EncryptionConfig, so both
// levels must know the name. Most sections of the spec are empty objects, and its Labels are null.
constexpr std::string_view kCliSwarmInit =
    R"({"ListenAddr":"0.0.0.0:2377","AdvertiseAddr":"","DataPathAddr":"","DataPathPort":0,)"
    R"("SubnetSize":0,"ForceNewCluster":false,"Spec":{"Labels":null,)"
    R"("Orchestration":{},"Raft":{"ElectionTick":0,"HeartbeatTick":0},"Dispatcher":{},)"
    R"("CAConfig":{},"TaskDefaults":{},"EncryptionConfig":{"AutoLockManagers":false}},)"
    R"("AutoLockManagers":false,"Availability":"active"})";

// Data is Base64 text, as the engine API carries secret contents in JSON.
constexpr std::string_view kCliSecretCreate =
    R"({"Name":"db-password","Labels":{},"Data":"c2VjcmV0Cg==","Driver":null,)"
    R"("Templating":null})";

// Reads each body through read_body, as a request would be, and then checks a few members whose
// shape is easy to get wrong. A new client shape belongs here when its values matter, and in the
// round-trip test as well.
TEST(ClientBodies, ContainerBodiesRead) {
  const auto create = read_body<ContainerCreateBody>(kCliCreate);
  // The assertion leaves the test before the result is dereferenced. Its message is evaluated only
  // on failure, which matters because error() may be called only when there is no value.
  ASSERT_TRUE(create.has_value()) << create.error().message;
  EXPECT_EQ(create->image, "nginx");
  EXPECT_EQ(create->host_config->network_mode, "default");
  EXPECT_EQ(create->host_config->restart_policy->name, "no");

  const auto run = read_body<ContainerCreateBody>(kCliRun);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->host_config->binds, (std::vector<std::string>{"/a:/b"}));
  // Lookups with at() throw when the key or index is missing, so a lost binding fails the test
  // instead of reading a default.
  EXPECT_EQ(run->host_config->port_bindings.at("80/tcp")->at(0).host_port, "8080");
  EXPECT_TRUE(run->exposed_ports.contains("80/tcp"));

  const auto python = read_body<ContainerCreateBody>(kPythonCreate);
  ASSERT_TRUE(python.has_value()) << python.error().message;
  // The string form becomes a list of one element and is not split at the space: "echo hi" stays
  // one argument, not "echo" and "hi".
  EXPECT_EQ(StringOrList(*python->cmd).into_vec(), (std::vector<std::string>{"echo hi"}));

  const auto exec = read_body<ExecCreateBody>(kCliExec);
  ASSERT_TRUE(exec.has_value()) << exec.error().message;
  EXPECT_TRUE(exec->attach_stdout);
  EXPECT_EQ(exec->detach_keys, "");
}

TEST(ClientBodies, ClusterBodiesRead) {
  const auto network = read_body<NetworkCreateBody>(kCliNetworkCreate);
  ASSERT_TRUE(network.has_value()) << network.error().message;
  EXPECT_EQ(network->ipam->config.at(0).subnet, "10.1.0.0/24");
  // The body sends null here, which must not come out as true.
  EXPECT_FALSE(network->enable_ipv6);

  const auto service = read_body<ServiceSpecWire>(kCliServiceCreate);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  // The U suffix keeps the comparison between unsigned numbers and avoids a sign-compare warning.
  EXPECT_EQ(service->mode.replicated->replicas, 2U);
  EXPECT_EQ(service->endpoint_spec->ports.at(0).published_port, 8080U);
  // Ten seconds in nanoseconds is beyond 32 bits, so this also shows that the field is wide
  // enough.
  EXPECT_EQ(service->task_template.container_spec.stop_grace_period, 10000000000);

  const auto swarm = read_body<SwarmInitBody>(kCliSwarmInit);
  ASSERT_TRUE(swarm.has_value()) << swarm.error().message;
  EXPECT_EQ(swarm->availability, "active");
  // The spec counts as present even though nearly all its sections are empty.
  EXPECT_TRUE(swarm->spec.has_value());

  // Passes the size limit explicitly, where the other reads in these tests rely on the default
  // argument.
  const auto secret = read_body<SecretSpecWire>(kCliSecretCreate, kMaxObjectBodyBytes);
  ASSERT_TRUE(secret.has_value()) << secret.error().message;
  // The read leaves the Base64 text as it came; decoding is not part of it.
  EXPECT_EQ(secret->data, "c2VjcmV0Cg==");
  // A null Driver must read as absent, not as a driver with empty members.
  EXPECT_FALSE(secret->driver.has_value());
}

// Written bytes read back, as the routes read a body, into a record that writes the same bytes.
template <class T>
void expect_round_trip(std::string_view body) {
  // The input is not compared with the output, because a writer may order members differently or
  // leave out nulls. What must hold is that the first written text, once read, is written again
  // byte for byte. The input serves only to name the failing case.
  const T first = json::from_json<T, json::Engine>(body);
  const std::string written = json::to_json(first);
  EXPECT_EQ(json::to_json(json::from_json<T, json::Engine>(written)), written) << body;
}

// The client bodies come first, each with the record that the tests above read it into. A change
// to how a record writes a member shows up here even when reading still works.
TEST(ClientBodies, BodyRecordsReadBackWhatTheyWrite) {
  expect_round_trip<ContainerCreateBody>(kCliCreate);
  expect_round_trip<ContainerCreateBody>(kCliRun);
  expect_round_trip<ContainerCreateBody>(kPythonCreate);
  expect_round_trip<ExecCreateBody>(kCliExec);
  expect_round_trip<NetworkCreateBody>(kCliNetworkCreate);
  expect_round_trip<ServiceSpecWire>(kCliServiceCreate);
  expect_round_trip<SwarmInitBody>(kCliSwarmInit);
  expect_round_trip<SecretSpecWire>(kCliSecretCreate);
  // From here on come short bodies for records that have no client body above, each setting just a
  // few members.
  expect_round_trip<ExecStartBody>(R"({"Detach":false,"Tty":false})");
  expect_round_trip<NetworkConnectBody>(R"({"Container":"c","EndpointConfig":{"Aliases":["a"]}})");
  expect_round_trip<NetworkDisconnectBody>(R"({"Container":"c","Force":true})");
  expect_round_trip<VolumeCreateBody>(R"({"Name":"v","DriverOpts":{"o":"1"}})");
  expect_round_trip<SwarmJoinBody>(R"({"RemoteAddrs":["m:2377"],"JoinToken":"SWMTKN-1-x"})");
  // Pairs a section holding a nonzero number with an empty one, so both a filled and an empty
  // nested object pass through the writer.
  expect_round_trip<SwarmSpecBody>(R"({"CAConfig":{"ForceRotate":2},"EncryptionConfig":{}})");
  expect_round_trip<UnlockKeyBody>(R"({"UnlockKey":"SWMKEY-1-x"})");
  expect_round_trip<NodeSpecWire>(R"({"Role":"worker","Availability":"drain"})");
  // Templating is an empty object here and null in the secret body, so the two tell-apart cases of
  // a present and an absent driver are both written and read back.
  expect_round_trip<ConfigSpecWire>(R"({"Name":"c","Data":"YQ==","Templating":{}})");
  expect_round_trip<AuthConfigBody>(R"({"username":"u","password":"p"})");
}

}  // namespace
}  // namespace vorn::api::types
