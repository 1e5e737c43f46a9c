// What one real vornd does with the create options an everyday Docker user types, through the
// stock docker CLI, python3-docker and vorn: options before IMAGE that a verb does not know are
// refused with nothing made, a missing working directory is made, `--entrypoint ''` clears the
// image's entrypoint, anonymous volumes are made and go with their container, every volume form
// of python3-docker mounts what it names, volume labels stay, limits and log options an engine
// refuses are refused by name, `--mount` binds, and the volume prune and removal keep what a
// user or a container still holds. Skipped without root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "harness.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class EngineOptionsDocker : public DockerNodeTest {
 protected:
  std::pair<int, std::string> vorn(const std::string& args) const {
    return sh("timeout 60 " + node_.vorn + " " + args + " 2>&1");
  }

  // Runs `text` under Debian's python3 with the daemon's socket, the test image and `extra` as its
  // arguments.
  std::pair<int, std::string> python(const std::string& name, const std::string& text,
                                     const std::string& extra = "") const {
    const fs::path script = node_.dir->base / name;
    std::ofstream(script) << text;
    return sh("timeout 150 /usr/bin/python3 " + script.string() + " " + node_.dir->socket.string() +
              " " + image_ + " " + extra + " 2>&1");
  }

  // The names `docker volume ls` lists, one a line.
  std::string volume_names() const { return trimmed(docker("volume ls -q").second); }

  nlohmann::json inspected(const std::string& what) const {
    const auto all = nlohmann::json::parse(docker("inspect " + what).second, nullptr, false);
    if (!all.is_array() || all.size() != 1) return {};
    return all[0];
  }
};

// An option the verb does not know, before IMAGE, is refused by name as any verb refuses one: it is
// never run as the program, nor its value taken for the image, and nothing is made.
TEST_F(EngineOptionsDocker, UnknownOptionsBeforeTheImageAreRefusedWithNothingMade) {
  auto [status, out] = vorn("run --bogus-flag " + image_ + " true");
  EXPECT_EQ(status, 2) << out;
  EXPECT_TRUE(has(out, "The following argument was not expected: --bogus-flag")) << out;
  std::tie(status, out) =
      vorn("service create -d --name sec2 --endpoint-mode dnsrr " + image_ + " sleep 1000");
  EXPECT_EQ(status, 2) << out;
  EXPECT_TRUE(has(out, "The following arguments were not expected: -d --endpoint-mode")) << out;
  EXPECT_EQ(trimmed(docker("ps -a -q").second), "");
  EXPECT_EQ(trimmed(docker("service ls -q").second), "");
  EXPECT_EQ(node_.pc.count("n1", "container service created"), 0U);
}

// A working directory the image lacks is made (an engine makes it) and the process starts in it.
TEST_F(EngineOptionsDocker, AMissingWorkingDirectoryIsMade) {
  const auto [status, out] = docker("run --name wd -w /does/not/exist " + image_ + " pwd");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "/does/not/exist");
}

// `--entrypoint ''` clears the image's entrypoint: the command alone runs, and with no command
// the create is refused, since the image's cmd goes with its entrypoint.
TEST_F(EngineOptionsDocker, AnEmptyEntrypointClearsTheImages) {
  const std::string image = registry_->host() + "/t/defaults:1";
  fixture::copy_oci_layout(layout_, "defaults", image);
  auto [status, out] = docker("run --name cleared --entrypoint '' " + image + " /bin/echo cleared");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "cleared");
  const auto cleared = inspected("cleared");
  EXPECT_EQ(cleared["Path"], "/bin/echo") << cleared.dump();
  std::tie(status, out) = docker("run --name nothing --entrypoint '' " + image);
  EXPECT_NE(status, 0) << out;
  EXPECT_TRUE(has(out, "no command specified")) << out;
}

// `-v /data` makes an anonymous volume: the container writes into it, inspect names it with its
// mount point, and `rm -v` and `run --rm` take it with the container; a plain `rm` keeps it.
TEST_F(EngineOptionsDocker, AnonymousVolumesAreMadeAndGoWithTheirContainer) {
  auto [status, out] =
      docker("run --name anon -v /data " + image_ + " sh -c 'echo kept > /data/f && cat /data/f'");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "kept");
  const auto container = inspected("anon");
  ASSERT_EQ(container["Mounts"].size(), 1U) << container.dump();
  const auto& mount = container["Mounts"][0];
  EXPECT_EQ(mount["Type"], "volume");
  EXPECT_EQ(mount["Destination"], "/data");
  const std::string name = mount.value("Name", "");
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{64}"))) << name;
  const std::string source = mount.value("Source", "");
  EXPECT_FALSE(source.empty()) << mount.dump();
  EXPECT_EQ(volume_names(), name);
  std::ifstream written(fs::path(source) / "f");
  std::string text;
  std::getline(written, text);
  EXPECT_EQ(text, "kept");

  std::tie(status, out) = docker("rm -v anon");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(poll_until([&] { return volume_names().empty(); }, 60s))
      << volume_names() << node_.pc.current("n1").stderr_text();

  std::tie(status, out) = docker("run --name plain -v /data " + image_ + " true");
  ASSERT_EQ(status, 0) << out;
  const std::string plain = volume_names();
  std::tie(status, out) = docker("rm plain");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("run --rm -v /scratch " + image_ + " true");
  ASSERT_EQ(status, 0) << out;
  // Only the one the plain removal kept stays, and a prune takes it.
  EXPECT_TRUE(poll_until([&] { return volume_names() == plain; }, 60s)) << volume_names();
  std::tie(status, out) = docker("volume prune -f");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, plain)) << out;
  EXPECT_EQ(volume_names(), "");
}

