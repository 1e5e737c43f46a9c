// Container-side request conversions: every refusal text and the values carried.
#include "vorn-api/convert.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "vorn-api/body.hpp"

namespace vorn::api::convert {
namespace {

using core::MountType;
using core::PortProtocol;
using core::RestartCondition;

// Reports a parse failure as a non-fatal test failure carrying the JSON, then hands back a default
// body so the calling test can go on instead of dereferencing an absent value.
types::ContainerCreateBody body_of(std::string_view json) {
  auto body = read_body<types::ContainerCreateBody>(json);
  EXPECT_TRUE(body) << json;
  return body ? std::move(*body) : types::ContainerCreateBody{};
}

// The refusal text of a conversion that must fail ("" when it passed).
template <class T>
std::string refusal(const Converted<T>& result) {
  // Success maps to the empty string, so a table row states "must pass" and "must fail with this
  // text" in one field and one comparison covers both.
  if (result) return "";
  // Each refusal read through this helper is also checked for its kind, so the right text under a
  // different error kind still fails the test.
  EXPECT_EQ(result.error().kind(), BackendError::Kind::Invalid);
  return result.error().message();
}

// Rows are filled by position: request JSON, then the container name passed beside it, then the
// expected text. A `{}` in the second place means that no name was given.
struct CreateCase {
  std::string body;
  std::optional<std::string> name;
  std::string error;  // "" when the body passes
};

// Some rows break several rules at once to pin down which check speaks first. The second row has a
// blank image, Privileged and the bad name "-bad", yet must report the image; a later one sets
// Privileged and CapAdd and must report Privileged. Reordering the checks in the conversion
// changes these texts.
TEST(ConvertCreate, RefusalsInOrder) {
  // A bare JSON member without braces. Each row wraps it in "{" and "}", and a row with more
  // members must start its own part with a comma.
  const std::string img = R"("Image":"alpine")";
  // Besides the refusals, the table holds the neighbouring values that must pass: an empty CapAdd
  // list, ShmSize and CpuShares of 0, MemorySwap of -1, a name made only of blanks, and AutoRemove
  // with policy "no". Names are compared with case, so "Bridge" and "Always" are refused. The
  // 64-letter name is one over the limit of 63.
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
       "HostConfig.CpuShares/CpuQuota/CpusetCpus is not supported by Vorn: use NanoCpus, which "
       "maps to an rctl(8) pcpu limit"},
      {"{" + img + R"(,"HostConfig":{"Mounts":[{}]}})",
       {},
       "HostConfig.Mounts is not supported by Vorn: use Binds (`src:dst[:ro]`) or Tmpfs"},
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
    // The platform is left out so that a refusal can come only from the body or the name.
    EXPECT_EQ(refusal(create_container_options(body_of(c.body), c.name, std::nullopt)), c.error)
        << c.body;
  }
}

