// Container-side request conversions: every refusal text and the values carried.
#include "vorn-api/convert/convert.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "vorn-api/server/body.hpp"
#include "vorn-base/codec/record.hpp"

namespace vorn::api::convert {
namespace {

using core::MountType;
using core::PortProtocol;
using core::RestartCondition;

// The image of a create body, named on the tests' own loopback registry (these bodies are only
// converted, but a name with no registry would mean one off this machine).
const std::string kCreateImage = "127.0.0.1:5000/t/alpine:3";
// Built from kCreateImage at start-up, so it must stay below it: within one file such constants
// are initialized in the order they are written. It carries no braces and no comma; the tests that
// join it to a row's own member add both.
const std::string kImageMember = R"("Image":")" + kCreateImage + '"';

// Builds the create record the way a request gives it, from JSON text through read_body, so the
// tables can hold bodies as clients write them.
types::ContainerCreateBody body_of(std::string_view json) {
  auto body = read_body<types::ContainerCreateBody>(json);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one. The unreadable body is printed and the failure stays recorded.
  EXPECT_TRUE(body) << json;
  // After a failed read the empty record lets the caller go on. It has no image, so a later "no
  // image specified" in the same test output is a result of the failed read.
  return body ? std::move(*body) : types::ContainerCreateBody{};
}

// The refusal text of a conversion that must fail ("" when it passed).
template <class T>
std::string refusal(const Converted<T>& result) {
  // Success maps to an empty text so that one column of a table can hold passing and failing rows,
  // both compared with a single EXPECT_EQ.
  if (result) return "";
  // Checked here so that a test going through this helper also pins the error kind. Tests that
  // hold a BackendError directly, as the one for check_cpus does, have to check the kind
  // themselves.
  EXPECT_EQ(result.error().kind(), BackendError::Kind::Invalid);
  return result.error().message();
}

// One row: a body and the container name given beside it. A name of {} means none was given, which
// is not the same input as the blank name "   " that one row passes.
struct CreateCase {
  std::string body;
  std::optional<std::string> name;
  std::string error;  // "" when the body passes
};

// Where a row holds several faults, the expected text fixes which check comes first. A blank image
// with the name "-bad" and Privileged set must report the image, and Privileged together with
// CapAdd must report Privileged. Moving a check in the converter can therefore fail this test even
// though each check still works.
TEST(ConvertCreate, RefusalsInOrder) {
  // A bare member without braces: each row that uses it adds the "{" and "}", and the text
  // appended to it has to start with its own comma.
  const std::string img = R"("Image":"alpine")";
  // Passing rows sit beside refused ones to mark the edge of a rule. CapAdd [] passes while
  // CapDrop ["ALL"] does not, MemorySwap -1 passes while 1 does not, and Memory 6291456, exactly 6
  // MiB, passes while 1024 does not. The name of 64 letters is one over the limit of 63.
  const std::vector<CreateCase> cases = {
      {R"({})", {}, "no image specified"},
      {R"({"Image":"  ","HostConfig":{"Privileged":true}})", "-bad", "no image specified"},
      {"{" + img + "}", "   ", ""},
      {"{" + img + "}", "web_1", ""},
      {"{" + img + "}", "-web",
       "invalid container name \"-web\": invalid name \"-web\": must match "
       "^[a-zA-Z0-9](?:[-_]*[A-Za-z0-9]+)*$ and be at most 63 characters"},
      {"{" + img + "}", std::string(64, 'a'),
       "invalid container name \"" + std::string(64, 'a') + "\": invalid name \"" +
           std::string(64, 'a') +
           "\": must match ^[a-zA-Z0-9](?:[-_]*[A-Za-z0-9]+)*$ and be at most 63 characters"},
      {"{" + img + R"(,"HostConfig":{"Privileged":true,"CapAdd":["NET_ADMIN"]}})",
       {},
       "HostConfig.Privileged is not supported by Vorn: jails have no privileged mode"},
      {"{" + img + R"(,"HostConfig":{"CapAdd":[]}})", {}, ""},
      {"{" + img + R"(,"HostConfig":{"CapDrop":["ALL"]}})",
       {},
       "HostConfig.CapAdd/CapDrop is not supported by Vorn: Linux capabilities do not exist on "
       "FreeBSD"},
      {"{" + img + R"(,"HostConfig":{"SecurityOpt":["x"]}})",
       {},
       "HostConfig.SecurityOpt is not supported by Vorn: seccomp/apparmor/selinux do not exist "
       "on FreeBSD"},
      {"{" + img + R"(,"HostConfig":{"Devices":[{}]}})",
       {},
       "HostConfig.Devices is not supported by Vorn: device mapping is governed by the jail "
       "devfs ruleset"},
      {"{" + img + R"(,"HostConfig":{"CgroupParent":"x"}})",
       {},
       "HostConfig.CgroupParent is not supported by Vorn: resource limits are enforced by "
       "rctl(8), not cgroups"},
      {"{" + img + R"(,"HostConfig":{"Sysctls":{"a":"b"}}})",
       {},
       "HostConfig.Sysctls is not supported by Vorn: per-jail sysctls are not configurable"},
      {"{" + img + R"(,"HostConfig":{"Ulimits":[{}]}})",
       {},
       "HostConfig.Ulimits is not supported by Vorn: use Memory/NanoCpus, which map to rctl(8) "
       "rules"},
      {"{" + img + R"(,"HostConfig":{"UTSMode":"host"}})",
       {},
       "HostConfig.PidMode/IpcMode/UTSMode/UsernsMode is not supported by Vorn: namespace "
       "sharing does not exist on FreeBSD jails"},
      {"{" + img + R"(,"HostConfig":{"ShmSize":1}})",
       {},
       "HostConfig.ShmSize is not supported by Vorn: jails have no /dev/shm tmpfs"},
      {"{" + img + R"(,"HostConfig":{"MemorySwap":-1,"ShmSize":0,"CpuShares":0}})", {}, ""},
      {"{" + img + R"(,"HostConfig":{"MemorySwap":1}})",
       {},
       "HostConfig.MemorySwap is not supported by Vorn: FreeBSD accounts swap separately from "
       "memory"},
      {"{" + img + R"(,"HostConfig":{"CpusetCpus":"0"}})",
       {},
       "HostConfig.CpusetCpus is not supported by Vorn: use NanoCpus, which maps to an rctl(8) "
       "pcpu limit"},
      {"{" + img + R"(,"HostConfig":{"Mounts":[{}]}})",
       {},
       "invalid HostConfig.Mounts entry: invalid mount target \"\": the destination must be an "
       "absolute path"},
      {"{" + img + R"(,"HostConfig":{"Mounts":[{"Type":"bind","Target":"/a"}]}})",
       {},
       "invalid HostConfig.Mounts entry: invalid bind mount: the source is empty"},
      {"{" + img +
           R"(,"HostConfig":{"Mounts":[{"Type":"bind","Source":"/a","Target":"/b",)"
           R"("BindOptions":{"Propagation":"rshared"}}]}})",
       {},
       "invalid HostConfig.Mounts entry: Mounts.BindOptions/VolumeOptions/TmpfsOptions is not "
       "supported by Vorn: mount propagation and driver options are not configurable"},
      {"{" + img + R"(,"HostConfig":{"Mounts":[7]}})",
       {},
       "invalid HostConfig.Mounts entry: invalid type: integer `7`, expected struct MountWire at "
       "line 1 column 1"},
      {"{" + img + R"(,"HostConfig":{"Memory":1024}})",
       {},
       "invalid HostConfig.Memory 1024: the smallest memory limit is 6 MiB (6291456 bytes)"},
      {"{" + img + R"(,"HostConfig":{"Memory":6291456,"LogConfig":{"Type":"","Config":{}}}})",
       {},
       ""},
      {"{" + img + R"(,"HostConfig":{"LogConfig":{"Type":"json-file","Config":null}}})", {}, ""},
      {"{" + img + R"(,"HostConfig":{"LogConfig":{"Type":"none"}}})",
       {},
       "HostConfig.LogConfig.Type \"none\" is not supported by Vorn: a container's output is "
       "always kept in its log files, which `docker logs` reads (the json-file driver)"},
      {"{" + img + R"(,"HostConfig":{"LogConfig":{"Type":"","Config":{"max-size":"1m"}}}})",
       {},
       "HostConfig.LogConfig.Config \"max-size\" is not supported by Vorn: the log files take "
       "no options (no size limit, no rotation)"},
      {"{" + img + R"(,"Entrypoint":[""]})",
       {},
       "no command specified: the entrypoint is cleared (Entrypoint [\"\"]) and Cmd is empty"},
      {"{" + img + R"(,"Entrypoint":[""],"Cmd":["true"]})", {}, ""},
      {"{" + img + R"(,"HostConfig":{"Runtime":"ocijail"}})", {}, ""},
      {"{" + img + R"(,"HostConfig":{"Runtime":"runc"}})",
       {},
       "unknown runtime \"runc\": Vorn only drives ocijail"},
      {"{" + img + R"(,"HostConfig":{"NetworkMode":"default"}})", {}, ""},
      {"{" + img + R"(,"HostConfig":{"NetworkMode":"host"}})",
       {},
       "network mode \"host\" is not supported: Vorn attaches containers to its own bridge "
       "network"},
      {"{" + img + R"(,"HostConfig":{"NetworkMode":"Bridge"}})",
       {},
       "network mode \"Bridge\" is not supported: Vorn attaches containers to its own bridge "
       "network"},
      {"{" + img + R"(,"HostConfig":{"RestartPolicy":{"Name":"always","MaximumRetryCount":3}}})",
       {},
       "maximum retry count can only be used with restart policy \"on-failure\""},
      {"{" + img + R"(,"HostConfig":{"RestartPolicy":{"Name":"Always"}}})",
       {},
       "invalid restart policy \"Always\": must be one of no, always, unless-stopped, "
       "on-failure"},
      {"{" + img + R"(,"HostConfig":{"AutoRemove":true,"RestartPolicy":{"Name":"no"}}})", {}, ""},
      {"{" + img + R"(,"HostConfig":{"AutoRemove":true,"RestartPolicy":{"Name":"on-failure"}}})",
       {},
       "conflicting options: AutoRemove and RestartPolicy cannot both be set"},
      {"{" + img + R"(,"ExposedPorts":{"80/sctp":{}}})",
       {},
       "invalid port specification \"80/sctp\": unsupported protocol \"sctp\" (Vorn supports "
       "tcp and udp)"},
      {"{" + img + R"(,"Volumes":{"data":{}}})",
       {},
       "invalid volume \"data\": the destination must be an absolute path"},
      {"{" + img + R"(,"HostConfig":{"Binds":["/a:/b:z"]}})",
       {},
       "invalid bind mount \"/a:/b:z\": unsupported mount option \"z\" (Vorn understands ro and "
       "rw)"},
      {"{" + img + R"(,"HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":"8080-8081"}]}}})",
       {},
       "invalid host port \"8080-8081\" for container port 80/tcp: expected a port number "
       "(ranges are not supported)"},
      {"{" + img + R"(,"OpenStdin":true,"AttachStdin":true})",
       {},
       "standard input (-i) is not supported"},
      {"{" + img + R"(,"AttachStdin":true})", {}, "standard input (-i) is not supported"},
      {"{" + img + R"(,"StopSignal":"SIGNOPE"})", {}, "invalid stop signal \"SIGNOPE\""},
      {"{" + img + R"(,"HostConfig":{"ExtraHosts":["db"]}})",
       {},
       "invalid extra host \"db\": expected \"name:address\""},
  };
  for (const auto& c : cases) {
    // EXPECT keeps the loop going, so one run reports all rows that differ. Rows that vary only in
    // the name print the same body; the two compared texts tell them apart.
    EXPECT_EQ(refusal(create_container_options(body_of(c.body), c.name, std::nullopt)), c.error)
        << c.body;
  }
}

// One body with many members at once, in the less usual spellings: Cmd as a plain string, a port
// without protocol, a null binding list, contradicting mount options, and blanks around the name
// and the platform.
TEST(ConvertCreate, CarriesValues) {
  auto opts = create_container_options(body_of(R"({
    "Image":" alpine ","Cmd":"sh","Entrypoint":["/bin/a","-x"],"Env":["A=1"],
    "WorkingDir":"","User":"www","Hostname":"h","Labels":{"k":"v"},
    "ExposedPorts":{"80":{},"53/udp":{}},"Volumes":{"/data":{}},
    "HostConfig":{"Binds":["cache:/var/cache:rw,ro","/src:/srv"],"Tmpfs":{"/run":"rw","/ro":"ro"},
      "PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"8080"},{"HostPort":""}],"81/tcp":null},
      "Memory":0,"NanoCpus":500000000,"RestartPolicy":{"Name":"on-failure","MaximumRetryCount":3}}})"),
                                       std::string(" web "), std::string(" freebsd/amd64 "));
  // ASSERT, because the lines below dereference the result. The message is built only on failure,
  // so error() is not called on a result that holds a value.
  ASSERT_TRUE(opts) << opts.error().message();
  // The image keeps its blanks although the name below loses them. Blanks count only for the check
  // that an image was given at all: "  " alone is refused as no image.
  EXPECT_EQ(opts->image, " alpine ");
  EXPECT_EQ(opts->name, "web");
  EXPECT_EQ(opts->platform, (core::Platform{"freebsd", "amd64"}));
  // A Cmd given as a plain string becomes a list of one element, the same form a JSON array gives.
  EXPECT_EQ(opts->cmd, std::vector<std::string>{"sh"});
  EXPECT_EQ(opts->entrypoint, (std::vector<std::string>{"/bin/a", "-x"}));
  // An empty WorkingDir means "not set" and becomes nullopt, so the options never carry "" as a
  // directory here.
  EXPECT_EQ(opts->working_dir, std::nullopt);
  EXPECT_EQ(opts->user, "www");
  ASSERT_EQ(opts->exposed_ports.size(), 2u);
  // The body writes 80 first, but the result follows the sorted order of the keys, so 53/udp comes
  // out ahead of 80.
  EXPECT_EQ(opts->exposed_ports[0], (ExposedPort{53, PortProtocol::Udp}));
  // The key "80" names no protocol and is taken as tcp.
  EXPECT_EQ(opts->exposed_ports[1], (ExposedPort{80, PortProtocol::Tcp}));
  ASSERT_EQ(opts->binds.size(), 2u);
  // In "rw,ro" the last option wins, hence read-only. The source "cache" does not start with a
  // slash, so it is a volume name and not a path.
  EXPECT_EQ(opts->binds[0], (core::Mount{MountType::Volume, "cache", "/var/cache", true}));
  EXPECT_EQ(opts->binds[1], (core::Mount{MountType::Bind, "/src", "/srv", false}));
  // A Volumes key has only a target. The missing source is what marks the volume as anonymous.
  EXPECT_EQ(opts->volumes,
            (std::vector<core::Mount>{{MountType::Volume, std::nullopt, "/data", false}}));
  // The order is that of the map's keys and not of the body: "/ro" sorts before "/run" because 'o'
  // comes before 'u'.
  EXPECT_EQ(opts->tmpfs,
            (std::vector<core::Mount>{{MountType::Tmpfs, std::nullopt, "/ro", true},
                                      {MountType::Tmpfs, std::nullopt, "/run", false}}));
  // Two mappings from two keys: both come from the list of 80/tcp, while the null list of 81/tcp
  // gives none.
  ASSERT_EQ(opts->port_bindings.size(), 2u);
  // An empty HostIp becomes nullopt, so it does not count as publishing on a specific address,
  // which would be refused.
  EXPECT_EQ(opts->port_bindings[0], (PortMapping{std::nullopt, 8080, 80, PortProtocol::Tcp}));
  // An empty HostPort is accepted and carried as host port 0, beside the container port 80 it
  // belongs to.
  EXPECT_EQ(opts->port_bindings[1], (PortMapping{std::nullopt, 0, 80, PortProtocol::Tcp}));
  // Memory 0 is the client's "unset". It must be dropped before the 6 MiB minimum is applied, or a
  // body without a limit would be refused.
  EXPECT_EQ(opts->memory, std::nullopt);
  EXPECT_EQ(opts->nano_cpus, 500000000);
  EXPECT_EQ(opts->restart_policy.condition, RestartCondition::OnFailure);
  EXPECT_EQ(opts->restart_policy.max_attempts, 3u);
  // The body says nothing about a delay or a window. Five seconds and a zero window are values the
  // conversion fills in itself, so changing them there has to be matched here.
  EXPECT_EQ(opts->restart_policy.delay, Duration::from_seconds(5));
  EXPECT_TRUE(opts->restart_policy.window.is_zero());
}

