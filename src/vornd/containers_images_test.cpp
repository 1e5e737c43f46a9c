// The image seam the engine backend reaches: the local store under it, pulls from an in-memory
// registry with their events in the backend's kinds, and the store's errors as the backend tells
// them apart.
#include "vornd/containers_images.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vorn-image/testing/run_value.hpp"
#include "vorn-image/testing/store_fixture.hpp"

namespace vorn::daemon {
namespace {

using image::testing::FixtureImage;
using image::testing::make_fixture_image;
using Kind = node::PullProgress::Kind;
namespace fs = std::filesystem;

node::PlatformPolicy host_policy(bool linux) {
  return node::PlatformPolicy{"freebsd", "amd64", linux};
}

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
    std::vector<node::PullProgress> events;
  };
  Pulled pull(const std::string& text, node::PlatformPolicy policy = host_policy(false)) {
    auto [tx, rx] = AsyncQueue<node::PullProgress>::unbounded();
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

TEST_F(LocalImagesTest, APullSendsTheBackendsEventsInOrderAndTheChannelCloses) {
  const FixtureImage image = make_fixture_image();
  registry.add_image("t/bb", "1", image);
  const Pulled pulled = pull(ref("t/bb:1"));
  ASSERT_TRUE(pulled.image) << pulled.error->second;
  EXPECT_EQ(pulled.image->reference, ref("t/bb:1"));
  EXPECT_EQ(pulled.image->manifest_digest, image.manifest_digest().text());
  EXPECT_EQ(pulled.image->platform, (node::ImagePlatform{"freebsd", "amd64", std::nullopt}));
  EXPECT_EQ(pulled.image->layer_sizes,
            (std::vector<std::uint64_t>{image.layers[0].size(), image.layers[1].size()}));

  std::vector<std::pair<Kind, std::string>> seen;
  for (const auto& e : pulled.events) seen.emplace_back(e.kind, e.text);
  const std::string layer0 = image.layer_digest(0).text();
  const std::string layer1 = image.layer_digest(1).text();
  const std::string manifest = image.manifest_digest().text();
  EXPECT_EQ(seen, (std::vector<std::pair<Kind, std::string>>{
                      {Kind::PullingFrom, ref("t/bb:1")},
                      {Kind::ManifestResolved, manifest},
                      {Kind::LayerDownloading, layer0},
                      {Kind::LayerDownloaded, layer0},
                      {Kind::LayerDownloading, layer1},
                      {Kind::LayerDownloaded, layer1},
                      {Kind::ImageRecorded, manifest},
                  }));
  ASSERT_EQ(pulled.events.size(), 7u);
  EXPECT_EQ(pulled.events[1].platform, (node::ImagePlatform{"freebsd", "amd64", std::nullopt}));
  EXPECT_EQ(pulled.events[2].size, image.layers[0].size());

  // The second pull finds both layers in the store.
  const Pulled again = pull(ref("t/bb:1"));
  ASSERT_TRUE(again.image);
  std::vector<Kind> kinds;
  for (const auto& e : again.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::PullingFrom, Kind::ManifestResolved, Kind::LayerExists,
                                      Kind::LayerExists, Kind::ImageRecorded}));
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
  EXPECT_EQ(refused.events.front().kind, Kind::PullingFrom);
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

TEST(ImagePolicy, TheHostKeepsItsFallbackAndAnotherPlatformIsInsistedOn) {
  struct Case {
    node::PlatformPolicy in;
    std::optional<std::string> requested;
    bool linux;
  };
  const std::vector<Case> cases{
      {{"freebsd", "amd64", false}, std::nullopt, false},
      {{"freebsd", "amd64", true}, std::nullopt, true},
      {{"linux", "amd64", true}, "linux/amd64", true},
      {{"freebsd", "arm64", false}, "freebsd/arm64", false},
  };
  for (const auto& c : cases) {
    const image::PlatformPolicy out = image_policy(c.in);
    EXPECT_EQ(out.os, "freebsd");
    EXPECT_EQ(out.architecture, "amd64");
    EXPECT_EQ(out.linux_emulation, c.linux);
    EXPECT_EQ(out.requested ? std::optional(out.requested->display()) : std::nullopt, c.requested)
        << c.in.os << "/" << c.in.arch;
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
