// What the stock docker CLI meets on one real vornd with services and the swarm: the labels of a
// task's container, secrets given by name, constraints and templates, the unlock of an
// autolocked manager after a restart, filtered events and the events of containers that are
// removed or restarted, and service verbs that do not reach standalone containers. Running
// tasks use an image the test builds from the host's busybox and serves from a local
// docker-registry. Skipped without root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "vorn-base/testing/free_ports.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class ServicesDocker : public DockerNodeTest {
 protected:
  // The container ids of the service's running tasks, once `count` run.
  std::vector<std::string> running_tasks(const std::string& service, std::size_t count) {
    std::vector<std::string> ids;
    EXPECT_TRUE(eventually([&] {
      ids = lines_of(
          docker("ps -q --no-trunc --filter label=com.docker.swarm.service.name=" + service)
              .second);
      return ids.size() == count;
    })) << docker("service ps --no-trunc " + service).second;
    return ids;
  }

  // `docker events` with `args`, written to a file of its own from now on for `seconds`; its
  // lines so far are read by `read`.
  struct Watch {
    fs::path file;
    std::string read() const {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
  };
  Watch watch_events(const std::string& name, const std::string& args, int seconds = 90) {
    Watch w{node_.dir->base / ("events-" + name)};
    sh("(timeout " + std::to_string(seconds) + " env " + node_.docker + " events " + args + " > " +
       w.file.string() + " 2>&1 &)");
    // The subscription is made once the client has connected.
    std::this_thread::sleep_for(1s);
    return w;
  }
};

// A task's container carries the labels engines give it, over its image's and its own, so a
// list filtered by the service's name finds it.
TEST_F(ServicesDocker, ATasksContainerCarriesTheSwarmLabels) {
  auto [status, out] = docker(
      "service create -d --endpoint-mode dnsrr --name back2 --replicas 2 "
      "--container-label tier=back " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> ids = running_tasks("back2", 2);
  ASSERT_EQ(ids.size(), 2U);
  const std::string service_id = trimmed(docker("service inspect -f '{{.ID}}' back2").second);
  const std::string node_id = trimmed(docker("node ls -q").second);
  std::set<std::string> task_ids;
  for (const auto& id : ids) {
    const nlohmann::json labels =
        nlohmann::json::parse(docker("inspect -f '{{json .Config.Labels}}' " + id).second);
    EXPECT_EQ(labels.value("com.docker.swarm.service.name", ""), "back2") << labels.dump();
    EXPECT_EQ(labels.value("com.docker.swarm.service.id", ""), service_id) << labels.dump();
    EXPECT_EQ(labels.value("com.docker.swarm.node.id", ""), node_id) << labels.dump();
    EXPECT_EQ(labels.value("tier", ""), "back") << labels.dump();
    const std::string task_id = labels.value("com.docker.swarm.task.id", "");
    task_ids.insert(task_id);
    const std::string name = trimmed(docker("inspect -f '{{.Name}}' " + id).second);
    EXPECT_EQ("/" + labels.value("com.docker.swarm.task.name", ""), name) << labels.dump();
    EXPECT_EQ(trimmed(docker("inspect -f '{{.ID}}' " + task_id).second), task_id);
  }
  EXPECT_EQ(task_ids.size(), 2U);
  std::tie(status, out) = docker("ps -q --filter label=com.docker.swarm.task");
  EXPECT_EQ(lines_of(out).size(), 2U) << out;
}

// The stock CLI resolves a service's secrets by name through the secret list's name filter:
// create with one, then swap it for another.
TEST_F(ServicesDocker, TheStockCliGivesAServiceSecretsByName) {
  for (const char* name : {"sec1", "sec2", "sec10"}) {
    auto [status, out] = sh("printf pw-" + std::string(name) + " | timeout 60 env " + node_.docker +
                            " secret create " + name + " - 2>&1");
    ASSERT_EQ(status, 0) << out;
  }
  auto [status, out] = docker("service create -d --endpoint-mode dnsrr --name sec --secret sec1 " +
                              image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const auto secrets = [&] {
    return trimmed(docker("service inspect -f "
                          "'{{range .Spec.TaskTemplate.ContainerSpec.Secrets}}{{.SecretName}} "
                          "{{end}}' sec")
                       .second);
  };
  EXPECT_EQ(secrets(), "sec1");
  std::tie(status, out) = docker("service update -d --secret-add sec2 --secret-rm sec1 sec");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(secrets(), "sec2");
  // The secret reaches the task's file under its name.
  ASSERT_TRUE(eventually([&] {
    const auto ids =
        lines_of(docker("ps -q --filter label=com.docker.swarm.service.name=sec").second);
    return ids.size() == 1 &&
           docker("exec " + ids.front() + " cat /run/secrets/sec2").second == "pw-sec2";
  })) << docker("service ps --no-trunc sec").second;
  // A name that is no secret is refused, not taken for another.
  std::tie(status, out) = docker(
      "service create -d --endpoint-mode dnsrr --name nosec --secret "
      "sec " +
      image_ + " sleep 1d");
  EXPECT_NE(status, 0) << out;
  std::tie(status, out) = docker("secret ls --filter label=a");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("filtering secrets by \"label\" is not supported (supported: name)"),
            std::string::npos)
      << out;
}

// A constraint the scheduler cannot match by is refused at create, naming it; nothing is made.
TEST_F(ServicesDocker, AConstraintNoNodeCanMeetIsRefused) {
  auto [status, out] =
      docker("service create -d --endpoint-mode dnsrr --name pinned --constraint 'node.foo==x' " +
             image_ + " sleep 1d");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("invalid constraint \"node.foo==x\": the key \"node.foo\" names nothing a "
                     "node can be matched by"),
            std::string::npos)
      << out;
  EXPECT_EQ(trimmed(docker("service ls -q").second), "");
  std::tie(status, out) = docker(
      "service create -d --endpoint-mode dnsrr --name pinned --constraint 'node.role==manager' " +
      image_ + " sleep 1d");
  EXPECT_EQ(status, 0) << out;
}

