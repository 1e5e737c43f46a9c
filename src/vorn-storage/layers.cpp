/*
 * Applies container image layers as ZFS datasets, one per chain id, each cloned from its parent
 * layer's sealing snapshot and then filled from the layer's blob. The snapshot is taken last, so
 * its presence marks a layer as complete, and a dataset without it counts as leftover work to be
 * destroyed and redone. Applies of one chain are serialised by a per-chain gate, which the
 * blocking unpack job shares with the coroutine that started it. ZFS and unpack failures reach
 * callers as LayerStoreError.
 */
#include "vorn-storage/layers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::storage {

LayerStoreError LayerStoreError::invalid_digest(const ChainIdError& error) {
  return LayerStoreError(Kind::invalid_digest, error.message());
}

// The ZFS error is kept whole in `zfs_` beside its text and cause, so a caller can still examine
// it after the conversion.
LayerStoreError LayerStoreError::zfs(const ZfsError& error) {
  LayerStoreError e(Kind::zfs, error.message(), error.cause());
  e.zfs_ = error;
  return e;
}

LayerStoreError LayerStoreError::unpack(const UnpackError& error, std::string diff_id,
                                        std::string dataset) {
  return LayerStoreError(Kind::unpack,
                         fmt::format("failed to unpack layer (diff id {}) into dataset '{}': {}",
                                     diff_id, dataset, error.message()),
                         std::make_exception_ptr(error));
}

LayerStoreError LayerStoreError::parent_not_sealed(std::string dataset) {
  return LayerStoreError(Kind::parent_not_sealed,
                         fmt::format("parent layer dataset '{}' is missing its @{} snapshot; the "
                                     "parent layer was never fully applied",
                                     dataset, kFinalSnapshot));
}

LayerStoreError LayerStoreError::empty_image() {
  return LayerStoreError(Kind::empty_image, "cannot apply an image with zero layers");
}

LayerStoreError LayerStoreError::invalid_chain_hex(std::string_view input, std::string reason) {
  return LayerStoreError(Kind::invalid_chain_hex,
                         fmt::format("invalid layer chain id {}: {}", quoted(input), reason));
}

// Passing this check means the text holds neither "/" nor "@", so `dataset_of` can only name a
// direct child of the root with it. Uppercase digits are refused too: "AB..." would name a
// different dataset from "ab...".
void validate_chain_hex(std::string_view text) {
  if (text.size() != 64)
    throw LayerStoreError::invalid_chain_hex(text, "expected 64 hex characters");
  // 64 bytes of which all are 0-9a-f: any other byte (a multi-byte character included) fails.
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      throw LayerStoreError::invalid_chain_hex(text, "expected lowercase hexadecimal characters");
    }
  }
}

// Turns a clone's origin back into its parent's chain. With prefix "pool/layers/", the origin
// "pool/layers/ab12@" followed by the seal's name gives "ab12"; an origin outside the prefix, or
// at another snapshot, gives none.
std::optional<std::string> parent_chain_of(std::string_view prefix, std::string_view origin) {
  const std::string suffix = fmt::format("@{}", kFinalSnapshot);
  if (!origin.starts_with(prefix)) return std::nullopt;
  std::string_view rest = origin.substr(prefix.size());
  if (!rest.ends_with(suffix)) return std::nullopt;
  rest.remove_suffix(suffix.size());
  return std::string(rest);
}

LayerStore::LayerStore(Zfs zfs, std::string root)
    : zfs_(std::move(zfs)), root_(std::move(root)), gates_(std::make_shared<Gates>()) {}

std::string LayerStore::dataset_of(std::string_view chain_hex) const {
  return fmt::format("{}/{}", root_, chain_hex);
}

// Each layer's chain id is derived from the one before it, so the layers must come in order, base
// first. A failure at the third layer leaves the first two sealed, and a retry adopts them.
boost::asio::awaitable<ChainId> LayerStore::apply_image(std::vector<LayerSource> layers) const {
  std::optional<ChainId> previous;
  for (auto& layer : layers) {
    auto chain = chain_id(previous, layer.diff_id);
    if (!chain) throw LayerStoreError::invalid_digest(chain.error());
    co_await ensure_layer(*chain, previous, std::move(layer));
    previous = std::move(*chain);
  }
  // Still empty only when the loop never ran, that is, for an empty list.
  if (!previous) throw LayerStoreError::empty_image();
  co_return std::move(*previous);
}

