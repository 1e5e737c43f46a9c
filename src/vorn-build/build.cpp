/*
 * Builds the stages of a request in order, packages the last one as an image, registers it in the
 * store and reads it back. The outputs of finished stages collect in one vector that is handed to
 * each later stage, and a guard object owning that vector and the working directory cleans up on
 * return and on a throw alike. With a cache directory, the cache serves the steps and also fixes
 * the image's creation time.
 */
#include "vorn-build/build.hpp"

#include <openssl/rand.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-build/cache.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/inventory.hpp"
#include "vorn-build/repack.hpp"
#include "vorn-build/run.hpp"
#include "vorn-build/stage.hpp"
#include "vorn-image/error.hpp"

namespace vorn::build {

namespace {

namespace fs = std::filesystem;

// Removes what the build owns, whatever happened: the working directory and every staged layer
// file still lying in the store's tmp directory.
struct BuildLeftovers {
  std::string work_dir;
  std::vector<StageOutput> outputs;
  ~BuildLeftovers() {
    std::error_code ec;
    // Errors go into `ec` and are dropped, since a destructor must not throw; a file that
    // registration has moved away is simply not found.
    for (const auto& out : outputs) {
      for (const auto& step : out.steps) fs::remove(step.blob, ec);
    }
    fs::remove_all(work_dir, ec);
  }
};

// The creation time of the image: the one an image of the same content was first packaged with
// when the cache knows it (a fully cached build makes the same image), else the clock's.
std::chrono::system_clock::time_point creation_of(const std::optional<BuildCache>& cache,
                                                  const Stage& stage, const StageOutput& last,
                                                  const Clock& clock) {
  const auto now = clock.wall_now();
  if (!cache) return now;
  // The content without its time: the configuration as packaged at the epoch.
  const std::string key = sha256_hex(
      package_image(stage, last.base_layers, last.steps, std::chrono::system_clock::time_point())
          .config);
  if (const auto known = cache->image_time(key)) return *known;
  // The steps have all been built by now, so a failed write costs only the stable creation time
  // and must not fail the build. A filesystem_error from making the directory is a system_error
  // and lands here too.
  try {
    cache->store_image_time(key, now);
  } catch (const std::system_error& e) {
    VORN_WARN(kBuildTarget)
        .field("error", e.what())
        .message("cannot remember the image's creation time; a rebuild gets a new one");
  }
  return now;
}

}  // namespace

std::string make_work_dir() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char* tmp = ::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
  // create_directory tests and creates in one step, so two builds drawing the same name cannot
  // share a directory. For a name already taken it answers false with `ec` clear, and another name
  // is drawn; an error ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      throw BuildError::io("the random number generator failed");
    }
    std::string name = "vorn-build.";
    // `sizeof kAlphabet` counts the closing NUL, hence the - 1: 62 characters. Byte 255 gives 255
    // % 62 = 7, the letter h.
    for (unsigned char b : random) name += kAlphabet[b % (sizeof kAlphabet - 1)];
    const fs::path dir = base / name;
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir.string();
    if (ec) throw BuildError::io(os_error_text(ec.value()));
  }
  throw BuildError::io(os_error_text(EEXIST));
}

boost::asio::awaitable<BuiltImage> build(BuildRequest request) {
  const image::PlatformPolicy policy = image::PlatformPolicy::for_host(false);
  std::optional<BuildCache> cache;
  if (request.cache_dir) cache.emplace(*request.cache_dir);
  // Stands before the stage loop so that a throw from any stage still runs the cleanup.
  BuildLeftovers owned{make_work_dir(), {}};
  for (std::size_t i = 0; i < request.file.stages.size(); ++i) {
    StageBuild stage{request.file.stages[i], i,     owned.work_dir, owned.outputs, request.context,
                     request.pkg_abi,        cache, request.store,  policy};
    StageOutput out = co_await build_stage(std::move(stage));
    // Added only once the stage has finished, so stage 2 finds exactly outputs 0 and 1.
    owned.outputs.push_back(std::move(out));
  }
  // Needs at least one stage. The reference stays valid because nothing is added to the vector
  // after the loop.
  const StageOutput& last = owned.outputs.back();
  const auto clock = request.clock ? request.clock : Clock::system();
  const Stage& stage = request.file.last_stage();
  PackagedImage packaged =
      package_image(stage, last.base_layers, last.steps, creation_of(cache, stage, last, *clock));
  const std::string name = request.reference.canonical();
  std::optional<image::PulledImage> stored;
  try {
    image::LocalImage local{std::move(packaged.manifest), std::move(packaged.config),
                            std::move(packaged.layers), std::move(packaged.platform)};
    co_await request.store.register_local(request.reference, std::move(local));
    stored = co_await request.store.resolve(request.reference);
  } catch (const image::ImageError& e) {
    throw BuildError::image(e.what());
  }
  if (!stored)
    throw BuildError::image(fmt::format("{} is not in the store after registering it", name));
  co_return BuiltImage{name, std::move(*stored)};
}

}  // namespace vorn::build
