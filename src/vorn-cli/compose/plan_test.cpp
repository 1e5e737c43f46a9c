// The deployment plan over small compose texts: the refusal of leftover keys, the container and
// service mappings, the plan as a whole and the document `compose config` prints.
#include "vorn-cli/compose/plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "vorn-cli/compose/container.hpp"
#include "vorn-cli/compose/service.hpp"

namespace vorn::cli::compose::plan {
namespace {

struct Outcome {
  std::string error;
  Plan plan;
};

struct World {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> env;
  std::string project_dir = "/proj";
  bool stack = false;
  std::optional<std::string> dot_env;
};

PlanInput input_of(const World& world) {
  PlanInput input;
  input.file = "c.yaml";
  input.project_dir = world.project_dir;
  input.project = "p";
  input.stack = world.stack;
  input.dot_env = world.dot_env;
  input.env = [&world](std::string_view name) -> std::optional<std::string> {
    const auto it = world.env.find(std::string(name));
    if (it == world.env.end()) return std::nullopt;
    return it->second;
  };
  input.read_file = [&world](const std::filesystem::path& path) -> std::string {
    const auto it = world.files.find(path.string());
    if (it == world.files.end()) throw Error("No such file or directory");
    return it->second;
  };
  return input;
}

Outcome run(std::string_view text, const World& world = {}) {
  Outcome out;
  try {
    out.plan = plan(parse(text, "c.yaml"), input_of(world));
  } catch (const Error& e) {
    out.error = e.message();
  }
  return out;
}

// The compact JSON of the first service's specification, or the refusal.
std::string spec_of(std::string_view text, const World& world = {}) {
  const Outcome o = run(text, world);
  if (!o.error.empty()) return "error: " + o.error;
  return service_json(o.plan.services.front())["Spec"].dump();
}

std::string container_of(std::string_view text, const World& world = {}) {
  const Outcome o = run(text, world);
  if (!o.error.empty()) return "error: " + o.error;
  return service_json(o.plan.services.front())["Spec"]["TaskTemplate"]["ContainerSpec"].dump();
}

std::string warnings_of(std::string_view text, const World& world = {}) {
  const Outcome o = run(text, world);
  if (!o.error.empty()) return "error: " + o.error;
  std::string out;
  for (const auto& w : o.plan.warnings) out += w + "\n";
  return out;
}

struct Case {
  const char* name;
  const char* yaml;
  const char* expected;
};

void expect_cases(const std::vector<Case>& cases,
                  std::string (*view)(std::string_view, const World&)) {
  for (const Case& c : cases) EXPECT_EQ(view(c.yaml, World{}), c.expected) << c.name;
}

TEST(ComposeRefuse, LeftoverKeys) {
  const std::vector<Case> cases = {
      {"x- at every level",
       "x-top: 1\nservices:\n  s:\n    image: a\n    x-a: 1\n    deploy:\n      x-b: 2\n    "
       "ports:\n      - target: 80\n        x-c: 3\n",
       ""},
      {"both of two, in byte order", "services:\n  s:\n    image: a\n    zeta: 1\n    alpha: 2\n",
       "error: c.yaml: services.s.alpha: not supported by vorn compose; supported keys are "
       "command, configs, depends_on, deploy, entrypoint, env_file, environment, healthcheck, "
       "hostname, image, labels, networks, ports, read_only, restart, secrets, stop_grace_period, "
       "stop_signal, user, volumes, working_dir\n"
       "c.yaml: services.s.zeta: not supported by vorn compose; supported keys are "
       "command, configs, depends_on, deploy, entrypoint, env_file, environment, healthcheck, "
       "hostname, image, labels, networks, ports, read_only, restart, secrets, stop_grace_period, "
       "stop_signal, user, volumes, working_dir"},
      {"privileged", "services:\n  s:\n    image: a\n    privileged: true\n",
       "error: c.yaml: services.s.privileged: a task never runs privileged: securelevel and the "
       "devfs ruleset are the jail's isolation and Vorn will not weaken them"},
      {"Privileged", "services:\n  s:\n    image: a\n    Privileged: true\n",
       "error: c.yaml: services.s.Privileged: not supported by vorn compose; supported keys are "
       "command, configs, depends_on, deploy, entrypoint, env_file, environment, healthcheck, "
       "hostname, image, labels, networks, ports, read_only, restart, secrets, stop_grace_period, "
       "stop_signal, user, volumes, working_dir"},
      {"unknown top level", "services:\n  s:\n    image: a\nother: 1\n",
       "error: c.yaml: other: not supported by vorn compose; supported keys are name, services, "
       "networks, volumes, secrets, configs"},
      {"include", "include: [a.yaml]\nservices:\n  s:\n    image: a\n",
       "error: c.yaml: include: include is not implemented: no file is merged into another. "
       "Write the keys out"},
      {"no service", "services: {}\n", "error: c.yaml: services: no service declared"},
      {"empty label key", "services:\n  s:\n    image: a\n    labels: [\"=x\"]\n",
       "error: c.yaml: services.s.labels: empty key"},
  };
  expect_cases(cases, warnings_of);
  EXPECT_EQ(std::size(rows::kService), 46u);
}

TEST(ComposeContainer, Words) {
  const std::vector<Case> cases = {
      {"two words", "services:\n  s:\n    image: a\n    command: echo hello\n",
       R"({"Args":["echo","hello"],"Image":"a"})"},
      {"one word keeps quotes", "services:\n  s:\n    image: a\n    command: \"'hi'\"\n",
       R"({"Args":["'hi'"],"Image":"a"})"},
      {"single quoted", "services:\n  s:\n    image: a\n    command: \"echo 'a b'\"\n",
       R"({"Args":["echo","a b"],"Image":"a"})"},
      {"joined parts", "services:\n  s:\n    image: a\n    command: 'a\"b c\"d x'\n",
       R"({"Args":["ab cd","x"],"Image":"a"})"},
      {"empty word", "services:\n  s:\n    image: a\n    command: \"x '' y\"\n",
       R"({"Args":["x","","y"],"Image":"a"})"},
      {"escape in double quotes", "services:\n  s:\n    image: a\n    command: 'p \"\\n\"'\n",
       R"({"Args":["p","n"],"Image":"a"})"},
      {"list unchanged", "services:\n  s:\n    image: a\n    entrypoint: [sh, -c, echo a b]\n",
       R"({"Command":["sh","-c","echo a b"],"Image":"a"})"},
      {"trailing backslash", "services:\n  s:\n    image: a\n    command: 'a b\\'\n",
       "error: c.yaml: services.s.command: trailing backslash"},
      {"unterminated single", "services:\n  s:\n    image: a\n    command: \"a 'b\"\n",
       "error: c.yaml: services.s.command: unterminated single quote"},
      {"unterminated double", "services:\n  s:\n    image: a\n    entrypoint: 'a \"b\\'\n",
       "error: c.yaml: services.s.entrypoint: unterminated double quote"},
      {"only spaces", "services:\n  s:\n    image: a\n    command: '   '\n", R"({"Image":"a"})"},
      {"no image", "services:\n  s:\n    command: x\n",
       "error: c.yaml: services.s: no `image:` given: compose's `build:` is not read here. Build "
       "the image with `vorn build`, push it where the nodes can pull it, and name it with "
       "`image:`"},
  };
  expect_cases(cases, container_of);
}

TEST(ComposeContainer, Environment) {
  World world;
  world.files = {{"/proj/app.env", "FOO=1\nBAR=2\n"}, {"/else/x.env", "X=3\n"}};
  world.env = {{"HOME", "/home/op"}};
  EXPECT_EQ(container_of("services:\n  s:\n    image: a\n    env_file: app.env\n    "
                         "environment:\n      - FOO=2\n      - HOME\n      - UNSET\n",
                         world),
            R"({"Env":["FOO=2","BAR=2","HOME=/home/op"],"Image":"a"})");
  world.project_dir = "/else";
  EXPECT_EQ(container_of("services:\n  s:\n    image: a\n    env_file: x.env\n", world),
            R"({"Env":["X=3"],"Image":"a"})");
  EXPECT_EQ(container_of("services:\n  s:\n    image: a\n    env_file: missing.env\n", world),
            "error: c.yaml: services.s.env_file: cannot read /else/missing.env: No such file or "
            "directory");
}

TEST(ComposeContainer, Mounts) {
  const std::string head = "volumes:\n  data:\nservices:\n  s:\n    image: a\n    volumes:\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"      - /c\n",
       "error: c.yaml: services.s.volumes[0]: an anonymous volume has no name to reattach to on "
       "the next task: declare a named volume under the top-level `volumes:` key"},
      {"      - data:/var/db\n",
       R"([{"Source":"p_data","Target":"/var/db","Type":"volume"}])"
       "|services.s.volumes[0]: volume \"p_data\" is node-local: each node that runs a "
       "task of this service gets its own dataset, and the data does not follow a rescheduled "
       "task\n"},
      {"      - ./x:/c\n",
       "error: c.yaml: services.s.volumes[0]: the bind source \"./x\" is relative to the project "
       "directory, which is this client's filesystem and not the nodes': give an absolute path "
       "that exists on every node, or deliver the file as a config (`configs:`)"},
      {"      - /h:/c:ro\n",
       R"([{"ReadOnly":true,"Source":"/h","Target":"/c","Type":"bind"}])"
       "|services.s.volumes[0]: /h must exist on every node the scheduler may place this "
       "service on; a task whose bind source is missing is rejected\n"},
      {"      - type: tmpfs\n        target: /t\n", R"([{"Target":"/t","Type":"tmpfs"}])"
                                                    "|"},
      {"      - type: tmpfs\n        source: x\n        target: /t\n",
       "error: c.yaml: services.s.volumes[0]: a tmpfs mount has no source"},
      {"      - type: Bind\n        source: /h\n        target: /t\n",
       "error: c.yaml: services.s.volumes[0].type: \"Bind\" is not a mount type: volume, bind or "
       "tmpfs"},
      {"      - type: bind\n        source: /h\n        target: /t\n        bind:\n          "
       "propagation: rshared\n",
       "error: c.yaml: services.s.volumes[0].bind.propagation: mount propagation has no FreeBSD "
       "equivalent"},
      {"      - type: volume\n        source: data\n        target: /d\n        bind:\n          "
       "create_host_path: false\n",
       "error: c.yaml: services.s.volumes[0].bind: bind options apply to a bind mount only"},
      {"      - other:/c\n",
       "error: c.yaml: services.s.volumes[0]: undefined volume \"other\": declare it under the "
       "top-level `volumes:` key"},
  };
  for (const auto& [entries, expected] : cases) {
    const Outcome o = run(head + entries);
    std::string got;
    if (!o.error.empty()) {
      got = "error: " + o.error;
    } else {
      got = service_json(o.plan.services.front())["Spec"]["TaskTemplate"]["ContainerSpec"]["Mounts"]
                .dump() +
            "|";
      for (const auto& w : o.plan.warnings) got += w + "\n";
    }
    EXPECT_EQ(got, expected) << entries;
  }
}

