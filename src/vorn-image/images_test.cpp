// The store as the node's parts reach it, through its seam alone: pulls from an in-memory
// registry with the store's own progress records, a pull stopped with its task group, and the
// store's errors as the engine tells them apart.
#include "vorn-image/images.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "vorn-base/async/task_group.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/run_value.hpp"
#include "vorn-image/testing/store_fixture.hpp"

namespace vorn::image {
namespace {

using testing::FixtureImage;
using testing::make_fixture_image;
using P = PullProgress;
namespace fs = std::filesystem;

PlatformPolicy host_policy(bool linux) { return PlatformPolicy::for_host(linux); }

class ImageSeamTest : public testing::StoreWithRegistry {
 protected:
  void SetUp() override {
    StoreWithRegistry::SetUp();
    seam = store;
  }

  // A pull through the seam: its image, or the image error's kind and text; every event sent.
  struct Pulled {
    std::optional<PulledImage> image;
    std::optional<std::pair<ImageError::Kind, std::string>> error;
    std::vector<P> events;
  };
  Pulled pull(const std::string& text, PlatformPolicy policy = host_policy(false)) {
    auto [tx, rx] = ProgressQueue::unbounded();
    Pulled out;
    try {
      out.image =
          testing::run_value(io, seam->pull_with_progress(ImageReference::parse(text), std::nullopt,
                                                          policy, std::move(tx)));
    } catch (const ImageError& e) {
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

  void tag(const std::string& source, const std::string& target) {
    testing::run_value(io, [&]() -> boost::asio::awaitable<bool> {
      co_await seam->tag(ImageReference::parse(source), ImageReference::parse(target));
      co_return true;
    }());
  }

  std::shared_ptr<const ImageSeam> seam;
};

TEST_F(ImageSeamTest, APullPassesTheStoresRecordsOnInOrderAndTheChannelCloses) {
  const FixtureImage image = make_fixture_image();
  registry.add_image("t/bb", "1", image);
  const Pulled pulled = pull(ref("t/bb:1"));
  ASSERT_TRUE(pulled.image) << pulled.error->second;
  EXPECT_EQ(pulled.image->reference, ref("t/bb:1"));
  EXPECT_EQ(pulled.image->manifest_digest, image.manifest_digest());
  EXPECT_EQ(pulled.image->platform, Platform::make("freebsd", "amd64"));
  ASSERT_EQ(pulled.image->layers.size(), 2u);
  EXPECT_EQ(pulled.image->layers[0].size, image.layers[0].size());
  EXPECT_EQ(pulled.image->layers[1].size, image.layers[1].size());

  // The store's records reach the caller as they are, in order.
  const Digest manifest = image.manifest_digest();
  EXPECT_EQ(pulled.events,
            (std::vector<P>{
                P{P::Resolving{ref("t/bb:1")}},
                P{P::Resolved{manifest, Platform::make("freebsd", "amd64")}},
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
                              P{P::Resolved{manifest, Platform::make("freebsd", "amd64")}},
                              P{P::LayerPresent{image.layer_digest(0)}},
                              P{P::LayerPresent{image.layer_digest(1)}},
                              P{P::Stored{manifest}},
                          }));
}

TEST_F(ImageSeamTest, AStoppedPullEndsTheStoresPullWithIt) {
  const FixtureImage image = make_fixture_image({.layers = 1, .salt = "stop"});
  registry.add_image("t/stop", "1", image);
  registry.stall_blob(image.layer_digest(0));
  TaskGroup group(io.get_executor());
  auto [tx, rx] = ProgressQueue::unbounded();
  auto pulling = [](std::shared_ptr<const ImageSeam> seam, ImageReference reference,
                    ProgressSender events) -> boost::asio::awaitable<void> {
    (void)co_await seam->pull_with_progress(std::move(reference), std::nullopt, host_policy(false),
                                            std::move(events));
  };
  (void)spawn_until_stopped(group,
                            pulling(seam, ImageReference::parse(ref("t/stop:1")), std::move(tx)));
  auto until_layer = [&]() -> boost::asio::awaitable<void> {
    while (auto event = co_await rx.recv()) {
      if (std::holds_alternative<P::LayerDownloading>(event->event)) co_return;
    }
  };
  vorn::testing::run_until_done(io, until_layer());
  while (registry.server().stalled() == 0) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seam->pulls_in_flight(), 1u);
  EXPECT_FALSE(seam->try_hold_content());

  group.abort_all();
  vorn::testing::run_until_done(io, group.join_all());
  // The store's own pull has ended: its lock is let go, no record and nothing in tmp.
  EXPECT_EQ(seam->pulls_in_flight(), 0u);
  EXPECT_TRUE(seam->try_hold_content());
  EXPECT_TRUE(vorn::testing::run_until_done(io, store->read_repositories()).repositories.empty());
  EXPECT_TRUE(fs::is_empty(store->root() / "tmp"));
}

TEST_F(ImageSeamTest, AFailedPullIsAnImageErrorWithTheStoresTextAfterItsEvents) {
  registry.add_image("t/lin", "1", make_fixture_image({.os = "linux"}));
  const Pulled refused = pull(ref("t/lin:1"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->first, ImageError::Kind::PlatformNotFound);
  EXPECT_EQ(refused.error->second,
            fmt::format("no matching platform for freebsd/amd64 in {}; available: [linux/amd64]",
                        ref("t/lin:1")));
  ASSERT_FALSE(refused.events.empty());
  EXPECT_TRUE(std::holds_alternative<P::Resolving>(refused.events.front().event));
  // With emulation allowed the same image is taken.
  EXPECT_TRUE(pull(ref("t/lin:1"), host_policy(true)).image);

  // A manifest the registry does not have is the registry's answer, not a missing local image.
  const Pulled missing = pull(ref("t/none:1"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->first, ImageError::Kind::RegistryStatus);
  EXPECT_NE(missing.error->second.find("404"), std::string::npos) << missing.error->second;
}

TEST_F(ImageSeamTest, ListAndTagOverTheStoreWithTheMissingSourceAsNotFound) {
  const FixtureImage image = make_fixture_image();
  file_image(ref("t/bb:1"), image);
  auto listed = testing::run_value(io, seam->list());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].reference, ref("t/bb:1"));
  const auto resolved = testing::run_value(io, seam->resolve(ImageReference::parse(ref("t/bb:1"))));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->manifest_digest, image.manifest_digest());
  EXPECT_FALSE(testing::run_value(io, seam->resolve(ImageReference::parse(ref("t/bb:2")))));

