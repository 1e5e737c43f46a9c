// Whole builds against Debian's docker-registry on 127.0.0.1: a busybox base image built from
// nothing and pushed, then a three-stage file built on it, rebuilt from the cache and without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-build/build.hpp"
#include "vorn-build/cache.hpp"
#include "vorn-build/testing/files.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::build {
namespace {

namespace fs = std::filesystem;

const std::string kHostsimBin = VORN_TEST_HOSTSIM_BIN;
const std::string kHostsimPrefix = VORN_TEST_TOOL_PREFIX;

// Gives the test its own registry, store and cache under a temporary directory, with the
// environment pointing the code there. TearDown runs even when SetUp skips or fails, so it has to
// cope with a store and registry that were never made.
class BuildAgainstRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: RUN steps chroot into the stage root";
    ASSERT_TRUE(image::testing::registry_tools_present())
        << "docker-registry and skopeo come with scripts/install-deps";
    // A proxy set in the caller's environment could otherwise catch the requests meant for the
    // loopback registry.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    dir = tmp_.path();
    // make_work_dir creates only the last path component, so the directory TMPDIR names must exist
    // beforehand. Having it private also lets the test look for working directories left behind.
    fs::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ::setenv(platform::kToolPrefixEnv, kHostsimPrefix.c_str(), 1);
    ::setenv(platform::kHostsimRootEnv, (dir / "sim").c_str(), 1);
    ASSERT_EQ(SystemRunner().run_sync(CommandSpec(kHostsimBin, {"ctl", "init"})).exit_code, 0);
    // The content of the `hello` package. The test's first RUN calls this script, which the base
    // image lacks, so that step works only if PKG has run before it.
    testing::write_file(dir / "pkg/usr/local/bin/hello", "#!/bin/sh\necho hello\n", 0755);
    fs::create_directories(dir / "sim/pkgrepo");
    ASSERT_EQ(
        SystemRunner()
            .run_sync(CommandSpec("/bin/tar", {"-cf", (dir / "sim/pkgrepo/hello.tar").string(),
                                               "-C", (dir / "pkg").string(), "."}))
            .exit_code,
        0);
    // The base image's context: busybox, its shell link and a stub ldconfig.
    fs::create_directories(dir / "base/bin");
    fs::copy_file("/bin/busybox", dir / "base/bin/busybox");
    // A relative target, so the link resolves inside whatever root the layer is unpacked into.
    fs::create_symlink("busybox", dir / "base/bin/sh");
    // The last step of the test's file deletes this stub, which is how a removal in a base layer
    // gets covered.
    testing::write_file(dir / "base/sbin/ldconfig", "#!/bin/sh\nexit 0\n", 0755);
    registry = std::make_unique<image::testing::DockerRegistry>();
    store = vorn::testing::run_on(rt, image::ImageStore::open(dir / "store"));
  }
  void TearDown() override {
    store.reset();
    registry.reset();
    ::unsetenv("TMPDIR");
    ::unsetenv(platform::kToolPrefixEnv);
    ::unsetenv(platform::kHostsimRootEnv);
  }
  // Blocks until the build is done, which keeps `parsed` alive for the request that only refers to
  // it. With `cache` false the request has no cache directory, so every step executes.
  BuiltImage build_file(const std::string& text, const std::string& tag, const fs::path& context,
                        bool cache = true) {
    const auto parsed = Vornfile::parse(text);
    EXPECT_TRUE(parsed) << parsed.error().what();
    BuildRequest request{
        *store,
        *parsed,
        image::ImageReference::parse(tag),
        kDefaultPkgAbi,
        context.string(),
        cache ? std::optional<std::string>((dir / "cache").string()) : std::nullopt,
        clock};
    return vorn::testing::run_on(rt, build(std::move(request)));
  }
  std::vector<std::string> layer_digests(const BuiltImage& built) {
    std::vector<std::string> out;
    for (const auto& l : built.image.layers) out.push_back(l.digest.text());
    return out;
  }
  // The iterator throws if the directory is missing, so a build with the cache must have come
  // first.
  std::size_t cache_entries() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "cache/entries")) ++n;
    return n;
  }

  Runtime rt;
  vorn::testing::TempDir tmp_{"vorn-build-registry"};
  fs::path dir;
  std::unique_ptr<image::testing::DockerRegistry> registry;
  std::shared_ptr<image::ImageStore> store;
  // Stands still until the test advances it, so any change in creation time is the test's doing.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(BuildAgainstRegistry, MultiStageBuildsOnAPushedBaseHitTheCacheTheSecondTime) {
  const std::string base_ref = registry->host() + "/t/busybox:1";
  const BuiltImage base =
      build_file("FROM scratch\nCOPY bin /bin/\nCOPY sbin /sbin/\nENV X=1\nCMD [\"/bin/sh\"]\n",
                 base_ref, dir / "base");
  // The stages below name the base by this registry reference. Pushing must not alter the
  // manifest: the digest stays the same, and the bytes the registry serves equal the store's own
  // file.
  const image::Digest pushed =
      vorn::testing::run_on(rt, store->push(image::ImageReference::parse(base_ref), std::nullopt));
  EXPECT_EQ(pushed, base.image.manifest_digest);
  EXPECT_EQ(image::testing::skopeo_raw(base_ref),
            testing::read_file(store->manifest_meta_path(base.image.manifest_digest)));

  // Stage 0 is called `build`, stage 1 starts from scratch, and stage 2 becomes the image. Stage 0
  // is referred to both by number and by name. `RUN true` is there for the case of a step without
  // changes, and PKG is written last in its stage although it runs first.
  const std::string file = fmt::format(
      "FROM {0} AS build\n"
      "RUN mkdir -p /out && /usr/local/bin/hello > /out/app\n"
      "RUN true\n"
      "PKG hello\n"
      "FROM scratch\n"
      "COPY --from=0 /out/app /app\n"
      "FROM {0}\n"
      "COPY --from=build /out/app /usr/bin/app\n"
      "COPY --from=1 /app /app2\n"
      "RUN rm /sbin/ldconfig\n",
      base_ref);
  fs::create_directories(dir / "ctx");
  logging::ScopedCapture capture("vorn_build=debug");
  const BuiltImage first = build_file(file, "local/app:1", dir / "ctx");
  // The base build filled the same cache directory, but none of its steps recurs here, so nothing
  // can hit yet.
  EXPECT_EQ(capture.count({.message = "cache hit: applying the cached layer"}), 0u);
  // PKG (placed first), two RUNs; one COPY; two COPYs and a RUN.
  EXPECT_EQ(capture.count({.message = "cache miss: executing"}), 7u);
  // The step yields no layer but is still cached: it is one of the seven hits of the second build.
  EXPECT_TRUE(capture.contains(
      {.message = "step changed nothing; no layer", .fields = {{"instruction", "RUN true"}}}));
  ASSERT_EQ(first.image.layers.size(), 5u);  // two base layers, three step layers
  // The last layer holds the removal as a whiteout.
  const fs::path last_blob = store->blob_path(first.image.layers.back().digest);
  const std::string listing =
      SystemRunner().run_sync(CommandSpec("/bin/tar", {"-tzf", last_blob.string()})).out;
  EXPECT_NE(listing.find("sbin/.wh.ldconfig\n"), std::string::npos) << listing;
  // The base image's Env and Cmd are not passed on.
  EXPECT_EQ(base.image.config.env, std::vector<std::string>{"X=1"});
  EXPECT_TRUE(first.image.config.env.empty());
  EXPECT_TRUE(first.image.config.cmd.empty());
  EXPECT_TRUE(fs::is_empty(dir / "store/tmp"));
  // Other files may lie in this directory, so only names with the working directory's prefix count
  // as leftovers.
  for (const auto& e : fs::directory_iterator(dir / "tmp")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("vorn-build.")) << e.path();
  }

  capture.clear();
  clock->advance(std::chrono::seconds(5));
  // The baseline for the last build: running without a cache must not add entries either.
  const std::size_t entries = cache_entries();
  const BuiltImage second = build_file(file, "local/app:1", dir / "ctx");
  EXPECT_EQ(capture.count({.message = "cache miss: executing"}), 0u);
  EXPECT_EQ(capture.count({.message = "cache hit: applying the cached layer"}), 7u);
  EXPECT_EQ(layer_digests(second), layer_digests(first));
  // Every step from the cache: the same image as the first build, though the clock moved on.
  EXPECT_EQ(second.image.manifest_digest, first.image.manifest_digest);
  EXPECT_TRUE(fs::is_empty(dir / "store/tmp"));

  capture.clear();
  // The cache directory is full of matching entries at this point, so zero hits and seven
  // executions show that it is really not consulted.
  const BuiltImage fresh = build_file(file, "local/app:2", dir / "ctx", false);
  EXPECT_EQ(capture.count({.message = "cache hit: applying the cached layer"}), 0u);
  EXPECT_EQ(capture.count({.message = "cache miss: executing"}), 7u);
  EXPECT_EQ(cache_entries(), entries);
}

}  // namespace
}  // namespace vorn::build
