// The node's image store as the daemon opens it, and the one platform rule of the task path and
// the engine's pulls over it.
#include "vornd/containers_images.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vorn-agent/executor.hpp"
#include "vorn-agent/testing/seam_doubles.hpp"
#include "vorn-image/testing/run_value.hpp"
#include "vorn-image/testing/store_fixture.hpp"

namespace vorn::daemon {
namespace {

using image::testing::FixtureImage;
using image::testing::make_fixture_image;
namespace fs = std::filesystem;

// One image for freebsd/amd64 and linux/amd64, pulled for a task (the agent's way: the
// executor's policy, no credentials, no progress) and by the engine API (the same policy, with a
// progress sender), each into a store of its own, both through the store's seam.
class OnePlatformRule : public image::testing::StoreWithRegistry {
 protected:
  void SetUp() override {
    StoreWithRegistry::SetUp();
    other = image::testing::run_value(io, image::ImageStore::open(dir.path() / "other"));
    const FixtureImage bsd = make_fixture_image({.layers = 1, .salt = "bsd"});
    const FixtureImage lin = make_fixture_image({.os = "linux", .layers = 1, .salt = "lin"});
    registry.add_image("t/both", bsd.manifest_digest().text(), bsd);
    registry.add_image("t/both", lin.manifest_digest().text(), lin);
    registry.add_manifest("t/both", "1",
                          image::testing::make_index(
                              {{bsd.manifest_digest(), bsd.manifest.size(), "freebsd", "amd64"},
                               {lin.manifest_digest(), lin.manifest.size(), "linux", "amd64"}}),
                          image::testing::kOciIndex);
  }

  static std::shared_ptr<agent::Executor> executor(bool linux_emulation) {
    agent::ExecutorParts parts;
    parts.root = "/var/db/vorn";
    parts.linux_emulation = linux_emulation;
    agent::testing::fill_with_doubles(parts, std::make_shared<agent::testing::CallLog>());
    return agent::Executor::create(std::move(parts));
  }

  // The platform chosen, or the error's text.
  std::string for_task(const agent::Executor& node, const std::optional<core::Platform>& wanted) {
    const std::shared_ptr<const image::ImageSeam> images = store;
    try {
      return image::testing::run_value(
                 io, images->pull_with_progress(image::ImageReference::parse(ref("t/both:1")),
                                                std::nullopt, node.platform_policy(wanted),
                                                std::nullopt))
          .platform.display();
    } catch (const image::ImageError& e) {
      return e.message();
    }
  }
  std::string for_pull(const agent::Executor& node, const std::optional<core::Platform>& wanted) {
    const std::shared_ptr<const image::ImageSeam> images = other;
    auto [tx, rx] = image::ProgressQueue::unbounded();
    try {
      return image::testing::run_value(
                 io, images->pull_with_progress(image::ImageReference::parse(ref("t/both:1")),
                                                std::nullopt, node.platform_policy(wanted),
                                                std::move(tx)))
          .platform.display();
    } catch (const image::ImageError& e) {
      return e.message();
    }
  }

  std::shared_ptr<image::ImageStore> other;
};

TEST_F(OnePlatformRule, ATaskAndAPullOfTheSameImageChooseTheSamePlatform) {
  const std::string refused = "no matching platform for {} in " + ref("t/both:1") +
                              "; available: [freebsd/amd64, linux/amd64]";
  auto no_match = [&](std::string_view wanted) {
    return fmt::format(fmt::runtime(refused), wanted);
  };
  struct Case {
    std::optional<core::Platform> wanted;
    std::string chosen;  // with and without the Linux fallback alike
  };
  const std::vector<Case> cases{
      {std::nullopt, "freebsd/amd64"},
      {core::Platform{"freebsd", "amd64"}, "freebsd/amd64"},
      {core::Platform{"linux", "amd64"}, "linux/amd64"},
      {core::Platform{"linux", "x86_64"}, "linux/amd64"},
      // A platform the request names is insisted on: the Linux fallback is not taken for it.
      {core::Platform{"freebsd", "arm64"}, no_match("freebsd/arm64")},
      {core::Platform{"linux", "aarch64"}, no_match("linux/arm64")},
  };
  for (const bool linux_emulation : {false, true}) {
    const auto node = executor(linux_emulation);
    for (const auto& c : cases) {
      const std::string label =
          (c.wanted ? c.wanted->os + "/" + c.wanted->arch : std::string("none")) +
          (linux_emulation ? " with emulation" : "");
      const std::string task = for_task(*node, c.wanted);
      EXPECT_EQ(task, c.chosen) << label;
      EXPECT_EQ(for_pull(*node, c.wanted), task) << label;
    }
  }
}

TEST(OpenImageStore, PublishesTheStoreOrFailsNamingThePath) {
  image::testing::ScratchDir dir;
  boost::asio::io_context io;
  node::NodeRuntime node(net::parse_subnet("10.0.0.0/24").value());
  node.state_dir = dir.path() / "state";
  const auto store = image::testing::run_value(io, open_image_store(node));
  EXPECT_EQ(store->root(), node.state_dir / "images");
  EXPECT_TRUE(fs::is_directory(node.state_dir / "images" / "blobs" / "sha256"));
  // The node's image store is the store itself.
  EXPECT_EQ(node.images.get(), store.get());

  node::NodeRuntime blocked(net::parse_subnet("10.0.0.0/24").value());
  blocked.state_dir = dir.path() / "blocked";
  fs::create_directories(blocked.state_dir);
  std::ofstream(blocked.state_dir / "images") << "not a directory";
  try {
    (void)image::testing::run_value(io, open_image_store(blocked));
    ADD_FAILURE() << "the store opened over a file";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "failed to open the image store at " + (blocked.state_dir / "images").string());
    EXPECT_TRUE(e.cause());
  }
  EXPECT_FALSE(blocked.images);
}

}  // namespace
}  // namespace vorn::daemon