// Covers the settings that have no row in the test above, first with values and then with none, so
// that "not set" stays apart from "set to something empty".
TEST(ConvertCreate, CarriesTheRootDnsHostsAndStopSettings) {
  auto opts = create_container_options(body_of(R"({"Image":"a","StopSignal":"usr1","StopTimeout":3,
    "HostConfig":{"ReadonlyRootfs":true,"Dns":["10.0.0.2"],"DnsSearch":["corp"],
      "DnsOptions":["ndots:2"],"ExtraHosts":["db:10.1.2.3","v6:fd00::1","gw=10.0.0.1"]}})"),
                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(opts) << opts.error().message();
  EXPECT_TRUE(opts->read_only);
  EXPECT_EQ(opts->dns, (core::DnsConfig{{"10.0.0.2"}, {"corp"}, {"ndots:2"}}));
  EXPECT_EQ(opts->hosts, (std::vector<std::string>{"10.1.2.3 db", "fd00::1 v6", "10.0.0.1 gw"}));
  // The signal is checked, as SIGNOPE is refused in the table above, but it is handed on exactly
  // as the client spelled it, without upper case or a SIG prefix.
  EXPECT_EQ(opts->stop_signal, "usr1");
  EXPECT_EQ(opts->stop_timeout, Duration::from_seconds(3));
  auto plain = create_container_options(body_of(R"({"Image":"a","HostConfig":{"Dns":null}})"),
                                        std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->read_only);
  // A null Dns with no search list and no options leaves the whole DNS setting absent, instead of
  // giving a DnsConfig with three empty lists.
  EXPECT_EQ(plain->dns, std::nullopt);
  EXPECT_EQ(plain->stop_signal, std::nullopt);
  // An absent StopTimeout stays nullopt and is not turned into a duration of zero.
  EXPECT_EQ(plain->stop_timeout, std::nullopt);
}

