// Service specification conversion: refusal texts in their order, defaults and carried values.
#include "vorn-api/convert/cluster.hpp"

#include <gtest/gtest.h>

#include "vorn-api/server/body.hpp"

namespace vorn::api::convert::cluster {
namespace {

using core::RestartCondition;

// Twenty-five characters from a to y, the exact length the id check wants. Any other length gets
// the "must be exactly 25 base36 characters" refusal, as the id "short" does in Refusals.
constexpr std::string_view kId = "abcdefghijklmnopqrstuvwxy";

// Runs the same two steps for every test: the JSON text is read into the wire form, then
// service_spec turns that into a core spec or an error. A body that fails to parse is a mistake in
// the test itself, so it is reported here with the JSON and the parser's message.
Converted<core::ServiceSpec> convert(std::string_view json) {
  auto wire = read_body<types::ServiceSpecWire>(json);
  // EXPECT_TRUE does not stop the function, and the return below still needs a value. The
  // conditional keeps error() from being called when the parse succeeded.
  EXPECT_TRUE(wire) << json << ": " << (wire ? "" : wire.error().message);
  // After a failed parse an empty wire spec is converted instead, so the expected object is never
  // dereferenced without a value. The test is already marked as failed by then.
  return service_spec(wire ? std::move(*wire) : types::ServiceSpecWire{});
}

// Gives the refusal text so that a test can compare it in one expression. An accepted conversion
// yields an empty string, which equals none of the expected texts, so a body that wrongly passes
// fails its comparison. The error kind is checked here once for every caller.
std::string refusal(const Converted<core::ServiceSpec>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), BackendError::Kind::Invalid);
  return r.error().message();
}

// A body with a valid template; `task` is spliced into TaskTemplate, `rest` after it.
std::string body(std::string_view container, std::string_view task = "",
                 std::string_view rest = "") {
  // Doubled braces are literal braces to fmt, and single pairs are the three insertion points.
  // Inserted text is copied as it is, so its own braces need no doubling, but each fragment must
  // open with a comma. A `rest` of `,"Mode":{}` gives
  // `{"Name":"web","TaskTemplate":{"ContainerSpec":{"Image":"nginx"}},"Mode":{}}`.
  return fmt::format(
      R"({{"Name":"web","TaskTemplate":{{"ContainerSpec":{{"Image":"nginx"{}}}{}}}{}}})", container,
      task, rest);
}

