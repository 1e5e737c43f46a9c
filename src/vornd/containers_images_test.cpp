// The image seam the engine backend reaches: the local store under it, pulls from an in-memory
// registry with the store's own progress records, and the store's errors as the backend tells
// them apart.
#include "vornd/containers_images.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vorn-agent/executor.hpp"
#include "vorn-agent/store_seams.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-image/testing/run_value.hpp"
#include "vorn-image/testing/store_fixture.hpp"

namespace vorn::daemon {
namespace {

using image::testing::FixtureImage;
using image::testing::make_fixture_image;
using P = image::PullProgress;
namespace fs = std::filesystem;

image::PlatformPolicy host_policy(bool linux) { return image::PlatformPolicy::for_host(linux); }

class LocalImagesTest : public image::testing::StoreWithRegistry {
 protected:
  void SetUp() override {
    StoreWithRegistry::SetUp();
    seam = std::make_shared<LocalImages>(store);
  }

  node::ImageReference parsed(const std::string& text) const { return seam->parse(text).value(); }

  // A pull through the seam: its image, or the image error's kind and text; every event sent.
  struct Pulled {
    std::optional<node::PulledImage> image;
    std::optional<std::pair<node::ImageError::Kind, std::string>> error;
    std::vector<P> events;
  };
  Pulled pull(const std::string& text, image::PlatformPolicy policy = host_policy(false)) {
    auto [tx, rx] = image::ProgressQueue::unbounded();
    Pulled out;
    try {
      out.image = image::testing::run_value(
          io, seam->pull_with_progress(parsed(text), policy, std::nullopt, std::move(tx)));
    } catch (const node::ImageError& e) {
      out.error = std::make_pair(e.kind(), e.message());
    }
    // The channel is closed once the pull returned: every event is there, then the end.
    for (;;) {
      auto next = rx.try_recv();
      EXPECT_TRUE(next.has_value()) << "the progress channel is still open after the pull";
      if (!next || !*next) break;
      out.events.push_back(std::move(**next));
    }
    return out;
  }

  std::shared_ptr<LocalImages> seam;
};

TEST_F(LocalImagesTest, APullPassesTheStoresRecordsOnInOrderAndTheChannelCloses) {
  const FixtureImage image = make_fixture_image();
  registry.add_image("t/bb", "1", image);
  const Pulled pulled = pull(ref("t/bb:1"));
  ASSERT_TRUE(pulled.image) << pulled.error->second;
  EXPECT_EQ(pulled.image->reference, ref("t/bb:1"));
  EXPECT_EQ(pulled.image->manifest_digest, image.manifest_digest().text());
  EXPECT_EQ(pulled.image->platform, image::Platform::make("freebsd", "amd64"));
  EXPECT_EQ(pulled.image->layer_sizes,
            (std::vector<std::uint64_t>{image.layers[0].size(), image.layers[1].size()}));

  // The store's records reach the backend as they are, in order.
  const image::Digest manifest = image.manifest_digest();
  EXPECT_EQ(pulled.events,
            (std::vector<P>{
                P{P::Resolving{ref("t/bb:1")}},
                P{P::Resolved{manifest, image::Platform::make("freebsd", "amd64")}},
                P{P::LayerDownloading{image.layer_digest(0), image.layers[0].size()}},
                P{P::LayerDownloaded{image.layer_digest(0)}},
                P{P::LayerDownloading{image.layer_digest(1), image.layers[1].size()}},
                P{P::LayerDownloaded{image.layer_digest(1)}},
                P{P::Stored{manifest}},
            }));

  // The second pull finds both layers in the store.
  const Pulled again = pull(ref("t/bb:1"));
  ASSERT_TRUE(again.image);
  EXPECT_EQ(again.events, (std::vector<P>{
                              P{P::Resolving{ref("t/bb:1")}},
                              P{P::Resolved{manifest, image::Platform::make("freebsd", "amd64")}},
                              P{P::LayerPresent{image.layer_digest(0)}},
                              P{P::LayerPresent{image.layer_digest(1)}},
                              P{P::Stored{manifest}},
                          }));
}

TEST_F(LocalImagesTest, AStoppedPullEndsTheStoresPullWithIt) {
  const FixtureImage image = make_fixture_image({.layers = 1, .salt = "stop"});
  registry.add_image("t/stop", "1", image);
  registry.stall_blob(image.layer_digest(0));
  TaskGroup group(io.get_executor());
  auto [tx, rx] = image::ProgressQueue::unbounded();
  auto pulling = [](std::shared_ptr<LocalImages> seam, node::ImageReference reference,
                    image::ProgressSender events) -> boost::asio::awaitable<void> {
    (void)co_await seam->pull_with_progress(std::move(reference), host_policy(false), std::nullopt,
                                            std::move(events));
  };
  (void)spawn_until_stopped(group, pulling(seam, parsed(ref("t/stop:1")), std::move(tx)));
  auto until_layer = [&]() -> boost::asio::awaitable<void> {
    while (auto event = co_await rx.recv()) {
      if (std::holds_alternative<P::LayerDownloading>(event->event)) co_return;
    }
  };
  vorn::testing::run_until_done(io, until_layer());
  while (registry.server().stalled() == 0) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(store->pulls_in_flight(), 1u);

  group.abort_all();
  vorn::testing::run_until_done(io, group.join_all());
  // The store's own pull has ended too: its lock is let go, no record and nothing in tmp.
  EXPECT_EQ(store->pulls_in_flight(), 0u);
  EXPECT_TRUE(store->content_gate().try_exclusive());
  EXPECT_TRUE(vorn::testing::run_until_done(io, store->read_repositories()).repositories.empty());
  EXPECT_TRUE(fs::is_empty(store->root() / "tmp"));
}

TEST_F(LocalImagesTest, AFailedPullIsAnImageErrorWithTheStoresTextAfterItsEvents) {
  registry.add_image("t/lin", "1", make_fixture_image({.os = "linux"}));
  const Pulled refused = pull(ref("t/lin:1"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->first, node::ImageError::Kind::Other);
  EXPECT_EQ(refused.error->second,
            fmt::format("no matching platform for freebsd/amd64 in {}; available: [linux/amd64]",
                        ref("t/lin:1")));
  ASSERT_FALSE(refused.events.empty());
  EXPECT_TRUE(std::holds_alternative<P::Resolving>(refused.events.front().event));
  // With emulation allowed the same image is taken.
  EXPECT_TRUE(pull(ref("t/lin:1"), host_policy(true)).image);

  const Pulled missing = pull(ref("t/none:1"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->first, node::ImageError::Kind::Other);
  EXPECT_NE(missing.error->second.find("404"), std::string::npos) << missing.error->second;
}

TEST_F(LocalImagesTest, ListAndTagOverTheStoreWithTheMissingSourceAsNoSuchImage) {
  const FixtureImage image = make_fixture_image();
  file_image(ref("t/bb:1"), image);
  auto listed = image::testing::run_value(io, seam->list());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].reference, ref("t/bb:1"));

  image::testing::run_value(io, [&]() -> boost::asio::awaitable<bool> {
    co_await seam->tag(parsed(ref("t/bb:1")), parsed(ref("t/copy:1")));
    co_return true;
  }());
  listed = image::testing::run_value(io, seam->list());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].reference, ref("t/bb:1"));
  EXPECT_EQ(listed[1].reference, ref("t/copy:1"));
  EXPECT_EQ(listed[1].manifest_digest, image.manifest_digest().text());