// Templates in the hostname, the environment and a mount source are expanded for each task; one
// that names nothing is refused at create, naming the field.
TEST_F(ServicesDocker, SwarmTemplatesAreExpandedForEachTask) {
  auto [status, out] = docker(
      "service create -d --endpoint-mode dnsrr --name th --hostname '{{.Task.Slot}}-h' "
      "--env 'NODE={{.Node.ID}}' --env 'SERVICE={{.Service.Name}}' "
      "--mount 'type=volume,source=data-{{.Service.Name}},target=/data' " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> ids = running_tasks("th", 1);
  ASSERT_EQ(ids.size(), 1U);
  // The task runs before its node takes an exec into it.
  std::string hostname;
  EXPECT_TRUE(eventually([&] {
    hostname = trimmed(docker("exec " + ids.front() + " /bin/busybox hostname").second);
    return hostname == "1-h";
  })) << hostname
      << "\n"
      << docker("service ps --no-trunc th").second;
  EXPECT_EQ(trimmed(docker("exec " + ids.front() + " sh -c 'echo $NODE $SERVICE'").second),
            trimmed(docker("node ls -q").second) + " th");
  EXPECT_NE(docker("volume ls -q").second.find("data-th"), std::string::npos)
      << docker("volume ls").second;

  std::tie(status, out) =
      docker("service create -d --endpoint-mode dnsrr --name bad --hostname '{{.Task.Foo}}' " +
             image_ + " sleep 1d");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("invalid template in the hostname \"{{.Task.Foo}}\": {{.Task.Foo}} is not a "
                     "template vorn expands"),
            std::string::npos)
      << out;
}