// Every member of the create body and its HostConfig, given a value other than the one clients
// send for "unset", either reaches the options or is refused by its name: none is read and then
// dropped. A member added to either record without a row here fails the test.
TEST(ConvertCreate, EveryMemberIsUsedOrRefusedByItsName) {
  using Options = CreateContainerOptions;
  // One row per member. A row either proves that the value reaches the options, through `used`, or
  // that it is refused with a text naming it.
  struct MemberCase {
    std::string member;  // the key as the body spells it, "HostConfig." for the host members
    std::string json;    // the member with a value other than the unset one
    std::function<bool(const Options&)> used;  // none: the value is refused naming the member
    // Needed where the refusal talks about the feature and not the key, such as "standard input
    // (-i)" for OpenStdin. The default lets other rows leave it out.
    std::string named = "";                    // how a refusal names it, when not by its key
  };
  // An empty std::function tests as false, which is how the loop below recognizes a row that
  // expects a refusal.
  const auto refused = std::function<bool(const Options&)>{};
  // The value in a row has to differ from what the conversion gives without the member, or the
  // check at the end of the loop fails. The member HostConfig has no option of its own, so its row
  // is proved through Memory.
  const std::vector<MemberCase> cases = {
      {"Hostname", R"("Hostname":"box")", [](const Options& o) { return o.hostname == "box"; }},
      {"Domainname", R"("Domainname":"corp.example")", refused},
      {"User", R"("User":"1000:1000")", [](const Options& o) { return o.user == "1000:1000"; }},
      {"OpenStdin", R"("OpenStdin":true)", refused, "standard input (-i)"},
      {"AttachStdin", R"("AttachStdin":true)", refused, "standard input (-i)"},
      {"Tty", R"("Tty":true)", refused},
      {"ExposedPorts", R"("ExposedPorts":{"80/tcp":{}})",
       [](const Options& o) { return o.exposed_ports == std::vector<ExposedPort>{{80}}; }},
      {"Env", R"("Env":["A=1"])",
       [](const Options& o) { return o.env == std::vector<std::string>{"A=1"}; }},
      {"Cmd", R"("Cmd":["sh"])",
       [](const Options& o) { return o.cmd == std::vector<std::string>{"sh"}; }},
      {"Entrypoint", R"("Entrypoint":["/e"])",
       [](const Options& o) { return o.entrypoint == std::vector<std::string>{"/e"}; }},
      {"Image", R"("Image":"127.0.0.1:5000/t/other:1")",
       [](const Options& o) { return o.image == "127.0.0.1:5000/t/other:1"; }},
      {"Volumes", R"("Volumes":{"/data":{}})",
       [](const Options& o) { return o.volumes.size() == 1 && o.volumes[0].target == "/data"; }},
      {"WorkingDir", R"("WorkingDir":"/w")",
       [](const Options& o) { return o.working_dir == "/w"; }},
      {"Labels", R"("Labels":{"k":"v"})",
       [](const Options& o) {
         return o.labels == Labels{{"k", "v"}};
       }},
      {"StopSignal", R"("StopSignal":"SIGUSR1")",
       [](const Options& o) { return o.stop_signal == "SIGUSR1"; }},
      {"StopTimeout", R"("StopTimeout":7)",
       [](const Options& o) { return o.stop_timeout == Duration::from_seconds(7); }},
      {"Healthcheck", R"("Healthcheck":{"Test":["CMD","true"]})",
       [](const Options& o) { return o.healthcheck.has_value(); }},
      {"HostConfig", R"("HostConfig":{"Memory":8388608})",
       [](const Options& o) { return o.memory == 8388608; }},
      {"HostConfig.Binds", R"("HostConfig":{"Binds":["/a:/b"]})",
       [](const Options& o) { return o.binds.size() == 1; }},
      {"HostConfig.Mounts", R"("HostConfig":{"Mounts":[{"Type":"tmpfs","Target":"/t"}]})",
       [](const Options& o) { return o.tmpfs.size() == 1; }},
      {"HostConfig.LogConfig", R"("HostConfig":{"LogConfig":{"Type":"none"}})", refused},
      {"HostConfig.Tmpfs", R"("HostConfig":{"Tmpfs":{"/run":""}})",
       [](const Options& o) { return o.tmpfs.size() == 1; }},
      {"HostConfig.PortBindings",
       R"("HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":"8080"}]}})",
       [](const Options& o) {
         // The mapping leaves out its protocol, so it compares equal only if the default of
         // PortMapping is the tcp named in the key.
         return o.port_bindings == std::vector<PortMapping>{{std::nullopt, 8080, 80}};
       }},
      {"HostConfig.Memory", R"("HostConfig":{"Memory":8388608})",
       [](const Options& o) { return o.memory == 8388608; }},
      {"HostConfig.MemorySwap", R"("HostConfig":{"MemorySwap":1048576})", refused},
      {"HostConfig.NanoCpus", R"("HostConfig":{"NanoCpus":500000000})",
       [](const Options& o) { return o.nano_cpus == 500000000; }},
      {"HostConfig.CpuShares", R"("HostConfig":{"CpuShares":512})", refused},
      {"HostConfig.CpuQuota", R"("HostConfig":{"CpuQuota":50000})", refused},
      {"HostConfig.CpuPeriod", R"("HostConfig":{"CpuPeriod":100000})", refused},
      {"HostConfig.CpusetCpus", R"("HostConfig":{"CpusetCpus":"0"})", refused},
      {"HostConfig.MemoryReservation", R"("HostConfig":{"MemoryReservation":1048576})", refused},
      {"HostConfig.BlkioWeight", R"("HostConfig":{"BlkioWeight":500})", refused},
      {"HostConfig.OomScoreAdj", R"("HostConfig":{"OomScoreAdj":100})", refused},
      {"HostConfig.PublishAllPorts", R"("HostConfig":{"PublishAllPorts":true})", refused},
      {"HostConfig.RestartPolicy", R"("HostConfig":{"RestartPolicy":{"Name":"always"}})",
       [](const Options& o) { return o.restart_policy.condition == RestartCondition::Any; }},
      {"HostConfig.AutoRemove", R"("HostConfig":{"AutoRemove":true})",
       [](const Options& o) { return o.auto_remove; }},
      {"HostConfig.NetworkMode", R"("HostConfig":{"NetworkMode":"host"})", refused,
       "network mode \"host\""},
      {"HostConfig.Privileged", R"("HostConfig":{"Privileged":true})", refused},
      {"HostConfig.CapAdd", R"("HostConfig":{"CapAdd":["NET_ADMIN"]})", refused},
      {"HostConfig.CapDrop", R"("HostConfig":{"CapDrop":["ALL"]})", refused},
      {"HostConfig.SecurityOpt", R"("HostConfig":{"SecurityOpt":["x"]})", refused},
      {"HostConfig.Devices", R"("HostConfig":{"Devices":[{}]})", refused},
      {"HostConfig.CgroupParent", R"("HostConfig":{"CgroupParent":"x"})", refused},
      {"HostConfig.Sysctls", R"("HostConfig":{"Sysctls":{"a":"b"}})", refused},
      {"HostConfig.Ulimits", R"("HostConfig":{"Ulimits":[{}]})", refused},
      {"HostConfig.PidMode", R"("HostConfig":{"PidMode":"host"})", refused},
      {"HostConfig.IpcMode", R"("HostConfig":{"IpcMode":"host"})", refused},
      {"HostConfig.UTSMode", R"("HostConfig":{"UTSMode":"host"})", refused},
      {"HostConfig.UsernsMode", R"("HostConfig":{"UsernsMode":"host"})", refused},
      {"HostConfig.ShmSize", R"("HostConfig":{"ShmSize":67108864})", refused},
      {"HostConfig.Runtime", R"("HostConfig":{"Runtime":"runc"})", refused,
       "unknown runtime \"runc\""},
      {"HostConfig.PidsLimit", R"("HostConfig":{"PidsLimit":100})", refused},
      {"HostConfig.ReadonlyRootfs", R"("HostConfig":{"ReadonlyRootfs":true})",
       [](const Options& o) { return o.read_only; }},
      {"HostConfig.Dns", R"("HostConfig":{"Dns":["10.0.0.2"]})",
       [](const Options& o) { return o.dns && o.dns->nameservers.size() == 1; }},
      {"HostConfig.DnsSearch", R"("HostConfig":{"DnsSearch":["corp"]})",
       [](const Options& o) { return o.dns && o.dns->search == std::vector<std::string>{"corp"}; }},
      {"HostConfig.DnsOptions", R"("HostConfig":{"DnsOptions":["ndots:2"]})",
       [](const Options& o) {
         // The test of o.dns comes first because the setting is optional. The row also shows that
         // options alone, without a nameserver or a search domain, are enough to create it.
         return o.dns && o.dns->options == std::vector<std::string>{"ndots:2"};
       }},
      {"HostConfig.ExtraHosts", R"("HostConfig":{"ExtraHosts":["db:10.1.2.3"]})",
       [](const Options& o) { return o.hosts.size() == 1; }},
      {"MacAddress", R"("MacAddress":"02:42:ac:11:00:02")", refused},
      {"HostConfig.GroupAdd", R"("HostConfig":{"GroupAdd":["1000"," 20"]})",
       [](const Options& o) {
         // The second group is sent as " 20" with a leading blank, so the row also pins that
         // entries are trimmed.
         return o.groups == std::vector<std::string>{"1000", "20"};
       }},
      {"HostConfig.Links", R"("HostConfig":{"Links":["db:db"]})", refused},
      {"HostConfig.Init", R"("HostConfig":{"Init":true})", refused},
      {"HostConfig.CgroupnsMode", R"("HostConfig":{"CgroupnsMode":"private"})", refused},
      {"HostConfig.VolumeDriver", R"("HostConfig":{"VolumeDriver":"flocker"})", refused,
       "volume driver \"flocker\""},
      {"HostConfig.MemorySwappiness", R"("HostConfig":{"MemorySwappiness":60})", refused},
      {"HostConfig.Isolation", R"("HostConfig":{"Isolation":"hyperv"})", refused},
      {"HostConfig.DeviceCgroupRules", R"("HostConfig":{"DeviceCgroupRules":["c 1:3 mr"]})",
       refused},
  };
  // The names are taken from the records' own field tables and not from a list kept here. That is
  // how a member added to a record is noticed without touching this test.
  std::set<std::string> members;
  rec::for_each_field(rec::table_of<types::ContainerCreateBody>(),
                      [&](const auto& f, auto) { members.emplace(f.key); });
  rec::for_each_field(rec::table_of<types::HostConfigBody>(), [&](const auto& f, auto) {
    // The prefix keeps the host members apart from those of the outer body and matches the
    // spelling used in the rows.
    members.emplace("HostConfig." + std::string(f.key));
  });
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.member);
  for (const auto& member : members) {
    // EXPECT, so that a single run names all members still lacking a row.
    EXPECT_TRUE(covered.contains(member)) << member << " has no row: is it used or refused?";
  }
  // The baseline is a body with nothing but an image. It is converted once and used below to show
  // that a row's check is false when its member is absent.
  const auto plain = create_container_options(body_of("{" + kImageMember + "}"), {}, {});
  ASSERT_TRUE(plain);
  for (const auto& c : cases) {
    std::string json = c.json;
    // Without an image the conversion would stop at "no image specified" before reaching the
    // member under test. The Image row brings its own, and a second one would repeat the key in
    // the object.
    if (c.member != "Image") json += "," + kImageMember;
    const auto out = create_container_options(body_of("{" + json + "}"), {}, {});
    if (!c.used) {
      const std::string text = refusal(out);
      // Cuts "HostConfig.CapAdd" down to "CapAdd". For a name without a dot, such as "Tty", find
      // returns npos, and npos + 1 wraps to 0, so substr keeps the whole name.
      const std::string name = c.named.empty() ? c.member.substr(c.member.find('.') + 1) : c.named;
      // A search instead of a full comparison, because some refusals cover several members:
      // "HostConfig.CapAdd/CapDrop" has to satisfy both rows. If the body passes by mistake, the
      // text is "" and the search finds nothing, so the row fails.
      EXPECT_NE(text.find(name), std::string::npos) << c.member << ": " << text;
      // A refused result holds no options, so the checks below must not dereference it.
      continue;
    }
    // ASSERT, because the next line dereferences the result. The first row wrongly refused
    // therefore ends the test.
    ASSERT_TRUE(out) << c.member << ": " << out.error().message();
    EXPECT_TRUE(c.used(*out)) << c.member << " was read and dropped";
    // Guards the row itself: a check that is already true for the baseline would also pass if the
    // member were read and dropped, and so would prove nothing.
    EXPECT_FALSE(c.used(*plain)) << c.member << ": its check holds without it";
  }
}

