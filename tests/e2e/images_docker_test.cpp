// Images on one real vornd, driven by the stock docker CLI and the Python docker client against a
// local docker-registry holding an image the test built from the host's busybox: pulls with their
// progress lines, the listing with sizes, a second pull that downloads nothing, tags, the image
// routes this daemon does not serve, and `vorn push` of what the daemon stored. Skipped without
// the docker CLI, the Python client or the registry tools.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "harness.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;

// The Python client's view of one pull, tag, listing and the two refused routes, as JSON.
constexpr const char* kPythonScript = R"(import json, sys, docker
sock, host = sys.argv[1], sys.argv[2]
api = docker.APIClient(base_url='unix://' + sock, version='1.43')
lines = list(api.pull(host + '/t/py', tag='1', stream=True, decode=True))
out = {'lines': [[l.get('id', ''), l.get('status', ''), l.get('error', '')] for l in lines]}
api.tag(host + '/t/py:1', host + '/t/pycopy', tag='1')
out['sizes'] = {t: i['Size'] for i in api.images() for t in i['RepoTags']}
for name, call in (('push', lambda: api.push(host + '/t/pycopy', tag='1')),
                   ('remove', lambda: api.remove_image(host + '/t/pycopy:1'))):
    try:
        call()
        out[name] = 'succeeded'
    except docker.errors.APIError as e:
        out[name] = [e.status_code, e.explanation]
print(json.dumps(out))
)";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ImagesDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!docker_clients_present() || !fixture::registry_tools_present()) {
      GTEST_SKIP() << "needs the docker CLI, /usr/bin/python3 with the docker package, "
                      "docker-registry and skopeo";
    }
    node_ = &pc_.add("n1");
    pc_.start("n1");
    ASSERT_TRUE(pc_.wait_serving("n1", 60s)) << pc_.current("n1").stderr_text();
    registry_.emplace();
    layout_ = fixture::build_busybox_layout(node_->base / "layout");
    fixture::copy_layout_to(layout_, "1", registry_->host() + "/t/bb:1");
    fixture::copy_layout_to(layout_, "1", registry_->host() + "/t/py:1");
  }

  void TearDown() override {
    if (node_ != nullptr && pc_.running("n1")) {
      pc_.sigterm("n1");
      EXPECT_EQ(pc_.wait_exit("n1", 60s), 0) << pc_.current("n1").stderr_text();
    }
  }

  std::string ref(const std::string& rest) const { return registry_->host() + "/" + rest; }

  // docker against the node's socket with a configuration directory of its own: the exit code
  // and the output, both streams.
  std::pair<int, std::string> docker(const std::string& args) {
    return sh("DOCKER_HOST=unix://" + node_->socket.string() + " DOCKER_CONFIG=" +
              (node_->base / "docker-config").string() + " docker " + args + " 2>&1");
  }

  std::pair<int, std::string> vorn(const std::string& args, const std::string& input = "") {
    const std::string feed = input.empty() ? "" : "printf '" + input + "' | ";
    return sh(feed + VORN_TEST_VORN_BIN + std::string(" ") + args + " 2>&1");
  }

  std::string store_flag() const { return "--store " + (node_->state / "images").string(); }

  std::uint64_t freebsd_size() const {
    return std::accumulate(
        layout_.freebsd_layers.begin(), layout_.freebsd_layers.end(), std::uint64_t{0},
        [](std::uint64_t sum, const std::string& blob) { return sum + blob.size(); });
  }

  // The 12-character layer ids the progress lines name, in manifest order.
  std::vector<std::string> layer_ids() const {
    std::vector<std::string> out;
    for (const auto& blob : layout_.freebsd_layers) {
      out.push_back(
          std::string(image::Digest::sha256_of(std::string_view(blob)).hex().substr(0, 12)));
    }
    return out;
  }

  ProcessCluster pc_;
  NodeDir* node_ = nullptr;
  std::optional<fixture::DockerRegistry> registry_;
  fixture::BusyboxLayout layout_;
};