// The arguments are taken by value so that they live in this coroutine's frame, which outlasts the
// references handed to `ensure_layer_inner`.
boost::asio::awaitable<void> LayerStore::ensure_layer(ChainId chain, std::optional<ChainId> parent,
                                                      LayerSource layer) const {
  const std::string dataset = dataset_of(chain.hex());
  const logging::Span span(
      "layer_apply",
      {{"chain_id", chain.digest()}, {"diff_id", layer.diff_id}, {"dataset", dataset}});
  auto gate = gate_for(chain.hex());
  // Locked before any look at the dataset: a second apply of the same chain waits here, then finds
  // the seal and returns without unpacking.
  auto guard = std::make_shared<AsyncMutex::Guard>(co_await gate->lock());
  co_await ensure_layer_inner(chain, parent, layer, span, guard);
}

namespace {

// Carries either the summary or the exception out of the job, so the waiter can rethrow the
// unpack's own error into its handlers.
struct LayerUnpackOutcome {
  std::optional<UnpackSummary> summary;
  std::exception_ptr error;
};

}  // namespace

boost::asio::awaitable<void> LayerStore::ensure_layer_inner(
    const ChainId& chain, const std::optional<ChainId>& parent, const LayerSource& layer,
    const logging::Span& span, std::shared_ptr<AsyncMutex::Guard> gate) const {
  const std::string dataset = dataset_of(chain.hex());
  const auto zfs_step = [](const ZfsError& e) { return LayerStoreError::zfs(e); };
  try {
    // The seal is looked for first: it exists only on an existing dataset, so the common case,
    // a layer applied before, costs one zfs run instead of two.
    if (co_await zfs_.snapshot_exists(dataset, std::string(kFinalSnapshot))) {
      VORN_INFO(kLayersTarget)
          .in(span)
          .field("chain_id", chain.digest())
          .message("layer already applied, adopting existing dataset");
      co_return;
    }
    if (co_await zfs_.dataset_exists(dataset)) {
      VORN_WARN(kLayersTarget)
          .in(span)
          .field("chain_id", chain.digest())
          .message(
              "layer dataset exists without @{} snapshot (interrupted apply), destroying and "
              "re-applying",
              kFinalSnapshot);
      co_await zfs_.destroy(dataset, true);
    }
    if (!parent) {
      co_await zfs_.create(dataset);
    } else {
      const std::string parent_dataset = dataset_of(parent->hex());
      // The seal is checked before cloning so that an incomplete parent is reported as such,
      // rather than as a failed clone.
      if (!co_await zfs_.snapshot_exists(parent_dataset, std::string(kFinalSnapshot))) {
        throw LayerStoreError::parent_not_sealed(parent_dataset);
      }
      co_await zfs_.clone_snapshot(fmt::format("{}@{}", parent_dataset, kFinalSnapshot), dataset);
    }
  } catch (const ZfsError& e) {
    throw zfs_step(e);
  }
  std::string mountpoint;
  try {
    // A failure here, or when the seal is taken below, leaves the dataset unsealed; the next apply
    // of the chain destroys it and starts again.
    mountpoint = co_await zfs_.mountpoint_of(dataset);
  } catch (const ZfsError& e) {
    throw zfs_step(e);
  }

  // The job holds a share of the gate: when this apply is abandoned while the unpack runs, the
  // chain stays locked until the unpack has really ended, so the next apply of the chain never
  // destroys or writes the dataset under a running unpack.
  auto job = [blob = layer.blob, compression = layer.compression, diff_id = layer.diff_id,
              target = std::filesystem::path(mountpoint), gate]() mutable -> LayerUnpackOutcome {
    // The job uses only its own captured copies, never the coroutine's locals, because it may
    // outlive an abandoned apply.
    LayerUnpackOutcome outcome;
    try {
      outcome.summary = unpack_layer_sync(blob, compression, diff_id, target);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    // Dropped before the waiter resumes: after a normal unpack the apply's own share is the last.
    gate.reset();
    return outcome;
  };
  // The failure is stored rather than handled in the catch blocks, since C++ allows no co_await
  // inside a handler and the cleanup below has to await.
  std::optional<UnpackError> failure;
  UnpackSummary summary;
  try {
    LayerUnpackOutcome outcome = co_await run_blocking(std::move(job), "layer unpack");
    if (outcome.error) std::rethrow_exception(outcome.error);
    summary = *outcome.summary;
  } catch (const UnpackError& e) {
    failure = e;
  } catch (const boost::system::system_error& e) {
    // Only an aborted wait counts as a cancelled unpack; other system errors pass through
    // unchanged and skip the cleanup below.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    failure = UnpackError::cancelled();
  } catch (const BlockingTaskError&) {
    failure = UnpackError::cancelled();
  }
  if (!failure) {
    VORN_INFO(kLayersTarget)
        .in(span)
        .field("entries", summary.entries)
        .field("whiteouts", summary.whiteouts)
        .field("opaque_dirs", summary.opaque_dirs)
        .message("layer blob unpacked into dataset");
    try {
      co_await zfs_.snapshot(dataset, std::string(kFinalSnapshot));
    } catch (const ZfsError& e) {
      throw zfs_step(e);
    }
    co_return;
  }
  VORN_WARN(kLayersTarget)
      .in(span)
      .field("error", failure->message())
      .message("unpack failed, destroying half-applied layer dataset");
  // A failed cleanup is only logged, so the caller still receives the unpack error that caused it.
  try {
    co_await zfs_.destroy(dataset, true);
  } catch (const ZfsError& e) {
    VORN_WARN(kLayersTarget)
        .in(span)
        .field("error", e.message())
        .message("best-effort cleanup of half-applied layer dataset failed");
  }
  throw LayerStoreError::unpack(*failure, layer.diff_id, dataset);
}

std::shared_ptr<AsyncMutex> LayerStore::gate_for(const std::string& chain_hex) const {
  // This mutex covers only the map look-up. The gate itself is awaited by the caller after the
  // mutex is released, so a long apply of one chain doesn't hold up look-ups for others.
  std::lock_guard lock(gates_->mutex);
  auto& gate = gates_->by_chain[chain_hex];
  if (!gate) gate = std::make_shared<AsyncMutex>();
  return gate;
}

// Gates stay in the map after their apply ends, so an entry alone proves nothing and each one is
// tried. The answer is a momentary view: a chain may start or finish as soon as it is taken.
std::set<std::string> LayerStore::applying_now() const {
  std::lock_guard lock(gates_->mutex);
  std::set<std::string> held;
  for (const auto& [chain, gate] : gates_->by_chain) {
    // try_lock also fails while a waiter is being handed the gate: that chain is busy too.
    if (auto guard = gate->try_lock()) continue;
    held.insert(chain);
  }
  return held;
}

boost::asio::awaitable<void> LayerStore::destroy(std::string chain_hex) const {
  validate_chain_hex(chain_hex);
  const std::string dataset = dataset_of(chain_hex);
  const logging::Span span("layer_destroy", {{"chain_id", chain_hex}, {"dataset", dataset}});
  try {
    co_await zfs_.destroy(dataset, true);
  } catch (const ZfsError& e) {
    throw LayerStoreError::zfs(e);
  }
  VORN_INFO(kLayersTarget).in(span).message("layer dataset destroyed");
}

boost::asio::awaitable<std::vector<LayerOnDisk>> LayerStore::list() const {
  std::vector<DatasetSpace> rows;
  try {
    rows = co_await zfs_.list_space(root_);
  } catch (const ZfsError& e) {
    // A root that doesn't exist yet simply holds no layers.
    if (e.is_missing_dataset()) co_return std::vector<LayerOnDisk>{};
    throw LayerStoreError::zfs(e);
  }
  const std::string prefix = fmt::format("{}/", root_);
  std::map<std::string, LayerOnDisk> layers;
  std::map<std::string, std::uint64_t> snapshot_space;
  for (const auto& row : rows) {
    // The trailing "/" in the prefix also leaves out the root's own row and its snapshots.
    if (!row.name.starts_with(prefix)) continue;
    const std::string rest = row.name.substr(prefix.size());
    if (const auto at = rest.find('@'); at != std::string::npos) {
      const std::string layer = rest.substr(0, at);
      snapshot_space[layer] += row.used;
      if (rest.substr(at + 1) == kFinalSnapshot) {
        // The seal is recorded only on a layer already in the map, so this relies on a dataset's
        // row coming before those of its snapshots.
        if (auto it = layers.find(layer); it != layers.end()) it->second.sealed = true;
      }
      continue;
    }
    std::optional<std::string> parent;
    if (row.origin) parent = parent_chain_of(prefix, *row.origin);
    layers[rest] = LayerOnDisk{rest, std::move(parent), row.used, false};
  }
  std::vector<LayerOnDisk> out;
  out.reserve(layers.size());
  for (auto& [name, layer] : layers) {
    // Snapshot space is added at the end, once all rows are summed: a dataset using 100 bytes with
    // snapshots of 30 and 20 is reported as 150.
    if (auto it = snapshot_space.find(name); it != snapshot_space.end()) layer.used += it->second;
    out.push_back(std::move(layer));
  }
  co_return out;  // the map's order is the chains' byte order
}

}  // namespace vorn::storage