// Values outside what a field means, negative ones included, are refused by the field's name;
// the values clients send for "unset" pass.
TEST(ConvertCreate, OutOfRangeValuesAreRefusedByName) {
  // Unlike CreateCase there is no name, and the text holds only the members under test; the loop
  // adds the image and the braces.
  struct RangeCase {
    std::string json;
    std::string error;  // "" when it passes
  };
  // CpuShares, CpuQuota and CpuPeriod share one text apart from the field name, so the rows pass
  // only the name.
  const auto cpu = [](const char* field) {
    return fmt::format(
        "HostConfig.{} is not supported by Vorn: use NanoCpus, which maps to an rctl(8) pcpu "
        "limit",
        field);
  };
  const std::string pids =
      "HostConfig.PidsLimit is not supported by Vorn: process caps are not mapped to rctl(8)";
  const std::string swap =
      "HostConfig.MemorySwap is not supported by Vorn: FreeBSD accounts swap separately from "
      "memory";
  const std::string oom =
      "HostConfig.OomScoreAdj is not supported by Vorn: FreeBSD has no per-process OOM score";
  // Rows stand in groups around each field's "unset" values. PidsLimit passes with 0, -1 and null
  // but not with -5; MemorySwap passes with -1 but not with -5. Group and user ids end at
  // 4294967294, because 4294967295 is -1 in 32 bits. Host ports are owned per protocol, so 53/udp
  // and 53/tcp may both take port 53, while two container ports on 8080/tcp may not.
  const std::vector<RangeCase> cases = {
      {R"("HostConfig":{"CpuShares":-1})", cpu("CpuShares")},
      {R"("HostConfig":{"CpuQuota":-5})", cpu("CpuQuota")},
      {R"("HostConfig":{"CpuPeriod":-5})", cpu("CpuPeriod")},
      {R"("HostConfig":{"PidsLimit":-5})", pids},
      {R"("HostConfig":{"PidsLimit":0})", ""},
      {R"("HostConfig":{"PidsLimit":-1})", ""},
      {R"("HostConfig":{"PidsLimit":null})", ""},
      {R"("HostConfig":{"MemorySwap":-5})", swap},
      {R"("HostConfig":{"MemorySwap":-1})", ""},
      {R"("HostConfig":{"ShmSize":-1})",
       "HostConfig.ShmSize is not supported by Vorn: jails have no /dev/shm tmpfs"},
      {R"("HostConfig":{"MemoryReservation":-1})",
       "HostConfig.MemoryReservation is not supported by Vorn: rctl(8) has no soft memory limit; "
       "use Memory"},
      {R"("HostConfig":{"BlkioWeight":70000})",
       "HostConfig.BlkioWeight is not supported by Vorn: block I/O weights are not mapped to "
       "rctl(8)"},
      {R"("HostConfig":{"OomScoreAdj":5000})", oom},
      {R"("HostConfig":{"OomScoreAdj":-5000})", oom},
      {R"("HostConfig":{"OomScoreAdj":0,"BlkioWeight":0,"CpuPeriod":0,"MemoryReservation":0})", ""},
      {R"("User":"-1")", "invalid User \"-1\": \"-1\" is not a user or group id (0 to 4294967294)"},
      {R"("User":"4294967296")",
       "invalid User \"4294967296\": \"4294967296\" is not a user or group id (0 to "
       "4294967294)"},
      {R"("User":"1000:-1")",
       "invalid User \"1000:-1\": \"-1\" is not a user or group id (0 to 4294967294)"},
      {R"("User":"4294967294:0")", ""},
      {R"("User":"www")", ""},
      {R"("User":"")", ""},
      {R"("StopTimeout":-1)", "invalid StopTimeout -1: must not be negative"},
      {R"("Tty":false,"Domainname":"")", ""},
      {R"("HostConfig":{"PortBindings":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"34080"}]}})",
       "invalid port binding \"127.0.0.1:34080\" of container port 8080/tcp: publishing on a "
       "specific address (127.0.0.1) is not supported: the port would be published on every "
       "address; publish without an address or not at all"},
      {R"("HostConfig":{"PortBindings":{"53/udp":[{"HostIp":"::1","HostPort":""}]}})",
       "invalid port binding \"::1:\" of container port 53/udp: publishing on a specific "
       "address (::1) is not supported: the port would be published on every address; publish "
       "without an address or not at all"},
      {R"("HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},)"
       R"({"HostIp":"::","HostPort":"8081"}]}})",
       ""},
      // The values the stock CLI sends for "unset" on every create.
      {R"("MacAddress":"","HostConfig":{"GroupAdd":null,"Links":null,"Init":false,)"
       R"("CgroupnsMode":"","VolumeDriver":"","MemorySwappiness":-1,"Isolation":"",)"
       R"("DeviceCgroupRules":null})",
       ""},
      {R"("HostConfig":{"VolumeDriver":"local","Isolation":"default","MemorySwappiness":null})",
       ""},
      {R"("HostConfig":{"MemorySwappiness":0})",
       "HostConfig.MemorySwappiness is not supported by Vorn: FreeBSD has no per-process "
       "swappiness"},
      {R"("HostConfig":{"GroupAdd":["staff"]})",
       "invalid HostConfig.GroupAdd entry \"staff\": a supplementary group is a numeric group id "
       "(0 to 4294967294); group names are not resolved from the image"},
      {R"("HostConfig":{"GroupAdd":["4294967295"]})",
       "invalid HostConfig.GroupAdd entry \"4294967295\": a supplementary group is a numeric "
       "group id (0 to 4294967294); group names are not resolved from the image"},
      {R"("HostConfig":{"Tmpfs":{"/t":"rw,size=3M"}})",
       "HostConfig.Tmpfs option \"size=3M\" of /t is not supported by Vorn: a tmpfs mount takes "
       "only ro or rw (its size is not limited)"},
      // One host port has one owner, the container's own other ports included; the same
      // binding given for both wildcard addresses is one.
      {R"("HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":"8080"}],)"
       R"("81/tcp":[{"HostPort":"8080"}]}})",
       "host port 8080/tcp is published twice, for container ports 80/tcp and 81/tcp: a host "
       "port has one owner"},
      {R"("HostConfig":{"PortBindings":{"53/udp":[{"HostPort":"53"}],"53/tcp":[{"HostPort":"53"}]}})",
       ""},
      {R"("HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},)"
       R"({"HostIp":"::","HostPort":"8080"}]}})",
       ""},
      {R"("HostConfig":{"RestartPolicy":{"Name":"unless-stopped"}})",
       "invalid restart policy \"unless-stopped\": unless-stopped has no equivalent in Vorn's "
       "restart supervisor (use always or on-failure)"},
  };
  for (const auto& c : cases) {
    // The image comes first and the comma is added here, so a row's text starts directly with its
    // member and must not be empty.
    const std::string body = "{" + kImageMember + "," + c.json + "}";
    EXPECT_EQ(refusal(create_container_options(body_of(body), std::nullopt, std::nullopt)), c.error)
        << body;
  }
}

