#include "vorn-build/stage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/layer.hpp"
#include "vorn-build/run.hpp"
#include "vorn-image/error.hpp"
#include "vorn-image/reference.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-storage/unpack.hpp"

namespace vorn::build {

namespace {

namespace fs = std::filesystem;

// The running state of one stage.
struct StageRun {
  StageBuild& in;
  StepContext ctx;
  std::string stage_dir;
  Inventory inventory;
  std::string chain;
  std::vector<StepRecord> records;
  // The root was last changed by a cached layer: its times are those the layer kept (whole
  // seconds) and it lacks what a layer cannot hold, so `inventory` (the stored one, taken at
  // the cold build) no longer describes it exactly and a step must compare against a new walk.
  bool walk_before_step = false;
};

// Removes the layer files a failed stage staged in the store; the build keeps only those of
// the stages that finished.
struct StagedFiles {
  std::vector<StepRecord>& records;
  bool keep = false;
  ~StagedFiles() {
    if (keep) return;
    std::error_code ec;
    for (const auto& r : records) fs::remove(r.blob, ec);
  }
};

boost::asio::awaitable<Inventory> walk_root(const std::string& rootfs) {
  auto job = [rootfs] {
    try {
      return walk(rootfs);
    } catch (const std::system_error& e) {
      throw BuildError::io(os_error_text(e.code().value()));
    }
  };
  co_return co_await run_blocking(std::move(job), "inventory walk");
}

// Applies one layer blob to the root on the blocking pool.
boost::asio::awaitable<void> unpack_into(std::string blob, storage::LayerCompression compression,
                                         std::string diff_id, std::string rootfs) {
  auto job = [blob, compression, diff_id, rootfs] {
    try {
      storage::unpack_layer_sync(blob, compression, diff_id, rootfs);
    } catch (const storage::UnpackError& e) {
      throw BuildError::unpack(e.what());
    }
  };
  co_await run_blocking(std::move(job), "layer unpack");
}

boost::asio::awaitable<std::string> stage_into_store(const image::ImageStore& store,
                                                     std::string path) {
  try {
    co_return (co_await store.stage_blob(path)).string();
  } catch (const std::system_error& e) {
    throw BuildError::io(os_error_text(e.code().value()));
  }
}

storage::LayerCompression storage_compression(image::LayerCompression c) {
  switch (c) {
    case image::LayerCompression::Gzip:
      return storage::LayerCompression::gzip;
    case image::LayerCompression::Zstd:
      return storage::LayerCompression::zstd;
    case image::LayerCompression::None:
      break;
  }
  return storage::LayerCompression::none;
}

std::vector<std::string> chflags_argv(const std::string& rootfs) {
  return {platform::tool_path("/bin/chflags"), "-R", "noschg", to_valid_utf8(rootfs)};
}

boost::asio::awaitable<void> prepare_base(StageRun& run,
                                          std::vector<image::LayerDescriptor>& base) {
  std::optional<image::PulledImage> pulled;
  try {
    auto reference = image::ImageReference::parse(run.in.stage.image);
    pulled = co_await run.in.store.pull(std::move(reference), std::nullopt, run.in.policy);
  } catch (const image::ImageError& e) {
    throw BuildError::image(e.what());
  }
  for (const auto& layer : pulled->layers) {
    storage::LayerCompression compression{};
    try {
      compression = storage_compression(layer.compression());
    } catch (const image::ImageError& e) {
      throw BuildError::image(e.what());
    }
    co_await unpack_into(run.in.store.blob_path(layer.digest).string(), compression,
                         layer.diff_id.text(), run.ctx.rootfs);
  }
  co_await build::run(chflags_argv(run.ctx.rootfs));
  std::vector<std::string> diff_ids;
  for (const auto& layer : pulled->layers) diff_ids.push_back(layer.diff_id.text());
  run.chain = base_chain_id(diff_ids);
  base = pulled->layers;
}

// A hit: the cached layer (when there is one) applied and staged; the stored inventory taken.
boost::asio::awaitable<std::optional<StepRecord>> apply_cached(StageRun& run,
                                                               const std::string& key,
                                                               const std::string& description,
                                                               CacheEntry entry) {
  VORN_INFO(kBuildTarget)
      .field("instruction", description)
      .message("cache hit: applying the cached layer");
  std::optional<StepRecord> record;
  if (entry.diff_id && entry.blob_digest) {
    const std::string blob = run.in.cache->blob_path(key);
    co_await unpack_into(blob, storage::LayerCompression::gzip, *entry.diff_id, run.ctx.rootfs);
    const std::string staging = fs::path(blob).replace_extension("stage").string();
    std::error_code ec;
    fs::remove(staging, ec);
    if (ec) throw BuildError::io(os_error_text(ec.value()));
    if (::link(blob.c_str(), staging.c_str()) != 0) {
      fs::copy_file(blob, staging, ec);
      if (ec) throw BuildError::io(os_error_text(ec.value()));
    }
    std::string staged;
    try {
      staged = co_await stage_into_store(run.in.store, staging);
    } catch (const BuildError&) {
      fs::remove(staging, ec);
      throw;
    }
    // Moved into the store, or copied there when the two lie on different file systems.
    fs::remove(staging, ec);
    record = StepRecord{description, *entry.diff_id, *entry.blob_digest, staged, entry.size};
    run.walk_before_step = true;
  }
  run.inventory = inventory_from_wire(entry.inventory);
  co_return record;
}

// A miss: the step run, the root walked again and the difference packed and staged.
boost::asio::awaitable<std::optional<StepRecord>> execute_step(StageRun& run,
                                                               const PlannedStep& step,
                                                               const std::string& key,
                                                               const std::string& description) {
  VORN_INFO(kBuildTarget).field("instruction", description).message("cache miss: executing");
  RealExecutor host;
  Executor& executor = run.in.executor != nullptr ? *run.in.executor : host;
  if (run.walk_before_step) {
    run.inventory = co_await walk_root(run.ctx.rootfs);
    run.walk_before_step = false;
  }
  co_await executor.execute(run.ctx, step);
  Inventory after = co_await walk_root(run.ctx.rootfs);
  const auto layer = pack_layer(run.ctx.rootfs, diff(run.inventory, after), after);
  std::optional<StepRecord> record;
  if (layer) {
    const std::string file = (fs::path(run.stage_dir) / "layer.tar.gz").string();
    try {
      write_atomic(file, layer->bytes);
    } catch (const std::system_error& e) {
      throw BuildError::io(os_error_text(e.code().value()));
    }
    std::string staged;
    try {
      staged = co_await stage_into_store(run.in.store, file);
    } catch (const BuildError&) {
      std::error_code ec;
      fs::remove(file, ec);
      throw;
    }
    record = StepRecord{description, layer->diff_id, layer->digest, staged, layer->size};
  } else {
    VORN_DEBUG(kBuildTarget)
        .field("instruction", description)
        .message("step changed nothing; no layer");
  }
  if (run.in.cache) {
    CacheEntry entry;
    entry.instruction = description;
    if (record) {
      entry.diff_id = record->diff_id;
      entry.blob_digest = record->digest;
      entry.size = record->size;
    }
    entry.inventory = inventory_to_wire(after);
    try {
      run.in.cache->store(key, entry,
                          layer ? std::optional<std::string_view>(layer->bytes) : std::nullopt);
    } catch (const std::exception& e) {
      VORN_WARN(kBuildTarget)
          .field("instruction", description)
          .field("error", e.what())
          .message("could not write the build cache; continuing");
    }
  }
  run.inventory = std::move(after);
  co_return record;
}

boost::asio::awaitable<void> run_steps(StageRun& run, const std::vector<PlannedStep>& plan) {
  for (const auto& step : plan) {
    const nlohmann::json payload = payload_of(run.ctx, step);
    const std::string key = cache_key(run.chain, payload);
    const std::string description = step.describe(run.in.stage);
    std::optional<CacheEntry> entry;
    if (run.in.cache) entry = run.in.cache->load(key);
    // A blob cut by a crash or mixed by two writers would fail every later build of this file:
    // it is checked before the root is touched, and a mismatch is run again and replaced.
    if (entry && entry->diff_id && !run.in.cache->blob_matches(key, *entry)) {
      VORN_WARN(kBuildTarget)
          .field("key", key)
          .field("instruction", description)
          .message("build-cache blob does not match its entry; treating as a miss");
      entry.reset();
    }
    std::optional<StepRecord> record;
    if (entry) {
      record = co_await apply_cached(run, key, description, std::move(*entry));
    } else {
      record = co_await execute_step(run, step, key, description);
    }
    if (record) {
      run.chain = chain_id(run.chain, record->diff_id);
      run.records.push_back(std::move(*record));
    }
  }
}

}  // namespace

boost::asio::awaitable<StageOutput> build_stage(StageBuild in) {
  const std::string stage_dir = (fs::path(in.workdir) / fmt::format("stage-{}", in.index)).string();
  const std::string rootfs = (fs::path(stage_dir) / "rootfs").string();
  std::error_code ec;
  fs::create_directories(rootfs, ec);
  if (ec) throw BuildError::io(os_error_text(ec.value()));
  StageRun run{
      in, StepContext{in.stage, in.context, rootfs, in.stages, in.pkg_abi}, stage_dir, {}, {}, {}};
  StageOutput out;
  out.rootfs = rootfs;
  if (!in.stage.is_scratch()) co_await prepare_base(run, out.base_layers);
  std::vector<PlannedStep> plan;
  if (!in.stage.packages.empty()) plan.push_back(PlannedStep{PlannedStep::Pkg{}});
  for (const auto& step : in.stage.steps) plan.push_back(PlannedStep::of(step));
  // The image starts in its WORKDIR: a directory no step made is made last (a step that finds it
  // there changes nothing and packs no layer).
  if (in.stage.workdir) plan.push_back(PlannedStep{PlannedStep::Workdir{*in.stage.workdir}});
  StagedFiles staged{run.records};
  run.inventory = co_await walk_root(rootfs);
  co_await run_steps(run, plan);
  staged.keep = true;
  out.steps = std::move(run.records);
  co_return out;
}

}  // namespace vorn::build
