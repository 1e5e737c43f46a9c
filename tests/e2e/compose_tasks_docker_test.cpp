// `vorn compose up` on one real vornd whose tasks run: what a compose file says is what its tasks
// get. A secret mounted with `mode: 0o400` is readable by its owner alone; a one-shot service
// with no `restart:` runs once and stays exited; a two-element entrypoint with a one-element
// command runs that command whole and keeps running; a literal "{{" and a read-only root reach
// the task. The tasks run the tests' image from a local
// docker-registry. Skipped without root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ComposeTasksDocker : public DockerNodeTest {
 protected:
  // `vorn compose -p p up` of a file holding `text`.
  void up(const std::string& text) {
    const std::filesystem::path file = node_.dir->base / "compose.yaml";
    std::ofstream(file, std::ios::binary) << text;
    const auto [status, out] =
        sh("timeout 60 " + node_.vorn + " compose -p p -f " + file.string() + " up 2>&1");
    ASSERT_EQ(status, 0) << out;
  }

  // Every task of the service, as /tasks lists them.
  json tasks_of(const std::string& service) const {
    const json tasks =
        api("/tasks?filters=" + percent_encoded(R"({"service":{")" + service + R"(":true}})"));
    return tasks.is_array() ? tasks : json::array();
  }

  // The states of the service's tasks, in the order /tasks lists them.
  std::vector<std::string> states_of(const std::string& service) const {
    std::vector<std::string> out;
    for (const json& task : tasks_of(service)) {
      out.push_back(task["Status"].value("State", std::string()));
    }
    return out;
  }

  // The name of the one running container of the service's tasks, or empty.
  std::string running_container(const std::string& service) const {
    std::string out = docker("ps --filter name=" + service + ". --format '{{.Names}}'").second;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.find('\n') == std::string::npos ? out : "";
  }
};

// The mode is the integer YAML gives: 0o400 is 256, owner read only, in the task as in the spec.
TEST_F(ComposeTasksDocker, ASecretsOctalModeIsTheFilesMode) {
  const auto [created, out] =
      sh("printf s3cret | timeout 60 env " + node_.docker + " secret create k - 2>&1");
  ASSERT_EQ(created, 0) << out;
  up("secrets:\n  k:\n    external: true\nservices:\n  s:\n    image: " + image_ +
     "\n    command: [sleep, 1d]\n    secrets:\n      - source: k\n        mode: 0o400\n");
  std::string container;
  ASSERT_TRUE(poll_until([&] { return !(container = running_container("p_s")).empty(); }, 60s))
      << docker("service ps --no-trunc p_s").second;
  // The container may be listed a moment before its task runs, which an exec waits for.
  std::string listing;
  ASSERT_TRUE(poll_until(
      [&] {
        const auto [status, out] = docker("exec " + container + " ls -l /run/secrets/k");
        listing = out;
        return status == 0;
      },
      30s))
      << listing;
  EXPECT_EQ(listing.substr(0, 10), "-r--------") << listing;
  const auto [read, payload] = docker("exec " + container + " cat /run/secrets/k");
  EXPECT_EQ(payload, "s3cret") << read;
}

// No `restart:` under `vorn compose up` is compose's "no": the job runs once and its task stays
// complete, long past the swarm default's restart delay of 5 s.
TEST_F(ComposeTasksDocker, AOneShotServiceRunsOnceAndStaysExited) {
  up("services:\n  once:\n    image: " + image_ + "\n    command: [sh, -c, \"echo ran once\"]\n");
  ASSERT_TRUE(
      poll_until([&] { return states_of("p_once") == std::vector<std::string>{"complete"}; }, 60s))
      << docker("service ps --no-trunc p_once").second;
  EXPECT_FALSE(poll_until([&] { return tasks_of("p_once").size() > 1; }, 15s))
      << docker("service ps --no-trunc p_once").second;
  EXPECT_EQ(states_of("p_once"), std::vector<std::string>{"complete"});
  const json service = api("/services/p_once");
  EXPECT_EQ(service["Spec"]["TaskTemplate"]["RestartPolicy"].value("Condition", ""), "none")
      << service.dump();
}

// A list is exec form as written: `sh -c` gets "echo one; sleep 86400" as one argument, prints
// "one" and sleeps, so its one task keeps running.
TEST_F(ComposeTasksDocker, AOneElementCommandIsOneArgument) {
  up("services:\n  shell:\n    image: " + image_ +
     "\n    entrypoint: [\"/bin/sh\", \"-c\"]\n    command: [\"echo one; sleep 86400\"]\n");
  std::string container;
  ASSERT_TRUE(poll_until([&] { return !(container = running_container("p_shell")).empty(); }, 60s))
      << docker("service ps --no-trunc p_shell").second;
  ASSERT_TRUE(poll_until([&] { return docker("logs " + container).second == "one\n"; }, 30s))
      << docker("logs " + container).second;
  // Well past the moment a split command would have exited and been replaced.
  EXPECT_FALSE(poll_until([&] { return tasks_of("p_shell").size() > 1; }, 10s))
      << docker("service ps --no-trunc p_shell").second;
  EXPECT_EQ(states_of("p_shell"), std::vector<std::string>{"running"});
  EXPECT_EQ(running_container("p_shell"), container);
}

// A literal "{{" is written as the template constant {{"{{"}}, which the task's node prints as
// "{{"; `read_only: true` is the service spec's own field, and the task cannot write its root.
TEST_F(ComposeTasksDocker, ALiteralOpenerAndAReadOnlyRootReachTheTask) {
  up("services:\n  lit:\n    image: " + image_ +
     "\n    read_only: true\n    environment:\n      LIT: 'a{{\"{{\"}}b}}'\n"
     "    command: [sh, -c, \"echo \\\"$$LIT\\\"; touch /written 2>/dev/null && echo rw || echo "
     "ro; "
     "sleep 86400\"]\n");
  std::string container;
  ASSERT_TRUE(poll_until([&] { return !(container = running_container("p_lit")).empty(); }, 60s))
      << docker("service ps --no-trunc p_lit").second;
  ASSERT_TRUE(poll_until([&] { return docker("logs " + container).second == "a{{b}}\nro\n"; }, 30s))
      << docker("logs " + container).second;
  const json service = api("/services/p_lit");
  EXPECT_EQ(service["Spec"]["TaskTemplate"]["ContainerSpec"].value("ReadOnly", false), true)
      << service.dump();
}

}  // namespace
}  // namespace vorn::e2e