// One large body exercises the values that change on the way through: trimming, empty texts,
// single strings in place of lists, ordering and defaults.
TEST(ConvertCreate, CarriesValues) {
  auto opts = create_container_options(body_of(R"({
    "Image":" alpine ","Cmd":"sh","Entrypoint":["/bin/a","-x"],"Env":["A=1"],
    "WorkingDir":"","User":"www","Hostname":"h","Labels":{"k":"v"},"Tty":true,
    "ExposedPorts":{"80":{},"53/udp":{}},"Volumes":{"/data":{}},
    "HostConfig":{"Binds":["cache:/var/cache:rw,ro","/src:/srv"],"Tmpfs":{"/run":"rw,size=64m","/ro":"ro"},
      "PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"8080"},{"HostPort":""}],"81/tcp":null},
      "Memory":0,"NanoCpus":500000000,"RestartPolicy":{"Name":"on-failure","MaximumRetryCount":3}}})"),
                                       std::string(" web "), std::string(" freebsd/amd64 "));
  // Fatal on purpose, since the lines below dereference the result; the message shows why the
  // conversion refused.
  ASSERT_TRUE(opts) << opts.error().message();
  // The image keeps its surrounding blanks, although a wholly blank one is refused. The name " web
  // " and the platform " freebsd/amd64 " do lose theirs.
  EXPECT_EQ(opts->image, " alpine ");
  EXPECT_EQ(opts->name, "web");
  EXPECT_EQ(opts->platform, (core::Platform{"freebsd", "amd64"}));
  // Cmd was sent as the plain string "sh" and arrives as a list of one, while Entrypoint was
  // already a list and is carried unchanged.
  EXPECT_EQ(opts->cmd, std::vector<std::string>{"sh"});
  EXPECT_EQ(opts->entrypoint, (std::vector<std::string>{"/bin/a", "-x"}));
  // An empty WorkingDir counts as not set, so it must not arrive as an empty path.
  EXPECT_EQ(opts->working_dir, std::nullopt);
  EXPECT_EQ(opts->user, "www");
  // The size is asserted before indexing, because reading past the end of the vector would be
  // undefined behaviour.
  ASSERT_EQ(opts->exposed_ports.size(), 2u);
  // The body names 80 first, yet 53/udp is expected at index 0, so the result does not keep the
  // order of the document. "80" has no protocol and becomes tcp.
  EXPECT_EQ(opts->exposed_ports[0], (ExposedPort{53, PortProtocol::Udp}));
  EXPECT_EQ(opts->exposed_ports[1], (ExposedPort{80, PortProtocol::Tcp}));
  ASSERT_EQ(opts->binds.size(), 2u);
  // Options are read left to right and the last one wins: "rw,ro" ends read-only. "cache" is a
  // volume name rather than a path, so the mount type is Volume; "/src" below gives a Bind.
  EXPECT_EQ(opts->binds[0], (core::Mount{MountType::Volume, "cache", "/var/cache", true}));
  EXPECT_EQ(opts->binds[1], (core::Mount{MountType::Bind, "/src", "/srv", false}));
  // A volume given only by its destination has no source, which marks it as anonymous.
  EXPECT_EQ(opts->volumes,
            (std::vector<core::Mount>{{MountType::Volume, std::nullopt, "/data", false}}));
  // "/ro" comes before "/run" although the body lists them the other way round. Only the read-only
  // flag survives from the options; "size=64m" leaves no trace in the mount.
  EXPECT_EQ(opts->tmpfs,
            (std::vector<core::Mount>{{MountType::Tmpfs, std::nullopt, "/ro", true},
                                      {MountType::Tmpfs, std::nullopt, "/run", false}}));
  // Both entries come from "80/tcp". The null list under "81/tcp" is accepted and adds nothing.
  ASSERT_EQ(opts->port_bindings.size(), 2u);
  EXPECT_EQ(opts->port_bindings[0], (PortMapping{std::nullopt, 8080, 80, PortProtocol::Tcp}));
  // An empty HostPort becomes host port 0 instead of a refusal, and a missing HostIp gives the
  // same absent address as the empty one in the entry before.
  EXPECT_EQ(opts->port_bindings[1], (PortMapping{std::nullopt, 0, 80, PortProtocol::Tcp}));
  // A Memory of 0 means no limit and is carried as absent, not as a limit of zero bytes.
  EXPECT_EQ(opts->memory, std::nullopt);
  EXPECT_EQ(opts->nano_cpus, 500000000);
  EXPECT_EQ(opts->restart_policy.condition, RestartCondition::OnFailure);
  EXPECT_EQ(opts->restart_policy.max_attempts, 3u);
  // The body sets neither delay nor window, so these two lines pin the defaults: five seconds and
  // zero.
  EXPECT_EQ(opts->restart_policy.delay, Duration::from_seconds(5));
  EXPECT_TRUE(opts->restart_policy.window.is_zero());
}

