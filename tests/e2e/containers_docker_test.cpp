// Containers end to end on one real vornd: an image the test builds from the host's busybox (two
// layers, the upper one removing a file of the lower by a whiteout) pulled from a local
// docker-registry through the stock docker CLI, the container's task placed by the scheduler,
// assigned through the dispatcher session and prepared by the node agent in a jail of the
// ocijail stand-in. Skipped without root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;

class ContainersDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "containers need root for their namespaces and mounts";
    if (!docker_clients_present() || !fixture::registry_tools_present()) {
      GTEST_SKIP() << kNeedsDockerClients << ", docker-registry and skopeo";
    }
    ASSERT_TRUE(node_.start());
    registry_.emplace();
    const auto layout = fixture::build_whiteout_layout(node_.dir->base / "layout");
    image_ = registry_->host() + "/t/wo:1";
    fixture::copy_oci_layout(layout.dir, "1", image_);
  }

  void TearDown() override {
    if (node_.dir != nullptr && node_.pc.running("n1")) {
      node_.pc.sigterm("n1");
      EXPECT_EQ(node_.pc.wait_exit("n1", 60s), 0);
    }
    // The daemon leaves its containers running when it stops: the simulated host's reset ends
    // their jails and mounts before the node's directory goes.
    if (node_.dir != nullptr) {
      sh("VORN_HOSTSIM_ROOT=" + node_.dir->sim.string() + " " VORN_TEST_HOSTSIM_BIN " ctl reset");
    }
  }

  std::pair<int, std::string> docker(const std::string& args) {
    return sh("timeout 60 env " + node_.docker + " " + args + " 2>&1");
  }

  ClientNode node_;
  std::optional<fixture::DockerRegistry> registry_;
  std::string image_;
};

// A created container's task is placed, assigned and prepared: the image is pulled, its layers
// applied (the whiteout honoured), the root file system cloned and the jail created.
TEST_F(ContainersDocker, ACreatedContainerIsPreparedFromTheRegistryImage) {
  auto [status, out] = docker("pull " + image_);
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("create " + image_ + " cat /" + fixture::kWhiteoutUpper);
  ASSERT_EQ(status, 0) << out;
  std::string id = out;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  const fs::path rootfs = node_.dir->state / "containers" / id;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string jails;
  while (std::chrono::steady_clock::now() < deadline) {
    jails = sh("VORN_HOSTSIM_ROOT=" + node_.dir->sim.string() +
               " " VORN_TEST_HOSTSIM_BIN " ctl dump jails")
                .second;
    if (jails.find(id) != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_NE(jails.find(id), std::string::npos) << jails << node_.pc.current("n1").stderr_text();
  std::ifstream upper(rootfs / fixture::kWhiteoutUpper);
  std::stringstream text;
  text << upper.rdbuf();
  EXPECT_EQ(text.str(), fixture::kWhiteoutUpperText);
  EXPECT_TRUE(fs::exists(rootfs / fixture::kWhiteoutKept));
  EXPECT_FALSE(fs::exists(rootfs / fixture::kWhiteoutRemoved));
  EXPECT_FALSE(fs::exists(rootfs / "etc" / ".wh.removed"));
}

}  // namespace
}  // namespace vorn::e2e
