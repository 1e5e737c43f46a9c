// What the stock docker CLI is told by one real vornd when it asks for everyday things: leaving
// the last manager, the join address of a node listening on one host, container list filters,
// the create options that must not be dropped (standard input, a read-only root, extra hosts,
// DNS), kill and stop signals, a bridge network with a subnet, `self` as a node, a drained node
// keeping its standalone containers and an attached scale that returns. Running tasks use an
// image the test builds from the host's busybox and serves from a local docker-registry.
// Skipped without root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;

std::size_t answers_lines(const std::string& text) {
  std::size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ++lines;
  }
  return lines;
}

class EngineAnswersDocker : public DockerNodeTest {
 protected:
  // The Python client's create asks for limits: this node can enforce them.
  EngineAnswersDocker() { node_.racct = true; }

  // Runs a detached container and waits until it is up; its id.
  std::string running(const std::string& args) {
    auto [status, out] = docker("run -d " + args);
    EXPECT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
    const std::string id = trimmed(out);
    EXPECT_TRUE(eventually([&] {
      return trimmed(docker("inspect -f '{{.State.Status}}' " + id).second) == "running";
    })) << docker("inspect " + id).second;
    return id;
  }
};

// Leaving would discard the cluster and every object in it: the last manager refuses without
// force and keeps its services.
TEST_F(EngineAnswersDocker, TheLastManagerRefusesToLeaveWithoutForce) {
  auto [status, out] =
      docker("service create -d --endpoint-mode dnsrr --name keep " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("swarm leave");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("this node is the last manager: leaving discards the cluster's services, "
                     "secrets, configs and containers; pass --force to leave anyway"),
            std::string::npos)
      << out;
  std::tie(status, out) = docker("service ls --format '{{.Name}}'");
  EXPECT_EQ(trimmed(out), "keep") << out;
}

// `docker ps` applies id, name, label and status filters and the limit; another key is refused.
TEST_F(EngineAnswersDocker, ContainerListsApplyFiltersAndLimit) {
  const std::string web = running("--name web --label tier=front " + image_ + " sleep 1d");
  const std::string db = running("--name db --label tier=back " + image_ + " sleep 1d");
  auto [status, out] = docker("run --name once " + image_ + " true");
  ASSERT_EQ(status, 0) << out;
  const auto ids = [&](const std::string& args) {
    return trimmed(docker("ps -q --no-trunc " + args).second);
  };
  EXPECT_EQ(ids("-f name=web"), web);
  EXPECT_EQ(ids("-f label=tier=back"), db);
  EXPECT_EQ(ids("-f id=" + db.substr(0, 8)), db);
  EXPECT_EQ(trimmed(docker("ps -a -f status=exited --format '{{.Names}}'").second), "once");
  EXPECT_EQ(answers_lines(ids("")), 2U);
  EXPECT_EQ(answers_lines(ids("-n 1")), 1U);
  EXPECT_EQ(answers_lines(ids("-a -n 2")), 2U);
  std::tie(status, out) = docker("ps -f ancestor=" + image_);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("filtering containers is not supported yet"), std::string::npos) << out;
  std::tie(status, out) = docker("ps -f status=sleeping");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("invalid filter 'status=sleeping'"), std::string::npos) << out;
}

// Options the container must not lose: standard input is refused before anything is created; a
// read-only root, extra hosts and DNS servers reach the container.
TEST_F(EngineAnswersDocker, CreateOptionsReachTheContainerOrAreRefused) {
  auto [status, out] = docker("run -i --name stdin " + image_ + " true");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("standard input (-i) is not supported"), std::string::npos) << out;
  std::tie(status, out) = docker("ps -a --format '{{.Names}}'");
  EXPECT_EQ(out.find("stdin"), std::string::npos) << out;

  std::tie(status, out) = docker("run --read-only " + image_ + " sh -c 'echo x > /written'");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
  std::tie(status, out) =
      docker("run --add-host db.local:10.1.2.3 --hostname box " + image_ + " cat /etc/hosts");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("10.1.2.3 db.local"), std::string::npos) << out;
  EXPECT_NE(out.find("localhost"), std::string::npos) << out;
  EXPECT_NE(out.find("box"), std::string::npos) << out;
  std::tie(status, out) =
      docker("run --dns 10.9.9.9 --dns-search corp.example " + image_ + " cat /etc/resolv.conf");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("nameserver 10.9.9.9"), std::string::npos) << out;
  EXPECT_NE(out.find("search corp.example"), std::string::npos) << out;
}

