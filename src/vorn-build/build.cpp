#include "vorn-build/build.hpp"

#include <openssl/rand.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "vorn-base/async/clock.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/repack.hpp"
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
    for (const auto& out : outputs) {
      for (const auto& step : out.steps) fs::remove(step.blob, ec);
    }
    fs::remove_all(work_dir, ec);
  }
};

}  // namespace

std::string make_work_dir() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char* tmp = ::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      throw BuildError::io("the random number generator failed");
    }
    std::string name = "vorn-build.";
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
  BuildLeftovers owned{make_work_dir(), {}};
  for (std::size_t i = 0; i < request.file.stages.size(); ++i) {
    StageBuild stage{request.file.stages[i], i,     owned.work_dir, owned.outputs, request.context,
                     request.pkg_abi,        cache, request.store,  policy};
    StageOutput out = co_await build_stage(std::move(stage));
    owned.outputs.push_back(std::move(out));
  }
  const StageOutput& last = owned.outputs.back();
  const auto clock = request.clock ? request.clock : Clock::system();
  PackagedImage packaged =
      package_image(request.file.last_stage(), last.base_layers, last.steps, clock->wall_now());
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
