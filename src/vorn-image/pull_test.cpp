/*
 * Runs whole pulls against a small registry and a store in a temporary directory, then compares
 * what can be seen from outside: the events sent, the files stored, the repository record, the log
 * lines and the requests the registry received. Most tests build a fixture image, register it,
 * pull it through the fixture's helpers and count requests to tell reuse from download. Request
 * and log counts add up over a test, so the expected numbers after a second pull include the first
 * one's. The later tests drive the coroutines directly, to look at locking, stopping a pull and a
 * receiver that has gone away.
 */
#include "vorn-image/pull.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/mini_registry.hpp"
#include "vorn-image/testing/outcome.hpp"
#include "vorn-image/testing/run_value.hpp"
#include "vorn-image/testing/store_fixture.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FixtureImage;
using testing::FixtureOptions;
using testing::make_fixture_image;

// An event as one line, for comparing whole sequences.
std::string pull_event_text(const PullProgress& progress) {
  // One lambda per kind of event, so adding a kind to the variant without a text for it here does
  // not compile.
  return std::visit(
      Overloaded{
          [](const PullProgress::Resolving& e) { return "Resolving " + e.reference; },
          [](const PullProgress::Resolved& e) {
            return "Resolved " + e.manifest_digest.text() + " " + e.platform.display();
          },
          [](const PullProgress::LayerDownloading& e) {
            return fmt::format("LayerDownloading {} {}", e.digest.text(), e.size);
          },
          [](const PullProgress::LayerPresent& e) { return "LayerPresent " + e.digest.text(); },
          [](const PullProgress::LayerDownloaded& e) {
            return "LayerDownloaded " + e.digest.text();
          },
          [](const PullProgress::Stored& e) { return "Stored " + e.manifest_digest.text(); },
      },
      progress.event);
}

// Gives each test a store, a registry and helpers that run a pull to its end on the test's own io
// context.
class PullTest : public testing::StoreWithRegistry {
 protected:
  // Pulls and hands back the events the pull sent.
  PulledImage pull(const std::string& reference, std::vector<std::string>* events = nullptr,
                   bool linux = false) {
    // The sender is moved into the pull and the receiver stays here, so the events can be read
    // after the pull has ended; the queue is unbounded, so nothing has to read it meanwhile.
    auto [sender, receiver] = ProgressQueue::unbounded();
    auto work = store->pull_with_progress(ImageReference::parse(reference), std::nullopt,
                                          PlatformPolicy::for_host(linux), std::move(sender));
    std::optional<PulledImage> pulled;
    // The error is set aside and thrown again only after the queue is drained, so that a test also
    // gets the events of a pull that failed.
    std::optional<ImageError> failure;
    try {
      pulled.emplace(testing::run_value(io, std::move(work)));
    } catch (const ImageError& e) {
      failure = e;
    }
    // The pull let go of its sender: the queue ends after the last event.
    auto drain = [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
      while (auto event = co_await rx.recv()) {
        if (events != nullptr) events->push_back(pull_event_text(*event));
      }
    };
    // Ends only because no sender is left: if one were still alive here, recv would go on waiting
    // after the last event.
    vorn::testing::run_until_done(io, drain());
    if (failure) throw *failure;
    return std::move(*pulled);
  }

  // Returns the text of the ImageError the pull ends with; the events sent before it are still
  // handed back.
  std::string pull_error(const std::string& reference, std::vector<std::string>* events = nullptr,
                         bool linux = false) {
    return testing::image_error_text([&] { (void)pull(reference, events, linux); });
  }

  // Reads the records back through the store, so a test checks what was written and not what the
  // pull returned.
  RepositoriesFile index() { return vorn::testing::run_until_done(io, store->read_repositories()); }

