// `docker image prune` on one real vornd with the stock docker CLI and the Python client: two
// images pulled from a local docker-registry, one named by a service; `-a` untags the other and
// deletes its blobs, manifest and configuration, a second prune reclaims nothing. Skipped without
// the docker CLI, the Python client or the registry tools.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;

constexpr const char* kPrunePython = R"(import json, sys, docker
client = docker.DockerClient(base_url='unix://' + sys.argv[1], version='1.43')
print(json.dumps(client.images.prune(filters={'dangling': False})))
)";

bool has_text(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class PruneDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!docker_clients_present() || !fixture::registry_tools_present()) {
      GTEST_SKIP() << kNeedsDockerClients << ", docker-registry and skopeo";
    }
    node_ = &pc_.add("n1");
    pc_.start("n1");
    ASSERT_TRUE(pc_.wait_serving("n1", 60s)) << pc_.current("n1").stderr_text();
    registry_.emplace();
    // Two images with layers of their own.
    fixture::copy_layout_to(fixture::build_busybox_layout(node_->base / "a"), "1",
                            registry_->host() + "/t/a:1");
    fixture::copy_layout_to(fixture::build_busybox_layout(node_->base / "b", 4096), "1",
                            registry_->host() + "/t/b:1");
  }
  void TearDown() override {
    if (node_ != nullptr && pc_.running("n1")) {
      pc_.sigterm("n1");
      EXPECT_EQ(pc_.wait_exit("n1", 60s), 0) << pc_.current("n1").stderr_text();
    }
    if (node_ != nullptr) reset_simulated_host(*node_);
  }
  std::pair<int, std::string> docker(const std::string& args) {
    return sh("timeout 120 env DOCKER_HOST=unix://" + node_->socket.string() + " DOCKER_CONFIG=" +
              (node_->base / "docker-config").string() + " docker " + args + " 2>&1");
  }

  ProcessCluster pc_;
  NodeDir* node_ = nullptr;
  std::optional<fixture::DockerRegistry> registry_;
};

TEST_F(PruneDocker, PruneAllUntagsWhatNoServiceNamesAndDeletesItsContent) {
  const std::string a = registry_->host() + "/t/a:1";
  const std::string b = registry_->host() + "/t/b:1";
  for (const auto& image : {a, b}) {
    const auto [status, out] = docker("pull " + image);
    ASSERT_EQ(status, 0) << out;
  }
  auto [status, out] = docker("service create --detach --endpoint-mode dnsrr --name s " + a);
  ASSERT_EQ(status, 0) << out;

  std::tie(status, out) = docker("image prune -a -f");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has_text(out, "Deleted Images:")) << out;
  EXPECT_TRUE(has_text(out, "untagged: " + b)) << out;
  EXPECT_FALSE(has_text(out, "untagged: " + a)) << out;
  for (const std::string kind : {"blob", "manifest", "config"}) {
    EXPECT_TRUE(has_text(out, "deleted: " + kind + ":sha256:")) << out;
  }
  EXPECT_TRUE(has_text(out, "Total reclaimed space: ")) << out;
  EXPECT_FALSE(has_text(out, "Total reclaimed space: 0B")) << out;

  std::tie(status, out) = docker("images --format '{{.Repository}}:{{.Tag}}'");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, a + "\n");
  // A second prune finds nothing left to reclaim.
  std::tie(status, out) = docker("image prune -a -f");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(out.ends_with("Total reclaimed space: 0B\n")) << out;
  EXPECT_GE(pc_.count("n1", "images and layers pruned on this node"), 2U);

  const std::string script = (node_->base / "prune.py").string();
  sh("cat > " + script + " <<'EOF'\n" + kPrunePython + "EOF");
  std::tie(status, out) = sh("/usr/bin/python3 " + script + " " + node_->socket.string() + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  const Json answer = Json::parse(out);
  EXPECT_TRUE(answer.contains("ImagesDeleted")) << out;
  EXPECT_EQ(answer["SpaceReclaimed"], 0) << out;
}

// An image a container was made from keeps every tag it has, whichever of them the container
// names; the tags of an image nothing uses all go.
TEST_F(PruneDocker, PruneAllKeepsEveryTagOfAnImageAContainerUses) {
  const std::string a = registry_->host() + "/t/a:1";
  const std::string b = registry_->host() + "/t/b:1";
  for (const auto& image : {a, b}) {
    const auto [status, out] = docker("pull " + image);
    ASSERT_EQ(status, 0) << out;
  }
  const std::string a_again = registry_->host() + "/me/site:2";
  const std::string a_mine = registry_->host() + "/t/a:mytag";
  const std::string b_again = registry_->host() + "/t/b:2";
  for (const auto& [from, to] : {std::pair{a, a_again}, {a, a_mine}, {b, b_again}}) {
    const auto [status, out] = docker("tag " + from + " " + to);
    ASSERT_EQ(status, 0) << out;
  }
  auto [status, out] = docker("create --name c " + a_mine + " true");
  ASSERT_EQ(status, 0) << out << pc_.current("n1").stderr_text();

  std::tie(status, out) = docker("image prune -a -f");
  ASSERT_EQ(status, 0) << out;
  for (const auto& gone : {b, b_again}) EXPECT_TRUE(has_text(out, "untagged: " + gone)) << out;
  for (const auto& kept : {a, a_again, a_mine}) {
    EXPECT_FALSE(has_text(out, "untagged: " + kept)) << out;
  }
  std::tie(status, out) = docker("images --format '{{.Repository}}:{{.Tag}}'");
  ASSERT_EQ(status, 0) << out;
  for (const auto& kept : {a, a_again, a_mine}) EXPECT_TRUE(has_text(out, kept + "\n")) << out;
  EXPECT_FALSE(has_text(out, "/t/b:")) << out;
}

}  // namespace
}  // namespace vorn::e2e
