// What one real vornd tells the stock docker CLI, Debian's python3-docker (API 1.43) and `vorn`
// about things that happen close together: a container's two output streams in the order they
// were written, tails and bounds over both, a followed stream a line at a time; a service's
// secrets and configs free the moment the service is removed; an exec of a task as soon as it is
// shown running; `vorn run --rm` of a container that ends at once. Skipped without root, the
// docker clients or the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AnswersInOrderDocker : public DockerNodeTest {
 protected:
  // The JSON object a script printed last.
  static nlohmann::json printed(const std::string& out) {
    const auto at = out.rfind("\n{");
    return nlohmann::json::parse(at == std::string::npos ? out : out.substr(at + 1), nullptr,
                                 false);
  }
};

// A container writing its two streams in turn, a tenth of a second apart (the node orders lines
// by the time it saw them written, to about a millisecond).
const std::string kTurns =
    "echo o1; sleep 0.1; echo e1 >&2; sleep 0.1; echo o2; sleep 0.1; echo e2 >&2; sleep 0.1; "
    "echo o3; sleep 1d";

TEST_F(AnswersInOrderDocker, TheStockClientGetsBothStreamsInTheOrderWritten) {
  auto [status, out] = docker("run -d --name turns " + image_ + " sh -c '" + kTurns + "'");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(eventually([&] {
    return docker("logs turns").second.find("o3") != std::string::npos;
  })) << docker("logs turns").second;
  // The CLI writes each frame to its stream as it comes; both streams land in one pipe here.
  EXPECT_EQ(docker("logs turns").second, "o1\ne1\no2\ne2\no3\n");
  EXPECT_EQ(docker("logs --tail 2 turns").second, "e2\no3\n");
  EXPECT_EQ(docker("logs --tail 3 turns").second, "o2\ne2\no3\n");
  // `--until` with a time before the container started gives nothing.
  EXPECT_EQ(docker("logs --until 2000-01-01T00:00:00Z turns").second, "");
}

// python3-docker's logs(): the same order, `tail` over both streams, `until` applied (1 is a
// second after the epoch: nothing; the client sends whole seconds, so o3 comes 2.5 s after e2),
// and a followed stream one frame a line.
const std::string kTurnsThenPause =
    "echo o1; sleep 0.1; echo e1 >&2; sleep 0.1; echo o2; sleep 0.1; echo e2 >&2; sleep 2.5; "
    "echo o3; sleep 1d";

constexpr const char* kPythonLogs = R"(import calendar, json, sys, time
import docker
client = docker.DockerClient(base_url="unix://" + sys.argv[1], version="1.43")
image = sys.argv[2]
c = client.containers.run(image, ["sh", "-c", sys.argv[3]], detach=True, name="pylogs")
deadline = time.time() + 60
while b"o3" not in c.logs() and time.time() < deadline:
    time.sleep(0.1)
seen = {"all": c.logs().decode(), "tail": c.logs(tail=2).decode(),
        "until_epoch": c.logs(until=1).decode()}
stamped = c.logs(timestamps=True).decode().splitlines()
# until the whole second after e2, before o3.
whole = stamped[3].split(" ")[0].partition(".")[0].rstrip("Z")
seen["until_e2"] = c.logs(until=calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + 1).decode()
f = client.containers.run(image, ["sh", "-c", "sleep 1; printf 'a\\nb\\nc\\n'; sleep 1d"],
                          detach=True, name="pyfollow")
frames = []
for chunk in client.api.logs(f.id, stream=True, follow=True):
    frames.append(chunk.decode())
    if "".join(frames).count("\n") >= 3:
        break
seen["frames"] = frames
print(json.dumps(seen))
)";

TEST_F(AnswersInOrderDocker, ThePythonClientGetsLinesInOrderBoundedAndOneFrameEach) {
  const fs::path script = node_.dir->base / "logs.py";
  std::ofstream(script) << kPythonLogs;
  const auto [status, out] =
      sh("timeout 150 /usr/bin/python3 " + script.string() + " " + node_.dir->socket.string() +
         " " + image_ + " '" + kTurnsThenPause + "' 2>&1");
  ASSERT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
  const nlohmann::json seen = printed(out);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_EQ(seen["all"], "o1\ne1\no2\ne2\no3\n") << out;
  EXPECT_EQ(seen["tail"], "e2\no3\n") << out;
  EXPECT_EQ(seen["until_epoch"], "") << out;
  EXPECT_EQ(seen["until_e2"], "o1\ne1\no2\ne2\n") << out;
  EXPECT_EQ(seen["frames"], nlohmann::json::parse(R"(["a\n", "b\n", "c\n"])")) << out;
}