  // The events expected for all layers in manifest order: one per layer for "present", and a
  // downloading and downloaded pair for any other kind.
  std::vector<std::string> layer_events(const FixtureImage& image, const std::string& kind) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < image.layers.size(); ++i) {
      const Digest d = image.layer_digest(i);
      if (kind == "present") {
        out.push_back("LayerPresent " + d.text());
      } else {
        out.push_back(fmt::format("LayerDownloading {} {}", d.text(), image.layers[i].size()));
        out.push_back("LayerDownloaded " + d.text());
      }
    }
    return out;
  }

  // Debug level is needed because the lines about reused configurations and layers are logged at
  // debug; the "image pulled" line is at info.
  logging::ScopedCapture capture{"vorn_image::store=debug"};
};

// Pulls a tag that names an index twice. The first pull must store both documents and fetch each
// blob, and the second must fetch no blob at all.
TEST_F(PullTest, AnIndexTagStoresTheChosenManifestAndTheIndexThenAgainReusesEverything) {
  const FixtureImage bsd = make_fixture_image({.layers = 2, .salt = "bsd"});
  const FixtureImage lin = make_fixture_image({.os = "linux", .layers = 1, .salt = "lin"});
  // Both images are registered under their digests and not under a tag, so the chosen one can be
  // reached only through its entry in the index.
  registry.add_image("t/bb", bsd.manifest_digest().text(), bsd);
  registry.add_image("t/bb", lin.manifest_digest().text(), lin);
  // The FreeBSD entry stands in the middle, behind a linux one, so taking the first or the last
  // entry would give the wrong image. The third entry repeats the linux manifest under an unknown
  // platform.
  const std::string index_doc =
      testing::make_index({{lin.manifest_digest(), lin.manifest.size(), "linux", "amd64"},
                           {bsd.manifest_digest(), bsd.manifest.size(), "freebsd", "amd64"},
                           {lin.manifest_digest(), lin.manifest.size(), "unknown", "unknown"}});
  registry.add_manifest("t/bb", "1", index_doc, testing::kOciIndex);

  std::vector<std::string> events;
  const PulledImage pulled = pull(ref("t/bb:1"), &events);
  std::vector<std::string> expected{"Resolving " + ref("t/bb:1"),
                                    "Resolved " + bsd.manifest_digest().text() + " freebsd/amd64"};
  // Two layers give four events here, so with Resolving, Resolved and Stored the whole sequence
  // has seven.
  for (auto& e : layer_events(bsd, "download")) expected.push_back(e);
  expected.push_back("Stored " + bsd.manifest_digest().text());
  EXPECT_EQ(events, expected);

  EXPECT_EQ(pulled.reference, ref("t/bb:1"));
  EXPECT_EQ(pulled.manifest_digest, bsd.manifest_digest());
  EXPECT_EQ(pulled.platform, Platform::make("freebsd", "amd64"));
  ASSERT_EQ(pulled.layers.size(), 2u);
  EXPECT_EQ(pulled.layers[1].digest, bsd.layer_digest(1));
  EXPECT_EQ(pulled.config.cmd, std::vector<std::string>{"/bin/sh"});
  ASSERT_TRUE(pulled.created.has_value());

  const RepositoryEntry entry = index().repositories.at(ref("t/bb:1"));
  // The record keeps both digests: that of the index the tag named and that of the image chosen
  // from it.
  EXPECT_EQ(entry.manifest_list_digest, Digest::sha256_of(std::string_view(index_doc)));
  EXPECT_EQ(entry.manifest_digest, bsd.manifest_digest());
  EXPECT_EQ(testing::file_bytes(store->manifest_meta_path(bsd.manifest_digest())), bsd.manifest);
  EXPECT_EQ(testing::file_bytes(store->manifest_meta_path(*entry.manifest_list_digest)), index_doc);
  EXPECT_EQ(testing::file_bytes(store->config_meta_path(bsd.config_digest())), bsd.config);
  EXPECT_EQ(testing::file_bytes(store->blob_path(bsd.layer_digest(0))), bsd.layers[0]);
  EXPECT_EQ(registry.count("GET", "/v2/t/bb/blobs/"), 3u);  // config and two layers

  events.clear();
  (void)pull(ref("t/bb:1"), &events);
  // The second pull sends the same frame of events, but each layer now has a single LayerPresent,
  // five events in all.
  expected = {"Resolving " + ref("t/bb:1"),
              "Resolved " + bsd.manifest_digest().text() + " freebsd/amd64"};
  for (auto& e : layer_events(bsd, "present")) expected.push_back(e);
  expected.push_back("Stored " + bsd.manifest_digest().text());
  EXPECT_EQ(events, expected);
  // Still the three blob requests of the first pull. The tag, in contrast, is asked for again on
  // each pull, since it may have moved to another image.
  EXPECT_EQ(registry.count("GET", "/v2/t/bb/blobs/"), 3u);
  EXPECT_EQ(registry.count("GET", "/v2/t/bb/manifests/1"), 2u);
  EXPECT_EQ(capture.count({.message = "image config already present",
                           .fields = {{"digest", bsd.config_digest().text()}}}),
            1u);
  // Two layers found by the second pull; the first pull found none. The "image pulled" line below
  // counts two because both pulls finished.
  EXPECT_EQ(capture.count({.message = "layer blob already present"}), 2u);
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .message = "image pulled",
                           .fields = {{"platform", "freebsd/amd64"}, {"layers", "2"}}}),
            2u);
}

