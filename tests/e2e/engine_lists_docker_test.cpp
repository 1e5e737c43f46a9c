// The lists one real vornd answers the stock docker CLI and the Python client (its APIClient at
// 1.43): an image tagged several times is one row with every name in the short form, found by a
// short name; container rows carry the image id, the command that runs and the creation time a
// restart keeps; a volume created without a name is anonymous and goes with a prune. Containers
// run the image the test builds from the host's busybox and serves from a local docker-registry.
// Skipped without root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using ApiJson = nlohmann::json;

// What the Python client sees of the images, the containers and a volume made without a name.
constexpr const char* kListsPython = R"(import json, sys, docker
client = docker.DockerClient(base_url='unix://' + sys.argv[1], version='1.43')
api = client.api
out = {'named': [i['RepoTags'] for i in api.images(name='alpine')],
       'images': [i['Id'] for i in api.images()],
       'info_images': client.info()['Images'],
       'image_ids': [c.attrs['ImageID'] for c in client.containers.list(all=True, sparse=True)]}
volume = client.volumes.create()
out['volume'] = volume.name
out['volume_labels'] = volume.attrs['Labels']
out['pruned'] = client.volumes.prune()['VolumesDeleted'] or []
out['left'] = [v.name for v in client.volumes.list()]
print(json.dumps(out))
)";

class EngineListsDocker : public DockerNodeTest {
 protected:
  std::string inspected(const std::string& format, const std::string& container) {
    return trimmed(docker("inspect -f '" + format + "' " + container).second);
  }

  ApiJson python() {
    const std::filesystem::path script = node_.dir->base / "lists.py";
    std::ofstream(script) << kListsPython;
    const auto [status, out] =
        sh("/usr/bin/python3 " + script.string() + " " + node_.dir->socket.string() + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    return ApiJson::parse(out, nullptr, false);
  }
};

// Tagged twice more, the pulled image is still one image: one row of the list with its three
// names as the engine writes them, one image for /info, and a short name finds it (with only the
// names it matched) through the CLI, the reference filter and the Python client.
TEST_F(EngineListsDocker, OneImageTaggedTwiceIsOneRowFoundByItsShortName) {
  auto [status, out] = docker("pull " + image_);
  ASSERT_EQ(status, 0) << out;
  for (const std::string target : {"alpine:3.10", "me/site:2"}) {
    std::tie(status, out) = docker("tag " + image_ + " " + target);
    ASSERT_EQ(status, 0) << out;
  }
  const ApiJson rows = api("/images/json");
  ASSERT_EQ(rows.size(), 1U) << rows;
  EXPECT_EQ(rows[0]["RepoTags"], ApiJson({image_, "alpine:3.10", "me/site:2"})) << rows;
  EXPECT_EQ(api("/info")["Images"], 1) << api("/info");

  std::tie(status, out) = docker("images alpine --format '{{.Repository}}:{{.Tag}} {{.ID}}'");
  ASSERT_EQ(status, 0) << out;
  const std::string id = rows[0]["Id"].get<std::string>();
  EXPECT_EQ(out, "alpine:3.10 " + id.substr(7, 12) + "\n");
  std::tie(status, out) = docker("images --format '{{.Repository}}:{{.Tag}}'");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  const ApiJson found = api("/images/json?filters=%7B%22reference%22%3A%5B%22me%2Fsite%22%5D%7D");
  ASSERT_EQ(found.size(), 1U) << found;
  EXPECT_EQ(found[0]["RepoTags"], ApiJson({"me/site:2"})) << found;

  const ApiJson seen = python();
  EXPECT_EQ(seen["named"], ApiJson({ApiJson({"alpine:3.10"})})) << seen;
  EXPECT_EQ(seen["images"], ApiJson({id})) << seen;
  EXPECT_EQ(seen["info_images"], 1) << seen;
}

// Each row names the image it runs by the id the image list shows, and the command it runs: its
// own, or its image's when it gave none.
TEST_F(EngineListsDocker, ContainerRowsShowTheirImageIdAndCommand) {
  auto [status, out] = docker("run -d --name own " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("create --name defaults " + image_);
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("ps -a --no-trunc --format '{{.Names}} {{.Command}}'");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "defaults \"/bin/busybox sh\"\nown \"sleep 1d\"\n");

  const ApiJson images = api("/images/json");
  ASSERT_EQ(images.size(), 1U) << images;
  const std::string id = images[0]["Id"].get<std::string>();
  const ApiJson rows = api("/containers/json?all=1");
  ASSERT_EQ(rows.size(), 2U) << rows;
  for (const ApiJson& row : rows) EXPECT_EQ(row["ImageID"], id) << row;
  EXPECT_EQ(python()["image_ids"], ApiJson({id, id}));
}

// A container its restart policy runs again is still the container that was created: the same
// id and the same creation time in inspect and in the list.
TEST_F(EngineListsDocker, ARestartedContainerKeepsItsCreationTime) {
  auto [status, out] =
      docker("run -d --restart on-failure:3 --name again " + image_ + " sh -c 'sleep 1; exit 3'");
  ASSERT_EQ(status, 0) << out;
  const std::string id = trimmed(out);
  const std::string created = inspected("{{.Created}}", "again");
  ASSERT_FALSE(created.empty());
  const ApiJson before = api("/containers/json?all=1");
  ASSERT_EQ(before.size(), 1U) << before;
  ASSERT_TRUE(eventually([&] { return inspected("{{.RestartCount}}", "again") != "0"; }))
      << docker("inspect again").second;
  EXPECT_EQ(inspected("{{.Id}}", "again"), id);
  EXPECT_EQ(inspected("{{.Created}}", "again"), created);
  const ApiJson after = api("/containers/json?all=1");
  ASSERT_EQ(after.size(), 1U) << after;
  EXPECT_EQ(after[0]["Created"], before[0]["Created"]) << before << after;
}

// A volume created without a name is anonymous, as the engine makes it: 64 hex digits and the
// anonymous label, so that a prune takes it once no container uses it.
TEST_F(EngineListsDocker, AVolumeCreatedWithoutANameIsAnonymousAndPruned) {
  auto [status, out] = docker("volume create keep");
  ASSERT_EQ(status, 0) << out;
  const ApiJson seen = python();
  const std::string name = seen["volume"].get<std::string>();
  EXPECT_EQ(name.size(), 64U) << seen;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << seen;
  EXPECT_EQ(seen["volume_labels"], ApiJson({{"com.docker.volume.anonymous", ""}})) << seen;
  EXPECT_EQ(seen["pruned"], ApiJson({name})) << seen;
  EXPECT_EQ(seen["left"], ApiJson({"keep"})) << seen;
}

}  // namespace
}  // namespace vorn::e2e