  try {
    image::testing::run_value(io, [&]() -> boost::asio::awaitable<bool> {
      co_await seam->tag(parsed(ref("t/absent:1")), parsed(ref("t/x:1")));
      co_return true;
    }());
    ADD_FAILURE() << "tagging an absent image succeeded";
  } catch (const node::ImageError& e) {
    EXPECT_EQ(e.kind(), node::ImageError::Kind::NoSuchImage);
    EXPECT_EQ(e.message(), "no such image in the local store: " + ref("t/absent:1"));
  }

  // A manifest gone from the store fails the listing with the store's text.
  fs::remove(store->manifest_meta_path(image.manifest_digest()));
  try {
    (void)image::testing::run_value(io, seam->list());
    ADD_FAILURE() << "a listing without its manifest succeeded";
  } catch (const node::ImageError& e) {
    EXPECT_EQ(e.kind(), node::ImageError::Kind::Other);
    EXPECT_NE(e.message().find(image.manifest_digest().hex()), std::string::npos) << e.message();
  }
}

TEST_F(LocalImagesTest, ReferencesAreCanonicalOrRefusedWithTheLibrarysText) {
  EXPECT_EQ(seam->parse("busybox").value().canonical, "docker.io/library/busybox:latest");
  EXPECT_EQ(seam->parse("127.0.0.1:5000/t/bb:1").value().canonical, "127.0.0.1:5000/t/bb:1");
  const auto refused = seam->parse("Upper/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid image reference \"Upper/x\": "))
      << refused.error();
}

// One image for freebsd/amd64 and linux/amd64, pulled for a task (the agent's way: the
// executor's policy through the agent's image source) and by the engine API (the backend's seam
// under the same policy), each into a store of its own.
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
    parts.deps = std::make_shared<agent::DependencyStore>();
    parts.linux_emulation = linux_emulation;
    return agent::Executor::create(std::move(parts));
  }

  // The platform chosen, or the error's text.
  std::string for_task(const agent::Executor& node, const std::optional<core::Platform>& wanted) {
    const auto images = agent::image_source(store);
    try {
      return image::testing::run_value(io,
                                       images->pull(ref("t/both:1"), node.platform_policy(wanted)))
          .platform.display();
    } catch (const image::ImageError& e) {
      return e.message();
    }
  }
  std::string for_pull(const agent::Executor& node, const std::optional<core::Platform>& wanted) {
    LocalImages seam(other);
    auto [tx, rx] = image::ProgressQueue::unbounded();
    try {
      return image::testing::run_value(
                 io,
                 seam.pull_with_progress(seam.parse(ref("t/both:1")).value(),
                                         node.platform_policy(wanted), std::nullopt, std::move(tx)))
          .platform.display();
    } catch (const node::ImageError& e) {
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

TEST(OpenImageStore, FillsTheSeamsOrFailsNamingThePath) {
  image::testing::ScratchDir dir;
  boost::asio::io_context io;
  node::NodeRuntime node(net::SubnetV4::parse("10.0.0.0/24").value());
  node.state_dir = dir.path() / "state";
  const auto store = image::testing::run_value(io, open_image_store(node));
  EXPECT_EQ(store->root(), node.state_dir / "images");
  EXPECT_TRUE(fs::is_directory(node.state_dir / "images" / "blobs" / "sha256"));
  ASSERT_TRUE(node.images);

  node::NodeRuntime blocked(net::SubnetV4::parse("10.0.0.0/24").value());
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