TEST_F(ImagesDocker, PullListTagAndPushThroughTheDockerCli) {
  const std::string bb = ref("t/bb:1");
  auto [status, out] = docker("pull " + bb);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(contains(out, "Pulling from " + bb)) << out;
  for (const auto& id : layer_ids()) EXPECT_TRUE(contains(out, id + ": Download complete")) << out;
  EXPECT_TRUE(contains(out, "Digest: " + layout_.freebsd.digest().text())) << out;
  EXPECT_TRUE(contains(out, "Status: Downloaded newer image for " + bb)) << out;
  // The configuration and both layers, each fetched once.
  const std::size_t blob_gets = registry_->logged("GET", "/v2/t/bb/blobs/");
  EXPECT_EQ(blob_gets, 3u) << registry_->access_log();

  std::tie(status, out) = docker("images --format '{{.Repository}} {{.Tag}} {{.ID}}'");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            ref("t/bb") + " 1 " + std::string(layout_.freebsd.digest().hex().substr(0, 12)) + "\n");
  const auto [listed, body] = http(node_->socket, "GET", "/images/json");
  ASSERT_EQ(listed, 200) << body;
  const Json images = Json::parse(body);
  ASSERT_EQ(images.size(), 1u) << body;
  EXPECT_EQ(images[0]["Size"].get<std::uint64_t>(), freebsd_size()) << body;

  // Everything is present now: the registry sees no blob request.
  std::tie(status, out) = docker("pull " + bb);
  ASSERT_EQ(status, 0) << out;
  for (const auto& id : layer_ids()) EXPECT_TRUE(contains(out, id + ": Already exists")) << out;
  EXPECT_EQ(registry_->logged("GET", "/v2/t/bb/blobs/"), blob_gets) << registry_->access_log();

  const std::string copy = ref("t/copy:1");
  std::tie(status, out) = docker("tag " + bb + " " + copy);
  ASSERT_EQ(status, 0) << out;
  // One image with two names: the CLI writes a row for each name, in an order of its own.
  std::tie(status, out) = docker("images --format '{{.Repository}}:{{.Tag}}'");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(out == bb + "\n" + copy + "\n" || out == copy + "\n" + bb + "\n") << out;

  std::tie(status, out) = docker("pull " + ref("t/bb:missing"));
  EXPECT_NE(status, 0);
  EXPECT_TRUE(contains(out, "registry " + registry_->host() + ": ")) << out;
  EXPECT_TRUE(contains(out, "for t/bb: HTTP 404: ")) << out;
  std::tie(status, out) = docker("tag " + ref("t/absent:1") + " " + ref("t/x:1"));
  EXPECT_NE(status, 0);
  EXPECT_TRUE(contains(out, "no such image in the local store: " + ref("t/absent:1"))) << out;

  // A requested platform is the one taken from the index, Docker's architecture names read as the
  // images write them.
  const std::string py = ref("t/py:1");
  std::tie(status, out) = docker("pull --platform linux/amd64 " + py);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(contains(out, "Digest: " + layout_.linux.digest().text() + " (linux/amd64)")) << out;
  std::tie(status, out) = docker("pull --platform linux/aarch64 " + py);
  EXPECT_NE(status, 0);
  EXPECT_TRUE(contains(out, "no matching platform for linux/arm64 in " + py +
                                "; available: [linux/amd64, freebsd/amd64]"))
      << out;

  // Removal and push have no engine API route here; `vorn push` reads the daemon's store.
  for (const std::string& refused : {"push " + copy, "rmi " + copy}) {
    std::tie(status, out) = docker(refused);
    EXPECT_NE(status, 0) << refused;
    EXPECT_TRUE(contains(out, "page not found")) << refused << ": " << out;
  }
  std::tie(status, out) = vorn("push " + store_flag() + " " + copy);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, copy + ": pushed (manifest " + layout_.freebsd.digest().text() + ")\n");
  EXPECT_EQ(fixture::skopeo_raw(copy), layout_.freebsd.content);
  std::tie(status, out) = vorn("push -u x " + store_flag() + " " + copy);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, "--username and --password-stdin go together\n");

  // A registry that asks for Basic credentials gets the piped password, its line feed dropped.
  fixture::DockerRegistry secured(fixture::DockerRegistry::Auth::Htpasswd);
  const std::string guarded = secured.host() + "/t/copy:1";
  std::tie(status, out) = docker("tag " + bb + " " + guarded);
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = vorn("push -u " + std::string(fixture::DockerRegistry::kTestUser) +
                                   " --password-stdin " + store_flag() + " " + guarded,
                               std::string(fixture::DockerRegistry::kTestPassword) + "\\n");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, guarded + ": pushed (manifest " + layout_.freebsd.digest().text() + ")\n");
  EXPECT_EQ(secured.logged("PUT", "/v2/t/copy/manifests/1"), 1u) << secured.access_log();
}

TEST_F(ImagesDocker, ThePythonClientPullsTagsAndListsTheSame) {
  const fs::path script = node_->base / "images.py";
  std::ofstream(script) << kPythonScript;
  const auto [status, out] = sh("/usr/bin/python3 " + script.string() + " " +
                                node_->socket.string() + " " + registry_->host() + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  const Json seen = Json::parse(out);
  const Json& lines = seen.at("lines");
  ASSERT_FALSE(lines.empty()) << out;
  EXPECT_EQ(lines.front()[1], "Pulling from " + ref("t/py:1")) << out;
  EXPECT_EQ(lines.back()[1], "Status: Downloaded newer image for " + ref("t/py:1")) << out;
  std::vector<std::string> downloaded;
  for (const auto& line : lines) {
    EXPECT_EQ(line[2], "") << out;
    if (line[1] == "Download complete") downloaded.push_back(line[0]);
  }
  EXPECT_EQ(downloaded, layer_ids()) << out;
  EXPECT_EQ(seen.at("sizes").at(ref("t/py:1")).get<std::uint64_t>(), freebsd_size()) << out;
  EXPECT_EQ(seen.at("sizes").at(ref("t/pycopy:1")).get<std::uint64_t>(), freebsd_size()) << out;
  EXPECT_EQ(seen.at("push"), Json::parse(R"([404, "page not found"])")) << out;
  EXPECT_EQ(seen.at("remove"), Json::parse(R"([404, "page not found"])")) << out;
}

}  // namespace
}  // namespace vorn::e2e