constexpr const char* kPythonVolumes = R"(import sys, docker
client = docker.DockerClient(base_url='unix://' + sys.argv[1], version='1.43')
image, host_dir = sys.argv[2], sys.argv[3]
forms = [['pyv3:/v'], {'pyv4': {'bind': '/v', 'mode': 'rw'}}, {host_dir: {'bind': '/v', 'mode': 'rw'}}]
for i, volumes in enumerate(forms):
    out = client.containers.run(image, ['sh', '-c', 'echo form%d > /v/f; cat /v/f; ls /v' % i],
                                volumes=volumes)
    print(out.decode().replace('\n', ' ').strip())
)";

// python3-docker's three volume forms (a list, a dict of named volumes, a host directory) each
// mount what they name, once: the Config.Volumes entry the client adds for each bind target is
// that bind, not a second, anonymous volume.
TEST_F(EngineOptionsDocker, PythonDockerMountsEachVolumeFormItNames) {
  const fs::path host_dir = node_.dir->base / "host-dir";
  fs::create_directories(host_dir);
  std::ofstream(host_dir / "there") << "x";
  const auto [status, out] = python("volumes.py", kPythonVolumes, host_dir.string());
  ASSERT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
  EXPECT_EQ(out, "form0 f\nform1 f\nform2 f there\n");
  EXPECT_EQ(volume_names(), "pyv3\npyv4");
  std::ifstream written(host_dir / "f");
  std::string text;
  std::getline(written, text);
  EXPECT_EQ(text, "form2");
  // Each container has its one mount.
  const auto ids = trimmed(docker("ps -a -q --no-trunc").second);
  std::istringstream lines(ids);
  std::size_t containers = 0;
  for (std::string id; std::getline(lines, id);) {
    const auto container = inspected(id);
    EXPECT_EQ(container["Mounts"].size(), 1U) << container.dump();
    ++containers;
  }
  EXPECT_EQ(containers, 3U);
}

// Volume labels stay with the volume and a label filter finds it; inspect of a container shows a
// named volume's mount point as its source.
TEST_F(EngineOptionsDocker, VolumeLabelsStayAndANamedVolumesSourceIsItsMountPoint) {
  auto [status, out] = docker("volume create --label tier=db --label keep= lv");
  ASSERT_EQ(status, 0) << out;
  const auto volume = nlohmann::json::parse(docker("volume inspect lv").second, nullptr, false);
  ASSERT_TRUE(volume.is_array() && volume.size() == 1) << volume.dump();
  EXPECT_EQ(volume[0]["Labels"], (nlohmann::json{{"keep", ""}, {"tier", "db"}}));
  std::tie(status, out) = docker("volume create other");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(docker("volume ls -q -f label=tier=db").second), "lv");
  EXPECT_EQ(trimmed(docker("volume ls -q -f label=keep").second), "lv");
  std::tie(status, out) = docker("run --name user -v lv:/d " + image_ + " true");
  ASSERT_EQ(status, 0) << out;
  const auto container = inspected("user");
  ASSERT_EQ(container["Mounts"].size(), 1U) << container.dump();
  EXPECT_EQ(container["Mounts"][0]["Name"], "lv");
  EXPECT_EQ(container["Mounts"][0]["Source"], volume[0]["Mountpoint"]);
}

// A service's limits are not taken where they cannot be enforced: on this node, whose resource
// accounting is off, its task waits for a node that can, and `service ps` says why.
TEST_F(EngineOptionsDocker, AServiceWithLimitsWaitsForANodeThatCanEnforceThem) {
  const auto [status, out] =
      docker("service create -d --endpoint-mode dnsrr --name limited --limit-memory 64m " + image_ +
             " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  std::string listed;
  EXPECT_TRUE(poll_until(
      [&] {
        listed =
            docker("service ps --no-trunc --format '{{.CurrentState}}|{{.Error}}' limited").second;
        return has(listed, "resource limits cannot be enforced on 1 node (kern.racct.enable=0)");
      },
      60s))
      << listed;
  EXPECT_TRUE(has(listed, "Pending")) << listed;
  EXPECT_EQ(trimmed(docker("ps -q").second), "");
}

// A container made with a named volume has the volume at once: the volume list shows it before
// the first start, and it stays when the container goes.
TEST_F(EngineOptionsDocker, ACreatedContainersNamedVolumeIsListedBeforeItsStart) {
  auto [status, out] = docker("create --name made -v cv:/d " + image_ + " true");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(docker("volume ls -q").second), "cv");
  EXPECT_EQ(trimmed(docker("inspect -f '{{.State.Status}}' made").second), "created");
  std::tie(status, out) = docker("rm made");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(docker("volume ls -q").second), "cv");
}