// What a container cannot honour is refused at create, before anything is made: a port bound to
// one address, -P, a terminal, a platform the stored image is not (refused as its pull is).
// --dns-search and --dns-opt without --dns reach resolv.conf.
TEST_F(EngineAnswersDocker, CreateRefusesWhatItCannotHonourAndLeavesNothing) {
  struct Refusal {
    std::string args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"-d -p 127.0.0.1:34080:8080 --name local " + image_ + " sleep 1d",
       "publishing on a specific address (127.0.0.1) is not supported: the port would be "
       "published on every address; publish without an address or not at all"},
      {"-P --expose 80 --name everyport " + image_ + " true",
       "HostConfig.PublishAllPorts is not supported by Vorn"},
      {"-t --name terminal " + image_ + " true", "Tty is not supported by Vorn"},
  };
  for (const auto& r : refusals) {
    const auto [status, out] = docker("run " + r.args);
    EXPECT_EQ(status, 125) << r.args << ": " << out;
    EXPECT_NE(out.find(r.message), std::string::npos) << r.args << ": " << out;
  }
  auto [status, out] = docker("ps -a --format '{{.Names}} {{.Ports}}'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "") << out;

  std::tie(status, out) =
      docker("run --dns-search corp.example --dns-opt ndots:3 " + image_ + " cat /etc/resolv.conf");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("search corp.example\n"), std::string::npos) << out;
  EXPECT_NE(out.find("options ndots:3\n"), std::string::npos) << out;

  // A linux/amd64-only image, stored by a pull that asks for that platform.
  const std::string linux_only = push_linux_image(registry_->host(), node_.dir->base / "linux");
  std::tie(status, out) = docker("pull --platform linux/amd64 " + linux_only);
  ASSERT_EQ(status, 0) << out;
  const std::string platform_refusal =
      "no matching platform for freebsd/amd64 in " + linux_only + "; available: [linux/amd64]";
  std::tie(status, out) = docker("pull --platform freebsd/amd64 " + linux_only);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find(platform_refusal), std::string::npos) << out;
  std::tie(status, out) =
      docker("run --name otheros --platform freebsd/amd64 " + linux_only + " uname -s");
  EXPECT_EQ(status, 125) << out;
  EXPECT_NE(out.find(platform_refusal), std::string::npos) << out;
  std::tie(status, out) = docker("ps -a --format '{{.Names}}'");
  EXPECT_EQ(out.find("otheros"), std::string::npos) << out;
}

