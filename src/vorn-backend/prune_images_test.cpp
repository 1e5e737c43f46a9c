// The image prune's three phases over doubles: untagging, the two layer readings on a manual
// clock, the content collection; and the claims of the cluster through the backend.
#include "vorn-backend/prune_images.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <thread>

#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-backend/testing/image_prune_run.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-storage/chain.hpp"
#include "vorn-storage/layers.hpp"

namespace vorn::backend::image_prune {
namespace {

using namespace std::chrono_literals;
using api::BackendError;
using api::PrunedImageKind;
using logging::Level;
using testing::image_of;
using testing::ImageStoreDouble;
using testing::with_diff_ids;
namespace asio = boost::asio;

// The length is that of a SHA-256 digest in hex, so a hex digit as `c` gives text that can serve
// as a chain, a diff id or a content digest. Distinct digits give distinct names.
std::string hex_of(char c) { return std::string(64, c); }

// A null `parent` makes the layer a root of the tree; otherwise it names the chain this layer was
// cloned from. `used` is the byte count the prune adds to its report once the layer is destroyed.
node::LayerDataset layer(std::string chain, std::optional<std::string> parent, std::uint64_t used) {
  return node::LayerDataset{std::move(chain), std::move(parent), used, true};
}

// The layer datasets as each reading finds them: reading i answers readings[min(i, last)].
class LayerDouble final : public LayerDatasets {
 public:
  // Everything one pass of `layer_claims` asks of the layers, so a test can change the layers, the
  // clones, the applies and the failures between the two passes independently of each other.
  struct Reading {
    std::vector<node::LayerDataset> layers;
    std::vector<node::DatasetOrigin> origins;
    std::set<std::string> applying;
    bool list_fails = false;
    bool origins_fail = false;
  };
  std::vector<Reading> readings{Reading{}};
  // Chains whose destroy throws however often it is tried, as for a dataset something else keeps
  // busy.
  std::set<std::string> undestroyable;
  // Chains in the order their destroys finished, which within one depth need not be the order they
  // were started in. It is never cleared, so it covers all the prunes run on this double.
  mutable std::vector<std::string> destroyed;
  // Number of `list` calls so far, and with it the index of the next reading. Setting it back to 0
  // replays the readings from the first.
  mutable std::atomic<int> lists{0};
  // When set, each destroy waits this long in real time, so that several can be in flight
  // together. When unset, destroys do not suspend and the in-flight counters stay at 0.
  std::optional<std::chrono::milliseconds> destroy_takes;
  mutable int in_flight = 0;
  mutable int max_in_flight = 0;

  std::string root() const override { return "zroot/vorn/layers"; }
  // Listing is what moves the double to its next reading. `layer_claims` lists before it asks for
  // applies and origins, so those calls answer from the same reading as the list.
  asio::awaitable<std::vector<node::LayerDataset>> list() const override {
    const int n = lists.fetch_add(1);
    // With two readings, calls 0 and 1 get readings 0 and 1, and call 2 gets reading 1 again. The
    // pointer goes into `readings`, so that vector must not be replaced while a prune is running.
    current_ = &readings[std::min<std::size_t>(n, readings.size() - 1)];
    // Thrown after `current_` is set, so a failing listing still uses up its reading and the next
    // call moves on.
    if (current_->list_fails) throw Error("zfs list: exit 1");
    co_return current_->layers;
  }
  // Reads through `current_`, which is null until the first `list`, so a listing has to come
  // first. The same holds for `destroy` and `origins`.
  std::set<std::string> applying_now() const override { return current_->applying; }
  asio::awaitable<void> destroy(std::string chain) const override {
    // Rejects a name that is not a chain by throwing, which the prune handles like any other
    // failed destroy: one warning, and the dataset stays.
    storage::validate_chain_hex(chain);
    if (undestroyable.contains(chain)) throw Error("dataset is busy");
    if (destroy_takes) {
      // A tool run that takes a while: the runs in flight are counted across the wait.
      max_in_flight = std::max(max_in_flight, ++in_flight);
      // The wait is on a real timer and not on the manual clock, so it ends without the test
      // advancing anything. Suspending here is what lets the other destroys of the same depth
      // start.
      asio::steady_timer wait(co_await asio::this_coro::executor, *destroy_takes);
      co_await wait.async_wait(asio::use_awaitable);
      --in_flight;
    }
    // A layer with a child left cannot go: zfs refuses a snapshot that has clones.
    for (const auto& l : current_->layers) {
      // A root's null `parent` never equals a chain, so only true children count. The check comes
      // after the wait, so a parent started alongside its child could fail here; the prune avoids
      // that by finishing one depth before the next.
      if (l.parent == chain &&
          std::find(destroyed.begin(), destroyed.end(), l.chain) == destroyed.end()) {
        throw Error("snapshot has dependent clones");
      }
    }
    destroyed.push_back(chain);
    co_return;
  }
  asio::awaitable<std::vector<node::DatasetOrigin>> origins() const override {
    if (current_->origins_fail) throw Error("zfs list -o name,origin: exit 1");
    co_return current_->origins;
  }
  // As the layer store names its datasets.
  std::vector<std::string> chains_of(const std::vector<std::string>& diff_ids) const override {
    // Uses the real chain computation, so the chains a stored image claims are the ones a test
    // gets by calling `storage::chains_of` on the same diff ids. A failure is thrown, as
    // `layer_claims` expects.
    const auto chains = storage::chains_of(diff_ids);
    if (!chains) throw chains.error();
    std::vector<std::string> out;
    for (const auto& chain : *chains) out.push_back(chain.hex());
    return out;
  }