TEST(ComposeContainer, SecretsAndModes) {
  const std::string head =
      "secrets:\n  k:\n    external: true\n    name: cluster_k\n"
      "services:\n  s:\n    image: a\n    secrets:\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"      - k\n",
       R"([{"File":{"GID":"0","Mode":292,"Name":"k","UID":"0"},"SecretID":"","SecretName":"cluster_k"}])"},
      {"      - source: k\n        mode: \"0440\"\n", "288"},
      // The integer 440 is 0670: a mode is the integer YAML gives, a text is octal digits.
      {"      - source: k\n        mode: 440\n", "440"},
      {"      - source: k\n        mode: \"440\"\n", "288"},
      {"      - source: k\n        mode: \"0o440\"\n", "288"},
      {"      - source: k\n        mode: 0o440\n", "288"},
      {"      - source: k\n        mode: 0x1ff\n", "511"},
      {"      - source: k\n        mode: 10000\n",
       "error: c.yaml: services.s.secrets[0].mode: invalid mode 10000 (octal 23420): a file mode "
       "is at most 0777"},
      {"      - source: k\n        mode: \"0x1ff\"\n",
       "error: c.yaml: services.s.secrets[0].mode: invalid mode \"0x1ff\": expected an octal file "
       "mode such as 0440"},
      {"      - source: k\n        mode: 4.5\n",
       "error: c.yaml: services.s.secrets[0].mode: invalid mode \"4.5\": expected an octal file "
       "mode such as 0440"},
      {"      - nope\n",
       "error: c.yaml: services.s.secrets: undefined secret \"nope\": declare it under the "
       "top-level `secrets:` key with `external: true`"},
      {"      - target: x\n",
       "error: c.yaml: services.s.secrets[0]: no `source:` naming the object"},
  };
  for (const auto& [entries, expected] : cases) {
    const Outcome o = run(head + entries);
    std::string got;
    if (!o.error.empty()) {
      got = "error: " + o.error;
    } else {
      const auto secrets =
          service_json(o.plan.services.front())["Spec"]["TaskTemplate"]["ContainerSpec"]["Secrets"];
      got = expected.size() == 3 ? secrets[0]["File"]["Mode"].dump() : secrets.dump();
    }
    EXPECT_EQ(got, expected) << entries;
  }
}

