// Reading request bodies into wire records: the texts and positions of refusals, the null rules,
// defaults, the array form and the depth limit.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "vorn-api/server/body.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-api/types/image.hpp"
#include "vorn-api/types/network.hpp"
#include "vorn-api/types/service.hpp"
#include "vorn-api/types/swarm.hpp"

namespace vorn::api::types {
namespace {

// Read as the routes read a body.
template <class T>
T engine(std::string_view body) {
  // Throws json::JsonError on a refused body. The null handling and the any-case key matching
  // checked below are observed through the json::Engine argument given here.
  return json::from_json<T, json::Engine>(body);
}

// Turns a read into text so that success and failure fit one comparison: "ok" when the body is
// accepted, otherwise the error's own message. Only json::JsonError is caught, so another
// exception fails the test instead of being compared.
template <class T>
std::string refusal(std::string_view body) {
  try {
    (void)engine<T>(body);
    return "ok";
  } catch (const json::JsonError& e) {
    return e.what();
  }
}

using Reader = std::string (*)(std::string_view);

// `read` is an instance of `refusal`, whose signature does not mention the record type. That lets
// one table mix bodies for different records and one loop run them.
struct Case {
  Reader read;
  std::string body;
  std::string expected;
};

// The expected texts are exact, so a change of wording, number format or position breaks this
// test. Columns count from one and usually point at the last character read: in
// `{"DataPathPort":-1}` the value fills columns 17 and 18, and the refusal says 18. A duplicate is
// reported at the closing quote of the second key.
TEST(WireRead, RefusalsNameTheFaultAndItsPosition) {
  // Some rows pin less obvious rules. A null first `UpdateConfig` still counts as seen, so the
  // second is a duplicate. `HealthCheck` is reported under the main name `Healthcheck`. The
  // nine-element ServiceSpecWire array fails at column 33 because the record has eight fields. The
  // untagged value `["a",1]` is reported at its closing bracket, column 21, not at the bad
  // element. `JoinToken`, `Data`, `password` and a string in place of AuthConfigBody are refused
  // without echoing the value, while `RemoteAddrs` does echo it.
  const Case cases[] = {
      {refusal<SwarmInitBody>, R"({"DataPathPort":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {refusal<SwarmInitBody>, R"({"DataPathPort":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {refusal<SwarmInitBody>, R"({"DataPathPort":4789.0})",
       "invalid type: floating point `4789.0`, expected u32 at line 1 column 22"},
      {refusal<NetworkCreateBody>, R"({"Name":"a","Name":"a"})",
       "duplicate field `Name` at line 1 column 18"},
      {refusal<NetworkCreateBody>, R"({"Internal":"x"})",
       "invalid type: string \"x\", expected a boolean at line 1 column 15"},
      {refusal<NetworkCreateBody>, R"({"Labels":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {refusal<NetworkCreateBody>, R"({"IPAM":{"Config":["x"]}})",
       "invalid type: string \"x\", expected struct IpamConfigWire at line 1 column 22"},
      {refusal<NetworkCreateBody>, R"("net")",
       "invalid type: string \"net\", expected struct NetworkCreateBody at line 1 column 5"},
      {refusal<ServiceSpecWire>, R"({"UpdateConfig":null,"UpdateConfig":{}})",
       "duplicate field `UpdateConfig` at line 1 column 35"},
      {refusal<ServiceSpecWire>, R"({"Networks":["a"]})",
       "invalid type: string \"a\", expected struct NetworkAttachmentConfigWire at line 1 "
       "column 16"},
      {refusal<ServiceSpecWire>, R"({"Mode":{"Global":[1]}})",
       "trailing characters at line 1 column 20"},
      {refusal<ServiceSpecWire>, R"({"Mode":{"Replicated":{"Replicas":2.0}}})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 37"},
      {refusal<ServiceSpecWire>, R"(["a",{},{},{},null,null,[],null,1])",
       "trailing characters at line 1 column 33"},
      {refusal<TaskTemplateWire>, R"({"ForceUpdate":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 18"},
      {refusal<TaskTemplateWire>, R"({"ForceUpdate":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {refusal<TaskTemplateWire>, R"({"RestartPolicy":{"Condition":"a","Condition":"a"}})",
       "duplicate field `Condition` at line 1 column 45"},
      {refusal<ContainerSpecWire>, R"({"Healthcheck":null,"HealthCheck":{}})",
       "duplicate field `Healthcheck` at line 1 column 33"},
      {refusal<ContainerSpecWire>, R"({"Command":"sh"})",
       "invalid type: string \"sh\", expected a sequence at line 1 column 15"},
      {refusal<ContainerSpecWire>, R"({"Mounts":[null]})",
       "invalid type: null, expected struct MountWire at line 1 column 15"},
      {refusal<ContainerSpecWire>, R"({"Secrets":[{"File":{"Mode":"0444"}}]})",
       "invalid type: string \"0444\", expected u32 at line 1 column 34"},
      {refusal<ContainerSpecWire>, R"({"Healthcheck":{"Retries":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {refusal<ContainerCreateBody>, R"({} x)", "trailing characters at line 1 column 4"},
      {refusal<ContainerCreateBody>, R"({"Cmd":5})",
       "data did not match any variant of untagged enum StringOrList at line 1 column 8"},
      {refusal<ContainerCreateBody>, R"({"Entrypoint":["a",1]})",
       "data did not match any variant of untagged enum StringOrList at line 1 column 21"},
      {refusal<ContainerCreateBody>, R"({"HostConfig":{"Memory":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 43"},
      {refusal<ContainerCreateBody>, R"({"HostConfig":{"Privileged":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 29"},
      {refusal<ContainerCreateBody>, R"({"HostConfig":{"PortBindings":{"80/tcp":{}}}})",
       "invalid type: map, expected a sequence at line 1 column 40"},
      {refusal<ContainerCreateBody>, R"({"HostConfig":{"RestartPolicy":{"MaximumRetryCount":-1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 54"},
      {refusal<ExecStartBody>, R"({"Detach":true,"Tty":nul})",
       "expected ident at line 1 column 25"},
      {refusal<SwarmJoinBody>, R"({"JoinToken":1234})",
       "invalid type: integer, expected a string at line 1 column 17"},
      {refusal<SwarmJoinBody>, R"({"RemoteAddrs":"10.0.0.1:2377"})",
       "invalid type: string \"10.0.0.1:2377\", expected a sequence at line 1 column 30"},
      {refusal<SwarmSpecBody>, R"({"CAConfig":{"ForceRotate":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {refusal<SwarmSpecBody>, R"({"CAConfig":[1,2,3]})",
       "invalid type: integer `3`, expected a sequence at line 1 column 18"},
      {refusal<SwarmSpecBody>, R"({"CAConfig":[1,2,[],"","",0]})",
       "trailing characters at line 1 column 27"},
      {refusal<SecretSpecWire>, R"({"Data":12})",
       "invalid type: integer, expected a string at line 1 column 10"},
      {refusal<AuthConfigBody>, R"("secret")",
       "invalid type: string, expected struct AuthConfigBody at line 1 column 8"},
      {refusal<AuthConfigBody>, R"({"username":"a","username":"b"})",
       "duplicate field `username` at line 1 column 26"},
      {refusal<AuthConfigBody>, R"({"password":12345})",
       "invalid type: integer, expected a string at line 1 column 17"},
      {refusal<AuthConfigBody>, R"({} {})", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

// Clients send null for members they leave unset (python3-docker for every unset member of its
// helper types): a null member is not set, whatever its kind.
TEST(WireRead, NullMembersReadAsNotSet) {
  // A null is accepted even where the field has no null mark in its record, as with `Driver` of
  // IpamWire. `AuxiliaryAddresses` is not a field of IpamConfigWire, so that row also covers
  // skipping an unknown key. The rule is about members: a null list element, as in
  // `{"Mounts":[null]}` for ContainerSpecWire, is refused in the test above.
  const Case cases[] = {
      {refusal<SwarmInitBody>, R"({"DefaultAddrPool":null,"ForceNewCluster":null})", "ok"},
      {refusal<SwarmInitBody>, R"({"ListenAddr":null,"AdvertiseAddr":null,"Spec":null})", "ok"},
      {refusal<NetworkCreateBody>, R"({"IPAM":{"Driver":null}})", "ok"},
      {refusal<NetworkCreateBody>,
       R"({"IPAM":{"Config":[{"Subnet":"10.99.0.0/24","IPRange":null,"Gateway":null,)"
       R"("AuxiliaryAddresses":null}],"Options":null}})",
       "ok"},
      {refusal<ServiceSpecWire>, R"({"TaskTemplate":{"ContainerSpec":null}})", "ok"},
      {refusal<ServiceSpecWire>, R"({"TaskTemplate":null})", "ok"},
      {refusal<TaskTemplateWire>, R"({"Runtime":null})", "ok"},
      {refusal<ContainerCreateBody>, R"({"Tty":null,"StopTimeout":null,"MacAddress":null})", "ok"},
      {refusal<ContainerCreateBody>,
       R"({"Healthcheck":{"Test":["CMD-SHELL","true"],"Interval":null,"Timeout":null,)"
       R"("Retries":null,"StartPeriod":null}})",
       "ok"},
      {refusal<ContainerCreateBody>,
       R"({"HostConfig":{"RestartPolicy":{"Name":null,"MaximumRetryCount":null},)"
       R"("Memory":null,"Privileged":null,"GroupAdd":null,"Init":null}})",
       "ok"},
      {refusal<UnlockKeyBody>, R"({"UnlockKey":null})", "ok"},
      {refusal<SwarmSpecBody>, R"({"Raft":{"SnapshotInterval":5000,"KeepOldSnapshots":null}})",
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
  const auto health = engine<ContainerCreateBody>(
      R"({"Healthcheck":{"Test":["CMD","true"],"Interval":null,"Retries":3}})");
  ASSERT_TRUE(health.healthcheck.has_value());
  EXPECT_EQ(health.healthcheck->test, (std::vector<std::string>{"CMD", "true"}));
  EXPECT_EQ(health.healthcheck->retries, 3U);
  const auto restart =
      engine<ContainerCreateBody>(R"({"HostConfig":{"RestartPolicy":{"Name":null}}})");
  // `RestartPolicy` is an object with a null inside, so the policy is present and its name keeps
  // the empty default; a null in place of the whole object gives an absent policy instead.
  ASSERT_TRUE(restart.host_config->restart_policy.has_value());
  EXPECT_EQ(restart.host_config->restart_policy->name, "");
}

// Member names match without regard to case, an exact match first, as the engine's clients
// expect.
TEST(WireRead, MemberNamesMatchInAnyCase) {
  const auto create = engine<ContainerCreateBody>(
      R"({"image":"x","cmd":["echo","lower"],"HOSTCONFIG":{"groupadd":["5"],"nanocpus":7}})");
  EXPECT_EQ(create.image, "x");
  ASSERT_TRUE(create.cmd.has_value());
  EXPECT_EQ(StringOrList(*create.cmd).into_vec(), (std::vector<std::string>{"echo", "lower"}));
  ASSERT_TRUE(create.host_config.has_value());
  EXPECT_EQ(create.host_config->group_add, (std::vector<std::string>{"5"}));
  EXPECT_EQ(create.host_config->nano_cpus, 7);
  const auto service =
      engine<ServiceSpecWire>(R"({"name":"web","RollbackConfig":{"order":"start-first"}})");
  EXPECT_EQ(service.name, "web");
  ASSERT_TRUE(service.rollback_config.has_value());
  EXPECT_EQ(service.rollback_config->order, "start-first");
  // Two spellings of a key are one field. The second is refused at column 20, its closing quote,
  // and the message uses the record's spelling `Image`.
  EXPECT_EQ(refusal<ContainerCreateBody>(R"({"Image":"x","IMAGE":"y"})"),
            "duplicate field `Image` at line 1 column 20");
}

TEST(WireRead, ReadNestingStopsAt127Levels) {
  auto body = [](int arrays) {
    return R"({"HostConfig":{"Mounts":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}}";
  };
  // 125 arrays plus the two objects around them make exactly 127 levels. The outermost array is
  // the mount list itself and holds one element, hence the size of 1.
  const ContainerCreateBody ok = engine<ContainerCreateBody>(body(125));
  ASSERT_TRUE(ok.host_config.has_value());
  EXPECT_EQ(ok.host_config->mounts.size(), 1U);
  // The prefix `{"HostConfig":{"Mounts":` is 24 characters long, so the 126th bracket, which opens
  // level 128, stands at column 24 + 126 = 150.
  EXPECT_EQ(refusal<ContainerCreateBody>(body(126)),
            "recursion limit exceeded at line 1 column 150");
  // Values of unknown keys are skipped, not read, and do not count.
  const std::string skipped =
      R"({"Unknown":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"Image":"x"})";
  EXPECT_EQ(engine<ContainerCreateBody>(skipped).image, "x");
}

// Runs `job` on a thread with a 64 KiB stack.
void on_small_stack(const std::function<void()>& job) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper, not from the calling test. The job then has not run,
  // and the caller has to notice that from the missing result.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast drops const just to fit the void pointer parameter; `body` puts it back before the
  // call. The job is passed by address, so it must outlive the thread, which the join below
  // ensures.
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&job)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(WireRead, SkipsAMillionNestedArraysOnASmallStack) {
  // A reader that recursed once per level would need more than 64 KiB for a million levels even at
  // one byte each, so a pass means that skipping does not use stack per level.
  const std::string body = R"({"Image":"x","Unknown":)" + std::string(1'000'000, '[') +
                           std::string(1'000'000, ']') + "}";
  std::string outcome;
  on_small_stack([&] {
    // The body's own length is given as the limit, so the size check cannot be what refuses it.
    const auto read = read_body<ContainerCreateBody>(body, body.size());
    // On failure the error text is stored, so the comparison with "x" prints the reason.
    outcome = read ? read->image.value_or("") : read.error().message;
  });
  EXPECT_EQ(outcome, "x");
}

TEST(WireRead, HostConfigListsAndMapsReadNullAsEmpty) {
  const auto body = engine<ContainerCreateBody>(
      R"({"Image":"a","Env":null,"Volumes":null,"ExposedPorts":null,"HostConfig":)"
      R"({"Binds":null,"CapAdd":null,"CapDrop":null,"SecurityOpt":null,"Mounts":null,)"
      R"("Tmpfs":null,"PortBindings":null,"Devices":null,"Sysctls":null,"Ulimits":null,)"
      R"("RestartPolicy":null}})");
  // `env` is optional and becomes absent, while `volumes` and the host lists are plain containers
  // and become empty; callers meet two forms of the same null.
  EXPECT_FALSE(body.env.has_value());
  EXPECT_TRUE(body.volumes.empty());
  ASSERT_TRUE(body.host_config.has_value());
  EXPECT_TRUE(body.host_config->binds.empty());
  EXPECT_TRUE(body.host_config->cap_add.empty());
  EXPECT_TRUE(body.host_config->port_bindings.empty());
  EXPECT_FALSE(body.host_config->restart_policy.has_value());
}

TEST(WireRead, KeepsWhatTheClientSent) {
  const auto create = engine<ContainerCreateBody>(
      R"({"Cmd":"echo hi","Entrypoint":[],"Labels":{"b":"1","a":"2","b":"3"},"image":"x",)"
      R"("HostConfig":{"PortBindings":{"80/tcp":null,"443/tcp":[{}]},"NanoCPUs":5,)"
      R"("Mounts":[null,{"a":1}],"Memory":-1}})");
  ASSERT_TRUE(create.cmd.has_value());
  // A bare string becomes a list of one element and is not split at spaces: `echo hi` stays one
  // word.
  EXPECT_EQ(StringOrList(*create.cmd).into_vec(), (std::vector<std::string>{"echo hi"}));
  ASSERT_TRUE(create.entrypoint.has_value());
  EXPECT_TRUE(StringOrList(*create.entrypoint).into_vec().empty());
  // A repeated label is not refused like a repeated field: the last value wins, so `b` is 3.
  EXPECT_EQ(*create.labels, (TextMap{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(create.image, "x");
  const auto& host = *create.host_config;
  // A null binding list keeps its port key with an absent value; `[{}]` gives a list with one
  // default binding.
  EXPECT_FALSE(host.port_bindings.at("80/tcp").has_value());
  EXPECT_EQ(*host.port_bindings.at("443/tcp"), (std::vector<PortBindingBody>{{}}));
  EXPECT_EQ(host.nano_cpus, 5);
  // Both elements are kept here, the null included, whereas ContainerSpecWire refuses a null
  // mount.
  EXPECT_EQ(host.mounts.size(), 2U);
  EXPECT_EQ(host.memory, -1);

  // An array fills fields in record order and may stop early; the rest keep their defaults.
  // `hostname` is the first field of the container body, `name` that of the service specification.
  const auto by_position = engine<ContainerCreateBody>(R"(["box"])");
  EXPECT_EQ(by_position.hostname, "box");
  EXPECT_EQ(engine<ServiceSpecWire>(R"(["web"])").name, "web");

  const auto policy = engine<UpdateConfigWire>(R"([1,0,"pause"])");
  EXPECT_EQ(policy.parallelism, 1U);
  EXPECT_EQ(policy.failure_action, "pause");
  // An integer is accepted for a float field, though a float such as 2.0 is refused for an integer
  // field.
  EXPECT_EQ(engine<UpdateConfigWire>(R"({"MaxFailureRatio":1})").max_failure_ratio, 1.0F);
  // The largest 64-bit unsigned value has to come through exactly; a detour through double or a
  // signed integer would change it.
  EXPECT_EQ(engine<ReplicatedModeWire>(R"({"Replicas":18446744073709551615})").replicas,
            18446744073709551615ULL);
}

TEST(WireRead, ServiceRecordsTakeTheirOwnDefaults) {
  const auto spec = engine<ServiceSpecWire>(
      R"({"TaskTemplate":{"ContainerSpec":{"Image":"nginx","HealthCheck":{"Test":["NONE"]},)"
      R"("Secrets":[{"SecretID":"s","ConfigID":"c","File":{}}],"Configs":[{"File":["f"]}],)"
      R"("Init":null,"Privileges":{"x":1}},"Resources":null,"LogDriver":null},)"
      R"("Mode":{"Global":{"skipped":[1,{}]},"replicated":{}},"EndpointSpec":null})");
  const auto& container = spec.task_template.container_spec;
  ASSERT_TRUE(container.healthcheck.has_value());
  EXPECT_EQ(container.healthcheck->test, (std::vector<std::string>{"NONE"}));
  EXPECT_EQ(container.secrets.at(0).secret_id, "s");
  // An empty object is a present file with its defaults in place; the comparison would also fail
  // if the optional were absent.
  EXPECT_EQ(container.secrets.at(0).file, FileTargetWire{});
  EXPECT_EQ(container.secrets.at(0).file->mode, 292U);
  EXPECT_EQ(container.configs.at(0).file, (FileTargetWire{"f", "0", "0", 292}));
  EXPECT_FALSE(container.init.has_value());
  EXPECT_TRUE(container.privileges.has_value());
  EXPECT_FALSE(spec.task_template.resources.has_value());
  EXPECT_FALSE(spec.task_template.log_driver.has_value());
  // The members inside `Global` are skipped, not refused. Both modes end up set: reading does not
  // insist on exactly one.
  EXPECT_TRUE(spec.mode.global.has_value());
  // python3-docker's lower-case mode keys are read as the modes they name.
  EXPECT_TRUE(spec.mode.replicated.has_value());
  EXPECT_FALSE(spec.endpoint_spec.has_value());
  const auto python = engine<ServiceModeWire>(R"({"replicated":{"Replicas":3}})");
  ASSERT_TRUE(python.replicated.has_value());
  EXPECT_EQ(python.replicated->replicas, std::optional<std::uint64_t>(3));
  EXPECT_TRUE(engine<ServiceModeWire>(R"({"global":{}})").global.has_value());
  // Any case of a key matches it; another key does not.
  EXPECT_TRUE(engine<ServiceModeWire>(R"({"REPLICATED":{}})").replicated.has_value());
  EXPECT_TRUE(engine<ServiceModeWire>(R"({"replicatedJob":{}})").replicated_job.has_value());
  // Matching in any case does not bridge an underscore: `replicated_job` matches neither
  // `ReplicatedJob` nor `Replicated`, and as an unknown key it is skipped without an error.
  const auto other = engine<ServiceModeWire>(R"({"replicated_job":{}})");
  EXPECT_FALSE(other.replicated_job.has_value());
  EXPECT_FALSE(other.replicated.has_value());
  // An explicit 0 is kept and not replaced by the default of 292.
  EXPECT_EQ(engine<FileTargetWire>(R"({"Mode":0})").mode, 0U);
}

TEST(WireRead, NetworkRecordsReadNullWhereTheyAllowIt) {
  const auto create = engine<NetworkCreateBody>(
      R"({"Name":"n","Internal":null,"Driver":null,"IPAM":{"Options":null,"Config":null},)"
      R"("ConfigFrom":{},"CheckDuplicate":true})");
  EXPECT_FALSE(create.internal);
  EXPECT_FALSE(create.driver.has_value());
  ASSERT_TRUE(create.ipam.has_value());
  EXPECT_TRUE(create.ipam->config.empty());
  ASSERT_TRUE(create.config_from.has_value());
  EXPECT_TRUE(create.config_from->network.empty());

  const auto connect = engine<NetworkConnectBody>(
      R"({"Container":"c","EndpointConfig":{"Aliases":null,"Links":null,"DriverOpts":null,)"
      R"("IPAMConfig":null}})");
  ASSERT_TRUE(connect.endpoint_config.has_value());
  EXPECT_TRUE(connect.endpoint_config->aliases.empty());
  EXPECT_FALSE(connect.endpoint_config->ipam_config.has_value());
  // `{}` and null differ for this raw JSON field: here the value is present, above it is absent.
  EXPECT_TRUE(engine<NetworkConnectBody>(R"({"EndpointConfig":{"IPAMConfig":{}}})")
                  .endpoint_config->ipam_config.has_value());
  EXPECT_FALSE(engine<NetworkDisconnectBody>(R"({"Force":null})").force);

  const auto auth = engine<AuthConfigBody>(R"({"Username":"x","password":null})");
  EXPECT_EQ(auth.username, "x");
  EXPECT_FALSE(auth.password.has_value());
}

TEST(ReadBody, AppliesTheLimitAndTheBlankRule) {
  // The body is all blanks, so this also shows that the size check comes before the blank rule.
  EXPECT_EQ(read_body<ExecStartBody>(std::string(11, ' '), 10).error().message,
            "request body is too large (11 bytes, maximum 10)");
  const auto blank = read_body<ExecStartBody>(" \t\n\f\r");
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->detach);
  // The form feed counts as blank when the whole body is blank, but not as JSON white space before
  // a value, so this body is refused at column 1.
  EXPECT_EQ(read_body<ExecStartBody>("\f{}").error().message,
            "invalid JSON in request body: expected value at line 1 column 1");
  EXPECT_EQ(read_body<NodeSpecWire>(R"({"Role":"manager"})")->role, "manager");
  // 22 is the length of everything around the run of `A`: 20 characters up to and including the
  // opening quote of the data, and 2 for the closing quote and brace.
  const std::string secret =
      R"({"Name":"s","Data":")" + std::string(kMaxObjectBodyBytes - 22, 'A') + "\"}";
  ASSERT_EQ(secret.size(), kMaxObjectBodyBytes);
  EXPECT_TRUE(read_body<SecretSpecWire>(secret, kMaxObjectBodyBytes).has_value());
  // The limit is inclusive: 2097152 bytes pass, and one more space, which JSON itself would allow,
  // is refused.
  EXPECT_EQ(read_body<SecretSpecWire>(secret + " ", kMaxObjectBodyBytes).error().message,
            "request body is too large (2097153 bytes, maximum 2097152)");
}

}  // namespace
}  // namespace vorn::api::types