// After an autolocked manager restarts, the stock CLI sees it locked and unlocks it with the
// key; a wrong key is refused as wrong and leaves it locked.
TEST_F(ServicesDocker, TheStockCliUnlocksAnAutolockedManagerAfterARestart) {
  auto [status, out] = docker("swarm update --autolock=true");
  ASSERT_EQ(status, 0) << out;
  const std::string key = trimmed(docker("swarm unlock-key -q").second);
  ASSERT_FALSE(key.empty());
  std::tie(status, out) =
      docker("service create -d --endpoint-mode dnsrr --name kept " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  ProcessCluster& pc = node_.pc;
  pc.sigterm("n1");
  ASSERT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
  pc.start("n1");
  ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();

  EXPECT_EQ(trimmed(docker("info -f '{{.Swarm.LocalNodeState}}'").second), "locked");
  const auto unlock = [&](const std::string& with) {
    return sh("echo " + with + " | timeout 60 env " + node_.docker + " swarm unlock 2>&1");
  };
  std::tie(status, out) = unlock("SWMKEY-1-not-the-key");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("invalid unlock key: it does not open this manager's sealed store"),
            std::string::npos)
      << out;
  EXPECT_EQ(trimmed(docker("info -f '{{.Swarm.LocalNodeState}}'").second), "locked");
  std::tie(status, out) = unlock(key);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually([&] {
    return trimmed(docker("service ls --format '{{.Name}}'").second) == "kept";
  })) << docker("service ls").second;
  EXPECT_EQ(trimmed(docker("info -f '{{.Swarm.LocalNodeState}}'").second), "active");
}

// `docker events --filter` passes only what it names: a container, a type, an action.
TEST_F(ServicesDocker, EventFiltersPassOnlyWhatTheyName) {
  const std::string format = "--format '{{.Type}} {{.Action}} {{.Actor.Attributes.name}}'";
  const Watch only = watch_events("only", "--filter container=onlyme " + format);
  const Watch networks = watch_events("networks", "--filter type=network " + format);
  const Watch starts = watch_events("starts", "--filter event=start " + format);
  for (const char* name : {"onlyme", "other"}) {
    auto [status, out] = docker("run --name " + std::string(name) + " " + image_ + " true");
    ASSERT_EQ(status, 0) << out;
  }
  ASSERT_TRUE(eventually([&] {
    const auto seen = lines_of(starts.read());
    return seen.size() >= 2;
  })) << starts.read();
  ASSERT_TRUE(eventually([&] { return only.read().find(" die onlyme") != std::string::npos; }))
      << only.read();
  for (const auto& line : lines_of(only.read())) {
    EXPECT_TRUE(line.starts_with("container ") && line.ends_with(" onlyme")) << only.read();
  }
  EXPECT_NE(only.read().find("container start onlyme"), std::string::npos) << only.read();
  for (const auto& line : lines_of(starts.read())) {
    EXPECT_TRUE(line.starts_with("container start ")) << starts.read();
  }
  EXPECT_EQ(networks.read(), "");
  auto [status, out] = docker("events --filter plugin=x --since 0");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("filtering events by \"plugin\" is not supported"), std::string::npos) << out;
}

// A container run with --rm shows its whole life: created, started, died and destroyed.
TEST_F(ServicesDocker, ARemovedOnExitContainerShowsItsStart) {
  const Watch w = watch_events("rm", "--filter container=rmme --format '{{.Action}}'");
  auto [status, out] = docker("run --rm --name rmme " + image_ + " true");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually([&] { return w.read().find("destroy") != std::string::npos; }))
      << w.read();
  EXPECT_EQ(lines_of(w.read()), (std::vector<std::string>{"create", "start", "die", "destroy"}))
      << w.read();
}