TEST(ComposeContainer, HealthcheckAndStop) {
  const std::vector<Case> cases = {
      {"text", "services:\n  s:\n    image: a\n    healthcheck:\n      test: curl -f x\n",
       R"({"Healthcheck":{"Test":["CMD-SHELL","curl -f x"]},"Image":"a"})"},
      {"CMD list", "services:\n  s:\n    image: a\n    healthcheck:\n      test: [CMD, a, b]\n",
       R"({"Healthcheck":{"Test":["CMD","a","b"]},"Image":"a"})"},
      {"CMD alone", "services:\n  s:\n    image: a\n    healthcheck:\n      test: CMD\n",
       "error: c.yaml: services.s.healthcheck.test: a `CMD`/`CMD-SHELL` marker with no command"},
      {"no marker", "services:\n  s:\n    image: a\n    healthcheck:\n      test: [a, b]\n",
       "error: c.yaml: services.s.healthcheck.test: a list must start with CMD, CMD-SHELL or "
       "NONE, not \"a\": the daemon would run no probe at all and the tasks would reach RUNNING "
       "unchecked"},
      {"disable",
       "services:\n  s:\n    image: a\n    healthcheck:\n      disable: true\n      test: x\n      "
       "interval: 5s\n      retries: 3\n",
       R"({"Healthcheck":{"Interval":5000000000,"Retries":3,"Test":["NONE"]},"Image":"a"})"},
      {"interval only", "services:\n  s:\n    image: a\n    healthcheck:\n      interval: bad\n",
       R"({"Image":"a"})"},
      {"stop",
       "services:\n  s:\n    image: a\n    stop_grace_period: 1m30s\n    stop_signal: SIGUSR1\n",
       R"({"Image":"a","StopGracePeriod":90000000000,"StopSignal":"SIGUSR1"})"},
      {"bad duration", "services:\n  s:\n    image: a\n    stop_grace_period: soon\n",
       "error: c.yaml: services.s.stop_grace_period: invalid duration \"soon\": expected e.g. "
       "10s, 1m30s, 500ms"},
  };
  expect_cases(cases, container_of);
}

