// What one real vornd makes of the bodies python3-docker and the stock docker CLI send: null
// members read as "not set", swarm settings the node cannot apply are refused by name whatever
// else the request asks, a security setting of swarm init is applied, the create options asked
// for are applied or refused by name, and a wait on a container that never started answers at
// once. Skipped without root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool mentions(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class EngineReadingDocker : public DockerNodeTest {
 protected:
  // Runs `text` under Debian's python3 with the daemon's socket and the test image as its
  // arguments; the JSON document it prints last, or null.
  nlohmann::json python(const std::string& name, const std::string& text) const {
    const fs::path script = node_.dir->base / name;
    std::ofstream(script) << text;
    const auto [status, out] = sh("timeout 150 /usr/bin/python3 " + script.string() + " " +
                                  node_.dir->socket.string() + " " + image_ + " 2>&1");
    EXPECT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
    const auto start = out.rfind("\n{");
    return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1), nullptr,
                                 false);
  }
};

// python3-docker's helper types send null for every member they were not given: the health check
// and the IPAM pool are taken with the members that were, and a restart policy of null names is
// no policy.
constexpr const char* kNullMembers = R"(import json, sys, time
import docker
from docker.types import IPAMConfig, IPAMPool
api = docker.APIClient(base_url="unix://" + sys.argv[1], version="1.43")
image = sys.argv[2]
seen = {}
made = api.create_container(image, ["sleep", "1d"], name="checked",
                            healthcheck={"test": ["CMD-SHELL", "true"]},
                            host_config=api.create_host_config(restart_policy={"Name": None}))
inspected = api.inspect_container(made["Id"])
seen["restart"] = inspected["HostConfig"]["RestartPolicy"]["Name"]
ipam = IPAMConfig(pool_configs=[IPAMPool(subnet="10.99.0.0/24")])
net = api.create_network("pool", driver="overlay", ipam=ipam)
# The subnet is shown once the allocator has given it to the network, a moment after the create.
for _ in range(100):
    config = api.inspect_network(net["Id"])["IPAM"]["Config"]
    if config:
        seen["subnet"] = config[0]["Subnet"]
        break
    time.sleep(0.1)
print(json.dumps(seen))
)";

TEST_F(EngineReadingDocker, PythonDockersNullMembersReadAsNotSet) {
  const auto seen = python("nulls.py", kNullMembers);
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["restart"], "no");
  EXPECT_EQ(seen["subnet"], "10.99.0.0/24");
  EXPECT_EQ(trimmed(docker("inspect -f '{{.State.Status}}' checked").second), "created");
}

// A swarm update that asks for a setting the node cannot apply is refused by name, and nothing
// else it asks for (a token rotation) happens; the same rotation with the settings the swarm
// already has goes through. A swarm init asking for autolock in its spec turns autolock on.
constexpr const char* kSwarmSettings = R"(import json, sys
import docker
api = docker.APIClient(base_url="unix://" + sys.argv[1], version="1.43")
seen = {}
before = api.inspect_swarm()
try:
    api.update_swarm(before["Version"]["Index"], rotate_worker_token=True,
                     swarm_spec=api.create_swarm_spec(snapshot_interval=5000))
    seen["raft"] = "accepted"
except docker.errors.APIError as e:
    seen["raft"] = str(e.explanation)
after = api.inspect_swarm()
seen["snapshot"] = after["Spec"]["Raft"]["SnapshotInterval"]
seen["kept_token"] = after["JoinTokens"]["Worker"] == before["JoinTokens"]["Worker"]
api.update_swarm(after["Version"]["Index"], rotate_worker_token=True, swarm_spec=after["Spec"])
seen["rotated"] = api.inspect_swarm()["JoinTokens"]["Worker"] != before["JoinTokens"]["Worker"]
api.init_swarm(listen_addr=None, swarm_spec=api.create_swarm_spec(autolock_managers=True))
seen["autolock"] = api.inspect_swarm()["Spec"]["EncryptionConfig"]["AutoLockManagers"]
print(json.dumps(seen))
)";