// Covers the names that are accepted. The match is by exact case: "Always" is refused in the table
// of refusals, and "unless-stopped" is refused with a text of its own.
TEST(ConvertCreate, RestartPolicyNames) {
  const std::vector<std::pair<std::string, RestartCondition>> cases = {
      {"", RestartCondition::None},
      {"no", RestartCondition::None},
      {"always", RestartCondition::Any},
      {"on-failure", RestartCondition::OnFailure}};
  for (const auto& [name, condition] : cases) {
    auto opts = create_container_options(
        body_of(R"({"Image":"a","HostConfig":{"RestartPolicy":{"Name":")" + name + "\"}}}"),
        std::nullopt, std::nullopt);
    ASSERT_TRUE(opts) << name;
    EXPECT_EQ(opts->restart_policy.condition, condition) << name;
  }
  // A body with no HostConfig at all ends in the same condition as the names "" and "no".
  auto none = create_container_options(body_of(R"({"Image":"a"})"), std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->restart_policy.condition, RestartCondition::None);
}

// Checks the contents of the healthcheck, where the member table above only checks that one is
// present.
TEST(ConvertCreateContainer, CarriesTheHealthcheck) {
  auto opts = create_container_options(
      body_of(R"({"Image":"a","Healthcheck":{"Test":["CMD-SHELL","test -f /tmp/ok"],)"
              R"("Interval":1000000000,"Retries":2}})"),
      std::nullopt, std::nullopt);
  ASSERT_TRUE(opts);
  ASSERT_TRUE(opts->healthcheck.has_value());
  // The test command is carried whole, with its leading "CMD-SHELL" word still in place.
  EXPECT_EQ(opts->healthcheck->test, (std::vector<std::string>{"CMD-SHELL", "test -f /tmp/ok"}));
  // Interval is sent in nanoseconds: 1000000000 ns are the 1000 ms expected here.
  EXPECT_TRUE(opts->healthcheck->interval == Duration::from_millis(1000));
  EXPECT_EQ(opts->healthcheck->retries, 2u);
  // No Healthcheck member must stay nullopt, distinct from a healthcheck whose fields are empty.
  auto without = create_container_options(body_of(R"({"Image":"a"})"), std::nullopt, std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->healthcheck.has_value());
}