TEST(ComposeService, Mapping) {
  const std::string s = "services:\n  s:\n    image: a\n";
  const auto spec_without_container = [](std::string_view text, const World& w) {
    std::string out = spec_of(text, w);
    if (out.starts_with("error: ")) return out;
    auto j = nlohmann::json::parse(out);
    j["TaskTemplate"].erase("ContainerSpec");
    j.erase("Labels");
    j.erase("Name");
    return j.dump();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {s,
       R"({"Mode":{"Replicated":{"Replicas":1}},"TaskTemplate":{"Networks":[{"Aliases":["s"],"Target":"p_default"}],)"
       R"("RestartPolicy":{"Condition":"none","MaxAttempts":0}}})"},
      {s + "    deploy:\n      mode: global\n      replicas: 2\n",
       "error: c.yaml: services.s.deploy.replicas: a global service runs one task per eligible "
       "node and has no replica count"},
      {s + "    deploy:\n      mode: global\n", R"({"Global":{}})"},
      {s + "    deploy:\n      mode: replicated-job\n",
       "error: c.yaml: services.s.deploy.mode: \"replicated-job\" is not a service mode vorn "
       "compose reads: `replicated` and `global` are (a job runs with vorn service create --mode "
       "replicated-job)"},
      {s + "    deploy:\n      endpoint_mode: dnsrr\n", R"({"Replicated":{"Replicas":1}})"},
      {s + "    deploy:\n      endpoint_mode: vip\n",
       "error: c.yaml: services.s.deploy.endpoint_mode: \"vip\" is not supported: a service name "
       "resolves to its running tasks and there is no virtual IP"},
      {s + "    ports:\n      - 127.0.0.1:80:8080\n",
       "error: c.yaml: services.s.ports[0]: publishing on a specific address (127.0.0.1) is not "
       "supported: the port would be published on every address; publish without an address or "
       "not at all"},
      {s + "    ports:\n      - \"[::1]::8080/udp\"\n",
       "error: c.yaml: services.s.ports[0]: publishing on a specific address (::1) is not "
       "supported: the port would be published on every address; publish without an address or "
       "not at all"},
      {s + "    ports:\n      - 0.0.0.0:80:8080\n      - \"[::]:81:8081\"\n",
       R"({"Ports":[{"Protocol":"tcp","PublishMode":"ingress","PublishedPort":80,"TargetPort":8080},)"
       R"({"Protocol":"tcp","PublishMode":"ingress","PublishedPort":81,"TargetPort":8081}]})"},
      {s + "    ports:\n      - target: 80\n        host_ip: 127.0.0.1\n",
       "error: c.yaml: services.s.ports[0].host_ip: publishing on a specific address (127.0.0.1) "
       "is not supported: the port would be published on every address; publish without an "
       "address or not at all"},
      {s + "    ports:\n      - target: 80\n        host_ip: 0.0.0.0\n      - target: 81\n"
           "        host_ip: \"::\"\n      - target: 82\n        host_ip: \"\"\n",
       R"({"Ports":[{"Protocol":"tcp","PublishMode":"ingress","TargetPort":80},)"
       R"({"Protocol":"tcp","PublishMode":"ingress","TargetPort":81},)"
       R"({"Protocol":"tcp","PublishMode":"ingress","TargetPort":82}]})"},
      {s + "    ports:\n      - target: \"+80\"\n        protocol: udp\n",
       R"({"Ports":[{"Protocol":"udp","PublishMode":"ingress","TargetPort":80}]})"},
      {s + "    ports:\n      - target: 80\n        published: 8080-8081\n",
       "error: c.yaml: services.s.ports[0].published: \"8080-8081\" is not a port (ranges are "
       "not supported)"},
      {s + "    ports:\n      - published: 80\n",
       "error: c.yaml: services.s.ports[0]: no `target:`: the container-side port is required"},
      {s + "    deploy:\n      resources:\n        limits:\n          memory: 64m\n",
       R"({"Limits":{"MemoryBytes":67108864}})"},
      {s + "    deploy:\n      resources: {}\n", "null"},
      {s + "    restart: always\n", R"({"Condition":"any","MaxAttempts":0})"},
      {s + "    restart: unless-stopped\n",
       "error: c.yaml: services.s.restart: invalid restart policy \"unless-stopped\": "
       "unless-stopped has no equivalent in Vorn's restart supervisor (use always or on-failure)"},
      {s + "    restart: no\n    deploy:\n      restart_policy:\n        window: 2m\n",
       R"({"Condition":"any","MaxAttempts":0,"Window":120000000000})"},
      {s + "    deploy:\n      rollback_config:\n        failure_action: rollback\n",
       "error: c.yaml: services.s.deploy.rollback_config.failure_action: \"rollback\" is not one "
       "of pause, continue"},
      {s + "    deploy:\n      update_config:\n        failure_action: rollback\n        "
           "max_failure_ratio: 1\n",
       R"({"FailureAction":"rollback","MaxFailureRatio":1.0,"Order":"stop-first","Parallelism":1})"},
      {s + "    deploy:\n      update_config:\n        max_failure_ratio: 0\n",
       R"({"FailureAction":"pause","Order":"stop-first","Parallelism":1})"},
      {s + "    deploy:\n      update_config:\n        max_failure_ratio: 1.5\n",
       "error: c.yaml: services.s.deploy.update_config.max_failure_ratio: 1.5 is not a fraction "
       "between 0 and 1"},
      {s + "    deploy:\n      placement:\n        preferences:\n          - spread: node.id\n",
       R"({"Preferences":[{"Spread":{"SpreadDescriptor":"node.id"}}]})"},
      {s + "    deploy:\n      placement: {}\n", "null"},
      {"networks:\n  n:\n" + s + "    networks:\n      n:\n        aliases: [s, web]\n",
       R"([{"Aliases":["s","web"],"Target":"p_n"}])"},
  };
  const auto pick = [](const std::string& yaml, nlohmann::json j) {
    if (yaml.find("global") != std::string::npos || yaml.find("endpoint_mode") != std::string::npos)
      return j["Mode"];
    if (yaml.find("ports") != std::string::npos) return j["EndpointSpec"];
    if (yaml.find("resources") != std::string::npos) return j["TaskTemplate"]["Resources"];
    if (yaml.find("restart") != std::string::npos) return j["TaskTemplate"]["RestartPolicy"];
    if (yaml.find("update_config") != std::string::npos) return j["UpdateConfig"];
    if (yaml.find("placement") != std::string::npos) return j["TaskTemplate"]["Placement"];
    if (yaml.find("aliases") != std::string::npos) return j["TaskTemplate"]["Networks"];
    return j;
  };
  for (const auto& [yaml, expected] : cases) {
    const std::string got = spec_without_container(yaml, World{});
    if (got.starts_with("error: ")) {
      EXPECT_EQ(got, "error: " + expected.substr(expected.starts_with("error: ") ? 7 : 0)) << yaml;
      continue;
    }
    EXPECT_EQ(pick(yaml, nlohmann::json::parse(got)).dump(), expected) << yaml;
  }
  EXPECT_EQ(warnings_of(s + "    ports:\n      - 0.0.0.0:80:8080\n"), "");
  EXPECT_EQ(warnings_of(s + "    restart: always\n    deploy:\n      restart_policy: {}\n"),
            "services.s: both `restart:` and `deploy.restart_policy:` are set; the deploy "
            "policy is the one that applies\n");
}

