/*
 * Runs whole builds against an image store in a temporary directory and judges them by layer and
 * manifest digests, by the captured vorn_build log and by what remains in the store's tmp
 * directory. Within a test the builds share one context, one store and, unless another is named,
 * one cache directory, so the order of the builds matters: an earlier one decides which steps of a
 * later one are hits.
 */
#include "vorn-build/stage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/shell.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-build/build.hpp"
#include "vorn-build/error.hpp"

namespace vorn::build {
namespace {

namespace fs = std::filesystem;

// Builds from scratch with COPY steps only: no chroot, no registry.
class StageDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    fs::create_directories(dir / "ctx");
    std::ofstream(dir / "ctx/a") << std::string(5000, 'a');
    std::ofstream(dir / "ctx/b") << "b";
    store = vorn::testing::run_on(rt, image::ImageStore::open(dir / "store"));
  }
  // An empty cache_dir selects the fixture's own cache, so repeating a text gives hits; naming a
  // fresh directory forces every step to run.
  BuiltImage build_text(const std::string& text, const fs::path& cache_dir = {},
                        std::shared_ptr<Clock> clock = nullptr) {
    const auto parsed = Vornfile::parse(text);
    EXPECT_TRUE(parsed);
    BuildRequest request{*store,
                         *parsed,
                         image::ImageReference::parse("127.0.0.1/local/t:1"),
                         kDefaultPkgAbi,
                         (dir / "ctx").string(),
                         (cache_dir.empty() ? dir / "cache" : cache_dir).string(),
                         std::move(clock)};
    return vorn::testing::run_on(rt, build(std::move(request)));
  }
  // Directory order is unspecified, so a caller cannot tell which step a returned blob belongs to.
  std::vector<fs::path> blobs() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir / "cache/blobs")) out.push_back(e.path());
    return out;
  }
  Runtime rt;
  vorn::testing::TempDir tmp_{"vorn-stage"};
  fs::path dir;
  // Declared last and so released first, before the directory it lies in and the runtime it was
  // opened on.
  std::shared_ptr<image::ImageStore> store;
};

// Digests in layer order; equal lists mean the packed blobs are the same byte for byte, not merely
// alike in content.
std::vector<std::string> layer_digests(const BuiltImage& built) {
  std::vector<std::string> out;
  for (const auto& l : built.image.layers) out.push_back(l.digest.text());
  return out;
}

TEST_F(StageDriverTest, DamagedCachedBlobsAreWarnedMissesAndReplaced) {
  const std::string file = "FROM scratch\nCOPY a /a\nCOPY b /b\n";
  const BuiltImage first = build_text(file);
  ASSERT_EQ(first.image.layers.size(), 2u);
  auto files = blobs();
  ASSERT_EQ(files.size(), 2u);
  // One blob cut short as by a crash, one with a flipped byte.
  fs::resize_file(files[0], fs::file_size(files[0]) / 2);
  {
    std::fstream f(files[1], std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(20);
    const char c = static_cast<char>(f.get());
    // The read moved the position on by one, and a file stream needs a seek between reading and
    // writing anyway.
    f.seekp(20);
    // One bit changes and the length stays, so a check of the size alone would not notice this
    // blob.
    f.put(static_cast<char>(c ^ 0x40));
  }
  // Starts after the first build, whose own two misses would otherwise be counted below.
  logging::ScopedCapture capture("vorn_build=info");
  const BuiltImage second = build_text(file);
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message = "build-cache blob does not match its entry; treating as a "
                                      "miss"}),
            2u);
  EXPECT_TRUE(capture.contains({.message = "build-cache blob does not match its entry; treating "
                                           "as a miss",
                                .fields = {{"instruction", "COPY a /a"}}}));
  EXPECT_EQ(capture.count({.message = "cache miss: executing"}), 2u);
  EXPECT_EQ(layer_digests(second), layer_digests(first));
  capture.clear();
  // Hits without a warning show that the second build replaced both damaged blobs in the cache,
  // and did not just work around them.
  const BuiltImage third = build_text(file);
  EXPECT_EQ(capture.count({.message = "cache hit: applying the cached layer"}), 2u);
  EXPECT_EQ(capture.count({.level = logging::Level::warn}), 0u);
  EXPECT_EQ(layer_digests(third), layer_digests(first));
  EXPECT_TRUE(fs::is_empty(dir / "store/tmp"));
}

