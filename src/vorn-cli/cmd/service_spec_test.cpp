// The specification builder, the merge and the duration reader, fed from real command lines.
#include "vorn-cli/cmd/service_spec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorn-base/testing/error_text.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/api/client.hpp"

namespace vorn::cli {
namespace {

namespace service = cmd::service;
using api::cluster::ServiceSpec;

std::optional<std::string> no_environment(std::string_view) { return std::nullopt; }

service::ServiceCommand parsed_service(std::vector<std::string> words) {
  words.insert(words.begin(), "service");
  auto result = parse_command_line(words, no_environment);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << exit->err;
    return {};
  }
  return std::get<service::ServiceCommand>(std::get<Cli>(result).command);
}

service::CreateArgs create_args(std::vector<std::string> words) {
  words.insert(words.begin(), "create");
  return std::get<service::CreateArgs>(parsed_service(std::move(words)));
}

service::UpdateArgs update_args(std::vector<std::string> words) {
  words.insert(words.begin(), "update");
  words.push_back("web");
  return std::get<service::UpdateArgs>(parsed_service(std::move(words)));
}

// The JSON body create sends, or the message it fails with.
std::string create_body(std::vector<std::string> words, const service::IdMap& secrets = {}) {
  try {
    return encode_json(service::create_spec(create_args(std::move(words)), secrets, {}));
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(ServiceCreateSpec, MinimalAndCommand) {
  EXPECT_EQ(create_body({"alpine"}),
            R"({"Name":"","TaskTemplate":{"ContainerSpec":{"Image":"alpine"}},)"
            R"("Mode":{"Replicated":{"Replicas":1}}})");
  EXPECT_EQ(create_body({"alpine", "ls", "-l", "--name", "x"}),
            R"({"Name":"","TaskTemplate":{"ContainerSpec":{"Image":"alpine",)"
            R"("Args":["ls","-l","--name","x"]}},"Mode":{"Replicated":{"Replicas":1}}})");
}

TEST(ServiceCreateSpec, ModeAndReplicasTable) {
  constexpr const char* kOnlyReplicated =
      "--replicas can only be used with the replicated or replicated-job service mode";
  constexpr const char* kNeedsJob =
      "--max-concurrent and --total-completions require --mode replicated-job";
  constexpr const char* kNotBoth =
      "--replicas cannot be combined with --max-concurrent/--total-completions";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--replicas", "3", "--mode", "global"}, kOnlyReplicated},
      {{"--replicas", "1", "--mode", "global-job", "--max-concurrent", "2"}, kOnlyReplicated},
      {{"--max-concurrent", "2"}, kNeedsJob},
      {{"--max-concurrent", "2", "--mode", "replicated"}, kNeedsJob},
      {{"--mode", "replicated-job", "--replicas", "5", "--max-concurrent", "2"}, kNotBoth},
      {{"--mode", "replicated-job", "--replicas", "5"},
       R"({"ReplicatedJob":{"MaxConcurrent":5,"TotalCompletions":5}})"},
      {{"--mode", "replicated-job", "--total-completions", "10"},
       R"({"ReplicatedJob":{"TotalCompletions":10}})"},
      {{"--mode", "replicated-job"}, R"({"ReplicatedJob":{}})"},
      {{"--mode", "global"}, R"({"Global":{}})"},
      {{"--mode", "global-job"}, R"({"GlobalJob":{}})"},
      {{"--replicas", "0"}, R"({"Replicated":{"Replicas":0}})"},
      {{"--replicas", "18446744073709551615"},
       R"({"Replicated":{"Replicas":18446744073709551615}})"},
  };
  for (const auto& [words, expected] : cases) {
    auto all = words;
    all.push_back("alpine");
    std::string got = create_body(all);
    if (const auto at = got.find(R"("Mode":)"); at != std::string::npos)
      got = got.substr(at + 7, got.size() - at - 8);
    EXPECT_EQ(got, expected) << ::testing::PrintToString(words);
  }
}

TEST(ServiceCreateSpec, PortsResourcesLabelsAndReferences) {
  EXPECT_EQ(
      create_body(
          {"-p", "8080:80", "-p", "53/UDP", "-p", "0.0.0.0:8080:80", "127.0.0.1:5000/t/alpine:3"}),
      R"({"Name":"","TaskTemplate":{"ContainerSpec":{"Image":"127.0.0.1:5000/t/alpine:3"}},)"
      R"("Mode":{"Replicated":{"Replicas":1}},"EndpointSpec":{"Ports":[)"
      R"({"Protocol":"tcp","TargetPort":80,"PublishedPort":8080,"PublishMode":"ingress"},)"
      R"({"Protocol":"udp","TargetPort":53,"PublishMode":"ingress"},)"
      R"({"Protocol":"tcp","TargetPort":80,"PublishedPort":8080,"PublishMode":"ingress"}]}})");
  // A port is published on every address: one naming a single address is refused, not widened.
  EXPECT_EQ(vorn::testing::error_of([] {
              service::create_spec(
                  create_args({"-p", "127.0.0.1:8080:80", "127.0.0.1:5000/t/alpine:3"}), {}, {});
            }),
            "publishing on a specific address (127.0.0.1) is not supported: the port would be "
            "published on every address; publish without an address or not at all");
  const auto resources = [](std::vector<std::string> words) {
    words.push_back("alpine");
    const auto args = create_args(words);
    try {
      const auto spec = service::create_spec(args, {}, {});
      return spec.task_template.resources ? encode_json(*spec.task_template.resources)
                                          : std::string("none");
    } catch (const Error& e) {
      return e.message();
    }
  };
  EXPECT_EQ(resources({"--limit-cpu", "0"}), R"(invalid cpu value "0": must be greater than 0)");
  EXPECT_EQ(resources({"--reserve-cpu", "0", "--reserve-memory", "0"}), "none");
  EXPECT_EQ(resources({"--reserve-memory", "0", "--reserve-cpu", "0.5"}),
            R"({"Reservations":{"NanoCPUs":500000000}})");
  EXPECT_EQ(resources({"--limit-memory", "512m"}), R"({"Limits":{"MemoryBytes":536870912}})");

  const auto labels = [](std::vector<std::string> words) {
    words.push_back("alpine");
    try {
      return encode_json(service::create_spec(create_args(words), {}, {}).labels);
    } catch (const Error& e) {
      return e.message();
    }
  };
  EXPECT_EQ(labels({"-l", "a=1", "--label", "a=2"}), R"({"a":"2"})");
  EXPECT_EQ(labels({"-l", "b", "-l", "a=x"}), R"({"a":"x","b":""})");
  EXPECT_EQ(labels({"-l", "=x"}), "invalid label: empty key");

  const auto args =
      create_args({"--secret", "tls", "--secret", "source=other,target=f,mode=0400", "-e", "NAME",
                   "--placement-pref", "spread=", "--constraint", "node.role ==== x",
                   "--restart-condition", "on-failure", "alpine"});
  const auto spec = service::create_spec(args, {{"tls", "s1"}}, {});
  EXPECT_EQ(encode_json(spec.task_template),
            R"({"ContainerSpec":{"Image":"alpine","Env":["NAME"],"Secrets":[)"
            R"({"File":{"Name":"tls","UID":"0","GID":"0","Mode":292},"SecretID":"s1",)"
            R"("SecretName":"tls"},{"File":{"Name":"f","UID":"0","GID":"0","Mode":256},)"
            R"("SecretID":"","SecretName":"other"}]},"RestartPolicy":{"Condition":"on-failure",)"
            R"("MaxAttempts":0},"Placement":{"Constraints":["node.role ==== x"],)"
            R"("Preferences":[{"Spread":{"SpreadDescriptor":""}}]}})");
  EXPECT_EQ(create_body({"--placement-pref", "Spread=a", "alpine"}),
            R"(invalid placement preference "Spread=a": only spread=<descriptor> exists)");
  EXPECT_EQ(create_body({"--update-delay", "10s", "alpine"}),
            R"({"Name":"","TaskTemplate":{"ContainerSpec":{"Image":"alpine"}},)"
            R"("Mode":{"Replicated":{"Replicas":1}},"UpdateConfig":{"Parallelism":1,)"
            R"("Delay":10000000000,"FailureAction":"pause","Order":"stop-first"}})");
}

TEST(ServiceDuration, ReadsAndRefuses) {
  const std::pair<std::string, std::int64_t> good[] = {
      {"10s", 10'000'000'000},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {" 2h ", 7'200'000'000'000},
      {"1h1h", 7'200'000'000'000},
      {"0s", 0},
      {"1us", 1'000},
      {"1\u00b5s", 1'000},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"2562047h", 2562047LL * 3'600'000'000'000},
  };
  for (const auto& [text, nanos] : good) EXPECT_EQ(service::parse_duration(text), nanos) << text;
  const std::string bad[] = {"",         " ",
                             "0",        "10",
                             "s",        "h1",
                             "-1s",      "+1s",
                             "1.5s",     "1 s",
                             "1S",       "1sec",
                             "1d",       "1h30",
                             "1\u03bcs", "9223372036854775808ns",
                             "2562048h", "2562047h2562047h"};
  for (const auto& text : bad) {
    try {
      service::parse_duration(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(),
                "invalid duration " + vorn::quoted(text) + ": expected e.g. 10s, 1m30s, 500ms");
    }
  }
  EXPECT_EQ(service::duration_part("007", "ms"), 7'000'000);
  EXPECT_EQ(service::duration_part("", "s"), std::nullopt);
  EXPECT_EQ(service::duration_part("1", "sec"), std::nullopt);
}

ServiceSpec fetched() {
  return decode_json<ServiceSpec>(
      R"({"Name":"web","Labels":{"k":"v"},"TaskTemplate":{"ContainerSpec":{"Image":"a"},)"
      R"("Placement":{"Constraints":["A","B","A"],"Preferences":[{"Spread":)"
      R"({"SpreadDescriptor":"z"}},{},{"Spread":{"SpreadDescriptor":"y"}}]},)"
      R"("Resources":{"Limits":{"NanoCPUs":2000000000,"MemoryBytes":1073741824},)"
      R"("Reservations":{"NanoCPUs":1}}},"Mode":{"Replicated":{}},)"
      R"("UpdateConfig":{"Parallelism":4,"Order":"start-first"}})",
      "/services/web");
}

// What the merge leaves of the fetched specification, or its message.
std::string merged(ServiceSpec spec, std::vector<std::string> words) {
  try {
    service::apply(spec, update_args(std::move(words)));
    return encode_json(spec);
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(ServiceMerge, EdgeCases) {
  const std::string unchanged = encode_json(fetched());
  EXPECT_EQ(merged(fetched(), {}), unchanged);
  struct Case {
    std::vector<std::string> words;
    std::string from;  // a piece of the result, or the whole message
    bool whole = false;
  };
  const Case cases[] = {
      {{"--replicas", "0"}, R"("Mode":{"Replicated":{"Replicas":0}})"},
      {{"--image", "b:2"}, R"({"Image":"b:2"})"},
      {{"--constraint-add", "C", "--constraint-add", "C", "--constraint-add", "B"},
       R"("Constraints":["A","B","A","C"])"},
      {{"--constraint-rm", "A", "--constraint-add", "A"}, R"("Constraints":["B","A"])"},
      {{"--constraint-rm", "B ", "--constraint-rm", "Q"}, R"("Constraints":["A","B","A"])"},
      {{"--placement-pref-rm", ""},
       R"("Preferences":[{"Spread":{"SpreadDescriptor":"z"}},)"
       R"({"Spread":{"SpreadDescriptor":"y"}}])"},
      {{"--placement-pref-rm", "z", "--placement-pref-add", "spread=x", "--placement-pref-add",
        "spread=x"},
       R"("Preferences":[{},{"Spread":{"SpreadDescriptor":"y"}},{"Spread":{"SpreadDescriptor":)"
       R"("x"}},{"Spread":{"SpreadDescriptor":"x"}}])"},
      {{"--placement-pref-add", "node.labels.zone"},
       R"(invalid placement preference "node.labels.zone": only spread=<descriptor> exists)",
       true},
      {{"--label-add", "a=1", "--label-add", "a=2", "--label-add", "b", "--label-rm", "k"},
       R"("Labels":{"a":"2","b":""})"},
      {{"--label-add", "a=1", "--label-rm", "a", "--label-rm", "k"}, R"({"Name":"web","TaskT)"},
      {{"--label-add", "=x"}, "invalid label: empty key", true},
      {{"--limit-cpu", "0"}, R"("Limits":{"MemoryBytes":1073741824})"},
      {{"--limit-cpu", "0", "--limit-memory", "0"},
       R"("Resources":{"Reservations":{"NanoCPUs":1}})"},
      {{"--limit-cpu", "0.0"}, R"(invalid cpu value "0.0": must be greater than 0)", true},
      {{"--reserve-memory", "0m"}, R"(invalid memory value "0m": must be greater than 0)", true},
      {{"--update-delay", "5s"},
       R"("UpdateConfig":{"Parallelism":4,"Delay":5000000000,"Order":"start-first"}})"},
      {{"--update-max-failure-ratio", "1.5"},
       "invalid --update-max-failure-ratio 1.5: expected a fraction between 0 and 1",
       true},
      {{"--rollback-max-failure-ratio", "nan"},
       "invalid --rollback-max-failure-ratio NaN: expected a fraction between 0 and 1",
       true},
      {{"--rollback-max-failure-ratio", "1e40"},
       "invalid --rollback-max-failure-ratio inf: expected a fraction between 0 and 1",
       true},
      {{"--rollback-max-failure-ratio", "1", "--rollback-parallelism", "0"},
       R"("RollbackConfig":{"Parallelism":0,"FailureAction":"pause","MaxFailureRatio":1.0,)"
       R"("Order":"stop-first"})"},
      {{"--update-monitor", "1x"},
       R"(invalid duration "1x": expected e.g. 10s, 1m30s, 500ms)",
       true},
  };
  for (const auto& c : cases) {
    const std::string got = merged(fetched(), c.words);
    if (c.whole) {
      EXPECT_EQ(got, c.from) << ::testing::PrintToString(c.words);
    } else {
      EXPECT_NE(got.find(c.from), std::string::npos) << ::testing::PrintToString(c.words) << "\n"
                                                     << got;
    }
  }
  EXPECT_EQ(merged(fetched(), {"--label-add", "a=1", "--label-rm", "a", "--label-rm", "k"})
                .find("Labels"),
            std::string::npos);

  ServiceSpec global = fetched();
  global.mode = {};
  global.mode.global.emplace();
  EXPECT_EQ(merged(global, {"--replicas", "3"}),
            "--replicas can only be used with the replicated service mode");

  ServiceSpec bare;
  bare.mode.replicated.emplace();
  EXPECT_EQ(merged(bare, {"--limit-memory", "512m", "--reserve-cpu", "0", "--constraint-rm", "x",
                          "--update-order", "stop-first"}),
            R"({"Name":"","TaskTemplate":{"ContainerSpec":{"Image":""},"Resources":{"Limits":)"
            R"({"MemoryBytes":536870912}},"Placement":{}},"Mode":{"Replicated":{}},)"
            R"("UpdateConfig":{"Parallelism":1,"FailureAction":"pause","Order":"stop-first"}})");
  EXPECT_EQ(merged(bare, {"--update-delay", "10s"}).find("RollbackConfig"), std::string::npos);
}

TEST(ServiceMerge, ParserRefusesBadPolicyValues) {
  std::vector<std::string> words = {"service", "update", "--rollback-failure-action", "rollback",
                                    "web"};
  auto result = parse_command_line(words, no_environment);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
  EXPECT_EQ(std::get<ParseExit>(result).status, 2);
  words[2] = "--update-failure-action";
  EXPECT_TRUE(std::holds_alternative<Cli>(parse_command_line(words, no_environment)));
  for (const char* bad : {"-1", "0x10", " 5", "18446744073709551616"}) {
    auto refused =
        parse_command_line({"service", "create", "--replicas", bad, "alpine"}, no_environment);
    EXPECT_TRUE(std::holds_alternative<ParseExit>(refused)) << bad;
  }
}

TEST(ServiceDecimal, ShortestPlainForms) {
  EXPECT_EQ(service::plain_decimal(2.0), "2");
  EXPECT_EQ(service::plain_decimal(0.25), "0.25");
  EXPECT_EQ(service::plain_decimal(1e-9), "0.000000001");
  EXPECT_EQ(service::plain_decimal(1.5f), "1.5");
  EXPECT_EQ(service::plain_decimal(std::nanf("")), "NaN");
  EXPECT_EQ(service::plain_decimal(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(service::plain_decimal(3e38f), "300000000000000000000000000000000000000");
}

}  // namespace
}  // namespace vorn::cli