TEST(ComposePlan, Networks) {
  const Outcome two = run("services:\n  a:\n    image: x\n  b:\n    image: y\n");
  ASSERT_EQ(two.error, "");
  ASSERT_EQ(two.plan.networks.size(), 1u);
  EXPECT_EQ(network_json(two.plan.networks[0]).dump(),
            R"({"Create":{"Driver":"overlay","Labels":{"com.docker.compose.network":"default",)"
            R"("com.docker.compose.project":"p"},"Name":"p_default"},"External":false,)"
            R"("Key":"default","Name":"p_default"})");
  // The implicit default network may be named without a declaration, alone or beside others.
  const Outcome named_default =
      run("networks:\n  n:\nservices:\n  a:\n    image: x\n    networks: [default, n]\n  b:\n    "
          "image: y\n    networks:\n      default:\n        aliases: [bee]\n");
  ASSERT_EQ(named_default.error, "");
  ASSERT_EQ(named_default.plan.networks.size(), 2u);
  EXPECT_EQ(network_json(named_default.plan.networks[0]), network_json(two.plan.networks[0]));
  EXPECT_EQ(named_default.plan.networks[1].name, "p_n");
  EXPECT_EQ(service_json(named_default.plan.services[0])["Spec"]["TaskTemplate"]["Networks"].dump(),
            R"([{"Aliases":["a"],"Target":"p_default"},{"Aliases":["a"],"Target":"p_n"}])");
  EXPECT_EQ(service_json(named_default.plan.services[1])["Spec"]["TaskTemplate"]["Networks"].dump(),
            R"([{"Aliases":["b","bee"],"Target":"p_default"}])");
  EXPECT_EQ(run("services:\n  a:\n    image: x\n    networks: [nosuch]\n").error,
            "c.yaml: services.a.networks: undefined network \"nosuch\": declare it under the "
            "top-level `networks:` key, or mark it `external: true`");
  EXPECT_EQ(run("networks:\n  default:\nservices:\n  a:\n    image: x\n    networks: [default]\n")
                .plan.networks.size(),
            1u);
  EXPECT_EQ(warnings_of("networks:\n  spare:\n    bogus: 1\nservices:\n  a:\n    image: x\n"),
            "network \"spare\" is declared but no service attaches to it: nothing is created for "
            "it\n");
  const Outcome names =
      run("networks:\n  a:\n    external: true\n  b:\n    external:\n      name: outer\n  c:\n    "
          "name: own\n    external:\n      name: outer\n  d:\n    external:\n      name: 5\n"
          "services:\n  s:\n    image: x\n    networks: [a, b, c, d]\n");
  ASSERT_EQ(names.error, "");
  std::string got;
  for (const auto& n : names.plan.networks) got += n.name + (n.create ? "+" : "") + " ";
  EXPECT_EQ(got, "a outer own d ");
  EXPECT_EQ(run("networks:\n  n:\n    ipam:\n      config:\n        - subnet: 10.0.0.0/24\n     "
                "   - subnet: 10.1.0.0/24\nservices:\n  s:\n    image: x\n    networks: [n]\n")
                .error,
            "c.yaml: networks.n.ipam.config: a Vorn network has exactly one subnet");
  const Outcome gateway =
      run("networks:\n  n:\n    ipam:\n      config:\n        - gateway: "
          "10.0.0.1\nservices:\n  s:\n    image: x\n    networks: [n]\n");
  ASSERT_EQ(gateway.error, "");
  EXPECT_EQ(network_json(gateway.plan.networks[0])["Create"]["IPAM"].dump(),
            R"({"Config":[{"Gateway":"10.0.0.1"}]})");
  EXPECT_EQ(gateway.plan.warnings.at(0),
            "networks.n.ipam: the requested gateway is reserved and handed to nobody: an "
            "overlay's gateway is per node");
  EXPECT_EQ(run("networks:\n  n:\n    external: true\n    ipam: {}\nservices:\n  s:\n    image: "
                "x\n    networks: [n]\n")
                .error,
            "c.yaml: networks.n: an external network is used as it is: `driver:` and `ipam:` "
            "would be ignored");
}

TEST(ComposePlan, SecretsDependsOnAndOrder) {
  EXPECT_EQ(run("secrets:\n  k:\nservices:\n  s:\n    image: x\n").error,
            "c.yaml: secrets.k: an empty declaration says nothing: mark it `external: true` if "
            "the secret already exists in the cluster");
  EXPECT_EQ(run("configs:\n  k:\n    file: ./k.conf\nservices:\n  s:\n    image: x\n").error,
            "c.yaml: configs.k.file: vorn compose never creates a config from a file: a config is "
            "immutable, so a later `up` could not update it and a `down` must not delete it. "
            "Create it once with `vorn config create k ./k.conf` and mark it `external: true` "
            "here");
  EXPECT_EQ(run("secrets:\n  k:\n    external: false\nservices:\n  s:\n    image: x\n").error,
            "c.yaml: secrets.k: only `external: true` is supported: vorn compose refers to a "
            "secret that already exists in the cluster store");
  EXPECT_EQ(warnings_of("services:\n  a:\n    image: x\n    depends_on: [b]\n  b:\n    image: y\n"),
            "services.a.depends_on: b is not a startup order here: every task is started "
            "as soon as it is placed. Retry the connection in the container\n");
  EXPECT_EQ(run("services:\n  a:\n    image: x\n    depends_on:\n      b:\n        condition: "
                "service_healthy\n  b:\n    image: y\n")
                .error,
            "c.yaml: services.a.depends_on.b.condition: \"service_healthy\" cannot be honoured: "
            "the orchestrator starts every task as soon as it can place it, so a task that waits "
            "for another service to be healthy would be started anyway. Retry the dependency "
            "inside the container, and give it a `healthcheck:` so nothing reaches RUNNING "
            "before it answers");
  EXPECT_EQ(run("services:\n  a:\n    image: x\n    depends_on: [zz]\n").error,
            "c.yaml: services.a.depends_on: undefined service \"zz\"");
  EXPECT_EQ(
      run("services:\n  b:\n    image: x\n    tty: true\n  a:\n    image: y\n    cpus: 1\n").error,
      "c.yaml: services.a.cpus: use `deploy.resources.limits.cpus:`\n"
      "c.yaml: services.b.tty: Vorn never allocates a TTY");
}