TEST(ConvertCreate, CarriesTheRootDnsHostsAndStopSettings) {
  // "usr1" shows that a signal may be written in lower case and without the SIG prefix. The extra
  // hosts cover both separators, ":" and "=", and an address that itself contains colons.
  auto opts = create_container_options(body_of(R"({"Image":"a","StopSignal":"usr1","StopTimeout":3,
    "HostConfig":{"ReadonlyRootfs":true,"Dns":["10.0.0.2"],"DnsSearch":["corp"],
      "DnsOptions":["ndots:2"],"ExtraHosts":["db:10.1.2.3","v6:fd00::1","gw=10.0.0.1"]}})"),
                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(opts) << opts.error().message();
  EXPECT_TRUE(opts->read_only);
  EXPECT_EQ(opts->dns, (core::DnsConfig{{"10.0.0.2"}, {"corp"}, {"ndots:2"}}));
  // Each entry is split at its first separator and turned round to address, then name:
  // "v6:fd00::1" gives "fd00::1 v6". Splitting at the last colon would cut the IPv6 address apart.
  EXPECT_EQ(opts->hosts, (std::vector<std::string>{"10.1.2.3 db", "fd00::1 v6", "10.0.0.1 gw"}));
  // The signal is checked but not normalised; the text arrives as the client wrote it.
  EXPECT_EQ(opts->stop_signal, "usr1");
  EXPECT_EQ(opts->stop_timeout, Duration::from_seconds(3));
  // A null Dns with no search domains or options must give no DNS settings at all, not a config
  // made of three empty lists.
  auto plain = create_container_options(body_of(R"({"Image":"a","HostConfig":{"Dns":null}})"),
                                        std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->read_only);
  EXPECT_EQ(plain->dns, std::nullopt);
  EXPECT_EQ(plain->stop_signal, std::nullopt);
  EXPECT_EQ(plain->stop_timeout, std::nullopt);
}

TEST(ConvertCreate, RestartPolicyNames) {
  // "always" and "unless-stopped" end in the same condition, so the two cannot be told apart from
  // the condition alone. An empty name equals "no".
  const std::vector<std::pair<std::string, RestartCondition>> cases = {
      {"", RestartCondition::None},
      {"no", RestartCondition::None},
      {"always", RestartCondition::Any},
      {"unless-stopped", RestartCondition::Any},
      {"on-failure", RestartCondition::OnFailure}};
  for (const auto& [name, condition] : cases) {
    // The name is pasted into the JSON unescaped, which works only while no case contains a quote
    // or a backslash.
    auto opts = create_container_options(
        body_of(R"({"Image":"a","HostConfig":{"RestartPolicy":{"Name":")" + name + "\"}}}"),
        std::nullopt, std::nullopt);
    ASSERT_TRUE(opts) << name;
    EXPECT_EQ(opts->restart_policy.condition, condition) << name;
  }
  // Without any HostConfig the policy must still be filled in, as None.
  auto none = create_container_options(body_of(R"({"Image":"a"})"), std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->restart_policy.condition, RestartCondition::None);
}

// The interval travels in nanoseconds: 1000000000 must come out equal to 1000 milliseconds. A body
// without Healthcheck must leave the field absent, so that "not given" stays distinct from an
// empty check.
TEST(ConvertCreateContainer, CarriesTheHealthcheck) {
  auto opts = create_container_options(
      body_of(R"({"Image":"a","Healthcheck":{"Test":["CMD-SHELL","test -f /tmp/ok"],)"
              R"("Interval":1000000000,"Retries":2}})"),
      std::nullopt, std::nullopt);
  ASSERT_TRUE(opts);
  ASSERT_TRUE(opts->healthcheck.has_value());
  EXPECT_EQ(opts->healthcheck->test, (std::vector<std::string>{"CMD-SHELL", "test -f /tmp/ok"}));
  EXPECT_TRUE(opts->healthcheck->interval == Duration::from_millis(1000));
  EXPECT_EQ(opts->healthcheck->retries, 2u);
  auto without = create_container_options(body_of(R"({"Image":"a"})"), std::nullopt, std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->healthcheck.has_value());
}

