// Writing answer records: key order, the five writing rules, and one golden per family.
#include <gtest/gtest.h>

#include <string>

#include "vorn-api/types/container.hpp"
#include "vorn-api/types/image.hpp"
#include "vorn-api/types/network.hpp"
#include "vorn-api/types/service.hpp"
#include "vorn-api/types/swarm.hpp"
#include "vorn-api/types/system.hpp"

namespace vorn::api::types {
namespace {

using json::to_json;

// Uses small records to set the writing rules side by side: absent as null, absent left out, empty
// left out, zero left out, and zero or empty written as it is.
TEST(WireWrite, RulesForAbsentEmptyAndZero) {
  // The absent error stays as an explicit null, while the zero status is still written.
  EXPECT_EQ(to_json(WaitResponse{}), R"({"StatusCode":0,"Error":null})");
  EXPECT_EQ(to_json(WaitResponse{3, WaitError{"oom"}}),
            R"({"StatusCode":3,"Error":{"Message":"oom"}})");
  // Here absence drops the key instead: neither IP nor PublicPort appears. The next check fills
  // both and shows where they belong in the order.
  EXPECT_EQ(to_json(PortSummary{{}, 80, {}, "tcp"}), R"({"PrivatePort":80,"Type":"tcp"})");
  EXPECT_EQ(to_json(PortSummary{"0.0.0.0", 80, 8080, "tcp"}),
            R"({"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"})");
  // Together with the next check this separates the two states of an optional list: absent gives
  // null, present but empty gives [].
  EXPECT_EQ(to_json(ServiceCreateResponse{"x", {}}), R"({"ID":"x","Warnings":null})");
  EXPECT_EQ(to_json(ServiceUpdateResponse{Strings{}}), R"({"Warnings":[]})");
  // Each field of this record is left out when it has nothing to say, so the default is an empty
  // object and not a row of blank values.
  EXPECT_EQ(to_json(TlsInfoWire{}), "{}");
  EXPECT_EQ(to_json(UnlockKeyResponse{}), "{}");
  // Zero and empty text are written here, and the ratio keeps a decimal point: 0.0, not 0.
  EXPECT_EQ(to_json(UpdateConfigWire{}),
            R"({"Parallelism":0,"Delay":0,"FailureAction":"","Monitor":0,)"
            R"("MaxFailureRatio":0.0,"Order":""})");
  UpdateConfigWire quarter;
  // 0.25 is exact in binary floating point, so this check does not depend on rounding.
  quarter.max_failure_ratio = 0.25F;
  // The comma in the searched text marks the end of the number; extra digits after 0.25 would make
  // the search fail.
  EXPECT_NE(to_json(quarter).find(R"("MaxFailureRatio":0.25,)"), std::string::npos);
  // Nodes, Managers and Cluster are missing because the counts are zero and the cluster is absent.
  // RemoteManagers follows the other rule and shows null.
  EXPECT_EQ(to_json(SwarmInfoResponse{}),
            R"({"NodeID":"","NodeAddr":"","LocalNodeState":"","ControlAvailable":false,)"
            R"("Error":"","RemoteManagers":null})");
  EXPECT_EQ(to_json(JsonMessage{}), "{}");
  // One status set on an otherwise empty message gives exactly one key, so progress lines carry no
  // empty companions.
  JsonMessage pulling;
  pulling.status = "Pulling";
  EXPECT_EQ(to_json(pulling), R"({"status":"Pulling"})");
  EXPECT_EQ(to_json(IpamConfigWire{}), "{}");
  // Two limits are written at zero, but Pids is not. The service golden below sets it to 3, and
  // then the key appears.
  EXPECT_EQ(to_json(LimitWire{}), R"({"NanoCPUs":0,"MemoryBytes":0})");
  EXPECT_EQ(to_json(ErrorBody{"a\nb\"\x1f"}), R"({"message":"a\nb\"\u001f"})");
  // The optional list is written on its own, outside any record. With no key to leave out, absence
  // can only become null.
  EXPECT_EQ(to_json(InspectConfig{}.cmd), "null");
}

// Free-form JSON held inside a record must also give stable bytes, so its keys are sorted at each
// depth.
TEST(WireWrite, HeldJsonValuesComeOutOrderedByKey) {
  VolumeResponse v;
  // Keys are given out of order at three levels. Sorting turns z, a into a, z, then y, b into b,
  // y, then b, a into a, b. The array keeps its own order, with 2 first, and the inner null
  // survives.
  v.status = {{"z", 1}, {"a", nlohmann::json::parse(R"({"y":[2,{"b":3,"a":null}],"b":1.5})")}};
  // Sorting is by byte value, not alphabetical without case: "B" (0x42) comes before "a" (0x61),
  // which comes before "b" (0x62).
  v.labels = {{"b", ""}, {"B", ""}, {"a", ""}};
  EXPECT_EQ(to_json(v), R"({"Name":"","Driver":"","Mountpoint":"","CreatedAt":"",)"
                        R"("Status":{"a":{"b":1.5,"y":[2,{"a":null,"b":3}]},"z":1},)"
                        R"("Labels":{"B":"","a":"","b":""},"Scope":"","Options":{}})");
}

// Full texts are compared, so a renamed, moved, added or dropped key in this family fails here.
TEST(WireWrite, ContainerFamilyGolden) {
  ContainerSummaryResponse row;
  row.id = "c1";
  row.names = {"/web"};
  row.created = 1700000000;
  // The outer braces are the list and the inner ones a single port. Its address and public port
  // are absent, so only PrivatePort and Type are written.
  row.ports = {{{}, 80, {}, "tcp"}};
  row.network_settings.networks["bridge"] = EndpointSettings{"n1", "10.0.0.2", 24, "10.0.0.1", ""};
  // The second value is absent and leaves no key between Type and Source. The empty Mode is plain
  // text and is still written.
  row.mounts = {MountPoint{"bind", {}, "/a", "/b", "", true, "rprivate"}};
  // The row is wrapped in a list because that also checks the array form. Platform was never set
  // and ends the row as null, not as a missing key.
  EXPECT_EQ(to_json(std::vector<ContainerSummaryResponse>{row}),
            R"([{"Id":"c1","Names":["/web"],"Image":"","ImageID":"","Command":"",)"
            R"("Created":1700000000,"Ports":[{"PrivatePort":80,"Type":"tcp"}],"Labels":{},)"
            R"("State":"","Status":"","HostConfig":{"NetworkMode":""},"NetworkSettings":)"
            R"({"Networks":{"bridge":{"NetworkID":"n1","IPAddress":"10.0.0.2","IPPrefixLen":24,)"
            R"("Gateway":"10.0.0.1","MacAddress":""}}},"Mounts":[{"Type":"bind","Source":"/a",)"
            R"("Destination":"/b","Mode":"","RW":true,"Propagation":"rprivate"}],)"
            R"("Platform":null}])");
  ContainerInspectResponse inspect;
  // An empty but present command gives "Cmd":[], while the untouched Entrypoint next to it gives
  // null. The two must stay distinguishable.
  inspect.config.cmd = Strings{};
  // A default health record is enough to bring out the Health object, with its zero streak and an
  // empty Log list.
  inspect.state.health = ContainerHealthResponse{};
  // Some defaults are not blank: LogConfig starts with the type json-file. GroupAdd, Init,
  // MemorySwappiness and Ports are null when unset, whereas Binds, Env and Mounts are empty lists.
  EXPECT_EQ(to_json(inspect),
            R"({"Id":"","Created":"","Path":"","Args":[],"State":{"Status":"","Running":false,)"
            R"("Paused":false,"Restarting":false,"OOMKilled":false,"Dead":false,"Pid":0,)"
            R"("ExitCode":0,"Error":"","StartedAt":"","FinishedAt":"","Health":{"Status":"",)"
            R"("FailingStreak":0,"Log":[]}},"Image":"","Name":"","RestartCount":0,"Driver":"",)"
            R"("Platform":"","HostConfig":{"Binds":[],"Tmpfs":{},"PortBindings":{},)"
            R"("RestartPolicy":{"Name":"","MaximumRetryCount":0},"AutoRemove":false,)"
            R"("NetworkMode":"","Memory":0,"NanoCpus":0,)"
            R"("LogConfig":{"Type":"json-file","Config":{}},"ReadonlyRootfs":false,)"
            R"("GroupAdd":null,"Runtime":"","Init":null,"CgroupnsMode":"","Isolation":"",)"
            R"("VolumeDriver":"","MemorySwappiness":null},"Config":{"Hostname":"","User":"",)"
            R"("OpenStdin":false,"Tty":false,"ExposedPorts":{},"Env":[],"Cmd":[],)"
            R"("Entrypoint":null,"Image":"","WorkingDir":"","Labels":{}},"NetworkSettings":)"
            R"({"Bridge":"","Ports":null,"IPAddress":"","IPPrefixLen":0,"Gateway":"",)"
            R"("MacAddress":"","Networks":{}},"Mounts":[]})");
  // The keys inside ProcessConfig are lower case, unlike those around it. An exit code that was
  // never set is written as 0.
  EXPECT_EQ(to_json(ExecInspectResponse{}),
            R"({"ID":"","ContainerID":"","Running":false,"ExitCode":0,"Pid":0,)"
            R"("OpenStdin":false,"OpenStdout":false,"OpenStderr":false,"CanRemove":false,)"
            R"("DetachKeys":"","ProcessConfig":{"tty":false,"entrypoint":"","arguments":[],)"
            R"("privileged":false,"user":""}})");
}

// Covers the three top-level records of system.hpp, two of them in full and the information answer
// from its Swarm key onwards.
TEST(WireWrite, SystemFamilyGolden) {
  VersionResponse v;
  // The empty braces give default details, which still write all seven keys with empty text.
  v.components = {ComponentVersion{"Engine", "1", {}}};
  EXPECT_EQ(to_json(v),
            R"({"Platform":{"Name":""},"Components":[{"Name":"Engine","Version":"1",)"
            R"("Details":{"ApiVersion":"","Arch":"","BuildTime":"","GitCommit":"",)"
            R"("KernelVersion":"","MinAPIVersion":"","Os":""}}],"Version":"","ApiVersion":"",)"
            R"("MinAPIVersion":"","GitCommit":"","Os":"","Arch":"","KernelVersion":"",)"
            R"("BuildTime":""})");
  EventResponse e;
  // A negative time shows that the field is signed, and the untouched timeNano shows that zero is
  // kept.
  e.time = -1;
  EXPECT_EQ(to_json(e), R"({"Type":"","Action":"","Actor":{"ID":"","Attributes":{}},"scope":"",)"
                        R"("time":-1,"timeNano":0})");
  InfoResponse info;
  info.swarm.nodes = 2;
  // emplace() without arguments makes the optional hold an empty list, so the output changes from
  // null to [].
  info.swarm.remote_managers.emplace();
  // Compares only the tail, from the Swarm key to the closing brace. If the key were missing, find
  // would return npos and substr would throw, so the test could not pass by accident. Managers is
  // still zero and therefore absent.
  EXPECT_EQ(to_json(info).substr(to_json(info).find("\"Swarm\"")),
            R"("Swarm":{"NodeID":"","NodeAddr":"","LocalNodeState":"",)"
            R"("ControlAvailable":false,"Error":"","RemoteManagers":[],"Nodes":2},)"
            R"("Warnings":[]})");
}

TEST(WireWrite, ImageFamilyGolden) {
  // The progress detail has a first value of 1 and no second, so it shrinks to {"current":1}. The
  // other five fields are filled to fix the order of all six keys.
  JsonMessage m{"Downloading", "abc", JsonProgressDetail{1, {}},
                "[=> ]",       "e",   JsonErrorDetail{"e"}};
  EXPECT_EQ(to_json(m), R"({"status":"Downloading","id":"abc","progressDetail":{"current":1},)"
                        R"("progress":"[=> ]","error":"e","errorDetail":{"message":"e"}})");
  // The item's first field and the answer's last one are absent, and both vanish from the output
  // without a null.
  EXPECT_EQ(to_json(ImagesPruneResponse{{ImageDeleteResponseItem{{}, "sha256:1"}}, 5, {}}),
            R"({"ImagesDeleted":[{"Deleted":"sha256:1"}],"SpaceReclaimed":5})");
  // The inner braces make one default element, so the result is a list with one row and not an
  // empty list. Labels and Platform are null, while the tag and digest lists are [].
  EXPECT_EQ(to_json(std::vector<ImageSummaryResponse>{{}}),
            R"([{"Id":"","ParentId":"","RepoTags":[],"RepoDigests":[],"Created":0,"Size":0,)"
            R"("SharedSize":0,"VirtualSize":0,"Labels":null,"Containers":0,"Platform":null}])");
}

TEST(WireWrite, NetworkFamilyGolden) {
  NetworkResponse n;
  // The middle text is empty and its key is dropped, leaving Subnet directly followed by Gateway.
  n.ipam.config = {IpamConfigWire{"10.0.0.0/24", "", "10.0.0.1"}};
  // A default entry is written in full: its five keys appear with empty text under the container's
  // key "c".
  n.containers["c"] = NetworkContainerWire{};
  EXPECT_EQ(to_json(n),
            R"({"Name":"","Id":"","Created":"","Scope":"","Driver":"","EnableIPv6":false,)"
            R"("IPAM":{"Driver":"","Options":{},"Config":[{"Subnet":"10.0.0.0/24",)"
            R"("Gateway":"10.0.0.1"}]},"Internal":false,"Attachable":false,"Ingress":false,)"
            R"("ConfigFrom":{"Network":""},"ConfigOnly":false,"Containers":{"c":{"Name":"",)"
            R"("EndpointID":"","MacAddress":"","IPv4Address":"","IPv6Address":""}},)"
            R"("Options":{},"Labels":{}})");
  n.vni = 4096;
  // The golden above has no Vni key because the value was unset. Once set it comes last, which the
  // closing brace in the searched text proves.
  EXPECT_NE(to_json(n).find(R"("Labels":{},"Vni":4096})"), std::string::npos);
  EXPECT_EQ(to_json(NetworkCreateResponse{"n", ""}), R"({"Id":"n","Warning":""})");
}

TEST(WireWrite, ServiceFamilyGolden) {
  // The smallest service body: optional sections such as Resources and Placement are missing, but
  // Mode remains as {} although no mode is chosen.
  EXPECT_EQ(to_json(ServiceSpecWire{}),
            R"({"Name":"","Labels":{},"TaskTemplate":{"ContainerSpec":{"Image":"","TTY":false,)"
            R"("OpenStdin":false,"ReadOnly":false},"ForceUpdate":0},"Mode":{}})");
  ServiceResponse s;
  // Both modes are set in this test, which the record itself does not prevent. Global is assigned
  // first, yet Replicated is written first, since the field list decides the order.
  s.spec.mode.global = GlobalModeWire{};
  // A present false is not the same as absent: it gives "Init":false, where the default spec above
  // has no Init key.
  s.spec.task_template.container_spec.init = false;
  s.spec.task_template.container_spec.stop_grace_period = 10;
  // The file target is left at its defaults, which are not blank: UID and GID are the text "0" and
  // Mode is the number 292.
  s.spec.task_template.container_spec.secrets = {SecretReferenceWire{FileTargetWire{}, "i", "n"}};
  s.spec.task_template.placement = PlacementWire{};
  // Only the limits are given; the second part is absent and leaves no key beside Limits.
  s.spec.task_template.resources = ResourceRequirementsWire{LimitWire{1, 2, 3}, {}};
  s.spec.endpoint_spec = EndpointSpecWire{};
  s.spec.update_config = UpdateConfigWire{};
  // 0.1F is not exact, and widened to double it would print a long tail of digits. The expected
  // 0.1 shows that the value is written at single precision, in its shortest form.
  s.spec.update_config->max_failure_ratio = 0.1F;
  // Zero replicas is a real setting, so "Replicas":0 must not be dropped.
  s.spec.mode.replicated = ReplicatedModeWire{0};
  s.service_status = ServiceStatusWire{1, 2, 0};
  EXPECT_EQ(to_json(s),
            R"({"ID":"","Version":{"Index":0},"CreatedAt":"","UpdatedAt":"","Spec":{"Name":"",)"
            R"("Labels":{},"TaskTemplate":{"ContainerSpec":{"Image":"","TTY":false,)"
            R"("OpenStdin":false,"ReadOnly":false,"StopGracePeriod":10,"Secrets":[{"File":)"
            R"({"Name":"","UID":"0","GID":"0","Mode":292},"SecretID":"i","SecretName":"n"}],)"
            R"("Init":false},"Resources":{"Limits":{"NanoCPUs":1,"MemoryBytes":2,"Pids":3}},)"
            R"("Placement":{"MaxReplicas":0},"ForceUpdate":0},"Mode":{"Replicated":)"
            R"({"Replicas":0},"Global":{}},"UpdateConfig":{"Parallelism":0,"Delay":0,)"
            R"("FailureAction":"","Monitor":0,"MaxFailureRatio":0.1,"Order":""},)"
            R"("EndpointSpec":{}},"Endpoint":{"Spec":{}},"ServiceStatus":{"RunningTasks":1,)"
            R"("DesiredTasks":2,"CompletedTasks":0}})");
  TaskResponse t;
  // The exit code of 0 must be written, because a missing key would hide that the container ended
  // with success.
  t.status.container_status = TaskContainerStatusWire{"c", 7, 0};
  EXPECT_EQ(to_json(t),
            R"({"ID":"","Version":{"Index":0},"CreatedAt":"","UpdatedAt":"","Name":"",)"
            R"("Labels":{},"Spec":{"ContainerSpec":{"Image":"","TTY":false,"OpenStdin":false,)"
            R"("ReadOnly":false},"ForceUpdate":0},"ServiceID":"","Slot":0,"NodeID":"",)"
            R"("Status":{"Timestamp":"","State":"","Message":"","ContainerStatus":)"
            R"({"ContainerID":"c","PID":7,"ExitCode":0},"PortStatus":{}},"DesiredState":""})");
}

TEST(WireWrite, SwarmFamilyGolden) {
  // Pins the order that differs from the cluster section of the information answer: DataPathPort
  // follows SubnetSize here, and JoinTokens closes the object.
  EXPECT_EQ(to_json(SwarmResponse{}),
            R"({"ID":"","Version":{"Index":0},"CreatedAt":"","UpdatedAt":"","Spec":{"Name":"",)"
            R"("Labels":{},"Orchestration":{"TaskHistoryRetentionLimit":0},"Raft":)"
            R"({"SnapshotInterval":0,"LogEntriesForSlowFollowers":0,"ElectionTick":0,)"
            R"("HeartbeatTick":0},"Dispatcher":{"HeartbeatPeriod":0},"CAConfig":)"
            R"({"NodeCertExpiry":0,"ForceRotate":0},"TaskDefaults":{},"EncryptionConfig":)"
            R"({"AutoLockManagers":false}},"TLSInfo":{},"RootRotationInProgress":false,)"
            R"("DefaultAddrPool":[],"SubnetSize":0,"DataPathPort":0,"JoinTokens":)"
            R"({"Worker":"","Manager":""}})");
  NodeResponse n;
  n.spec.role = "manager";
  EXPECT_EQ(to_json(n),
            R"({"ID":"","Version":{"Index":0},"CreatedAt":"","UpdatedAt":"","Spec":)"
            R"({"Labels":{},"Role":"manager","Availability":""},"Description":{"Hostname":"",)"
            R"("Platform":{"Architecture":"","OS":""},"Resources":{"NanoCPUs":0,)"
            R"("MemoryBytes":0},"Engine":{"EngineVersion":"","Labels":{},"Plugins":[]}},)"
            R"("Status":{"State":"","Message":"","Addr":""}})");
  SecretResponse secret;
  // An empty JSON object counts as present and is written as {}. Labels and Data were never set
  // and do not appear.
  secret.spec.driver = nlohmann::json::object();
  EXPECT_EQ(to_json(secret),
            R"({"ID":"","Version":{"Index":0},"CreatedAt":"","UpdatedAt":"","Spec":)"
            R"({"Name":"","Driver":{}}})");
  ConfigResponse config;
  // The record holds Data as text and writes it unchanged; no encoding step happens on the way
  // out.
  config.spec.data = "YQ==";
  config.spec.labels = {{"k", "v"}};
  EXPECT_EQ(to_json(config),
            R"({"ID":"","Version":{"Index":0},"CreatedAt":"","UpdatedAt":"","Spec":)"
            R"({"Name":"","Labels":{"k":"v"},"Data":"YQ=="}})");
}

}  // namespace
}  // namespace vorn::api::types