// Raw creates of values that cannot work, sent as a client would: each is a 400 naming the field,
// and none leaves a container.
TEST_F(EngineAnswersDocker, RawCreatesOfImpossibleValuesAreRefusedByTheirField) {
  struct Raw {
    nlohmann::json body;
    std::string field;
  };
  const auto host = [&](nlohmann::json config) {
    return nlohmann::json{{"Image", image_}, {"HostConfig", std::move(config)}};
  };
  const std::vector<Raw> cases = {
      {{{"Image", std::string("a\0b", 3)}}, "invalid Image"},
      {host({{"CpuShares", -1}}), "HostConfig.CpuShares"},
      {host({{"PidsLimit", -5}}), "HostConfig.PidsLimit"},
      {host({{"MemorySwap", -5}}), "HostConfig.MemorySwap"},
      {host({{"ShmSize", -1}}), "HostConfig.ShmSize"},
      {host({{"CpuQuota", -5}}), "HostConfig.CpuQuota"},
      {host({{"CpuPeriod", -5}}), "HostConfig.CpuPeriod"},
      {host({{"MemoryReservation", -1}}), "HostConfig.MemoryReservation"},
      {host({{"BlkioWeight", 70000}}), "HostConfig.BlkioWeight"},
      {host({{"OomScoreAdj", 5000}}), "HostConfig.OomScoreAdj"},
      {host({{"OomScoreAdj", -5000}}), "HostConfig.OomScoreAdj"},
      {{{"Image", image_}, {"User", "-1"}}, "invalid User \"-1\""},
      {{{"Image", image_}, {"User", "4294967296"}}, "invalid User \"4294967296\""},
      {host({{"PortBindings", {{"8080/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "34080"}}}}}}}),
       "publishing on a specific address (127.0.0.1) is not supported"},
  };
  const fs::path body_file = node_.dir->base / "create.json";
  for (const auto& c : cases) {
    std::ofstream(body_file, std::ios::trunc) << c.body.dump();
    const auto [status, out] =
        sh("curl -s -w '\\n%{http_code}' --unix-socket " + node_.dir->socket.string() +
           " -H 'Content-Type: application/json' --data-binary @" + body_file.string() +
           " http://localhost/v1.43/containers/create");
    EXPECT_EQ(status, 0) << out;
    const auto cut = out.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << out;
    EXPECT_EQ(out.substr(cut + 1), "400") << c.body.dump() << ": " << out;
    const auto answer = nlohmann::json::parse(out.substr(0, cut), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << out;
    EXPECT_NE(answer.value("message", "").find(c.field), std::string::npos)
        << c.body.dump() << ": " << out;
  }
  const auto [status, out] = docker("ps -a -q");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "") << out;
}

// A bridge network takes its addresses from the node's pool: a subnet of its own is refused.
TEST_F(EngineAnswersDocker, ABridgeNetworkRefusesASubnet) {
  auto [status, out] = docker("network create --subnet 10.99.0.0/24 mynet");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("a bridge network is node-local: its addresses come from network_pool; use "
                     "--driver overlay for a subnet of its own"),
            std::string::npos)
      << out;
  std::tie(status, out) = docker("network ls --format '{{.Name}}'");
  EXPECT_EQ(out.find("mynet"), std::string::npos) << out;
}

// kill -s delivers that signal to the container's main process (here one without a handler,
// so it ends by it: 128 + the host's USR1), a plain kill is KILL at once, and --stop-signal is
// what a stop sends. An unknown signal is refused and changes nothing.
TEST_F(EngineAnswersDocker, KillAndStopSendTheSignalsAsked) {
  const auto exit_code = [&](const std::string& name) {
    std::string code;
    eventually([&] {
      if (trimmed(docker("inspect -f '{{.State.Status}}' " + name).second) != "exited") {
        return false;
      }
      code = trimmed(docker("inspect -f '{{.State.ExitCode}}' " + name).second);
      return true;
    });
    return code;
  };
  running("--name usr1 " + image_ + " sleep 1d");
  auto [status, out] = docker("kill -s NOSUCH usr1");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("invalid signal"), std::string::npos) << out;
  EXPECT_EQ(trimmed(docker("inspect -f '{{.State.Status}}' usr1").second), "running");
  std::tie(status, out) = docker("kill -s USR1 usr1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(exit_code("usr1"), std::to_string(128 + SIGUSR1));

  // A signal the container's process handles leaves the container running (the signal goes
  // once the shell says its trap is set: a container runs before its process has read its
  // command).
  running("--name trapper " + image_ +
          " sh -c 'trap \"echo caught\" USR1; echo ready; while true; do sleep 1; done'");
  const auto logged = [&](const std::string& word) {
    return eventually([&] { return docker("logs trapper").second.find(word) != std::string::npos; },
                      20s);
  };
  ASSERT_TRUE(logged("ready")) << docker("logs trapper").second;
  std::tie(status, out) = docker("kill -s USR1 trapper");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(logged("caught")) << docker("logs trapper").second;
  EXPECT_EQ(trimmed(docker("inspect -f '{{.State.Status}}' trapper").second), "running")
      << docker("inspect -f '{{.State.ExitCode}}' trapper").second;

  running("--name killed " + image_ + " sleep 1d");
  std::tie(status, out) = docker("kill killed");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(exit_code("killed"), "137");

  running("--name polite --stop-signal USR2 " + image_ + " sleep 1d");
  std::tie(status, out) = docker("stop -t 5 polite");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(exit_code("polite"), std::to_string(128 + SIGUSR2));
}

// The stock CLI sends `self` in the path for the node it talks to.
TEST_F(EngineAnswersDocker, SelfIsTheNodeAsked) {
  auto [status, out] = docker("node update --label-add zone=a self");
  EXPECT_EQ(status, 0) << out;
  std::tie(status, out) = docker("node inspect self --format '{{.Spec.Labels.zone}}'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "a");
}

// A drained node keeps its standalone containers: same id, same process.
TEST_F(EngineAnswersDocker, ADrainedNodeKeepsItsStandaloneContainers) {
  const std::string id = running("--name stay " + image_ + " sleep 1d");
  auto [status, out] = docker("node update --availability drain self");
  ASSERT_EQ(status, 0) << out;
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(trimmed(docker("ps -q --no-trunc -f name=stay").second), id)
      << docker("ps -a --no-trunc").second;
  EXPECT_EQ(trimmed(docker("inspect -f '{{.State.Status}}' stay").second), "running");
}

// An attached scale and update --replicas return once the tasks run.
TEST_F(EngineAnswersDocker, AttachedScaleAndReplicaUpdatesReturn) {
  auto [status, out] =
      docker("service create -d --endpoint-mode dnsrr --name s1 " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  auto before = std::chrono::steady_clock::now();
  std::tie(status, out) = sh("timeout 45 env " + node_.docker + " service scale s1=3 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 40s);
  before = std::chrono::steady_clock::now();
  std::tie(status, out) =
      sh("timeout 45 env " + node_.docker + " service update --replicas 2 s1 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 40s);
}

// Debian's python3-docker (API 1.43): an attached run reads the log driver from inspect, and a
// container names the image id the image list shows; inspect carries the host settings asked for.
constexpr const char* kAnswersPython = R"(import json, sys
import docker
client = docker.DockerClient(base_url="unix://" + sys.argv[1], version="1.43")
image = sys.argv[2]
out = client.containers.run(image, ["echo", "attached"], name="pyrun")
c = client.containers.get("pyrun")
ids = [i["Id"] for i in client.api.images() if image in (i.get("RepoTags") or [])]
seen = {"out": out.decode(), "image": c.attrs["Image"], "want": ids[0] if ids else None,
        "log": c.attrs["HostConfig"]["LogConfig"]["Type"]}
made = client.containers.create(image, ["sleep", "1"], name="pyset",
                                restart_policy={"Name": "on-failure", "MaximumRetryCount": 2},
                                mem_limit="64m", nano_cpus=500000000, ports={"80/tcp": 8089},
                                volumes=["/srv:/data:ro"], read_only=True)
hc = made.attrs["HostConfig"]
seen["restart"] = hc["RestartPolicy"]
seen["memory"] = hc["Memory"]
seen["cpus"] = hc["NanoCpus"]
seen["binds"] = hc["Binds"]
seen["ports"] = hc["PortBindings"]
seen["read_only"] = hc["ReadonlyRootfs"]
print(json.dumps(seen))
)";

TEST_F(EngineAnswersDocker, ThePythonClientReadsTheInspectItNeeds) {
  const fs::path script = node_.dir->base / "answers.py";
  std::ofstream(script) << kAnswersPython;
  const auto [status, out] = sh("timeout 150 /usr/bin/python3 " + script.string() + " " +
                                node_.dir->socket.string() + " " + image_ + " 2>&1");
  ASSERT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
  const auto seen =
      nlohmann::json::parse(out.substr(std::min(out.size(), out.find("{\"out\""))), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_EQ(seen["out"], "attached\n");
  EXPECT_EQ(seen["image"], seen["want"]);
  EXPECT_TRUE(seen["image"].is_string() && !seen["image"].get<std::string>().empty()) << out;
  EXPECT_EQ(seen["log"], "json-file");
  EXPECT_EQ(seen["restart"]["Name"], "on-failure");
  EXPECT_EQ(seen["restart"]["MaximumRetryCount"], 2);
  EXPECT_EQ(seen["memory"], 64 * 1024 * 1024);
  EXPECT_EQ(seen["cpus"], 500000000);
  EXPECT_EQ(seen["binds"], nlohmann::json::parse(R"(["/srv:/data:ro"])"));
  EXPECT_EQ(seen["ports"]["80/tcp"][0]["HostPort"], "8089");
  EXPECT_EQ(seen["read_only"], true);
}

// A container restarted by its policy keeps the id it was given, and counts its restarts (three
// attempts: the first task and two replacements).
TEST_F(EngineAnswersDocker, ARestartedContainerKeepsItsIdAndCountsItsRestarts) {
  auto [status, out] =
      docker("run -d --name flaky --restart on-failure:3 " + image_ + " sh -c 'sleep 1; exit 3'");
  ASSERT_EQ(status, 0) << out;
  const std::string id = trimmed(out);
  EXPECT_TRUE(eventually(
      [&] { return trimmed(docker("inspect -f '{{.RestartCount}}' " + id).second) == "2"; }, 90s))
      << docker("inspect " + id).second;
  EXPECT_EQ(trimmed(docker("inspect -f '{{.Id}}' flaky").second), id);
  EXPECT_EQ(trimmed(docker("ps -a -q --no-trunc -f name=flaky").second), id);

  // Past the slot's history of five, the first task stays: the id does not change when the
  // oldest records are pruned (six earlier tasks are counted only while the first is kept).
  std::tie(status, out) =
      docker("run -d --name always --restart always " + image_ + " sh -c 'sleep 1; exit 3'");
  ASSERT_EQ(status, 0) << out;
  const std::string always = trimmed(out);
  EXPECT_TRUE(eventually(
      [&] { return trimmed(docker("inspect -f '{{.RestartCount}}' " + always).second) == "6"; },
      150s))
      << docker("inspect -f '{{.RestartCount}}' " + always).second;
  EXPECT_EQ(trimmed(docker("inspect -f '{{.Id}}' always").second), always);
  EXPECT_EQ(trimmed(docker("ps -a -q --no-trunc -f name=always").second), always);
}

// logs -t gives each line the time it was written, and --since keeps the later lines.
TEST_F(EngineAnswersDocker, LogsKeepTheTimeEachLineWasWritten) {
  const std::string talk = image_ + " sh -c 'echo early; sleep 3; echo late; sleep 1d'";
  running("--name talker " + talk);
  // A service task whose health check acts on its verdict is watched for it while it runs.
  auto [created, said] = docker(
      "service create -d --endpoint-mode dnsrr --name checked --health-cmd true "
      "--health-interval 1s " +
      talk);
  ASSERT_EQ(created, 0) << said;
  std::string checked;
  ASSERT_TRUE(eventually([&] {
    std::istringstream rows(docker("ps --format '{{.ID}} {{.Names}}'").second);
    for (std::string id, name; rows >> id >> name;) {
      if (name.rfind("checked.", 0) == 0) checked = id;
    }
    return !checked.empty();
  })) << docker("service ps checked").second;
  for (const std::string& container : {std::string("talker"), checked}) {
    SCOPED_TRACE(container);
    EXPECT_TRUE(eventually(
        [&] { return docker("logs " + container).second.find("late") != std::string::npos; }));
    std::this_thread::sleep_for(2s);
    const auto [status, out] = docker("logs -t " + container);
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    std::string early_time, early, late_time, late;
    in >> early_time >> early >> late_time >> late;
    ASSERT_EQ(early, "early") << out;
    ASSERT_EQ(late, "late") << out;
    // RFC 3339 texts of one day order as their times; the two lines were written 3 s apart.
    EXPECT_LT(early_time, late_time) << out;
    EXPECT_NE(early_time.substr(0, 19), late_time.substr(0, 19)) << out;
    const auto since = docker("logs --since " + late_time.substr(0, 19) + "Z " + container).second;
    EXPECT_EQ(since.find("early"), std::string::npos) << since;
    EXPECT_NE(since.find("late"), std::string::npos) << since;
  }
}

// Nanoseconds since the epoch of an RFC 3339 UTC time with up to nine fraction digits
// ("2026-12-19T19:10:00.123456789Z"); none when the text is not one.
std::optional<std::int64_t> rfc3339_ns(const std::string& text) {
  const auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->seconds * 1'000'000'000 + t->nanos;
}

// A container writing a line every 10 ms, each line the time it was written (its shell's
// microsecond clock, which is the host's): logs -t stamps every line within 10 ms after that.
TEST_F(EngineAnswersDocker, LogsStampEachLineWhenItIsWritten) {
  constexpr int kLines = 300;
  running("--name ticker " + image_ + " sh -c 'i=0; while [ $i -lt " + std::to_string(kLines) +
          " ]; do echo $EPOCHREALTIME; sleep 0.01; i=$((i+1)); done; sleep 1d'");
  EXPECT_TRUE(eventually([&] {
    return answers_lines(docker("logs ticker").second) >= static_cast<std::size_t>(kLines);
  })) << docker("logs ticker").second;
  const auto [status, out] = docker("logs -t ticker");
  ASSERT_EQ(status, 0) << out;
  std::istringstream in(out);
  int lines = 0;
  std::int64_t worst = 0;
  std::vector<std::int64_t> lateness;
  for (std::string stamp, written; in >> stamp >> written; ++lines) {
    SCOPED_TRACE(stamp + " " + written);
    const auto stamped_ns = rfc3339_ns(stamp);
    ASSERT_TRUE(stamped_ns.has_value());
    const auto dot = written.find('.');
    ASSERT_NE(dot, std::string::npos);
    ASSERT_EQ(written.size() - dot, 7u);  // microseconds
    const std::int64_t written_ns =
        (std::stoll(written.substr(0, dot)) * 1'000'000 + std::stoll(written.substr(dot + 1))) *
        1'000;
    const std::int64_t late = *stamped_ns - written_ns;
    // The stamp is the time the node saw the file grow: a line written just after that look and
    // read with it can carry a stamp a little before its writing (seen: 0.1 ms), never more
    // than a millisecond.
    EXPECT_GE(late, -1'000'000);
    lateness.push_back(late);
    worst = std::max(worst, late);
  }
  EXPECT_EQ(lines, kLines) << out;
  // Stamped when written, not when a look came by (a look every 100 ms made the median line
  // about 50 ms late): the median within 10 ms, and the 95th percentile within 50 ms, which
  // leaves a few lines to a machine busy enough to delay the watcher's wake-up.
  ASSERT_FALSE(lateness.empty());
  std::sort(lateness.begin(), lateness.end());
  EXPECT_LE(lateness[lateness.size() / 2], 10'000'000) << out;
  EXPECT_LE(lateness[lateness.size() * 95 / 100], 50'000'000) << out;
  std::printf("latest stamp %.3f ms after its line's writing\n", static_cast<double>(worst) / 1e6);
}

// A node listening on one host advertises that host: the join command names where it listens.
TEST(EngineAnswersAdvertise, AListenHostIsTheAdvertisedAddress) {
  if (!docker_clients_present()) GTEST_SKIP() << kNeedsDockerClients;
  ProcessCluster pc;
  NodeDir& dir = pc.add("n1");
  std::string config;
  {
    std::ifstream in(dir.config);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("advertise_addr")) config += line + "\n";
    }
  }
  std::ofstream(dir.config) << config;
  pc.start("n1");
  ASSERT_TRUE(pc.wait_serving("n1", 60s));
  const auto [status, out] = sh("timeout 60 env DOCKER_HOST=unix://" + dir.socket.string() +
                                " docker swarm join-token worker 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" " + dir.addr() + "\n"), std::string::npos) << out;
  pc.sigterm("n1");
  EXPECT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
}

}  // namespace
}  // namespace vorn::e2e