TEST(ConvertBind, Table) {
  struct Case {
    std::string bind;
    std::string error;
    // Compared only when the bind parses; the refused rows fill it with {}.
    core::Mount mount;
  };
  // Empty options are skipped and the last one wins: "ro,,rw" gives a writable mount, "rw,ro" a
  // read-only one. Only a source starting with "/" becomes a bind; anything else has to be a valid
  // volume name, which is why "./data" is refused for its first character and "a/b" for its slash.
  // "/a:/b:ro:x" has four parts and fails on its form, before its options matter.
  const std::vector<Case> cases = {
      {"/data:/srv", "", {MountType::Bind, "/data", "/srv", false}},
      // A relative source is no bind (the daemon has no folder it could be relative to), and
      // no volume name either.
      {"./data:/srv:ro",
       "invalid bind mount \"./data:/srv:ro\": the source must be an absolute path or a volume "
       "name, and \"./data\" is no volume name: it must start with an ASCII letter or digit",
       {}},
      {"../../:/host",
       "invalid bind mount \"../../:/host\": the source must be an absolute path or a volume "
       "name, and \"../../\" is no volume name: it must start with an ASCII letter or digit",
       {}},
      {"a/b:/srv",
       "invalid bind mount \"a/b:/srv\": the source must be an absolute path or a volume name, "
       "and \"a/b\" is no volume name: it may only contain ASCII letters, digits, '-', '_', and "
       "'.'",
       {}},
      {"cache:/var/cache:rw,ro", "", {MountType::Volume, "cache", "/var/cache", true}},
      {"/a:/b:ro,,rw", "", {MountType::Bind, "/a", "/b", false}},
      {"/a:b", "invalid bind mount \"/a:b\": the destination must be an absolute path", {}},
      {":/b", "invalid bind mount \":/b\": the source is empty", {}},
      {"/a:/b:z",
       "invalid bind mount \"/a:/b:z\": unsupported mount option \"z\" (Vorn understands ro and "
       "rw)",
       {}},
      {"/a",
       "invalid bind mount \"/a\": expected \"source:destination\" or "
       "\"source:destination:options\"",
       {}},
      {"/a:/b:ro:x",
       "invalid bind mount \"/a:/b:ro:x\": expected \"source:destination\" or "
       "\"source:destination:options\"",
       {}},
  };
  for (const auto& c : cases) {
    const auto m = parse_bind(c.bind);
    EXPECT_EQ(refusal(m), c.error) << c.bind;
    // The mount may be read only if there is one. If a row that should be refused passes, the
    // comparison of texts above has already reported it.
    if (m) {
      EXPECT_EQ(*m, c.mount) << c.bind;
    }
  }
}

// Tests the key parser alone. Its refusals quote the whole key, so a message reads the same
// whether the key came from ExposedPorts or from PortBindings.
TEST(ConvertPortKey, Table) {
  struct Case {
    std::string key;
    std::string error;
    // The defaults let a refused row stop after its error text.
    std::uint16_t port = 0;
    PortProtocol protocol = PortProtocol::Tcp;
  };
  // "x/" has a bad port and an empty protocol, and the expected text shows that the protocol is
  // checked first. "65536" is one more than 16 bits can hold and has to be refused, not wrapped to
  // 0. A leading "+" and an upper-case protocol are accepted.
  const std::vector<Case> cases = {
      {"80", "", 80, PortProtocol::Tcp},
      {"80/TCP", "", 80, PortProtocol::Tcp},
      {"53/udp", "", 53, PortProtocol::Udp},
      {"+8", "", 8, PortProtocol::Tcp},
      {"80/sctp",
       "invalid port specification \"80/sctp\": unsupported protocol \"sctp\" (Vorn supports tcp "
       "and udp)"},
      {"x/",
       "invalid port specification \"x/\": unsupported protocol \"\" (Vorn supports tcp and "
       "udp)"},
      {"80-90/tcp",
       "invalid port specification \"80-90/tcp\": \"80-90\" is not a port number (port ranges "
       "are not supported)"},
      {"0/tcp", "invalid port specification \"0/tcp\": port 0 is not a valid container port"},
      {"65536",
       "invalid port specification \"65536\": \"65536\" is not a port number (port ranges are "
       "not supported)"},
  };
  for (const auto& c : cases) {
    const auto p = parse_port_key(c.key);
    EXPECT_EQ(refusal(p), c.error) << c.key;
    if (p) {
      // The result carries both the number and the protocol, and both are compared, so a key that
      // loses its protocol and falls back to tcp would show up in the 53/udp row.
      EXPECT_EQ(*p, std::pair(c.port, c.protocol)) << c.key;
    }
  }
}

// Calls port_bindings directly, with the map that a body's PortBindings member turns into.
TEST(ConvertPortBindings, NullListGivesNothingButKeyIsChecked) {
  std::map<std::string, std::optional<std::vector<types::PortBindingBody>>> in;
  // nullopt is the form of a JSON null: the container port is named but nothing is bound to it.
  in["80/tcp"] = std::nullopt;
  auto out = port_bindings(in);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  // The list is empty, so nothing would be published, yet the key must still be parsed and
  // refused. In the map "0" sorts ahead of "80/tcp", whose entry is still present.
  in["0"] = std::vector<types::PortBindingBody>{};
  EXPECT_EQ(refusal(port_bindings(in)),
            "invalid port specification \"0\": port 0 is not a valid container port");
}

// Every form a client names a mount in becomes one mount: a Volumes key that a bind or a mount
// already targets is that mount (python3-docker names every bind's target there), the others are
// anonymous volumes; HostConfig.Mounts takes binds, named and anonymous volumes and tmpfs.
TEST(ConvertCreate, EachMountFormGivesOneMountPerTarget) {
  // Six Volumes keys meet one bind and four mounts. /p is taken by the bind, and /b, /v, /anon and
  // /t by the mounts, which leaves only /x to become an anonymous volume from its key.
  const auto converted = create_container_options(
      body_of(R"({"Image":"a","Volumes":{"/p":{},"/b":{},"/v":{},"/anon":{},"/x":{},"/t":{}},)"
              R"("HostConfig":{"Binds":["pyv3:/p:rw"],"Mounts":[)"
              R"({"Type":"bind","Source":"/h","Target":"/b","ReadOnly":true},)"
              R"({"Type":"volume","Source":"v","Target":"/v"},)"
              R"({"Type":"volume","Target":"/anon"},{"Type":"tmpfs","Target":"/t"}]}})"),
      std::nullopt, std::nullopt);
  ASSERT_TRUE(converted) << converted.error().message();
  // Six targets give six mounts. If a covered key such as /p were kept as well, the same target
  // would be mounted twice, the second time with an empty volume. The list is compared in order,
  // with the tmpfs mount last.
  EXPECT_EQ(converted->mounts(),
            (std::vector<core::Mount>{{MountType::Volume, "pyv3", "/p", false},
                                      {MountType::Bind, "/h", "/b", true},
                                      {MountType::Volume, "v", "/v", false},
                                      {MountType::Volume, std::nullopt, "/anon", false},
                                      {MountType::Volume, std::nullopt, "/x", false},
                                      {MountType::Tmpfs, std::nullopt, "/t", false}}));
}