// Limits beyond the host, any limit on this node (whose resource accounting is off, so that no
// limit could be enforced) and log options the node cannot honour are refused by name, with
// nothing made; `--mount type=bind` binds as `-v` does.
TEST_F(EngineOptionsDocker, LimitsAndLogOptionsAreRefusedByNameAndMountBinds) {
  struct Refused {
    std::string options;
    std::string text;
  };
  const std::string not_enforceable =
      "resource limits cannot be enforced on this node: kern.racct.enable=0";
  const Refused refused[] = {
      {"--cpus 100", "Range of CPUs is from 0.01 to"},
      {"--memory 1k", "the smallest memory limit is 6 MiB"},
      {"--memory 64m -v made-for-nothing:/d", not_enforceable},
      {"--cpus 0.5", not_enforceable},
      {"--log-driver none", "HostConfig.LogConfig.Type \"none\" is not supported by Vorn"},
      {"--log-opt max-size=1m", "HostConfig.LogConfig.Config \"max-size\" is not supported"},
  };
  for (const auto& c : refused) {
    const auto [status, out] = docker("run " + c.options + " " + image_ + " true");
    EXPECT_NE(status, 0) << c.options << ": " << out;
    EXPECT_TRUE(has(out, c.text)) << c.options << ": " << out;
  }
  EXPECT_EQ(trimmed(docker("ps -a -q").second), "");
  EXPECT_EQ(trimmed(docker("volume ls -q").second), "");
  const fs::path host_dir = node_.dir->base / "mounted";
  fs::create_directories(host_dir);
  std::ofstream(host_dir / "seen") << "from the host\n";
  const auto [status, out] = docker("run --mount type=bind,source=" + host_dir.string() +
                                    ",target=/m,readonly " + image_ + " cat /m/seen");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "from the host");
}

// Two replicas that share a fresh named volume: the second creator uses the volume the first
// made, and no task is rejected for it.
TEST_F(EngineOptionsDocker, ReplicasSharingAFreshVolumeAllRun) {
  auto [status, out] = docker(
      "service create -d --name pair --endpoint-mode dnsrr --replicas 2 --mount "
      "type=volume,source=shared,target=/s " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(poll_until(
      [&] {
        return trimmed(docker("service ps pair --format '{{.CurrentState}}' --filter "
                              "desired-state=running")
                           .second)
                       .find("Running") != std::string::npos &&
               docker("service ls --format '{{.Replicas}}'").second == "2/2\n";
      },
      60s))
      << docker("service ps --no-trunc pair").second;
  std::tie(status, out) = docker("service ps --no-trunc pair");
  EXPECT_FALSE(has(out, "Rejected")) << out;
  EXPECT_FALSE(has(out, "already exists")) << out;
  EXPECT_EQ(volume_names(), "shared");
}

constexpr const char* kPythonPrune = R"(import json, sys, docker
client = docker.DockerClient(base_url='unix://' + sys.argv[1], version='1.43')
print(json.dumps(client.volumes.prune()))
)";

// From API 1.42 a volume prune takes only the unused anonymous volumes: a named one keeps its
// data (the stock CLI's `prune -f` and python3-docker's `volumes.prune()`), and `-a` takes it too.
TEST_F(EngineOptionsDocker, VolumePruneKeepsNamedVolumesUnlessAskedForAll) {
  auto [status, out] = docker("volume create keepme");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("run --rm -v keepme:/k " + image_ + " sh -c 'echo data > /k/f'");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("volume prune -f");
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(has(out, "keepme")) << out;
  EXPECT_EQ(volume_names(), "keepme");
  std::tie(status, out) = docker("run --rm -v keepme:/k " + image_ + " cat /k/f");
  EXPECT_EQ(trimmed(out), "data");

  std::tie(status, out) = python("prune.py", kPythonPrune);
  ASSERT_EQ(status, 0) << out;
  const auto answer = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer["VolumesDeleted"].empty()) << out;
  EXPECT_EQ(volume_names(), "keepme");

  std::tie(status, out) = docker("volume prune -a -f");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "keepme")) << out;
  EXPECT_EQ(volume_names(), "");
}

// A volume a stopped container still names is refused removal, and no prune takes it, until the
// container goes.
TEST_F(EngineOptionsDocker, AVolumeAStoppedContainerNamesIsRefusedRemoval) {
  auto [status, out] =
      docker("run --name holder -v held:/d " + image_ + " sh -c 'echo keep > /d/f'");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("volume rm held");
  EXPECT_NE(status, 0) << out;
  EXPECT_TRUE(has(out, "remove held: volume is in use - [")) << out;
  std::tie(status, out) = docker("volume prune -a -f");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(volume_names(), "held");
  std::tie(status, out) = docker("start -a holder");
  std::tie(status, out) = docker("rm holder");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("volume rm held");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(volume_names(), "");
}

}  // namespace
}  // namespace vorn::e2e