// Sets a time with a fraction of a second, which a layer cannot keep.
void set_mtime(const fs::path& path, std::int64_t sec, long nsec) {
  // Access and modification time get the same value, and a symbolic link would be changed itself,
  // not its target.
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Unpacking a cached layer leaves /a at 1600000000 seconds, while the inventory stored at the cold
// build still has the fraction .123456789. Compared with that inventory, /a and /d would look
// changed and be packed again beside /b; the driver therefore walks the root anew before the first
// step that runs after a hit.
TEST_F(StageDriverTest, AStepAfterCacheHitsPacksWhatAColdBuildPacks) {
  set_mtime(dir / "ctx/a", 1'600'000'000, 123'456'789);
  set_mtime(dir / "ctx/b", 1'600'000'100, 987'654'321);
  fs::create_directories(dir / "ctx/d");
  std::ofstream(dir / "ctx/d/x") << "x";
  set_mtime(dir / "ctx/d/x", 1'600'000'200, 5);
  // Set last, because creating x inside the directory changes the directory's own time.
  set_mtime(dir / "ctx/d", 1'600'000'300, 7);
  // The first two steps are hits in the warm build, the third runs after them.
  build_text("FROM scratch\nCOPY a /a\nCOPY d /d\n", dir / "warm-cache");
  const std::string file = "FROM scratch\nCOPY a /a\nCOPY d /d\nCOPY b /b\n";
  logging::ScopedCapture capture("vorn_build=info");
  const BuiltImage warm = build_text(file, dir / "warm-cache");
  EXPECT_EQ(capture.count({.message = "cache hit: applying the cached layer"}), 2u);
  // The separate cache makes all three steps run, which gives the reference for the third layer.
  const BuiltImage cold = build_text(file, dir / "cold-cache");
  ASSERT_EQ(cold.image.layers.size(), 3u);
  EXPECT_EQ(layer_digests(warm), layer_digests(cold));
  EXPECT_EQ(fs::file_size(store->blob_path(warm.image.layers[2].digest)),
            fs::file_size(store->blob_path(cold.image.layers[2].digest)));
}

// A build whose every step comes from the cache makes the image the first build made, however
// much later it runs; the same file built on another cache is a new image of its own time.
TEST_F(StageDriverTest, AFullyCachedBuildGivesTheSameImage) {
  const std::string file = "FROM scratch\nCOPY a /a\nCOPY b /b\nCMD [\"/a\"]\n";
  const auto clock = std::make_shared<ManualClock>();
  const BuiltImage first = build_text(file, {}, clock);
  // The creation time is part of the configuration, whose hash is in the manifest. If the second
  // build used its own time, 30 hours later, the manifest digests would differ.
  clock->advance(std::chrono::hours(30));
  logging::ScopedCapture capture("vorn_build=info");
  const BuiltImage again = build_text(file, {}, clock);
  EXPECT_EQ(capture.count({.message = "cache hit: applying the cached layer"}), 2u);
  EXPECT_EQ(again.image.manifest_digest, first.image.manifest_digest);
  const BuiltImage elsewhere = build_text(file, dir / "other-cache", clock);
  EXPECT_EQ(layer_digests(elsewhere), layer_digests(first));
  // The layers are equal, so the difference comes from the configuration, which carries the later
  // creation time.
  EXPECT_NE(elsewhere.image.manifest_digest, first.image.manifest_digest);
  // A change of the configuration alone is another image.
  const BuiltImage changed =
      build_text("FROM scratch\nCOPY a /a\nCOPY b /b\nCMD [\"/b\"]\n", {}, clock);
  EXPECT_NE(changed.image.manifest_digest, first.image.manifest_digest);
}

TEST_F(StageDriverTest, AFailedBuildLeavesNothingStagedInTheStore) {
  std::ofstream(dir / "ctx/c") << "c";
  // Fills the cache, so that COPY a and COPY b are hits in the failing builds below.
  build_text("FROM scratch\nCOPY a /a\nCOPY b /b\n");
  for (const std::string file : {
           // two hits and a miss, then a step that fails
           "FROM scratch\nCOPY a /a\nCOPY b /b\nCOPY c /c\nCOPY missing /m\n",
           // a finished stage, then a failing one with a hit
           "FROM scratch\nCOPY c /c\nFROM scratch\nCOPY a /a\nCOPY missing /m\n",
       }) {
    const auto parsed = Vornfile::parse(file);
    ASSERT_TRUE(parsed);
    BuildRequest request{*store,
                         *parsed,
                         image::ImageReference::parse("127.0.0.1/local/t:1"),
                         kDefaultPkgAbi,
                         (dir / "ctx").string(),
                         (dir / "cache").string(),
                         nullptr};
    // In the first file the failing stage removes its own staged layers. In the second, the first
    // stage has finished and handed its layer over, so build_stage no longer cleans it up and the
    // build as a whole must.
    EXPECT_THROW(vorn::testing::run_on(rt, build(std::move(request))), BuildError) << file;
    // Gathered as names so that a failure prints which files stayed behind.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "store/tmp")) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<std::string>{}) << file;
  }
}

TEST_F(StageDriverTest, AStageWithoutStepsHasNoLayers) {
  const BuiltImage built = build_text("FROM scratch\nCMD [\"x\"]\n");
  EXPECT_TRUE(built.image.layers.empty());
  EXPECT_EQ(built.image.config.cmd, std::vector<std::string>{"x"});
}

// What a layer blob holds, one name a line, as tar lists it.
std::string layer_names(const fs::path& blob) {
  return vorn::testing::run_shell("tar -tzf " + blob.string()).out;
}

TEST_F(StageDriverTest, TheLastWorkdirIsMadeInTheImageWhenNoStepMadeIt) {
  // No step after it: a layer of its own holds the directory.
  const BuiltImage made = build_text("FROM scratch\nCOPY a /a\nWORKDIR /app/srv\n");
  ASSERT_EQ(made.image.layers.size(), 2u);
  // The parent directory is new as well, so the layer lists both.
  EXPECT_EQ(layer_names(store->blob_path(made.image.layers[1].digest)), "app\napp/srv\n");
  EXPECT_EQ(made.image.config.working_dir, "/app/srv");
  // A step that put something there already made it: no layer more.
  const BuiltImage copied = build_text("FROM scratch\nWORKDIR /app\nCOPY b b\n");
  // The relative target puts b into /app and makes that directory on the way; the closing WORKDIR
  // step then finds nothing to change and yields no record.
  ASSERT_EQ(copied.image.layers.size(), 1u);
  EXPECT_EQ(layer_names(store->blob_path(copied.image.layers[0].digest)), "app\napp/b\n");
}

TEST_F(StageDriverTest, AFailingCacheWriteOnlyWarns) {
  // A plain file where the cache directory should be makes the cache write fail.
  std::ofstream(dir / "not-a-dir") << "x";
  logging::ScopedCapture capture("vorn_build=info");
  const BuiltImage built = build_text("FROM scratch\nCOPY a /a\n", dir / "not-a-dir");
  // The layer is staged in the store before the cache is written, so losing the cache entry costs
  // the image nothing.
  EXPECT_EQ(built.image.layers.size(), 1u);
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .message = "could not write the build cache; continuing",
                                .fields = {{"instruction", "COPY a /a"}}}));
}

}  // namespace
}  // namespace vorn::build