TEST(ComposePlan, SecretNamesAndResolve) {
  Outcome o =
      run("secrets:\n  a:\n    external: true\n  b:\n    external: true\n    name: bee\n"
          "services:\n  s:\n    image: x\n    secrets: [b, a]\n  t:\n    image: y\n    "
          "secrets: [a]\n");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.plan.secret_names(), (std::set<std::string>{"a", "bee"}));
  EXPECT_TRUE(o.plan.config_names().empty());
  o.plan.resolve({{"bee", "id-b"}}, {});
  const auto& refs = o.plan.services[0].spec.task_template.container_spec.secrets;
  EXPECT_EQ(refs[0].secret_id, "id-b");
  EXPECT_EQ(refs[1].secret_id, "");
}

TEST(ComposePlan, RenderConfigGolden) {
  const Outcome o =
      run("version: \"3.8\"\nnetworks:\n  back:\nvolumes:\n  db:\nservices:\n  web:\n    image: "
          "nginx\n    ports: [\"80:80\"]\n    deploy:\n      update_config:\n        "
          "max_failure_ratio: 0.1\n  db:\n    image: pg\n    networks: [back]\n    volumes: "
          "[\"db:/var/db\"]\n");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(render_config(o.plan), R"({
  "Networks": [
    {
      "Create": {
        "Driver": "overlay",
        "Labels": {
          "com.docker.compose.network": "back",
          "com.docker.compose.project": "p"
        },
        "Name": "p_back"
      },
      "External": false,
      "Key": "back",
      "Name": "p_back"
    },
    {
      "Create": {
        "Driver": "overlay",
        "Labels": {
          "com.docker.compose.network": "default",
          "com.docker.compose.project": "p"
        },
        "Name": "p_default"
      },
      "External": false,
      "Key": "default",
      "Name": "p_default"
    }
  ],
  "Project": "p",
  "Services": [
    {
      "Key": "db",
      "Name": "p_db",
      "Spec": {
        "Labels": {
          "com.docker.compose.project": "p",
          "com.docker.compose.service": "db"
        },
        "Mode": {
          "Replicated": {
            "Replicas": 1
          }
        },
        "Name": "p_db",
        "TaskTemplate": {
          "ContainerSpec": {
            "Image": "pg",
            "Mounts": [
              {
                "Source": "p_db",
                "Target": "/var/db",
                "Type": "volume"
              }
            ]
          },
          "Networks": [
            {
              "Aliases": [
                "db"
              ],
              "Target": "p_back"
            }
          ],
          "RestartPolicy": {
            "Condition": "none",
            "MaxAttempts": 0
          }
        }
      }
    },
    {
      "Key": "web",
      "Name": "p_web",
      "Spec": {
        "EndpointSpec": {
          "Ports": [
            {
              "Protocol": "tcp",
              "PublishMode": "ingress",
              "PublishedPort": 80,
              "TargetPort": 80
            }
          ]
        },
        "Labels": {
          "com.docker.compose.project": "p",
          "com.docker.compose.service": "web"
        },
        "Mode": {
          "Replicated": {
            "Replicas": 1
          }
        },
        "Name": "p_web",
        "TaskTemplate": {
          "ContainerSpec": {
            "Image": "nginx"
          },
          "Networks": [
            {
              "Aliases": [
                "web"
              ],
              "Target": "p_default"
            }
          ],
          "RestartPolicy": {
            "Condition": "none",
            "MaxAttempts": 0
          }
        },
        "UpdateConfig": {
          "FailureAction": "pause",
          "MaxFailureRatio": 0.1,
          "Order": "stop-first",
          "Parallelism": 1
        }
      }
    }
  ],
  "Volumes": [
    {
      "External": false,
      "Key": "db",
      "Name": "p_db"
    }
  ]
})");
  const Outcome empty = run("services:\n  s:\n    image: x\n");
  EXPECT_NE(render_config(empty.plan).find("\"Volumes\": []\n}"), std::string::npos);
}

