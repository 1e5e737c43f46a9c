// The layer store: every layer stack of an image is a ZFS dataset <root>/<chain hex>. The bottom
// layer is created empty, every other one cloned from its parent's sealed snapshot "final"; the
// blob is unpacked into it and the dataset sealed with "final". One apply per chain at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/async_mutex.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-storage/chain.hpp"
#include "vorn-storage/unpack.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::storage {

inline constexpr std::string_view kLayersTarget = "vorn_storage::layers";
inline constexpr std::string_view kFinalSnapshot = "final";

// One layer to apply, bottom first.
struct LayerSource {
  std::string diff_id;  // "sha256:" + 64 hex
  std::filesystem::path blob;
  LayerCompression compression = LayerCompression::gzip;
};

class LayerStoreError : public Error {
 public:
  enum class Kind {
    invalid_digest,
    zfs,
    unpack,
    parent_not_sealed,
    empty_image,
    invalid_chain_hex
  };

  // The ChainIdError text.
  static LayerStoreError invalid_digest(const ChainIdError& error);
  // The ZfsError text and cause.
  static LayerStoreError zfs(const ZfsError& error);
  // "failed to unpack layer (diff id <d>) into dataset '<ds>': <UnpackError text>"
  static LayerStoreError unpack(const UnpackError& error, std::string diff_id, std::string dataset);
  // "parent layer dataset '<ds>' is missing its @final snapshot; the parent layer was never
  // fully applied"
  static LayerStoreError parent_not_sealed(std::string dataset);
  // "cannot apply an image with zero layers"
  static LayerStoreError empty_image();
  // "invalid layer chain id <quoted input>: <reason>"
  static LayerStoreError invalid_chain_hex(std::string_view input, std::string reason);

  Kind kind() const noexcept { return kind_; }
  // The wrapped ZfsError of kind zfs; null otherwise.
  const ZfsError* zfs_error() const noexcept { return zfs_ ? &*zfs_ : nullptr; }

 private:
  LayerStoreError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::optional<ZfsError> zfs_;
};

// One layer dataset as listed.
struct LayerOnDisk {
  std::string chain;                  // the dataset's name below the layers root
  std::optional<std::string> parent;  // the parent chain, from the clone origin
  std::uint64_t used = 0;             // the dataset's bytes plus its snapshots'
  bool sealed = false;                // holds the snapshot "final"
  friend bool operator==(const LayerOnDisk&, const LayerOnDisk&) = default;
};

// Exactly 64 characters 0-9a-f; throws LayerStoreError::invalid_chain_hex.
void validate_chain_hex(std::string_view text);

// The parent chain named by a clone origin "<prefix><hex>@final", or none.
std::optional<std::string> parent_chain_of(std::string_view prefix, std::string_view origin);

class LayerStore {
 public:
  LayerStore(Zfs zfs, std::string root);

  const std::string& root() const noexcept { return root_; }

  // Applies the layers bottom up; answers the top layer's chain once every layer is sealed.
  // Throws LayerStoreError.
  boost::asio::awaitable<ChainId> apply_image(std::vector<LayerSource> layers) const;
  // One layer, under its chain's gate and inside its "layer_apply" span.
  boost::asio::awaitable<void> ensure_layer(ChainId chain, std::optional<ChainId> parent,
                                            LayerSource layer) const;
  // The steps of one layer. `gate` is the held gate of the chain (may be empty): the blocking
  // unpack keeps a share of it, so a gate outlives an abandoned apply until its unpack ended.
  boost::asio::awaitable<void> ensure_layer_inner(const ChainId& chain,
                                                  const std::optional<ChainId>& parent,
                                                  const LayerSource& layer,
                                                  const logging::Span& span,
                                                  std::shared_ptr<AsyncMutex::Guard> gate) const;

  std::shared_ptr<AsyncMutex> gate_for(const std::string& chain_hex) const;
  // The chains whose gates are held at this moment, in byte order.
  std::set<std::string> applying_now() const;

  // Destroys one layer dataset (recursively). Throws LayerStoreError.
  boost::asio::awaitable<void> destroy(std::string chain_hex) const;
  // The layer datasets, ordered by chain; empty when the layers root does not exist.
  boost::asio::awaitable<std::vector<LayerOnDisk>> list() const;

 private:
  std::string dataset_of(std::string_view chain_hex) const;

  Zfs zfs_;
  std::string root_;
  struct Gates {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<AsyncMutex>> by_chain;
  };
  std::shared_ptr<Gates> gates_;
};

}  // namespace vorn::storage