TEST_F(EngineReadingDocker, SwarmSettingsAreAppliedOrRefusedByName) {
  const auto seen = python("swarm.py", kSwarmSettings);
  ASSERT_TRUE(seen.is_object()) << seen;
  ASSERT_TRUE(seen["raft"].is_string()) << seen;
  EXPECT_TRUE(
      mentions(seen["raft"].get<std::string>(), "Raft.SnapshotInterval is not supported by Vorn"))
      << seen;
  EXPECT_NE(seen["snapshot"], 5000) << seen;
  EXPECT_EQ(seen["kept_token"], true) << seen;
  EXPECT_EQ(seen["rotated"], true) << seen;
  EXPECT_EQ(seen["autolock"], true) << seen;
  // The stock CLI reads the cluster from /info and is told the same refusal.
  auto [status, out] =
      docker("info --format '{{.Swarm.Cluster.Spec.EncryptionConfig.AutoLockManagers}}'");
  EXPECT_EQ(trimmed(out), "true") << out;
  std::tie(status, out) = docker("info --format '{{.Swarm.Cluster.ID}}'");
  EXPECT_EQ(trimmed(out), api("/swarm").value("ID", "")) << out;
  std::tie(status, out) = docker("swarm update --snapshot-interval 5000");
  EXPECT_NE(status, 0) << out;
  EXPECT_TRUE(mentions(out, "Raft.SnapshotInterval is not supported by Vorn")) << out;
}

// Supplementary groups reach the process; create options the node cannot apply are refused by
// name with nothing made.
TEST_F(EngineReadingDocker, CreateOptionsAreAppliedOrRefusedByName) {
  auto [status, out] = docker("run --name grouped --group-add 1000 " + image_ + " id -G");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "0 1000");
  std::tie(status, out) = docker("inspect -f '{{json .HostConfig.GroupAdd}}' grouped");
  EXPECT_EQ(trimmed(out), R"(["1000"])") << out;
  // An exec in the container has its groups too, as root or as a user of its own.
  std::tie(status, out) = docker("run -d --name held --group-add 1000 " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("exec held id -G");
  EXPECT_EQ(trimmed(out), "0 1000") << out;
  std::tie(status, out) = docker("exec -u 5:6 held id -G");
  EXPECT_EQ(trimmed(out), "6 1000") << out;
  std::tie(status, out) = docker("rm -f held");
  EXPECT_EQ(status, 0) << out;

  struct Refused {
    std::string args;
    std::string text;
  };
  const Refused refused[] = {
      {"--tmpfs /t:size=3M", "HostConfig.Tmpfs option \"size=3M\" of /t is not supported"},
      {"--restart unless-stopped", "unless-stopped has no equivalent"},
      {"-p 18080:80 -p 18080:81", "host port 18080/tcp is published twice"},
      {"--group-add staff", "invalid HostConfig.GroupAdd entry \"staff\""},
      {"--init", "HostConfig.Init is not supported by Vorn"},
      {"--link grouped:g", "HostConfig.Links is not supported by Vorn"},
  };
  for (const auto& r : refused) {
    std::tie(status, out) = docker("create --name refused " + r.args + " " + image_ + " true");
    EXPECT_NE(status, 0) << r.args << ": " << out;
    EXPECT_TRUE(mentions(out, r.text)) << r.args << ": " << out;
  }
  EXPECT_EQ(trimmed(docker("ps -a --format '{{.Names}}'").second), "grouped");
}

// A container that never started is not running: a wait for that answers at once, with 0.
TEST_F(EngineReadingDocker, AWaitOnACreatedContainerAnswersAtOnce) {
  auto [status, out] = docker("create --name idle " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const auto before = std::chrono::steady_clock::now();
  std::tie(status, out) = sh("timeout 20 env " + node_.docker + " wait idle 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "0");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
}

}  // namespace
}  // namespace vorn::e2e