 private:
  mutable const Reading* current_ = nullptr;
};

// Holds the doubles and the canned claims. Tests set them up first and then call `prune`, which
// builds a new `ImagePrune` from whatever the members hold at that moment, so a test may swap a
// double, or set `layers_` to null, between two runs.
class ImagePruneTest : public ::testing::Test {
 protected:
  // Runs the prune on the runtime, letting the manual clock past the readings' wait.
  api::PrunedImages prune(bool all) {
    return testing::run_image_prune(
        rt_, *clock_, std::make_shared<const ImagePrune>(claims_source(), images_, layers_, clock_),
        all);
  }
  ImageClaimsSource claims_source() {
    return [this]() -> asio::awaitable<std::vector<std::string>> {
      // Counted before the error is thrown, so a failed read counts as a read too. The closure
      // refers to the fixture, which has to outlive every prune that uses it.
      ++claims_read_;
      if (claims_error_) throw BackendError::internal(*claims_error_);
      co_return claims_;
    };
  }
  // The expected report entries when every text is a deletion. The kind is the same for layers and
  // content files; only the text tells them apart, `sha256:...` for a layer and `blob:sha256:...`
  // for a blob.
  static std::vector<std::pair<PrunedImageKind, std::string>> deleted(
      const std::vector<std::string>& texts) {
    std::vector<std::pair<PrunedImageKind, std::string>> out;
    for (const auto& t : texts) out.emplace_back(PrunedImageKind::Deleted, t);
    return out;
  }