TEST(ConvertBind, Table) {
  struct Case {
    std::string bind;
    std::string error;
    core::Mount mount;
  };
  // "./data" is a Bind although it is relative, while "cache" without a leading dot or slash is a
  // Volume. In "ro,,rw" the empty option is skipped and the last one wins, giving a writable
  // mount. A fourth colon-separated part is refused as a malformed shape, not as an unknown
  // option.
  const std::vector<Case> cases = {
      {"/data:/srv", "", {MountType::Bind, "/data", "/srv", false}},
      {"./data:/srv:ro", "", {MountType::Bind, "./data", "/srv", true}},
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
    // The mount is compared only when parsing succeeded, so refused rows can leave theirs as `{}`.
    if (m) {
      EXPECT_EQ(*m, c.mount) << c.bind;
    }
  }
}

TEST(ConvertPortKey, Table) {
  struct Case {
    std::string key;
    std::string error;
    // The defaults let refused rows stop after the error text; port and protocol are not looked at
    // for them.
    std::uint16_t port = 0;
    PortProtocol protocol = PortProtocol::Tcp;
  };
  // The protocol ignores case and defaults to tcp when there is no slash. "x/" is wrong on both
  // sides and must report the protocol, so that is checked before the number. 65536 is one above
  // the largest 16-bit value and is reported as not a port number, whereas 0 parses and gets a
  // text of its own.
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
      EXPECT_EQ(*p, std::pair(c.port, c.protocol)) << c.key;
    }
  }
}

TEST(ConvertPortBindings, NullListGivesNothingButKeyIsChecked) {
  std::map<std::string, std::optional<std::vector<types::PortBindingBody>>> in;
  // A key whose list is null is valid input and yields no mapping.
  in["80/tcp"] = std::nullopt;
  auto out = port_bindings(in);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  // With an empty list there is nothing to convert, but the key must still be parsed: "0" is
  // refused even though it would produce no mapping.
  in["0"] = std::vector<types::PortBindingBody>{};
  EXPECT_EQ(refusal(port_bindings(in)),
            "invalid port specification \"0\": port 0 is not a valid container port");
}

TEST(ConvertTmpfsAndVolumes, Table) {
  // Options other than ro, such as "size=64m", are accepted without appearing in the mount, and ro
  // is found in any position: "size=1,ro" is read-only.
  EXPECT_EQ(tmpfs_mounts({{"/run", "rw,size=64m"}, {"/x", "size=1,ro"}}),
            (std::vector<core::Mount>{{MountType::Tmpfs, std::nullopt, "/run", false},
                                      {MountType::Tmpfs, std::nullopt, "/x", true}}));
  // An empty destination gets the same refusal as a relative one.
  EXPECT_EQ(refusal(anonymous_volumes({{"", nullptr}})),
            "invalid volume \"\": the destination must be an absolute path");
}

TEST(ConvertExec, Table) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first row also lacks a Cmd, yet must report the tty, so that check comes before the one
  // for the command. An empty list counts as no command, but the empty string "" is accepted as
  // one.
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
    // Fatal, because the next line dereferences the body and moves it into the conversion.
    ASSERT_TRUE(body);
    EXPECT_EQ(refusal(exec_config(std::move(*body))), c.error) << c.body;
  }
  auto cfg = exec_config(*read_body<types::ExecCreateBody>(R"({"Cmd":"sh","WorkingDir":""})"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->cmd, std::vector<std::string>{"sh"});
  EXPECT_EQ(cfg->working_dir, std::nullopt);
  // The request names neither stream, and then both are attached.
  EXPECT_TRUE(cfg->attach_stdout && cfg->attach_stderr);
  // Naming one stream switches the default off: asking for stderr alone must leave stdout
  // detached.
  auto err_only =
      exec_config(*read_body<types::ExecCreateBody>(R"({"Cmd":"sh","AttachStderr":true})"));
  ASSERT_TRUE(err_only);
  EXPECT_FALSE(err_only->attach_stdout);
  EXPECT_TRUE(err_only->attach_stderr);
}