// A linux image without an index is refused by the policy for the host alone and accepted once
// linux is allowed.
TEST_F(PullTest, APlainLinuxManifestNeedsEmulationAndFailsAfterItsConfigIsStored) {
  const FixtureImage lin = make_fixture_image({.os = "linux", .layers = 1, .salt = "lin"});
  registry.add_image("t/lin", "1", lin);
  std::vector<std::string> events;
  // The platform comes from the configuration here, so the refusal happens after that was fetched
  // but before Resolved is sent. This is why Resolving is the sole event.
  EXPECT_EQ(pull_error(ref("t/lin:1"), &events), "no matching platform for freebsd/amd64 in " +
                                                     ref("t/lin:1") + "; available: [linux/amd64]");
  EXPECT_EQ(events, std::vector<std::string>{"Resolving " + ref("t/lin:1")});
  // The configuration stays in the store although the pull failed, while no layer was requested
  // and no record was written.
  EXPECT_TRUE(fs::exists(store->config_meta_path(lin.config_digest())));
  EXPECT_EQ(registry.count("GET", "/v2/t/lin/blobs/" + lin.layer_digest(0).text()), 0u);
  EXPECT_TRUE(index().repositories.empty());

  const PulledImage pulled = pull(ref("t/lin:1"), nullptr, true);
  EXPECT_EQ(pulled.platform, Platform::make("linux", "amd64"));
  // Without an index there is no list digest to record.
  EXPECT_FALSE(index().repositories.at(ref("t/lin:1")).manifest_list_digest.has_value());
}

// Damages the stored files in three ways and pulls again, to show what each check notices: a
// configuration is hashed, whereas a layer is compared by length.
TEST_F(PullTest, StoredFilesAreReusedOnlyWhenTheyStillFit) {
  FixtureImage image = make_fixture_image({.layers = 3, .salt = "fit"});
  registry.add_image("t/fit", "1", image);
  (void)pull(ref("t/fit:1"));
  // The config altered, layer 0 truncated, layer 1 of the right length and wrong bytes.
  testing::put_file(store->config_meta_path(image.config_digest()), image.config + " ");
  // One byte shorter than declared, which is enough for the length check to call the layer absent.
  testing::put_file(store->blob_path(image.layer_digest(0)), image.layers[0].substr(1));
  const std::string wrong(image.layers[1].size(), 'x');
  testing::put_file(store->blob_path(image.layer_digest(1)), wrong);

  std::vector<std::string> events;
  (void)pull(ref("t/fit:1"), &events);
  EXPECT_EQ(capture.count({.message = "cached image config failed verification, refetching"}), 1u);
  EXPECT_EQ(testing::file_bytes(store->config_meta_path(image.config_digest())), image.config);
  EXPECT_EQ(testing::file_bytes(store->blob_path(image.layer_digest(0))), image.layers[0]);
  // The wrong bytes are still there: their length matches, and the presence test looks at nothing
  // else.
  EXPECT_EQ(testing::file_bytes(store->blob_path(image.layer_digest(1))), wrong);
  // Resolving, Resolved, two events for the downloaded layer 0, one each for the present layers 1
  // and 2, and Stored make seven. This gives the indexes used below.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[2], fmt::format("LayerDownloading {} {}", image.layer_digest(0).text(),
                                   image.layers[0].size()));
  EXPECT_EQ(events[4], "LayerPresent " + image.layer_digest(1).text());
  EXPECT_EQ(events[5], "LayerPresent " + image.layer_digest(2).text());
}