// What a file says is what the plan sends, or a refusal that names its key: each case is one
// thing the compose file format defines that a plan once sent as something else.
TEST(ComposePlan, FilesMeanWhatTheySay) {
  const std::string svc = "services:\n  s:\n    image: a\n";
  const std::string secret = "secrets:\n  k:\n    external: true\n" + svc + "    secrets:\n";
  // The named part of the first service's specification, compact, or the refusal.
  const auto part = [](std::string_view pointer) {
    return [pointer = std::string(pointer)](std::string_view text, const World& world) {
      const Outcome o = run(text, world);
      if (!o.error.empty()) return "error: " + o.error;
      const auto spec = service_json(o.plan.services.front())["Spec"];
      return spec.value(nlohmann::json::json_pointer(pointer), nlohmann::json()).dump();
    };
  };
  const auto container = part("/TaskTemplate/ContainerSpec");
  const auto mode = part("/TaskTemplate/ContainerSpec/Secrets/0/File/Mode");
  const auto restart = part("/TaskTemplate/RestartPolicy");
  const auto ports = part("/EndpointSpec/Ports");
  // The restart policy as `vorn compose up` and as `vorn stack deploy` plan it.
  const auto restart_both = [&](std::string_view text, const World& world) {
    World stack = world;
    stack.stack = true;
    return "compose " + restart(text, world) + ", stack " + restart(text, stack);
  };
  // The warnings, then the first network's create body.
  const auto network = [](std::string_view text, const World& world) {
    const Outcome o = run(text, world);
    if (!o.error.empty()) return "error: " + o.error;
    std::string out;
    for (const auto& w : o.plan.warnings) out += w + "\n";
    return out + network_json(o.plan.networks.front())["Create"].dump();
  };
  World files;
  files.files = {
      {"/proj/app.env",
       "# settings\nA=\"x y\"\nB='p q' # quoted\nC=value # note\nexport D=1\nE=a#b\n"
       "F=\"h # i\" # j\nG=\"tab\\there\"\nH='it\\'s'\n  export   I = spaced  "
       "\nJ=\"two\nlines\"\n"},
      {"/proj/refs.env", "A=${HOME}/x\nB='$HOME'\nC=\"$USER\"\nD=ok\nE=\"open\n"},
  };
  World dot_env;
  dot_env.dot_env = "/proj/.env";
  dot_env.env = {{"SET", "1"}};
  struct Row {
    const char* name;
    std::string yaml;
    std::function<std::string(std::string_view, const World&)> view;
    World world;
    std::string expected;
  };
  const std::vector<Row> rows = {
      // A mode is the integer YAML gives; a text is octal digits.
      {"mode 0o400", secret + "      - source: k\n        mode: 0o400\n", mode, {}, "256"},
      {"mode 0440", secret + "      - source: k\n        mode: 0440\n", mode, {}, "288"},
      {"mode 256", secret + "      - source: k\n        mode: 256\n", mode, {}, "256"},
      {"mode 0o1000",
       secret + "      - source: k\n        mode: 0o1000\n",
       mode,
       {},
       "error: c.yaml: services.s.secrets[0].mode: invalid mode 0o1000 (octal 1000): a file mode "
       "is at most 0777"},
      // A list is exec form as written; only a string is split into words.
      {"one-element command",
       svc + "    command: [\"echo a b\"]\n",
       container,
       {},
       R"({"Args":["echo a b"],"Image":"a"})"},
      {"two-element entrypoint, one-element command",
       svc + "    entrypoint: [\"/bin/sh\", \"-c\"]\n    command: [\"echo one; sleep 86400\"]\n",
       container,
       {},
       R"({"Args":["echo one; sleep 86400"],"Command":["/bin/sh","-c"],"Image":"a"})"},
      {"one-element entrypoint, string command",
       svc + "    entrypoint: [\"/bin/sh -x\"]\n    command: echo \"a b\"\n",
       container,
       {},
       R"({"Args":["echo","a b"],"Command":["/bin/sh -x"],"Image":"a"})"},
      // An empty entrypoint clears the image's, in the form `--entrypoint ''` sends.
      {"entrypoint []",
       svc + "    entrypoint: []\n    command: [date]\n",
       container,
       {},
       R"({"Args":["date"],"Command":[""],"Image":"a"})"},
      // No `restart:` is "no" to compose; a stack keeps the swarm's default.
      {"no restart",
       svc,
       restart_both,
       {},
       R"(compose {"Condition":"none","MaxAttempts":0}, stack null)"},
      // An env_file reads as compose reads it.
      {"env_file quotes, comments, export", svc + "    env_file: app.env\n", container, files,
       R"({"Env":["A=x y","B=p q","C=value","D=1","E=a#b","F=h # i","G=tab\there","H=it's",)"
       R"("I=spaced","J=two\nlines"],"Image":"a"})"},
      {"env_file references", svc + "    env_file: refs.env\n", container, files,
       "error: c.yaml: services.s.env_file: /proj/refs.env line 1: a variable reference is not "
       "expanded here: write the value, or put it in single quotes for a literal `$`\n"
       "c.yaml: services.s.env_file: /proj/refs.env line 3: a variable reference is not "
       "expanded here: write the value, or put it in single quotes for a literal `$`\n"
       "c.yaml: services.s.env_file: /proj/refs.env line 5: the double quote opened here is "
       "never closed"},
      // A `.env` beside the file is read only for the project name: a bare name it may have
      // meant to set is named.
      {"bare names with a .env", svc + "    environment: [SET, UNSET, ALSO_UNSET, X=1]\n",
       [](std::string_view text, const World& world) {
         return warnings_of(text, world) + container_of(text, world);
       },
       dot_env,
       "services.s.environment: UNSET, ALSO_UNSET are not set in this environment and are left "
       "out: /proj/.env is read only for COMPOSE_PROJECT_NAME, so set them before running vorn or "
       "write their values in the file\n"
       R"({"Env":["SET=1","X=1"],"Image":"a"})"},
      // False asks for nothing.
      {"harmless false values",
       svc + "    read_only: false\n    privileged: false\n    tty: false\n    init: false\n",
       container,
       {},
       R"({"Image":"a"})"},
      // The service spec's own read-only root.
      {"read_only",
       svc + "    read_only: true\n",
       container,
       {},
       R"({"Image":"a","ReadOnly":true})"},
      // The daemon's template constant writes a literal "{{"; the placeholders pass as written.
      {"a literal {{",
       svc + "    hostname: '{{.Task.Slot}}'\n    environment:\n      A: 'x{{\"{{\"}}y}}'\n",
       container,
       {},
       R"({"Env":["A=x{{\"{{\"}}y}}"],"Hostname":"{{.Task.Slot}}","Image":"a"})"},
      // What the daemon would refuse at create is refused here, so config and up agree.
      {"templates the daemon refuses",
       svc + "    hostname: 'h{{'\n    env_file: t.env\n    environment: ['A=x{{y']\n", container,
       [] {
         World w;
         w.files = {{"/proj/t.env", "B=b{{\n"}};
         return w;
       }(),
       "error: c.yaml: services.s.hostname: invalid template in the hostname \"h{{\": a template "
       "opened with {{ is never closed ({{\"{{\"}} writes a literal {{)\n"
       "c.yaml: services.s.env_file: invalid template in the environment variable B \"B=b{{\": a "
       "template opened with {{ is never closed ({{\"{{\"}} writes a literal {{)\n"
       "c.yaml: services.s.environment: invalid template in the environment variable A "
       "\"A=x{{y\": a template opened with {{ is never closed ({{\"{{\"}} writes a literal {{)"},
      // Refusals that say what is true and what to write instead.
      {"volume labels",
       "volumes:\n  d:\n    labels: {a: b}\n  e:\n    labels: []\n" + svc +
           "    volumes: [\"d:/d\", \"e:/e\"]\n",
       container,
       {},
       "error: c.yaml: volumes.d.labels: volume labels are not carried: each node that runs a "
       "task makes the volume itself, and a service's mount cannot give it labels (vornd refuses "
       "a mount's `VolumeOptions`). Create the volume with `vorn volume create --label "
       "KEY=VALUE NAME` on every node that may run the service and mark it `external: true`, or "
       "remove `labels:`"},
      {"SELinux relabels",
       svc + "    volumes:\n      - /srv/a:/a:z\n      - /srv/b:/b:ro,Z\n      - type: bind\n"
             "        source: /srv/c\n        target: /c\n        bind:\n"
             "          selinux: z\n",
       container,
       {},
       "error: c.yaml: services.s.volumes[0]: `z` asks for an SELinux relabel of the source, and "
       "FreeBSD has no SELinux: a jail reaches the source as it is, so write \"/srv/a:/a\"\n"
       "c.yaml: services.s.volumes[1]: `Z` asks for an SELinux relabel of the source, and "
       "FreeBSD has no SELinux: a jail reaches the source as it is, so write \"/srv/b:/b:ro\"\n"
       "c.yaml: services.s.volumes[2].bind.selinux: SELinux relabelling has no FreeBSD "
       "equivalent: a jail reaches the source as it is, so remove `selinux:`"},
      {"tmpfs size",
       svc + "    volumes:\n      - type: tmpfs\n        target: /t\n        tmpfs:\n"
             "          size: 3m\n",
       container,
       {},
       "error: c.yaml: services.s.volumes[0].tmpfs: a size or mode is not applied to a task's "
       "tmpfs: vornd refuses the service spec's `TmpfsOptions`, and every tmpfs of a task has "
       "mode 1777 and no size limit of its own. Remove `tmpfs:` to mount it so"},
      {"depends_on conditions",
       "services:\n  a:\n    image: x\n    depends_on:\n      b: {condition: "
       "service_completed_successfully}\n      c: {condition: service_ready}\n  b:\n    image: "
       "y\n  c:\n    image: z\n",
       container,
       {},
       "error: c.yaml: services.a.depends_on.b.condition: \"service_completed_successfully\" "
       "cannot be honoured: the orchestrator starts every task as soon as it can place it, so a "
       "task that waits for another service to run to completion would be started alongside it. "
       "Run that one-shot service before the ones that need it (deploy it from a file of its own "
       "and wait until `vorn compose ps` shows its task Complete), or make the container wait "
       "for what the job produces\n"
       "c.yaml: services.a.depends_on.c.condition: \"service_ready\" is not a condition compose "
       "knows: service_started, service_healthy or service_completed_successfully"},
      // Every refusal of the file, in one run, each with its key path.
      {"four refusals",
       "networks:\n  n:\n    internal: true\nservices:\n  a:\n    image: x\n    privileged: true\n"
       "  b:\n    networks: [n]\n    cap_add: [ALL]\n",
       container,
       {},
       "error: c.yaml: networks.n.internal: every Vorn network has egress through the node's pf "
       "NAT anchor\n"
       "c.yaml: services.a.privileged: a task never runs privileged: securelevel and the devfs "
       "ruleset are the jail's isolation and Vorn will not weaken them\n"
       "c.yaml: services.b.cap_add: FreeBSD jails have no capability model, so a capability "
       "cannot be granted\n"
       "c.yaml: services.b: no `image:` given: compose's `build:` is not read here. Build the "
       "image with `vorn build`, push it where the nodes can pull it, and name it with `image:`"},
      // A port the file publishes twice is refused before anything is made.
      {"one port listed twice",
       svc + "    ports: [\"8080:80\", \"8080:80\"]\n",
       ports,
       {},
       "error: c.yaml: services.s.ports[1]: port 8080/tcp is published twice (also by "
       "services.s.ports[0]): one published port reaches one target"},
      {"two services on one port",
       svc + "    ports: [\"8080:80\"]\n  t:\n    image: b\n    ports:\n      - target: 81\n"
             "        published: 8080\n",
       ports,
       {},
       "error: c.yaml: services.t.ports[0]: port 8080/tcp is published twice (also by "
       "services.s.ports[0]): one published port reaches one target"},
      // The stack files' spelling of an encrypted overlay.
      {"encrypted overlay",
       "networks:\n  n:\n    driver_opts:\n      encrypted: \"\"\n" + svc + "    networks: [n]\n",
       network,
       {},
       R"({"Driver":"overlay","Labels":{"com.docker.compose.network":"n",)"
       R"("com.docker.compose.project":"p"},"Name":"p_n","Options":{"encrypted":"true"}})"},
      {"bind with create_host_path",
       svc + "    volumes:\n      - type: bind\n        source: /srv/a\n        target: /a\n"
             "        bind:\n          create_host_path: true\n",
       container,
       {},
       "error: c.yaml: services.s.volumes[0].bind.create_host_path: a missing bind source is "
       "never created: /srv/a must exist on every node the service may run on (then drop "
       "`create_host_path`)"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.view(row.yaml, row.world), row.expected) << row.name;
  // Swarm templates are the engine's to expand: the plan passes them on as written.
  EXPECT_EQ(container(svc + "    hostname: \"{{.Node.Hostname}}-{{.Task.Slot}}\"\n"
                            "    environment:\n      - NODE={{.Node.ID}}\n",
                      World{}),
            R"({"Env":["NODE={{.Node.ID}}"],"Hostname":"{{.Node.Hostname}}-{{.Task.Slot}}",)"
            R"("Image":"a"})");
}

}  // namespace
}  // namespace vorn::cli::compose::plan
