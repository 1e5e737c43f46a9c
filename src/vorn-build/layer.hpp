// Layer packing: the difference of two inventories as a gzip tar layer with its digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorn-base/error.hpp"
#include "vorn-build/inventory.hpp"

namespace vorn::build {

struct LayerBlob {
  std::string diff_id;  // sha256: of the tar
  std::string digest;   // sha256: of the gzip bytes
  std::string bytes;
  std::uint64_t size = 0;
};

class LayerError : public Error {
 public:
  enum class Kind : std::uint8_t { Packing, MissingEntry, Tar };
  // "packing {path}: {error}", the path quoted.
  static LayerError packing(const std::string& path, std::string_view error);
  // "diff entry {path} is missing from the inventory"
  static LayerError missing_entry(const std::string& path);
  // "layer tar: {error}"
  static LayerError tar(std::string_view error);
  Kind kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }

 private:
  LayerError(Kind kind, std::string message, std::string path)
      : Error(std::move(message)), kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::string path_;
};

// Nothing when the diff is empty. Throws LayerError.
std::optional<LayerBlob> build_layer(const std::string& rootfs, const Diff& diff,
                                     const Inventory& after);
// The same, its failure as the builder's Layer error.
std::optional<LayerBlob> pack_layer(const std::string& rootfs, const Diff& diff,
                                    const Inventory& after);

// "CharDevice" and so on: the variant name of an entry kind.
std::string_view entry_kind_variant(EntryKind kind) noexcept;

}  // namespace vorn::build