TEST(ConvertLogs, Tail) {
  struct Case {
    std::optional<std::string> tail;
    std::string error;
    // Absent means the whole log. It differs from 0, which is a valid count and asks for no lines.
    std::optional<std::uint64_t> lines = std::nullopt;
  };
  // Blanks around the value are trimmed, also in the refusal text, but case matters: " ALL " is
  // refused as "ALL". A leading plus is accepted. The twenty nines exceed the largest 64-bit
  // count, 18446744073709551615, and must be refused rather than wrapped or clamped.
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
    const auto o = log_options(false, true, false, c.tail, false, std::nullopt);
    EXPECT_EQ(refusal(o), c.error) << c.tail.value_or("<none>");
    if (o) {
      EXPECT_EQ(o->tail, c.lines);
    }
  }
  // With the second and third arguments both false no stream is chosen. The tail "-1" is invalid
  // too, so this also fixes that the stream check comes first.
  EXPECT_EQ(refusal(log_options(true, false, false, std::string("-1"), false, std::nullopt)),
            "Bad parameters: you must choose at least one stream");
  // A bare number in the last argument is taken as seconds, so "60" must equal a Time built from
  // 60 seconds.
  const auto since = log_options(false, true, true, std::nullopt, true, std::string("60"));
  ASSERT_TRUE(since);
  EXPECT_EQ(since->since, Time(std::chrono::seconds(60)));
  // Only the refusal itself is checked here, not its text.
  EXPECT_FALSE(log_options(false, true, true, std::nullopt, true, std::string("soon")));
}

TEST(ConvertWait, Table) {
  // An absent and an empty condition both fall back to NotRunning. Blanks are trimmed, but case is
  // kept, so "Removed" is refused while "removed" passes.
  EXPECT_EQ(wait_condition(std::nullopt), WaitCondition::NotRunning);
  EXPECT_EQ(wait_condition(std::string("")), WaitCondition::NotRunning);
  EXPECT_EQ(wait_condition(std::string(" not-running ")), WaitCondition::NotRunning);
  EXPECT_EQ(wait_condition(std::string("next-exit")), WaitCondition::NextExit);
  EXPECT_EQ(wait_condition(std::string("removed")), WaitCondition::Removed);
  EXPECT_EQ(refusal(wait_condition(std::string("Removed"))),
            "invalid condition \"Removed\": must be one of not-running, next-exit, removed");
}

TEST(ConvertVolume, Drivers) {
  // An empty driver means the default, and both spellings must arrive as "local".
  for (const char* driver : {"", "local"}) {
    types::VolumeCreateBody body;
    body.name = " v ";
    body.driver = driver;
    const auto o = volume_options(body);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->driver, "local");
    // Unlike a container name, a volume name keeps its surrounding blanks.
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
  // Three '?' bytes (0x3F) split into the six-bit values 15, 51, 60 and 63. Only 63 is written
  // differently, '/' in the standard alphabet and '_' in the URL-safe one, so both spellings must
  // decode to the same text.
  EXPECT_EQ(decode_base64("Pz8_"), "???");
  EXPECT_EQ(decode_base64(" YQ== "), "a");
  // The byte 'a' (0x61) fills Y with six bits and leaves two for Q, whose other four bits are
  // zero. R is one higher than Q, so it sets one of those unused bits and is refused in the next
  // check.
  EXPECT_EQ(decode_base64("YQ"), "a");
  EXPECT_EQ(decode_base64("YR=="), std::nullopt);  // non-zero trailing bits
  // A single character carries six bits, too few for one byte.
  EXPECT_EQ(decode_base64("Y"), std::nullopt);
  EXPECT_EQ(decode_base64("!!!!"), std::nullopt);
  // Empty input is a successful decode to an empty text, not a failure.
  EXPECT_EQ(decode_base64(""), "");
}