  tag(ref("t/bb:1"), ref("t/copy:1"));
  listed = testing::run_value(io, seam->list());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].reference, ref("t/bb:1"));
  EXPECT_EQ(listed[1].reference, ref("t/copy:1"));
  EXPECT_EQ(listed[1].manifest_digest, image.manifest_digest());

  try {
    tag(ref("t/absent:1"), ref("t/x:1"));
    ADD_FAILURE() << "tagging an absent image succeeded";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.kind(), ImageError::Kind::NotFound);
    EXPECT_EQ(e.message(), "no such image in the local store: " + ref("t/absent:1"));
  }

  // A manifest gone from the store fails the listing with the store's text, not as a missing
  // image.
  fs::remove(store->manifest_meta_path(image.manifest_digest()));
  try {
    (void)testing::run_value(io, seam->list());
    ADD_FAILURE() << "a listing without its manifest succeeded";
  } catch (const ImageError& e) {
    EXPECT_NE(e.kind(), ImageError::Kind::NotFound);
    EXPECT_NE(e.message().find(image.manifest_digest().hex()), std::string::npos) << e.message();
  }
}

TEST_F(ImageSeamTest, AListingIsKeptWhileTheIndexStaysTheVersionItWasReadFrom) {
  const FixtureImage image = make_fixture_image({.layers = 1, .salt = "kept"});
  file_image(ref("t/kept:1"), image);
  // An index written long enough ago that a later write would show in its time stamp.
  fs::last_write_time(store->repositories_path(),
                      fs::last_write_time(store->repositories_path()) - std::chrono::seconds(10));
  ASSERT_EQ(testing::run_value(io, seam->list()).size(), 1u);
  // The image's files are not read again while the index is that version.
  fs::remove(store->manifest_meta_path(image.manifest_digest()));
  const auto kept = testing::run_value(io, seam->list());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].manifest_digest, image.manifest_digest());
  // A new index version is read afresh, and the missing manifest shows.
  file_image(ref("t/other:1"), make_fixture_image({.layers = 1, .salt = "other"}));
  try {
    (void)testing::run_value(io, seam->list());
    ADD_FAILURE() << "a new index version was not read afresh";
  } catch (const ImageError& e) {
    EXPECT_NE(e.message().find(image.manifest_digest().hex()), std::string::npos) << e.message();
  }
}

TEST_F(ImageSeamTest, ReferencesAreCanonicalOrRefusedWithTheLibrarysText) {
  EXPECT_EQ(ImageReference::parse("127.0.0.1:5000/t/bb").canonical(), "127.0.0.1:5000/t/bb:latest");
  EXPECT_EQ(ImageReference::parse("127.0.0.1:5000/t/bb:1").canonical(), "127.0.0.1:5000/t/bb:1");
  try {
    (void)ImageReference::parse("Upper/x");
    ADD_FAILURE() << "an upper-case repository parsed";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.kind(), ImageError::Kind::InvalidReference);
    EXPECT_TRUE(e.message().starts_with("invalid image reference \"Upper/x\": ")) << e.message();
  }
}

}  // namespace
}  // namespace vorn::image