  Runtime rt_{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ImageStoreDouble> images_ = std::make_shared<ImageStoreDouble>();
  std::shared_ptr<LayerDouble> layers_ = std::make_shared<LayerDouble>();
  std::vector<std::string> claims_;
  std::optional<std::string> claims_error_;
  int claims_read_ = 0;
  // Captures from trace level up, because several tests count the debug event that each completed
  // layer reading logs.
  logging::ScopedCapture capture_{"trace"};
};

// The image stored under `reference` whose manifest has the digest of 64 `c`s: records with one
// digest are tags of one image.
PulledImage image_with_digest(std::string reference, char c) {
  // The reference and the digest are set separately, since the prune matches claims by reference
  // first and then spreads them to other records by digest.
  PulledImage image = image_of(std::move(reference));
  image.manifest_digest = image::Digest::from_str("sha256:" + hex_of(c));
  return image;
}

TEST_F(ImagePruneTest, UntaggingKeepsWhatTasksNameAndForgetsTheRest) {
  images_->store(image_with_digest("docker.io/library/web:1", 'a'));
  images_->store(image_with_digest("docker.io/library/db:2", 'b'));
  images_->store(image_with_digest("docker.io/library/old:1", 'c'));
  images_->store(image_with_digest("docker.io/library/stuck:1", 'd'));
  images_->store(image_with_digest("registry.local:5000/team/api:3", 'e'));
  // Removing this record throws. No task names it, so the prune does try, and the test can see
  // that a failure leaves it stored, out of the report and warned about, while the other records
  // are still handled.
  images_->fail_remove("docker.io/library/stuck:1");
  // Named in short form, in canonical form, and exactly as listed.
  claims_ = {"web:1", "docker.io/library/db:2", "registry.local:5000/team/api:3"};
  // `web:1` is matched through its canonical text `docker.io/library/web:1`. That leaves `old:1`
  // and `stuck:1` unclaimed, and only the first of them can be removed.
  const auto report = prune(true);
  EXPECT_EQ(report.entries, (std::vector<std::pair<PrunedImageKind, std::string>>{
                                {PrunedImageKind::Untagged, "docker.io/library/old:1"}}));
  EXPECT_EQ(images_->stored(), (std::vector<std::string>{
                                   "docker.io/library/db:2", "docker.io/library/stuck:1",
                                   "docker.io/library/web:1", "registry.local:5000/team/api:3"}));
  EXPECT_EQ(capture_.count({.level = Level::warn,
                            .target = std::string(kTarget),
                            .message = "cannot forget this image record; leaving it and its "
                                       "layers alone",
                            .fields = {{"reference", "docker.io/library/stuck:1"}}}),
            1U);
}

// An image a task names keeps every tag it has, whichever of them the task names; an image no
// task names loses all of its tags.
TEST_F(ImagePruneTest, AnImageInUseKeepsEveryTagItHas) {
  images_->store(image_with_digest("docker.io/me/site:1", 'a'));
  images_->store(image_with_digest("docker.io/me/site:2", 'a'));
  images_->store(image_with_digest("docker.io/library/busybox:latest", 'b'));
  images_->store(image_with_digest("docker.io/library/busybox:mytag", 'b'));
  images_->store(image_with_digest("docker.io/library/unused:1", 'c'));
  images_->store(image_with_digest("docker.io/library/unused:2", 'c'));
  // `me/site:1` claims the digest of `a`s, which also keeps `site:2`. `busybox` has no tag and
  // stands for `busybox:latest`, so its digest of `b`s keeps `mytag` as well. Nothing claims the
  // digest of `c`s, so both of its records go, each with its own entry.
  claims_ = {"me/site:1", "busybox"};
  const auto report = prune(true);
  EXPECT_EQ(report.entries, (std::vector<std::pair<PrunedImageKind, std::string>>{
                                {PrunedImageKind::Untagged, "docker.io/library/unused:1"},
                                {PrunedImageKind::Untagged, "docker.io/library/unused:2"}}));
  EXPECT_EQ(images_->stored(),
            (std::vector<std::string>{"docker.io/library/busybox:latest",
                                      "docker.io/library/busybox:mytag", "docker.io/me/site:1",
                                      "docker.io/me/site:2"}));
}

TEST_F(ImagePruneTest, UntaggingEdgeCases) {
  struct Case {
    std::string name;
    bool all;
    std::vector<std::string> claims;
    // When set, reading the claims throws an internal error with this text.
    std::optional<std::string> claims_error;
    bool listing_fails;
    std::optional<std::string> error;  // the prune's error text
    // How many records the prune forgets: 0 or 1, as each case stores a single image.
    std::size_t untagged;
    std::optional<std::string> warning;
  };
  // The first case pairs `all` = false with a claims source that would throw, so a stray read
  // would fail the prune. The text with a NUL is built with an explicit length of 3; without it
  // the string would end at the NUL and be just `a`. The listing failure expects the prune's own
  // prefix in front of the store's error.
  const std::vector<Case> cases = {
      {"without all no claims are read and nothing is untagged",
       false,
       {},
       "unreachable",
       false,
       std::nullopt,
       0,
       std::nullopt},
      {"one unparsable text is skipped and the other claims decide",
       true,
       {"Bad Name", "web:1"},
       std::nullopt,
       false,
       std::nullopt,
       1,
       "some task specs name an image reference that will not parse; they are skipped"},
      {"an unparsable text beside a claim of the stored image keeps it",
       true,
       {std::string("a\0b", 3), "old:1"},
       std::nullopt,
       false,
       std::nullopt,
       0,
       "some task specs name an image reference that will not parse; they are skipped"},
      {"no cluster runtime",
       true,
       {},
       "this node has no cluster runtime; vornd must be restarted",
       false,
       "this node has no cluster runtime; vornd must be restarted",
       0,
       std::nullopt},
      {"a failing listing",
       true,
       {},
       std::nullopt,
       true,
       "cannot list images: image store I/O at /x: broken",
       0,
       std::nullopt},
      {"a terminal task's image is still named",
       true,
       {"old:1"},
       std::nullopt,
       false,
       std::nullopt,
       0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, because an earlier one may have untagged the image and deleted
    // the content file.
    images_ = std::make_shared<ImageStoreDouble>();
    images_->store(image_of("docker.io/library/old:1"));
    images_->set_content({image::ContentFile{"/x/e", hex_of('e'), 10, image::ContentKind::Blob}});
    images_->fail_listing(c.listing_fails);
    // With no layers the layer phase returns at once, which leaves the untagging and content
    // phases to be judged on their own.
    layers_ = nullptr;
    claims_ = c.claims;
    claims_error_ = c.claims_error;
    claims_read_ = 0;
    capture_.clear();
    if (c.error) {
      // Both error cases fail during untagging, the one phase whose errors leave the prune. An
      // error from the claims source passes through with its text unchanged.
      try {
        prune(c.all);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const BackendError& e) {
        EXPECT_EQ(e.kind(), BackendError::Kind::Internal) << c.name;
        EXPECT_EQ(e.message(), *c.error) << c.name;
      }
      // No later phase ran.
      EXPECT_EQ(images_->content().size(), 1U) << c.name;
      continue;
    }
    const auto report = prune(c.all);
    EXPECT_EQ(claims_read_, c.all ? 1 : 0) << c.name;
    EXPECT_EQ(images_->stored().size(), 1U - c.untagged) << c.name;
    // Content is still collected, after what was untagged.
    auto expected = deleted({"blob:sha256:" + hex_of('e')});
    if (c.untagged != 0) {
      // Goes in front because untagging runs before content collection and both append to the same
      // report.
      expected.insert(expected.begin(), {PrunedImageKind::Untagged, "docker.io/library/old:1"});
    }
    EXPECT_EQ(report.entries, expected) << c.name;
    if (c.warning) {
      // `specs` counts the texts that did not parse, and each case with a warning has exactly one.
      EXPECT_EQ(
          capture_.count({.level = Level::warn, .message = *c.warning, .fields = {{"specs", "1"}}}),
          1U)
          << c.name;
    }
  }
}

TEST_F(ImagePruneTest, AnUnreferencedChainGoesChildrenFirstWithTheSecondReadingsBytes) {
  const std::string a = hex_of('a'), b = hex_of('b'), c = hex_of('c');
  // Every layer has 1 byte here, so a report built from this reading would total 3. The second
  // reading gives 100 + 20 + 3 = 123, which tells the two apart.
  LayerDouble::Reading first;
  first.layers = {layer(a, std::nullopt, 1), layer(b, a, 1), layer(c, b, 1)};
  LayerDouble::Reading second;
  second.layers = {layer(a, std::nullopt, 100), layer(b, a, 20), layer(c, b, 3)};
  layers_->readings = {first, second};
  const auto report = prune(false);
  // The depths run from `a` at the root to `c` at the bottom, so each is destroyed alone and the
  // order is exact. The other way round, the double would refuse `a` while `b` still exists.
  EXPECT_EQ(layers_->destroyed, (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(report.entries, deleted({"sha256:" + c, "sha256:" + b, "sha256:" + a}));
  EXPECT_EQ(report.space_reclaimed, 123U);
  EXPECT_TRUE(report.deferred.empty());
  // Two events, one for each reading.
  EXPECT_EQ(capture_.count({.level = Level::debug,
                            .message = "layer GC pass",
                            .fields = {{"layers", "3"}, {"claimed", "0"}}}),
            2U);
}

TEST_F(ImagePruneTest, ClaimsKeepTheirAncestorsAndAChainSeenOnceIsDeferredOrForgotten) {
  // An image of two layers claims both chains; a clone of D's seal keeps D and its parent E;
  // F is applying now; G is unclaimed on the second reading only, H on the first only; I
  // vanished between the readings.
  const auto chains = storage::chains_of({"sha256:" + hex_of('1'), "sha256:" + hex_of('2')});
  // The chains have to be computed from the diff ids, as the prune will do for the stored image;
  // made-up names would not be claimed by it.
  ASSERT_TRUE(chains);
  const std::string i0 = (*chains)[0].hex(), i1 = (*chains)[1].hex();
  const std::string d = hex_of('d'), e = hex_of('e'), f = hex_of('f'), g = hex_of('9'),
                    h = hex_of('8'), i = hex_of('7');
  images_->store(with_diff_ids(image_of("127.0.0.1:5000/t/two:1"),
                               {"sha256:" + hex_of('1'), "sha256:" + hex_of('2')}));
  LayerDouble::Reading first;
  first.layers = {layer(i0, std::nullopt, 1), layer(i1, i0, 1),
                  layer(e, std::nullopt, 1),  layer(d, e, 1),
                  layer(f, std::nullopt, 1),  layer(g, std::nullopt, 1),
                  layer(h, std::nullopt, 1),  layer(i, std::nullopt, 1)};
  first.applying = {f, g};
  // The first row lies outside the layer tree and its origin is a seal inside it, so cutting off
  // the root and `@final` yields a claim on `d`. The second row is itself a layer and is skipped,
  // so `e` is kept only as the parent of `d`.
  first.origins = {{"zroot/vorn/containers/t1", "zroot/vorn/layers/" + d + "@final", "/c/t1"},
                   {"zroot/vorn/layers/" + d, "zroot/vorn/layers/" + e + "@final", "/l/d"}};
  LayerDouble::Reading second = first;
  // `f` is claimed on both passes. `g` loses its claim and `h` gains one, so neither is unclaimed
  // twice and neither may be destroyed.
  second.applying = {f, h};
  second.layers.pop_back();  // I is gone
  layers_->readings = {first, second};
  const auto report = prune(false);
  EXPECT_TRUE(layers_->destroyed.empty());
  EXPECT_TRUE(report.entries.empty());
  // Deferred chains are those unclaimed on the second reading but not confirmed by the first. `h`
  // is claimed by then and `i` is no longer listed, so only `g` qualifies.
  EXPECT_EQ(report.deferred, (std::vector<std::string>{g}));
  EXPECT_EQ(capture_.count({.level = Level::info,
                            .message_contains = "looked unreferenced on only one of the two passes",
                            .fields = {{"chains", "[\"" + g + "\"]"}}}),
            1U);
  // claimed: two image chains, one clone, two applying.
  EXPECT_EQ(capture_.count({.level = Level::debug,
                            .message = "layer GC pass",
                            .fields = {{"claimed", "5"}, {"images", "2"}, {"clones", "1"}}}),
            2U);
}

TEST_F(ImagePruneTest, LayersOfOneDepthGoSideBySideAndAParentAfterItsChildren) {
  // Twenty unrelated layers, and a parent with three children.
  LayerDouble::Reading reading;
  std::vector<std::string> chains;
  for (int i = 0; i < 20; ++i) {
    // Zero-padded to 64 hex digits, so each is a valid chain: 1000 becomes 61 zeros and `3e8`. All
    // of them sort before the parent made of `f`s.
    chains.push_back(fmt::format("{:064x}", 1000 + i));
    reading.layers.push_back(layer(chains.back(), std::nullopt, 1));
  }
  const std::string parent = hex_of('f');
  reading.layers.push_back(layer(parent, std::nullopt, 1));
  for (const char c : {'a', 'b', 'c'}) reading.layers.push_back(layer(hex_of(c), parent, 1));
  // One reading answers both passes, so every layer is unclaimed twice and is destroyed.
  layers_->readings = {reading};
  layers_->destroy_takes = 20ms;
  const auto report = prune(false);
  EXPECT_EQ(report.entries.size(), 24U);
  EXPECT_EQ(report.space_reclaimed, 24U);
  ASSERT_EQ(layers_->destroyed.size(), 24U);
  // The children first, then the others, at most eight at a time.
  EXPECT_EQ(std::set<std::string>(layers_->destroyed.begin(), layers_->destroyed.begin() + 3),
            (std::set<std::string>{hex_of('a'), hex_of('b'), hex_of('c')}));
  // Shows only that some runs overlapped; the bound below is the limit that must hold.
  EXPECT_GT(layers_->max_in_flight, 1);
  EXPECT_LE(layers_->max_in_flight, 8);
  // The report keeps the plan's order.
  EXPECT_EQ(report.entries.front().second, "sha256:" + hex_of('a'));
  EXPECT_EQ(report.entries[3].second,
            "sha256:" + std::min(parent, *std::min_element(chains.begin(), chains.end())));
}

TEST_F(ImagePruneTest, AFailingDestroyLeavesTheParentsAndAnInvalidNameWarnsEachTime) {
  const std::string a = hex_of('a'), b = hex_of('b');
  LayerDouble::Reading reading;
  reading.layers = {layer(a, std::nullopt, 5), layer(b, a, 7),
                    layer("not-a-chain", std::nullopt, 9)};
  layers_->readings = {reading};
  // Only `b` is set to fail. `a` then fails because its child is still there, and `not-a-chain`
  // fails the name check, which makes three warnings a round.
  layers_->undestroyable = {b};
  const logging::EventMatch warn{
      .level = Level::warn,
      .message =
          "cannot destroy this layer dataset; something still holds a clone of it and it "
          "is being left alone"};
  for (int round = 1; round <= 2; ++round) {
    layers_->lists = 0;
    const auto report = prune(false);
    EXPECT_TRUE(report.entries.empty());
    EXPECT_EQ(report.space_reclaimed, 0U);
    // The capture is not cleared between rounds, so the count goes 3, then 6. Nothing is
    // remembered from the first round: each prune plans and tries all three again.
    EXPECT_EQ(capture_.count(warn), 3U * round);
  }
  EXPECT_EQ(
      capture_.count(
          {.level = Level::warn, .message = warn.message, .fields = {{"chain_id", "not-a-chain"}}}),
      2U);
}

TEST_F(ImagePruneTest, AFailingReadingDestroysNothingAndContentIsStillCollected) {
  struct Case {
    std::string name;
    // Applied to a copy of a good reading, so the failure is the only difference between the two.
    std::function<void(LayerDouble::Reading&)> spoil;
    bool store_fails;
    std::string warning;
  };
  // (A stored image's diff ids are checked digests, so its layer chain always computes.)
  const std::vector<Case> cases = {
      {"layers", [](auto& r) { r.list_fails = true; }, false,
       "cannot list layer datasets; nothing will be reclaimed"},
      {"origins", [](auto& r) { r.origins_fail = true; }, false,
       "cannot read clone origins; nothing will be reclaimed on this pass"},
  };
  for (const auto& c : cases) {
    // A failure on the first reading ends the layer phase before the second is taken; a failure on
    // the second follows a good first one. Either way there is one warning, and a single good
    // reading is not enough to destroy anything.
    for (const bool on_second : {false, true}) {
      images_ = std::make_shared<ImageStoreDouble>();
      images_->set_content(
          {image::ContentFile{"/x/c.json", hex_of('c'), 4, image::ContentKind::Config}});
      layers_ = std::make_shared<LayerDouble>();
      LayerDouble::Reading good;
      good.layers = {layer(hex_of('a'), std::nullopt, 1)};
      LayerDouble::Reading spoiled = good;
      c.spoil(spoiled);
      layers_->readings = on_second ? std::vector{good, spoiled} : std::vector{spoiled, good};
      capture_.clear();
      const auto report = prune(false);
      EXPECT_TRUE(layers_->destroyed.empty()) << c.name;
      // The layer phase gives up without throwing, so the content phase still runs and its
      // deletion is the only entry.
      EXPECT_EQ(report.entries, deleted({"config:sha256:" + hex_of('c')})) << c.name;
      EXPECT_EQ(capture_.count({.level = Level::warn, .message = c.warning}), 1U) << c.name;
    }
  }
  // A failing image store listing.
  images_ = std::make_shared<ImageStoreDouble>();
  // With `all` false the listing is first read in the layer phase, where a failure is only a
  // warning. With `all` true the same failure would come up during untagging and fail the prune.
  images_->fail_listing(true);
  layers_ = std::make_shared<LayerDouble>();
  layers_->readings[0].layers = {layer(hex_of('a'), std::nullopt, 1)};
  capture_.clear();
  prune(false);
  EXPECT_TRUE(layers_->destroyed.empty());
  EXPECT_EQ(capture_.count({.level = Level::warn,
                            .message = "cannot read the image store; nothing will be reclaimed "
                                       "on this pass"}),
            1U);
}

TEST_F(ImagePruneTest, NoLayersRootMeansNothingToDoAndNoWarning) {
  // The layers object is there but lists nothing, unlike the null `layers_` of other tests, so
  // both readings are taken and succeed with empty results.
  layers_->readings = {LayerDouble::Reading{}};
  const auto report = prune(false);
  EXPECT_TRUE(report.entries.empty());
  EXPECT_EQ(capture_.count({.level = Level::warn}), 0U);
}

TEST_F(ImagePruneTest, ContentGoesInAuditOrderAfterTheLayersUnlessAPullHoldsTheGate) {
  const std::string a = hex_of('a');
  layers_->readings[0].layers = {layer(a, std::nullopt, 1000)};
  images_->set_content(
      {image::ContentFile{"/x/1", hex_of('1'), 300, image::ContentKind::Blob},
       image::ContentFile{"/x/2.json", hex_of('2'), 200, image::ContentKind::Manifest},
       image::ContentFile{"/x/3", hex_of('3'), 100, image::ContentKind::Blob}});
  // Makes the deletion of the middle file fail, so the test also shows that the files after it are
  // still handled.
  images_->fail_remove(hex_of('2'));
  const auto report = prune(false);
  EXPECT_EQ(report.entries,
            deleted({"sha256:" + a, "blob:sha256:" + hex_of('1'), "blob:sha256:" + hex_of('3')}));
  // 1000 for the layer plus 300 and 100 for the two blobs. The 200 bytes of the manifest are left
  // out because its deletion failed.
  EXPECT_EQ(report.space_reclaimed, 1400U);
  EXPECT_EQ(capture_.count({.level = Level::warn,
                            .message = "cannot delete this unreferenced content file",
                            .fields = {{"kind", "manifest"}, {"digest", hex_of('2')}}}),
            1U);
  // The hold lasts for the whole content phase and must be released when it ends, or later pulls
  // would go on waiting.
  EXPECT_FALSE(images_->content_held());

  // A pull holds its lock: nothing is deleted.
  images_->set_content({image::ContentFile{"/x/4", hex_of('4'), 1, image::ContentKind::Blob}});
  images_->hold_pulls(2);
  // The double would list `a` again although it was destroyed, and its entry would break the check
  // that nothing was reported. Without layers only the content phase can add entries.
  layers_ = nullptr;
  const auto held = prune(false);
  EXPECT_TRUE(held.entries.empty());
  EXPECT_EQ(images_->content().size(), 1U);
  EXPECT_EQ(capture_.count({.level = Level::info,
                            .message = "an image pull is in flight; the reachable set is "
                                       "incomplete by construction, so no content was reclaimed",
                            .fields = {{"pulls", "2"}}}),
            1U);
  // With no pull left the content phase gets past its gate and reaches the audit, which now fails.
  // The prune still returns normally.
  images_->hold_pulls(0);
  images_->fail_audit(true);
  prune(false);
  EXPECT_EQ(
      capture_.count({.level = Level::warn, .message = "cannot audit the image content store"}),
      1U);
}

// The claims the backend reads: every task and service on a manager, the task records on a
// worker, an error without a runtime.
TEST(ImagePruneClaims, ManagersReadTheStoreWorkersTheirRecords) {
  testing::SingleManager m;
  core::Service service = testing::service_named("web");
  service.spec.task.container.image = "web:2";
  // A finished task on an older image than its service's template, so the two images can only both
  // appear if tasks in every state and the templates are read.
  core::Task done = testing::task_of(service, 1, core::TaskState::Shutdown);
  done.spec.container.image = "web:1";
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{done})});
  // The source keeps a reference to the backend and looks up the cluster anew on each call. That
  // is why this one source can be used through all three roles below, and why `m` must outlive it.
  const auto source = cluster_image_claims(m.backend().access());
  auto manager = testing::run_on(m.rt(), source());
  // Sorted so that the check does not depend on tasks being read before services.
  std::sort(manager.begin(), manager.end());
  EXPECT_EQ(manager, (std::vector<std::string>{"web:1", "web:2"}));

  core::Task local = done;
  local.spec.container.image = "local:1";
  testing::write_task_record(m.task_dir(), local);
  m.publish_worker();
  // Only the local record counts now. The manager's `web:1` and `web:2` are gone from the answer,
  // since without a manager the source reads this node's task records alone.
  EXPECT_EQ(testing::run_on(m.rt(), source()), (std::vector<std::string>{"local:1"}));

  m.publish_nothing();
  // The source lets the error through instead of returning an empty list, which a prune with `all`
  // would take to mean that no image is in use.
  const BackendError e = testing::error_of([&] { testing::run_on(m.rt(), source()); });
  EXPECT_EQ(e.message(), "this node has no cluster runtime; vornd must be restarted");
}

}  // namespace
}  // namespace vorn::backend::image_prune