TEST(ConvertRegistryAuth, Table) {
  // {"username":"u","password":"p?>","other":1,"serveraddress":null}
  const std::string doc = R"({"username":"u","password":"p?>","other":1,"serveraddress":null})";
  // Builds header values with libsodium itself, so the decoder is tested against an independent
  // encoder in all four variants.
  const auto encode = [](std::string_view s, int variant) {
    // The length macro counts the terminating NUL that sodium_bin2base64 writes, so the buffer is
    // one longer than the text.
    std::string out(sodium_base64_ENCODED_LEN(s.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), variant);
    // Cuts off that NUL; left in, it would become part of the header value handed to the decoder.
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  // The caller does not tell the decoder which variant was used, so one function must accept each
  // of them.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                      sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
    const auto auth = decode_registry_auth(encode(doc, variant));
    ASSERT_TRUE(auth) << auth.error().message();
    EXPECT_EQ(auth->username, "u");
    EXPECT_EQ(auth->password, "p?>");
    // A null serveraddress reads as absent, and the unknown key "other" did not make the document
    // fail.
    EXPECT_EQ(auth->server_address, std::nullopt);
  }
  EXPECT_EQ(refusal(decode_registry_auth("%%%")),
            "invalid X-Registry-Auth header: not valid base64");
  // "42" is valid base64 content and valid JSON, but a number rather than an object, so it gets
  // past both earlier steps and fails at the document's shape.
  const auto not_object =
      refusal(decode_registry_auth(encode("42", sodium_base64_VARIANT_ORIGINAL)));
  // Only the fixed start and one fragment are compared, which leaves the rest of the parser's
  // detail in the brackets free to change.
  EXPECT_TRUE(
      not_object.starts_with("invalid X-Registry-Auth header: not a JSON AuthConfig document ("))
      << not_object;
  EXPECT_NE(not_object.find("expected struct AuthConfigBody"), std::string::npos) << not_object;
}

TEST(ConvertReference, Join) {
  using O = std::optional<std::string>;
  EXPECT_EQ(join_reference("alpine", O("3.19")), "alpine:3.19");
  // A tag containing a colon is a digest and is joined with '@' instead of ':'.
  EXPECT_EQ(join_reference("alpine", O("sha256:abc")), "alpine@sha256:abc");
  // A reference that already has a tag or digest keeps it and the separate tag is ignored.
  EXPECT_EQ(join_reference("alpine:edge", O("3.19")), "alpine:edge");
  EXPECT_EQ(join_reference("alpine@sha256:abc", O("3.19")), "alpine@sha256:abc");
  // The colon before the slash belongs to the registry port, so this reference still counts as
  // untagged and gets ":latest".
  EXPECT_EQ(join_reference("localhost:5000/app", O("latest")), "localhost:5000/app:latest");
  // A trailing colon is enough to count as tagged, even with nothing behind it.
  EXPECT_EQ(join_reference("alpine:", O("x")), "alpine:");
  // A blank tag is treated like an absent one: no colon is added.
  EXPECT_EQ(join_reference("alpine", O(" ")), "alpine");
  EXPECT_EQ(join_reference("alpine", std::nullopt), "alpine");
}

TEST(ConvertPlatform, Table) {
  EXPECT_EQ(parse_platform("freebsd/amd64"), (core::Platform{"freebsd", "amd64"}));
  // A third part, the variant, is accepted but dropped: "v8" does not appear in the result.
  EXPECT_EQ(parse_platform("freebsd/arm64/v8"), (core::Platform{"freebsd", "arm64"}));
  // The three refused shapes are a missing separator, an empty os and a fourth part.
  for (const char* bad : {"freebsd", "/amd64", "a/b/c/d"}) {
    EXPECT_EQ(
        refusal(parse_platform(bad)),
        fmt::format("invalid platform \"{}\": expected \"os/arch\", e.g. freebsd/amd64", bad));
  }
  // The same refusal must come through unchanged when the platform is passed along with a create
  // request.
  EXPECT_EQ(refusal(create_container_options(body_of(R"({"Image":"a"})"), std::nullopt,
                                             std::string("linux"))),
            "invalid platform \"linux\": expected \"os/arch\", e.g. freebsd/amd64");
}

}  // namespace
}  // namespace vorn::api::convert