TEST_F(PullTest, ALayerDeclaredWithSizeZeroIsPresentWhenAnyFileIsThere) {
  FixtureImage image = make_fixture_image({.layers = 1, .salt = "zero"});
  // The search runs from the end, so it meets the layer's size and not an equal number earlier in
  // the manifest. The edit has to come before the image is registered, so that the registry serves
  // the changed text.
  const std::string sized = "\"size\":" + std::to_string(image.layers[0].size()) + "}";
  image.manifest.replace(image.manifest.rfind(sized), sized.size(), "\"size\":0}");
  registry.add_image("t/zero", "1", image);
  testing::put_file(store->blob_path(image.layer_digest(0)), "short");
  std::vector<std::string> events;
  (void)pull(ref("t/zero:1"), &events);
  // Resolving, Resolved, LayerPresent and Stored. The five bytes of "short" are accepted because a
  // declared size of 0 matches any length.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], "LayerPresent " + image.layer_digest(0).text());
  EXPECT_EQ(registry.count("GET", "/v2/t/zero/blobs/" + image.layer_digest(0).text()), 0u);
}

// Changes the declared size of one blob at a time and expects the pull to fail with the exact
// message, leaving no temporary file behind.
TEST_F(PullTest, ABlobWhoseBytesDisagreeWithItsDeclaredSizeIsRefusedAndNothingStaysInTmp) {
  struct Case {
    std::string name;
    bool config;         // else the first layer
    std::int64_t delta;  // added to the size the manifest declares
    bool cached;         // the configuration is already in the store
    std::string what;
  };
  // The word describes the blob relative to the declaration: with a delta of -1 the manifest
  // declares one byte too few, so the blob is "longer".
  const std::vector<Case> cases = {
      {"configlong", true, -1, false, "longer"},  {"configshort", true, 1, false, "shorter"},
      {"configcached", true, 1, true, "shorter"}, {"layerlong", false, -1, false, "longer"},
      {"layershort", false, 3, false, "shorter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureImage image = make_fixture_image({.layers = 1, .salt = c.name});
    const Digest digest = c.config ? image.config_digest() : image.layer_digest(0);
    const std::size_t actual = c.config ? image.config.size() : image.layers[0].size();
    // A negative delta is converted to unsigned and the sum wraps round to the right value: on a
    // 64-bit platform 100 plus -1 gives 99.
    const std::uint64_t declared = actual + c.delta;
    // The digest is part of the search text, so the size changed is that of the blob under test
    // even if another has the same length.
    const std::string before = "\"digest\":\"" + digest.text() + "\",\"size\":";
    const std::size_t at = image.manifest.find(before + std::to_string(actual));
    ASSERT_NE(at, std::string::npos) << image.manifest;
    image.manifest.replace(at, before.size() + std::to_string(actual).size(),
                           before + std::to_string(declared));
    registry.add_image("t/" + c.name, "1", image);
    // The file has the right hash, so the pull takes the cached path and must still refuse it for
    // its length.
    if (c.cached) testing::put_file(store->config_meta_path(digest), image.config);
    EXPECT_EQ(pull_error(ref("t/" + c.name + ":1")),
              fmt::format("registry {}: GET blob {} for t/{}: blob {} is {} than its declared {} "
                          "bytes",
                          registry.host(), digest.text(), c.name, digest.text(), c.what, declared));
    EXPECT_TRUE(fs::is_empty(dir.path() / "images" / "tmp"));
    // Left out for configurations, because in the cached case the test itself put the file there.
    if (!c.config) {
      EXPECT_FALSE(fs::exists(store->blob_path(digest)));
    }
    // The cached configuration is refused without asking the registry; in the other cases the blob
    // is requested once and not tried again.
    EXPECT_EQ(registry.count("GET", "/v2/t/" + c.name + "/blobs/" + digest.text()),
              c.cached ? 0U : 1U);
  }
}

TEST_F(PullTest, FailuresAfterResolvedStopBeforeTheLayers) {
  struct Case {
    std::string name;
    FixtureOptions options;
    // Used as a format string at run time. A text without a placeholder works too, since the
    // unused argument is ignored.
    std::string error;  // with {} for the reference
  };
  // Both faults come to light when layers and diff_ids are paired, the step between the Resolved
  // event and the first layer.
  const std::vector<Case> cases = {
      {"count",
       {.layers = 2, .salt = "count", .diff_ids = 3},
       "image {}: manifest has 2 layers but config lists 3 diff_ids"},
      {"type",
       {.layers = 1, .salt = "type", .layer_media_type = "text/plain"},
       "unsupported media type \"text/plain\" for image layer"},
  };
  for (const Case& c : cases) {
    const FixtureImage image = make_fixture_image(c.options);
    // The layers are put in the store beforehand, so that reaching the layer loop would log "layer
    // blob already present". The zero count after the cases shows that it was not reached.
    for (const std::string& layer : image.layers)
      testing::put_file(store->blob_path(Digest::sha256_of(std::string_view(layer))), layer);
    registry.add_image("t/" + c.name, "1", image);
    std::vector<std::string> events;
    const std::string error = pull_error(ref("t/" + c.name + ":1"), &events);
    // Only the beginning is compared, so the message may go on after the expected text.
    EXPECT_TRUE(error.starts_with(fmt::format(fmt::runtime(c.error), ref("t/" + c.name + ":1"))))
        << error;
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_TRUE(events[1].starts_with("Resolved ")) << c.name;
    EXPECT_EQ(registry.count("GET", "/v2/t/" + c.name + "/blobs/"), 1u) << c.name;  // config
  }
  EXPECT_EQ(capture.count({.message = "layer blob already present"}), 0u);
}

// Moves a tag to a new image with one blob missing, and checks that the failed pull leaves both
// its finished layers and the previous record.
TEST_F(PullTest, AMissingThirdLayerKeepsTheFirstTwoAndTheOldRecord) {
  const FixtureImage old = make_fixture_image({.layers = 1, .salt = "old"});
  registry.add_image("t/five", "1", old);
  (void)pull(ref("t/five:1"));
  const FixtureImage image = make_fixture_image({.layers = 5, .salt = "five"});
  registry.add_image("t/five", "1", image);
  // Index 2 is the third layer, so two downloads succeed before the failure and two layers remain
  // that must not be tried.
  registry.remove_blob("t/five", image.layer_digest(2));

  std::vector<std::string> events;
  const std::string error = pull_error(ref("t/five:1"), &events);
  EXPECT_TRUE(error.find("HTTP 404") != std::string::npos) << error;
  // Resolving, Resolved, two pairs for layers 0 and 1, and a last LayerDownloading without its
  // counterpart make seven.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_TRUE(events.back().starts_with("LayerDownloading " + image.layer_digest(2).text()));
  EXPECT_TRUE(fs::exists(store->blob_path(image.layer_digest(0))));
  EXPECT_TRUE(fs::exists(store->blob_path(image.layer_digest(1))));
  EXPECT_FALSE(fs::exists(store->blob_path(image.layer_digest(2))));
  EXPECT_EQ(registry.count("GET", "/v2/t/five/blobs/" + image.layer_digest(3).text()), 0u);
  // The record is written after all the layers, so the tag still leads to the image pulled first.
  EXPECT_EQ(index().repositories.at(ref("t/five:1")).manifest_digest, old.manifest_digest());
}

TEST_F(PullTest, EightPullsOfOneReferenceRunOneAfterTheOther) {
  const FixtureImage image = make_fixture_image({.layers = 2, .salt = "eight"});
  registry.add_image("t/eight", "1", image);
  const std::string reference = ref("t/eight:1");
  std::vector<std::string> timeline;
  auto one = [&](int i) -> asio::awaitable<void> {
    // The receiver is kept but not read; an unbounded queue takes the events without holding up
    // the pull.
    auto [sender, receiver] = ProgressQueue::unbounded();
    PulledImage pulled = co_await store->pull_with_progress(
        ImageReference::parse(reference), std::nullopt, PlatformPolicy::for_host(false), sender);
    timeline.push_back(fmt::format("{} returned", i));
    (void)pulled;
  };
  auto all = [&]() -> asio::awaitable<std::uint64_t> {
    const auto ex = co_await asio::this_coro::executor;
    // decltype does not evaluate its operand, so one(0) here only names the awaitable's type and
    // starts no pull.
    std::vector<decltype(asio::co_spawn(ex, one(0), asio::use_awaitable))> pulls;
    for (int i = 0; i < 8; ++i) pulls.push_back(asio::co_spawn(ex, one(i), asio::use_awaitable));
    // The awaitables are move-only and can be awaited once, hence the move out of the vector.
    for (auto& p : pulls) co_await std::move(p);
    co_return store->pulls_in_flight();
  };
  EXPECT_EQ(vorn::testing::run_until_done(io, all()), 0u);
  EXPECT_EQ(timeline.size(), 8u);
  // Each blob once; every later pull asked for the manifest only, after the one before ended.
  EXPECT_EQ(registry.count("GET", "/v2/t/eight/blobs/"), 3u);
  const auto requests = registry.server().requests();
  // The first pull makes four requests, for the manifest, the configuration and two layers. The
  // other seven make one each, for the manifest.
  ASSERT_EQ(requests.size(), 4u + 7u);
  for (std::size_t i = 4; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/v2/t/eight/manifests/1");
  }
  EXPECT_EQ(capture.count({.message = "image config already present"}), 7u);
}

// Locks of two different references can be held at the same time and are counted separately;
// releasing both brings the count back to 0.
TEST_F(PullTest, PullsInFlightCountsTheHeldPullLocks) {
  auto scenario = [&]() -> asio::awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> counts{store->pulls_in_flight()};
    AsyncMutex::Guard a = co_await store->pull_lock(ref("t/a:1"));
    counts.push_back(store->pulls_in_flight());
    AsyncMutex::Guard b = co_await store->pull_lock(ref("t/b:1"));
    counts.push_back(store->pulls_in_flight());
    // Releases the lock before the guard's scope ends, so that the last count can be taken inside
    // the coroutine.
    a.reset();
    b.reset();
    counts.push_back(store->pulls_in_flight());
    co_return counts;
  };
  EXPECT_EQ(vorn::testing::run_until_done(io, scenario()),
            (std::vector<std::uint64_t>{0, 1, 2, 0}));
}

