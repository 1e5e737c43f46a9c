// An image made by `vorn build` and pushed to a local docker-registry, pulled by the stock docker
// CLI through a real vornd: the registry holds the manifest the build stored, and the daemon
// lists the pulled image under its tag. Skipped without the docker CLI, the Python client or
// the registry tools; needs root, as `vorn build` does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "harness.hpp"
#include "vorn-image/reference.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;

class BuildPull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!docker_clients_present() || !fixture::registry_tools_present()) {
      GTEST_SKIP() << "needs the docker CLI, /usr/bin/python3 with the docker package, "
                      "docker-registry and skopeo";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "vorn build needs root";
    ASSERT_TRUE(node_.start()) << node_.pc.current("n1").stderr_text();
    registry_.emplace();
    // A scratch stage holding busybox and its shell link.
    work_ = node_.dir->base / "build";
    fs::create_directories(work_ / "ctx/bin");
    fs::create_directories(work_ / "tmp");
    fs::copy_file(fixture::kBusybox, work_ / "ctx/bin/busybox");
    fs::create_symlink("busybox", work_ / "ctx/bin/sh");
    std::ofstream(work_ / "ctx/Vornfile") << "FROM scratch\nCOPY bin /bin\nCMD [\"/bin/sh\"]\n";
  }

  void TearDown() override {
    if (node_.dir != nullptr && node_.pc.running("n1")) {
      node_.pc.sigterm("n1");
      EXPECT_EQ(node_.pc.wait_exit("n1", 60s), 0) << node_.pc.current("n1").stderr_text();
    }
  }

  // docker with a configuration directory of its own, both streams kept.
  std::pair<int, std::string> docker(const std::string& args) {
    return sh("DOCKER_CONFIG=" + (node_.dir->base / "docker-config").string() + " " + node_.docker +
              " " + args + " 2>&1");
  }

  ClientNode node_;
  std::optional<fixture::DockerRegistry> registry_;
  fs::path work_;
};

TEST_F(BuildPull, TheDockerCliPullsABuiltImageThroughVornd) {
  const std::string ref = registry_->host() + "/t/built:1";
  // The build's own store and cache, apart from the daemon's: the daemon gets the image only
  // from the registry. The daemon is not asked for anything but its swarm state.
  const auto [built, out] =
      sh("TMPDIR=" + (work_ / "tmp").string() + " " + node_.vorn + " build --push -t " + ref +
         " -f " + (work_ / "ctx/Vornfile").string() + " --store " + (work_ / "store").string() +
         " --cache-dir " + (work_ / "cache").string() + " 2>/dev/null");
  ASSERT_EQ(built, 0) << out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex(": pushed \\(manifest (sha256:[0-9a-f]{64})\\)")))
      << out;
  const std::string manifest = m[1];
  EXPECT_EQ(out.rfind("Built and registered " + ref + " (manifest " + manifest + ")\n", 0), 0u)
      << out;
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
  // The registry serves the bytes the build stored under that digest.
  EXPECT_EQ(image::Digest::sha256_of(std::string_view(fixture::skopeo_raw(ref))).text(), manifest);

  auto [status, pulled] = docker("pull " + ref);
  ASSERT_EQ(status, 0) << pulled;
  EXPECT_NE(pulled.find("Pulling from " + ref), std::string::npos) << pulled;
  EXPECT_NE(pulled.find("Digest: " + manifest), std::string::npos) << pulled;
  EXPECT_NE(pulled.find("Status: Downloaded newer image for " + ref), std::string::npos) << pulled;
  EXPECT_GE(registry_->logged("GET", "/v2/t/built/blobs/"), 2u) << registry_->access_log();

  std::tie(status, pulled) = docker("images --format '{{.Repository}}:{{.Tag}}'");
  ASSERT_EQ(status, 0) << pulled;
  EXPECT_EQ(pulled, ref + "\n");
}

}  // namespace
}  // namespace vorn::e2e