// Removing a service frees its secret and its config at once: its tasks are still being taken
// down, but a removed service holds nothing.
TEST_F(AnswersInOrderDocker, ARemovedServicesSecretAndConfigGoAtOnce) {
  for (const std::string round : {"1", "2", "3"}) {
    SCOPED_TRACE(round);
    auto [status, out] = sh("printf payload | timeout 60 env " + node_.docker + " secret create s" +
                            round + " - 2>&1");
    ASSERT_EQ(status, 0) << out;
    std::tie(status, out) = sh("printf payload | timeout 60 env " + node_.docker +
                               " config create c" + round + " - 2>&1");
    ASSERT_EQ(status, 0) << out;
    std::tie(status, out) =
        docker("service create -d --endpoint-mode dnsrr --replicas 2 --name sv" + round +
               " --secret s" + round + " --config c" + round + " " + image_ + " sleep 1d");
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(eventually([&] {
      return docker("service ls -f name=sv" + round + " --format '{{.Replicas}}'").second ==
             "2/2\n";
    })) << docker("service ps sv" + round).second;
    std::tie(status, out) = sh("timeout 60 env " + node_.docker + " service rm sv" + round +
                               " >/dev/null && env " + node_.docker + " secret rm s" + round +
                               " && env " + node_.docker + " config rm c" + round + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "s" + round + "\nc" + round + "\n");
  }
}

// An exec of a service task the moment the container list shows it running succeeds: the list
// shows a starting container as running, and the exec waits for its start to be through.
constexpr const char* kPythonExecAtOnce = R"(import json, os, subprocess, sys, time
import docker
client = docker.DockerClient(base_url="unix://" + sys.argv[1], version="1.43")
env = dict(os.environ, DOCKER_HOST="unix://" + sys.argv[1])
done, failures = set(), []
for replicas in range(1, 9):
    subprocess.run(["docker", "service", "scale", "-d", "fresh=%d" % replicas], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    deadline = time.time() + 60
    target = None
    while target is None and time.time() < deadline:
        for row in client.api.containers():
            if row["State"] == "running" and row["Id"] not in done and \
               row["Names"][0].startswith("/fresh."):
                target = row["Id"]
                break
    if target is None:
        failures.append("no new running task for %d replicas" % replicas)
        continue
    done.add(target)
    try:
        exec_id = client.api.exec_create(target, ["true"])["Id"]
        client.api.exec_start(exec_id)
    except docker.errors.APIError as e:
        failures.append(str(e))
print(json.dumps({"execs": len(done), "failures": failures}))
)";

TEST_F(AnswersInOrderDocker, AnExecOfATaskShownRunningSucceeds) {
  auto [created, said] = docker(
      "service create -d --endpoint-mode dnsrr --replicas 0 --name fresh " + image_ + " sleep 1d");
  ASSERT_EQ(created, 0) << said;
  const auto [status, out] = python("exec.py", kPythonExecAtOnce);
  ASSERT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
  const nlohmann::json seen = printed(out);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_EQ(seen["execs"], 8) << out;
  EXPECT_EQ(seen["failures"], nlohmann::json::array()) << out;
}

// `vorn run --rm` with a volume, many times over and six at a time: a container that ends at
// once and that the daemon removes at once is still followed and waited for, so every run prints
// its output and its status and nothing else.
TEST_F(AnswersInOrderDocker, VornRunRemovingItsContainerReportsNoFalseError) {
  // One run in about fifty lost this race before the output and the wait were opened first.
  constexpr int kAtOnce = 6;
  constexpr int kRunsEach = 20;
  const std::string vorn = "timeout 120 " + node_.vorn + " ";
  std::mutex mutex;
  int failures = 0;
  std::string reports;
  std::vector<std::thread> runners;
  for (int runner = 0; runner < kAtOnce; ++runner) {
    runners.emplace_back([&, runner] {
      for (int run = 0; run < kRunsEach; ++run) {
        const auto [status, out] = sh(vorn + "run --rm -v data" + std::to_string(runner) +
                                      ":/data " + image_ + " sh -c 'echo ran; exit 4' 2>&1");
        if (status == 4 && out == "ran\n") continue;
        std::lock_guard lock(mutex);
        ++failures;
        reports += "runner " + std::to_string(runner) + " run " + std::to_string(run) + ": " +
                   std::to_string(status) + " " + out + "\n";
      }
    });
  }
  for (auto& runner : runners) runner.join();
  EXPECT_EQ(failures, 0) << reports;
  const auto [status, out] = docker("ps -a -q");
  EXPECT_EQ(out, "") << "the runs left containers behind";
}

}  // namespace
}  // namespace vorn::e2e