// Stops a pull in the middle of its second layer and checks that all it held is released and that
// only its finished work stays.
TEST_F(PullTest, AStoppedPullEndsAtTheBlobItWaitsForAndRecordsNothing) {
  const FixtureImage image = make_fixture_image({.layers = 2, .salt = "stop"});
  registry.add_image("t/stop", "1", image);
  registry.stall_blob(image.layer_digest(1));
  TaskGroup group(io.get_executor());
  auto [sender, receiver] = ProgressQueue::unbounded();
  // The lambda captures nothing and takes all it needs by value, so the coroutine frame owns it;
  // the shared pointer keeps the store alive as long as the pull runs.
  auto pulling = [](std::shared_ptr<ImageStore> store, ImageReference reference,
                    ProgressSender events) -> asio::awaitable<void> {
    (void)co_await store->pull_with_progress(std::move(reference), std::nullopt,
                                             PlatformPolicy::for_host(false), std::move(events));
  };
  JoinHandle<void> pull = spawn_until_stopped(
      group, pulling(store, ImageReference::parse(ref("t/stop:1")), std::move(sender)));
  // The first layer is down and the second one's body never comes.
  auto until_second = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Leaves the loop at the event for the second layer. Should the pull end early, the queue
    // closes and the loop ends as well, and the size check below then fails instead of the test
    // hanging.
    while (auto event = co_await receiver.recv()) {
      seen.push_back(pull_event_text(*event));
      if (seen.back() == "LayerDownloading " + image.layer_digest(1).text() + " " +
                             std::to_string(image.layers[1].size())) {
        break;
      }
    }
    co_return seen;
  };
  const std::vector<std::string> seen = vorn::testing::run_until_done(io, until_second());
  // Resolving, Resolved, the pair for layer 0 and the downloading event for layer 1. That last
  // event precedes the request, so the loop below still has to wait until the server has received
  // it.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3], "LayerDownloaded " + image.layer_digest(0).text());
  while (registry.server().stalled() == 0) io.run_for(std::chrono::milliseconds(10));
  // Shows that the lock is held during the wait; without this, the zero after the stop would prove
  // nothing.
  EXPECT_EQ(store->pulls_in_flight(), 1u);

  // Aborting is only a request; joining runs the io context until the task has ended and its
  // locals are destroyed.
  group.abort_all();
  vorn::testing::run_until_done(io, group.join_all());
  // join hands the cancellation back as an error value, which is turned into text here for
  // comparison.
  auto ended = [&]() -> asio::awaitable<std::string> {
    auto outcome = co_await pull.join();
    co_return outcome ? std::string("pulled") : outcome.error().message();
  };
  EXPECT_EQ(vorn::testing::run_until_done(io, ended()), "task was cancelled");
  // Everything the pull held is let go: its lock, its hold on the content, its channel.
  EXPECT_EQ(store->pulls_in_flight(), 0u);
  // Exclusive access is granted only while no share is out, so success means that the pull's share
  // is gone.
  EXPECT_TRUE(store->content_gate().try_exclusive());
  EXPECT_FALSE(vorn::testing::run_until_done(io, receiver.recv()));
  // No record, and the blob it waited for is not there; nothing of it is left in tmp.
  EXPECT_TRUE(index().repositories.empty());
  // The finished first layer is kept, so a later pull can report it as present.
  EXPECT_TRUE(fs::exists(store->blob_path(image.layer_digest(0))));
  EXPECT_FALSE(fs::exists(store->blob_path(image.layer_digest(1))));
  EXPECT_TRUE(fs::is_empty(store->root() / "tmp"));
}