// A container its policy restarts is one container: each run dies and starts under the id it
// was created with, and the pruning of its older runs destroys nothing.
TEST_F(ServicesDocker, ARestartingContainerKeepsOneIdInItsEvents) {
  const Watch w =
      watch_events("loop", "--filter container=loop --format '{{.Actor.ID}} {{.Action}}'", 240);
  auto [status, out] =
      docker("run -d --name loop --restart always " + image_ + " sh -c 'sleep 1; exit 3'");
  ASSERT_EQ(status, 0) << out;
  const std::string id = trimmed(out);
  // Past the slot's history of five: the reaper has pruned earlier runs by then.
  EXPECT_TRUE(eventually(
      [&] { return trimmed(docker("inspect -f '{{.RestartCount}}' " + id).second) == "6"; }, 150s))
      << docker("inspect -f '{{.RestartCount}}' " + id).second;
  std::size_t starts = 0;
  for (const auto& line : lines_of(w.read())) {
    EXPECT_TRUE(line.starts_with(id + " ")) << w.read();
    EXPECT_EQ(line.find("destroy"), std::string::npos) << w.read();
    if (line == id + " start") ++starts;
  }
  EXPECT_GE(starts, 6U) << w.read();
  ASSERT_FALSE(lines_of(w.read()).empty());
  EXPECT_EQ(lines_of(w.read()).front(), id + " create") << w.read();
}

// The service verbs do not see a standalone container's own service: it is not listed, and
// removing, updating or inspecting it as a service answers not found and changes nothing.
TEST_F(ServicesDocker, TheServiceVerbsDoNotReachAStandaloneContainer) {
  auto [status, out] = docker("run -d --name victim " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string id = trimmed(out);
  std::tie(status, out) =
      docker("service create -d --endpoint-mode dnsrr --name real " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(docker("service ls --format '{{.Name}}'").second), "real");
  const std::vector<std::string> verbs = {"rm victim", "update -d --image " + image_ + " victim",
                                          "inspect victim", "scale victim=2"};
  for (const std::string& verb : verbs) {
    std::tie(status, out) = docker("service " + verb);
    EXPECT_NE(status, 0) << verb << ": " << out;
    EXPECT_NE(out.find("victim"), std::string::npos) << verb << ": " << out;
    // The daemon's 404 as the client words it.
    EXPECT_TRUE(out.find("not found") != std::string::npos ||
                out.find("no such service") != std::string::npos)
        << verb << ": " << out;
  }
  EXPECT_EQ(trimmed(docker("inspect -f '{{.State.Status}}' victim").second), "running");
  EXPECT_EQ(trimmed(docker("ps -q --no-trunc --filter name=victim").second), id);
  // A CI clean-up of every service leaves the containers be.
  std::tie(status, out) = sh("timeout 60 env " + node_.docker + " service rm $(timeout 60 env " +
                             node_.docker + " service ls -q) 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(docker("inspect -f '{{.State.Status}}' victim").second), "running");
}

// Two creates publishing one port at the same moment make one service, round after round: the
// other is refused as a create after it would be, naming the service that holds the port.
TEST_F(ServicesDocker, TwoCreatesPublishingOnePortAtOnceMakeOneService) {
  const std::uint16_t first = vorn::testing::reserve_ports(10);
  ASSERT_NE(first, 0);
  for (int round = 0; round < 10; ++round) {
    const std::string port = std::to_string(first + round);
    const std::vector<std::string> names = {"pa" + std::to_string(round),
                                            "pb" + std::to_string(round)};
    std::vector<std::string> creates;
    for (const std::string& name : names) {
      creates.push_back(
          "service create -d --no-resolve-image --endpoint-mode dnsrr --replicas 0 --name " + name +
          " -p " + port + ":80 " + image_ + " sleep 1d");
    }
    const auto answers = docker_at_once(creates);
    const auto made =
        std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.first == 0; });
    ASSERT_EQ(made, 1) << port << ":\n" << answers[0].second << "\n" << answers[1].second;
    const std::size_t won = answers[0].first == 0 ? 0 : 1;
    // The id is the last line, after the warnings.
    const std::string id = lines_of(answers[won].second).back();
    EXPECT_NE(answers[1 - won].second.find("port '" + port + "' is already in use by service '" +
                                           names[won] + "' (" + id + ")"),
              std::string::npos)
        << answers[1 - won].second;
    const auto listed = lines_of(docker("service ls --format '{{.Name}}'").second);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), names[won]), 1) << port;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), names[1 - won]), 0) << port;
  }
}

}  // namespace
}  // namespace vorn::e2e