// Compares whole messages, because clients see these texts: a changed word, quote or field path
// fails the case. A new refusal in the conversion belongs here with a body that triggers it.
TEST(ConvertService, Refusals) {
  // The members of a secret reference without the enclosing braces, so the duplicate-target case
  // can use them twice. There the first copy has no File and takes its target "s" from SecretName,
  // and the second names "s" through File, so the two collide.
  const std::string secret = fmt::format(R"("SecretID":"{}","SecretName":"s")", kId);
  // Some bodies hold more than one fault and so pin the order of the checks. A secret with only an
  // ID is refused for its name, not for the malformed ID. One with the target /etc/s and no
  // SecretID is refused for the target, which shows that targets are examined before IDs.
  // Reordering the checks changes these texts. The pairs own their strings because body() returns
  // temporaries.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "no image specified"},
      {R"({"Name":"-x","TaskTemplate":{"ContainerSpec":{"Image":"a"}}})",
       "invalid service name \"-x\": invalid name \"-x\": must match "
       "^[a-zA-Z0-9](?:[-_]*[A-Za-z0-9]+)*$ and be at most 63 characters"},
      {body("", "", R"(,"Mode":{"Replicated":{},"Global":{}})"),
       "invalid parameter: Mode must set exactly one of Replicated, Global, ReplicatedJob, "
       "GlobalJob"},
      {body("", "", R"(,"Mode":{"ReplicatedJob":{"TotalCompletions":0}})"),
       "invalid parameter: ReplicatedJob MaxConcurrent and TotalCompletions must be at least 1"},
      {body("", R"(,"RestartPolicy":{"Condition":"none"})", R"(,"Mode":{"GlobalJob":{}})"),
       "invalid parameter: restart condition \"none\" is not valid for a job: failed tasks are "
       "retried (on-failure semantics are forced)"},
      {body("", "", R"(,"EndpointSpec":{"Mode":"DNSRR"})"),
       "invalid endpoint mode \"DNSRR\": Vorn supports dnsrr"},
      {body("", "", R"(,"EndpointSpec":{"Mode":"vip"})"),
       "EndpointSpec.Mode=vip is not supported by Vorn: FreeBSD has no IPVS; Vorn resolves "
       "services with DNS round-robin (--endpoint-mode dnsrr)"},
      {body("", R"(,"Runtime":"Container")"),
       "unknown task runtime \"Container\": Vorn runs containers as jails only"},
      {body("", R"(,"LogDriver":{})"),
       "TaskTemplate.LogDriver is not supported by Vorn: per-service log drivers are not "
       "supported: a task's logs are its captured stdio"},
      {body(R"(,"Privileges":{"x":1})"),
       "ContainerSpec.Privileges is not supported by Vorn: credential specs and SELinux "
       "contexts do not exist on FreeBSD"},
      {body(R"(,"Init":true)"),
       "ContainerSpec.Init is not supported by Vorn: Vorn does not inject an init process into "
       "jails"},
      {body(R"(,"Isolation":" default")"),
       "ContainerSpec.Isolation is not supported by Vorn: isolation modes are a Windows concept"},
      {body(R"(,"Sysctls":{"a":"b"})"),
       "ContainerSpec.Sysctls is not supported by Vorn: per-jail sysctls are not configurable"},
      {body(R"(,"CapabilityDrop":["x"])"),
       "ContainerSpec.CapabilityAdd/CapabilityDrop is not supported by Vorn: Linux capabilities "
       "do not exist on FreeBSD"},
      {body(R"(,"Ulimits":[{}])"),
       "ContainerSpec.Ulimits is not supported by Vorn: use Resources.Limits, which map to "
       "rctl(8) rules"},
      {body(R"(,"StopGracePeriod":-1)"),
       "invalid ContainerSpec.StopGracePeriod: -1 is not a positive duration"},
      {body(R"(,"Healthcheck":{"Timeout":-2})"),
       "invalid Healthcheck.Timeout: -2 is not a positive duration"},
      {body(R"(,"Mounts":[{"Target":"/a","Consistency":"cached"}])"),
       "Mounts.Consistency is not supported by Vorn: nullfs has no consistency modes on FreeBSD"},
      {body(R"(,"Mounts":[{"Target":"/a","BindOptions":{}}])"),
       "Mounts.BindOptions/VolumeOptions/TmpfsOptions is not supported by Vorn: mount "
       "propagation and driver options are not configurable"},
      {body(R"(,"Mounts":[{"Type":"npipe","Target":"/a"}])"),
       "invalid mount type \"npipe\": Vorn supports bind, volume and tmpfs"},
      {body(R"(,"Mounts":[{"Target":"data"}])"),
       "invalid mount target \"data\": the destination must be an absolute path"},
      {body(R"(,"Mounts":[{"Type":"bind","Target":"/a"}])"),
       "invalid bind mount: the source is empty"},
      {body(R"(,"Mounts":[{"Type":"bind","Source":"../../","Target":"/host"}])"),
       "invalid bind mount source \"../../\": must be an absolute path"},
      {body(R"(,"Mounts":[{"Type":"bind","Source":"./rel","Target":"/r"}])"),
       "invalid bind mount source \"./rel\": must be an absolute path"},
      {body(R"(,"Mounts":[{"Source":"../x","Target":"/r"}])"),
       "invalid volume name \"../x\": must start with an ASCII letter or digit"},
      {body(R"(,"Mounts":[{"Source":"../{{.Service.Name}}","Target":"/r"}])"),
       "invalid volume name \"../{{.Service.Name}}\": must start with an ASCII letter or digit"},
      {body(R"(,"Secrets":[{"SecretID":"x"}])"),
       "invalid secret reference: SecretName is required"},
      {body(R"(,"Configs":[{"ConfigName":" "}])"),
       "invalid config reference: ConfigName is required"},
      {body(fmt::format(R"(,"Secrets":[{{{}}},{{{},"File":{{"Name":"s"}}}}])", secret, secret)),
       "duplicate secret target s: two secrets cannot be materialized at the same path"},
      {body(R"(,"Secrets":[{"SecretName":"s","File":{"Name":"/etc/s"}}])"),
       "invalid secret target /etc/s: secret target must be a relative path; secrets are "
       "mounted under /run/secrets"},
      {body(R"(,"Secrets":[{"SecretName":"s","File":{"Name":"a/../b"}}])"),
       "invalid secret target a/../b: a target path may not contain \"..\""},
      {body(R"(,"Secrets":[{"SecretName":"s","File":{"Mode":4096}}])"),
       "invalid secret target s: mode 4096 is not a permission bit pattern (at most 0o7777, i.e. "
       "4095 in decimal)"},
      {body(R"(,"Secrets":[{"SecretName":"s","SecretID":" "}])"),
       "secret reference s: SecretID is required (resolve the name to an ID first, as the docker "
       "CLI does)"},
      {body(R"(,"Configs":[{"ConfigName":"c","ConfigID":"short"}])"),
       "invalid config reference c: invalid object id \"short\": must be exactly 25 base36 "
       "characters [0-9a-z]"},
      {body("", R"(,"Resources":{"Limits":{"Pids":1}})"),
       "Resources.Limits.Pids is not supported by Vorn: process caps are not mapped to rctl(8)"},
      {body("", R"(,"RestartPolicy":{"Condition":"always"})"),
       "invalid restart condition \"always\": must be one of none, on-failure, any"},
      {body("", R"(,"RestartPolicy":{"Window":-5})"),
       "invalid RestartPolicy.Window: -5 is not a positive duration"},
      {body("", R"(,"Placement":{"Preferences":[{}]})"),
       "Placement.Preferences is not supported by Vorn: only `spread` is implemented"},
      {body("", R"(,"Placement":{"Preferences":[{"Spread":{"SpreadDescriptor":"node.labels."}}]})"),
       "invalid spread descriptor \"node.labels.\": expected node.id, node.hostname, "
       "node.labels.<key> or engine.labels.<key>"},
      {body("", R"(,"Placement":{"Preferences":[{"Spread":{"SpreadDescriptor":"NODE.ID"}}]})"),
       "invalid spread descriptor \"NODE.ID\": expected node.id, node.hostname, "
       "node.labels.<key> or engine.labels.<key>"},
      {body("", "", R"(,"EndpointSpec":{"Ports":[{"TargetPort":65536}]})"),
       "invalid TargetPort: 65536 is not a port number"},
      {body("", "", R"(,"EndpointSpec":{"Ports":[{"TargetPort":0}]})"),
       "invalid TargetPort: port 0 is not a valid target port"},
      {body("", "", R"(,"EndpointSpec":{"Ports":[{"TargetPort":80,"PublishedPort":70000}]})"),
       "invalid PublishedPort: 70000 is not a port number"},
      {body("", "", R"(,"EndpointSpec":{"Ports":[{"TargetPort":80,"Protocol":"sctp"}]})"),
       "invalid port protocol \"sctp\": Vorn supports tcp and udp"},
      {body("", "", R"(,"EndpointSpec":{"Ports":[{"TargetPort":80,"PublishMode":"Host"}]})"),
       "invalid publish mode \"Host\": must be one of ingress, host"},
      {body("", "", R"(,"UpdateConfig":{"FailureAction":"stop"})"),
       "invalid failure action \"stop\": must be one of pause, continue, rollback"},
      {body("", "", R"(,"UpdateConfig":{"Order":"random"})"),
       "invalid update order \"random\": must be one of stop-first, start-first"},
      {body("", "", R"(,"UpdateConfig":{"MaxFailureRatio":1.5})"),
       "invalid max failure ratio 1.5: must be between 0 and 1"},
      {body("", "", R"(,"RollbackConfig":{"Delay":-1})"),
       "invalid UpdateConfig.Delay: -1 is not a positive duration"},
      {body("", "", R"(,"UpdateConfig":{"Monitor":-3})"),
       "invalid UpdateConfig.Monitor: -3 is not a positive duration"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run lists all failing cases. The JSON
  // is printed because the rows have no names of their own.
  for (const auto& [json, error] : cases) EXPECT_EQ(refusal(convert(json)), error) << json;
}

// The start of the message belongs to the service conversion and the rest comes from the
// constraint parser. Only the parts named here are compared, so the parser's wording can grow
// without touching this test.
TEST(ConvertService, ConstraintRefusalEmbedsTheModelText) {
  const auto r = refusal(convert(body("", R"(,"Placement":{"Constraints":["node.role"]})")));
  // "node.role" has no operator and no value, so it fails as an expression, before the question of
  // which keys exist.
  EXPECT_TRUE(r.starts_with("invalid constraint \"node.role\": ")) << r;
  // A key the scheduler cannot match by is refused at create, naming the constraint.
  const auto unknown =
      refusal(convert(body("", R"(,"Placement":{"Constraints":["node.foo==x"]})")));
  // "node.foo==x" is well formed, so this refusal can only come from the key check. The text is
  // searched for anywhere in the message because the constraint prefix stands before it.
  EXPECT_NE(unknown.find("the key \"node.foo\" names nothing a node can be matched by"),
            std::string::npos)
      << unknown;
  EXPECT_TRUE(unknown.starts_with("invalid constraint \"node.foo==x\": ")) << unknown;
}

// Templates are expanded by each task's node; one it could not expand is refused at create.
TEST(ConvertService, ATemplateNoNodeCanExpandIsRefused) {
  // These fragments are arguments to fmt::format, not its format string, so the double braces of a
  // template reach the JSON unchanged. Both a field (Hostname) and an entry of a list (Env) carry
  // one.
  const auto ok = convert(body(R"(,"Hostname":"{{.Task.Slot}}-h","Env":["N={{.Node.ID}}"])"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->task.container.hostname, "{{.Task.Slot}}-h");  // kept as written
  const auto r = refusal(convert(body(R"(,"Hostname":"{{.Task.Foo}}")")));
  // The message must name the field, the whole value and the placeholder that failed. Only the
  // beginning is compared, which leaves room for more text after it.
  EXPECT_TRUE(
      r.starts_with("invalid template in the hostname \"{{.Task.Foo}}\": {{.Task.Foo}} is "
                    "not a template vorn expands"))
      << r;
}

// Covers how each form of Mode is read and which restart condition a job ends up with.
TEST(ConvertService, Modes) {
  // Returns the mode by value for direct comparison. If the conversion fails, the expectation
  // reports the mode text and a default ServiceMode is returned, so the later comparisons still
  // run.
  const auto mode_of = [](std::string_view mode) {
    auto s = convert(body("", "", fmt::format(R"(,"Mode":{})", mode)));
    EXPECT_TRUE(s) << mode;
    return s ? s->mode : core::ServiceMode{};
  };
  // An empty Mode object counts as no choice and falls back to one replica. Setting two modes at
  // once is an error, which Refusals checks.
  EXPECT_EQ(mode_of("{}"), core::ServiceMode::replicated(1));
  EXPECT_EQ(mode_of(R"({"Replicated":{}})"), core::ServiceMode::replicated(1));
  // Zero replicas is a real request and must stay distinct from an absent count, which becomes 1.
  // A conversion that treated 0 as unset would start a task nobody asked for.
  EXPECT_EQ(mode_of(R"({"Replicated":{"Replicas":0}})"), core::ServiceMode::replicated(0));
  EXPECT_EQ(mode_of(R"({"Global":{}})"), core::ServiceMode::global());
  // Counts left out of a job stay unset here and are not filled with 1. A TotalCompletions of 0
  // that is sent is refused, so absent and zero differ for jobs too.
  EXPECT_EQ(mode_of(R"({"ReplicatedJob":{}})"),
            core::ServiceMode::replicated_job(std::nullopt, std::nullopt));
  // A job sent without a restart policy gets OnFailure, whereas a plain service gets Any, as the
  // last test shows.
  auto job = convert(body("", "", R"(,"Mode":{"GlobalJob":{}})"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->task.restart.condition, RestartCondition::OnFailure);
  // "any" is rewritten to OnFailure without an error, while "none" on a job is refused. Both
  // follow from the rule that a job retries its failed tasks.
  auto any_job = convert(body("", R"(,"RestartPolicy":{"Condition":"any"})",
                              R"(,"Mode":{"ReplicatedJob":{"MaxConcurrent":2}})"));
  ASSERT_TRUE(any_job);
  EXPECT_EQ(any_job->task.restart.condition, RestartCondition::OnFailure);
}

// One large body that must be accepted, mixing blank strings, zeros, empty objects and boundary
// values. It guards the line between "treated as unset" and "carried as sent", which differs from
// field to field.
TEST(ConvertService, DefaultsAndCarriedValues) {
  auto s = convert(body(
      R"(,"StopGracePeriod":1500000000,"Hostname":"  ","Dir":" /srv ","Isolation":"default",
         "Privileges":{},"Healthcheck":{"Test":["CMD","true"],"Retries":3},
         "Mounts":[{"Target":"/data"},{"Type":"bind","Source":" ","Target":"/b"}],
         "Secrets":[{"SecretID":"abcdefghijklmnopqrstuvwxy","SecretName":" s1 ","File":{"UID":"  ","GID":"www"}},
                    {"SecretID":"abcdefghijklmnopqrstuvwxy","SecretName":"s2"}],
         "Configs":[{"ConfigID":"abcdefghijklmnopqrstuvwxy","ConfigName":"c","File":{"Name":"/etc/c","Mode":4095}}])",
      R"(,"RestartPolicy":{"Delay":0,"Window":0},"Placement":{"Constraints":["node.role == manager"],
         "Preferences":[{"Spread":{"SpreadDescriptor":"engine.labels.az"}}]},
         "Networks":[{"Target":"front"}])",
      R"(,"Networks":[{"Target":"back"}],"UpdateConfig":{},"RollbackConfig":{},
         "EndpointSpec":{"Mode":"","Ports":[{"TargetPort":65535,"PublishedPort":0}]})"));
  ASSERT_TRUE(s) << s.error().message();
  const auto& c = s->task.container;
  // Durations arrive as nanoseconds and are split into seconds and a remainder: 1500000000 is 1 s
  // and 500000000 ns.
  EXPECT_EQ(c.stop_grace_period, (Duration{1, 500000000}));
  // A host name of spaces alone becomes no host name at all, while Dir below is only trimmed at
  // its ends.
  EXPECT_EQ(c.hostname, std::nullopt);
  EXPECT_EQ(c.dir, "/srv");
  ASSERT_TRUE(c.healthcheck);
  EXPECT_EQ(c.healthcheck->retries, 3u);
  // The health check sent only Test and Retries. Its durations must stay unset and not turn into
  // zeros, so that "not given" can still be told from a value.
  EXPECT_FALSE(c.healthcheck->interval || c.healthcheck->timeout || c.healthcheck->start_period);
  // A mount without Type is a volume, and without Source it has no name, which is the form of an
  // anonymous volume.
  EXPECT_EQ(c.mounts[0], (core::Mount{core::MountType::Volume, std::nullopt, "/data", false}));
  EXPECT_EQ(c.mounts[1], (core::Mount{core::MountType::Bind, std::nullopt, "/b", false}));
  ASSERT_EQ(c.secrets.size(), 2u);
  EXPECT_EQ(c.secrets[0].secret_name, "s1");
  // The target name falls back to the trimmed SecretName, a blank UID becomes "0", and the GID
  // "www" is kept as text. The default mode 292 is 0444 in octal, readable by all and writable by
  // none.
  EXPECT_EQ(c.secrets[0].file, (core::FileTarget{"s1", "0", "www", 292}));
  EXPECT_EQ(c.secrets[1].file.name, "s2");
  // A config may have an absolute target, which a secret may not. 4095 is 07777 in octal, the
  // highest mode accepted, and 4096 is refused in Refusals.
  EXPECT_EQ(c.configs[0].file, (core::FileTarget{"/etc/c", "0", "0", 4095}));
  EXPECT_EQ(s->task.restart.condition, RestartCondition::Any);
  // A restart delay sent as 0 gives the five-second default, yet a window of 0 stays zero. The two
  // fields look alike in the body but follow different rules.
  EXPECT_EQ(s->task.restart.delay, Duration::from_seconds(5));
  EXPECT_TRUE(s->task.restart.window.is_zero());
  // The constraint is checked but stored with its own spacing, not in a normalized form.
  EXPECT_EQ(s->task.placement.constraints, std::vector<std::string>{"node.role == manager"});
  ASSERT_EQ(s->task.networks.size(), 1u);
  EXPECT_EQ(s->task.networks[0].target, "front");  // the service-level list is dropped
  // Positional initialization, so the values must follow the member order of core::UpdateConfig.
  // Both an empty UpdateConfig and an empty RollbackConfig must produce exactly this.
  const core::UpdateConfig expected{0,
                                    Duration::zero(),
                                    core::FailureAction::Pause,
                                    Duration::from_seconds(5),
                                    0.0f,
                                    core::UpdateOrder::StopFirst};
  EXPECT_EQ(s->update, expected);
  EXPECT_EQ(s->rollback, expected);
  ASSERT_TRUE(s->endpoint);
  // 65535 is the highest port that passes, and a PublishedPort of 0 is accepted although a
  // TargetPort of 0 is not.
  EXPECT_EQ(s->endpoint->ports[0].target_port, 65535);
  EXPECT_EQ(s->endpoint->ports[0].published_port, 0);
}

// The template's networks win when both lists are sent, as the test above shows. Here only the
// service-level list exists, so it must be used, aliases included.
TEST(ConvertService, ServiceNetworksUsedWhenTemplateHasNone) {
  auto s = convert(body("", "", R"(,"Networks":[{"Target":"back","Aliases":["b"]}])"));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->task.networks.size(), 1u);
  EXPECT_EQ(s->task.networks[0].target, "back");
  EXPECT_EQ(s->task.networks[0].aliases, std::vector<std::string>{"b"});
  auto none = convert(body(""));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->task.restart.condition, RestartCondition::Any);
  // Blocks that were not sent stay unset. That differs from sending an empty object, which yields
  // a full set of defaults in the test above.
  EXPECT_FALSE(none->update || none->rollback || none->endpoint);
}

}  // namespace
}  // namespace vorn::api::convert::cluster