TEST_F(PullTest, ADroppedReceiverChangesNothing) {
  const FixtureImage image = make_fixture_image({.layers = 1, .salt = "drop"});
  registry.add_image("t/drop", "1", image);
  auto [sender, receiver] = ProgressQueue::unbounded();
  { auto gone = std::move(receiver); }
  // The receiver is already destroyed when the pull starts, so each event is dropped, yet the
  // result is the same as with a listener.
  const PulledImage pulled = testing::run_value(
      io, store->pull_with_progress(ImageReference::parse(ref("t/drop:1")), std::nullopt,
                                    PlatformPolicy::for_host(false), std::move(sender)));
  EXPECT_EQ(pulled.manifest_digest, image.manifest_digest());
  // Also covers pull without progress and a reference by digest, whose canonical form keeps the
  // digest.
  const PulledImage again = testing::run_value(
      io, store->pull(ImageReference::parse(ref("t/drop@" + image.manifest_digest().text())),
                      std::nullopt, PlatformPolicy::for_host(false)));
  EXPECT_EQ(again.reference, ref("t/drop@" + image.manifest_digest().text()));
  // The first pull asked by tag, so this one request by digest belongs to the second pull.
  EXPECT_EQ(registry.count("GET", "/v2/t/drop/manifests/" + image.manifest_digest().text()), 1u);
}

}  // namespace
}  // namespace vorn::image