// A CPU limit an engine refuses: beyond the host's CPUs or below a hundredth of one.
TEST(ConvertCreate, CpuLimitsBeyondTheHostAreRefused) {
  // One text serves both ends of the range. The 15 in it is the host count passed to check_cpus
  // below.
  const std::string refused =
      "Range of CPUs is from 0.01 to 15.00, as there are only 15 CPUs "
      "available";
  // No limit given means nothing to check.
  EXPECT_EQ(check_cpus(std::nullopt, 15), std::nullopt);
  // Exactly 15 CPUs, at 1'000'000'000 nano CPUs each, on a host with 15: the upper end is allowed.
  EXPECT_EQ(check_cpus(15'000'000'000, 15), std::nullopt);
  // Exactly a hundredth of a CPU: the lower end is allowed too.
  EXPECT_EQ(check_cpus(10'000'000, 15), std::nullopt);
  // With a host count of 0 the check is off, so even a limit of 100 CPUs passes.
  EXPECT_EQ(check_cpus(100'000'000'000, 0), std::nullopt);
  // One nano CPU above the upper end, far above it, and one below the lower end. The LL suffix is
  // needed on all three, since the element type of a braced list can be deduced only if its values
  // share one type.
  for (const std::int64_t nanos : {15'000'000'001LL, 100'000'000'000LL, 9'999'999LL}) {
    // The function returns the error itself and not a Converted, so here a value means refused,
    // and the kind and the text are compared by hand.
    const auto error = check_cpus(nanos, 15);
    ASSERT_TRUE(error) << nanos;
    EXPECT_EQ(error->kind(), BackendError::Kind::Invalid);
    EXPECT_EQ(error->message(), refused);
  }
}

TEST(ConvertTmpfsAndVolumes, Table) {
  // The result is compared with the list directly. A result holding an error is unequal to any
  // list, so this also checks that the conversion passed. An empty option text gives a writable
  // mount.
  EXPECT_EQ(tmpfs_mounts({{"/run", "rw"}, {"/x", "ro"}, {"/y", ""}}),
            (std::vector<core::Mount>{{MountType::Tmpfs, std::nullopt, "/run", false},
                                      {MountType::Tmpfs, std::nullopt, "/x", true},
                                      {MountType::Tmpfs, std::nullopt, "/y", false}}));
  // The first option is fine and the second is not. The refusal must name the offending option and
  // its mount, and not the whole "ro,noexec".
  EXPECT_EQ(refusal(tmpfs_mounts({{"/x", "ro,noexec"}})),
            "HostConfig.Tmpfs option \"noexec\" of /x is not supported by Vorn: a tmpfs mount "
            "takes only ro or rw (its size is not limited)");
  // An empty key is no absolute path. Its value is JSON null here, where bodies send {}, and has
  // no part in the outcome.
  EXPECT_EQ(refusal(anonymous_volumes({{"", nullptr}})),
            "invalid volume \"\": the destination must be an absolute path");
}

TEST(ConvertExec, Table) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The Tty row has no command either, so it fixes that the terminal is checked before the
  // command. An empty string as Cmd passes where an empty array does not, because a string counts
  // as one word even when it is empty.
  const std::vector<Case> cases = {
      {R"({"Tty":true})", "tty not supported yet"},
      {R"({"Privileged":true,"Cmd":["sh"]})",
       "privileged exec is not supported by Vorn: jails have no privileged mode"},
      {R"({})", "no command specified"},
      {R"({"Cmd":[]})", "no command specified"},
      {R"({"Cmd":""})", ""},
      {R"({"Cmd":"sh"})", ""},
  };
  for (const auto& c : cases) {
    auto body = read_body<types::ExecCreateBody>(c.body);
    // ASSERT, because the next line moves the record out of the result.
    ASSERT_TRUE(body);
    EXPECT_EQ(refusal(exec_config(std::move(*body))), c.error) << c.body;
  }
  auto cfg = exec_config(*read_body<types::ExecCreateBody>(R"({"Cmd":"sh","WorkingDir":""})"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->cmd, std::vector<std::string>{"sh"});
  EXPECT_EQ(cfg->working_dir, std::nullopt);
  // The body names neither stream, and then both are attached; otherwise an exec without flags
  // would show no output.
  EXPECT_TRUE(cfg->attach_stdout && cfg->attach_stderr);
  auto err_only =
      exec_config(*read_body<types::ExecCreateBody>(R"({"Cmd":"sh","AttachStderr":true})"));
  ASSERT_TRUE(err_only);
  // Once a body names one stream, only that one is attached. The default of both applies only when
  // neither is asked for.
  EXPECT_FALSE(err_only->attach_stdout);
  EXPECT_TRUE(err_only->attach_stderr);
}

TEST(ConvertLogs, Tail) {
  struct Case {
    std::optional<std::string> tail;
    std::string error;
    // nullopt means no limit and differs from 0, which asks for no lines at all.
    std::optional<std::uint64_t> lines = std::nullopt;
  };
  // The text is trimmed before it is matched and quoted, so " ALL " is reported as "ALL"; it is
  // refused because only lower-case "all" is known. The twenty nines exceed the largest 64-bit
  // number, 18446744073709551615, and must be refused instead of wrapping or being cut to a limit.
  const std::vector<Case> cases = {
      {std::nullopt, "", std::nullopt},
      {"all", "", std::nullopt},
      {"  ", "", std::nullopt},
      {"10", "", 10},
      {"+10", "", 10},
      {"0", "", 0},
      {"-1", "invalid tail \"-1\": expected a line count or \"all\""},
      {" ALL ", "invalid tail \"ALL\": expected a line count or \"all\""},
      {"99999999999999999999",
       "invalid tail \"99999999999999999999\": expected a line count or \"all\""},
  };
  for (const auto& c : cases) {
    // One stream is switched on so that the row reaches the tail; with none, the refusal would be
    // about the streams.
    const auto o = log_options(false, true, false, c.tail, false, std::nullopt, std::nullopt);
    EXPECT_EQ(refusal(o), c.error) << c.tail.value_or("<none>");
    if (o) {
      EXPECT_EQ(o->tail, c.lines);
    }
  }
  // No stream and a bad tail together: the stream is checked first, so the "-1" is not mentioned.
  EXPECT_EQ(refusal(log_options(true, false, false, std::string("-1"), false, std::nullopt,
                                std::nullopt)),
            "Bad parameters: you must choose at least one stream");
  const auto since =
      log_options(false, true, true, std::nullopt, true, std::string("60"), std::nullopt);
  ASSERT_TRUE(since);
  // A plain number is read as seconds since the epoch, so "60" is one minute after it.
  EXPECT_EQ(since->since, Time(std::chrono::seconds(60)));
  EXPECT_EQ(since->until, std::nullopt);
  EXPECT_FALSE(
      log_options(false, true, true, std::nullopt, true, std::string("soon"), std::nullopt));
  // `until` is read as `since` is: python3-docker sends logs(until=1) as "until=1".
  const auto until =
      log_options(false, true, true, std::nullopt, false, std::nullopt, std::string("1"));
  ASSERT_TRUE(until);
  EXPECT_EQ(until->until, Time(std::chrono::seconds(1)));
  // Only the first 20 characters are compared, exactly the length of "invalid time format ", which
  // leaves the wording after them free.
  EXPECT_EQ(refusal(log_options(false, true, true, std::nullopt, false, std::nullopt,
                                std::string("later")))
                .substr(0, 20),
            "invalid time format ");
}

// The condition is trimmed but matched by exact case: " not-running " passes and "Removed" does
// not. Not given and empty both mean not-running.
TEST(ConvertWait, Table) {
  EXPECT_EQ(wait_condition(std::nullopt), WaitCondition::NotRunning);
  EXPECT_EQ(wait_condition(std::string("")), WaitCondition::NotRunning);
  EXPECT_EQ(wait_condition(std::string(" not-running ")), WaitCondition::NotRunning);
  EXPECT_EQ(wait_condition(std::string("next-exit")), WaitCondition::NextExit);
  EXPECT_EQ(wait_condition(std::string("removed")), WaitCondition::Removed);
  EXPECT_EQ(refusal(wait_condition(std::string("Removed"))),
            "invalid condition \"Removed\": must be one of not-running, next-exit, removed");
}

// Volumes have a single driver, so leaving it out, sending "" and sending "local" must all end as
// "local".
TEST(ConvertVolume, Drivers) {
  for (const char* driver : {"", "local"}) {
    types::VolumeCreateBody body;
    body.name = " v ";
    body.driver = driver;
    // The record is taken by value, so passing it here hands over a copy and leaves `body` as it
    // was.
    const auto o = volume_options(body);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->driver, "local");
    // The name keeps its blanks, unlike a container's name, which the create conversion trims.
    EXPECT_EQ(o->name, " v ");
  }
  EXPECT_EQ(volume_options(types::VolumeCreateBody{})->driver, "local");
  types::VolumeCreateBody nfs;
  nfs.driver = "nfs";
  EXPECT_EQ(refusal(volume_options(nfs)),
            "volume driver \"nfs\" is not supported: Vorn volumes are ZFS datasets served by the "
            "local driver");
}

TEST(ConvertBase64, FourVariants) {
  // {"username":"u>?"} makes '+' / '-' and '/' / '_' differ between the alphabets.
  EXPECT_EQ(decode_base64("Pz8/"), "???");
  // The same three bytes as the line above in the other alphabet: the last six bits are all ones,
  // which is '/' in the standard alphabet and '_' in the URL-safe one.
  EXPECT_EQ(decode_base64("Pz8_"), "???");
  // The blanks around the text go before decoding; inside it they would belong to neither
  // alphabet.
  EXPECT_EQ(decode_base64(" YQ== "), "a");
  // The same byte as above without its padding, which only the unpadded variants take.
  EXPECT_EQ(decode_base64("YQ"), "a");
  // 'Q' is 010000 and 'R' is 010001. One byte uses only the first two of these bits, so the rest
  // must be zero, and the set last bit makes the text invalid in all four variants.
  EXPECT_EQ(decode_base64("YR=="), std::nullopt);  // non-zero trailing bits
  // A single character carries six bits, too few for one byte.
  EXPECT_EQ(decode_base64("Y"), std::nullopt);
  EXPECT_EQ(decode_base64("!!!!"), std::nullopt);
  // Empty text decodes to empty text. It is not the "nothing" that stands for a failed decoding.
  EXPECT_EQ(decode_base64(""), "");
}

TEST(ConvertRegistryAuth, Table) {
  // {"username":"u","password":"p?>","other":1,"serveraddress":null}
  const std::string doc = R"({"username":"u","password":"p?>","other":1,"serveraddress":null})";
  // Encodes with libsodium in the variant asked for, so the header texts are made by a library and
  // not written out by hand.
  const auto encode = [](std::string_view s, int variant) {
    // The length macro counts the terminating zero byte that sodium_bin2base64 writes, so the
    // buffer has room for it.
    std::string out(sodium_base64_ENCODED_LEN(s.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), variant);
    // Cuts the string at that zero byte. Left in, it would become part of the header text and
    // spoil the decoding.
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  // All four variants of one document must give the same result, since the header does not say
  // which one a client used.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                      sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
    const auto auth = decode_registry_auth(encode(doc, variant));
    ASSERT_TRUE(auth) << auth.error().message();
    EXPECT_EQ(auth->username, "u");
    EXPECT_EQ(auth->password, "p?>");
    // A null serveraddress counts as not given. The unknown member "other" is passed over and does
    // not cause a refusal.
    EXPECT_EQ(auth->server_address, std::nullopt);
  }
  // '%' is in neither alphabet, so this stops at the base64 step and no JSON is read.
  EXPECT_EQ(refusal(decode_registry_auth("%%%")),
            "invalid X-Registry-Auth header: not valid base64");
  // Valid base64 of valid JSON that is not an object, so it gets past the decoding and fails at
  // the record.
  const auto not_object =
      refusal(decode_registry_auth(encode("42", sodium_base64_VARIANT_ORIGINAL)));
  // Only the start of the text and, below, the name of the expected record are compared. The
  // parser's own detail between them may change without failing this test.
  EXPECT_TRUE(
      not_object.starts_with("invalid X-Registry-Auth header: not a JSON AuthConfig document ("))
      << not_object;
  EXPECT_NE(not_object.find("expected struct AuthConfigBody"), std::string::npos) << not_object;
}

// The order of arguments is image first, tag second. A tag or digest already in the image wins
// over the one passed beside it.
TEST(ConvertReference, Join) {
  using O = std::optional<std::string>;
  EXPECT_EQ(join_reference("alpine", O("3.19")), "alpine:3.19");
  // The tag holds a colon, which no plain tag can, so it is a digest and is joined with "@".
  EXPECT_EQ(join_reference("alpine", O("sha256:abc")), "alpine@sha256:abc");
  EXPECT_EQ(join_reference("alpine:edge", O("3.19")), "alpine:edge");
  EXPECT_EQ(join_reference("alpine@sha256:abc", O("3.19")), "alpine@sha256:abc");
  // The colon here stands before the last slash and belongs to the registry's port, so the image
  // still counts as having no tag and gets one.
  EXPECT_EQ(join_reference("localhost:5000/app", O("latest")), "localhost:5000/app:latest");
  // A colon at the end already counts as a tag, even with nothing after it, so nothing is added.
  EXPECT_EQ(join_reference("alpine:", O("x")), "alpine:");
  // A blank tag is treated as none; otherwise the result would be the broken reference "alpine: ".
  EXPECT_EQ(join_reference("alpine", O(" ")), "alpine");
  EXPECT_EQ(join_reference("alpine", std::nullopt), "alpine");
}

TEST(ConvertPlatform, Table) {
  EXPECT_EQ(parse_platform("freebsd/amd64"), (core::Platform{"freebsd", "amd64"}));
  // A third part is accepted but does not reach the result: "freebsd/arm64/v8" equals plain
  // freebsd/arm64.
  EXPECT_EQ(parse_platform("freebsd/arm64/v8"), (core::Platform{"freebsd", "arm64"}));
  // Three ways to miss the form: no slash, an empty first part, and four parts where at most three
  // are allowed.
  for (const char* bad : {"freebsd", "/amd64", "a/b/c/d"}) {
    EXPECT_EQ(
        refusal(parse_platform(bad)),
        fmt::format("invalid platform \"{}\": expected \"os/arch\", e.g. freebsd/amd64", bad));
  }
  // The same refusal has to come unchanged through the create conversion, which takes the platform
  // beside the body and not in it.
  EXPECT_EQ(refusal(create_container_options(body_of(R"({"Image":"a"})"), std::nullopt,
                                             std::string("linux"))),
            "invalid platform \"linux\": expected \"os/arch\", e.g. freebsd/amd64");
}

}  // namespace
}  // namespace vorn::api::convert
