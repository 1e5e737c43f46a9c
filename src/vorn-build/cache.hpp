// The build cache: every step's key (the chain id below it and the step's inputs), and the
// entries and layer blobs stored under those keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-build/executor.hpp"
#include "vorn-build/inventory.hpp"

namespace vorn::build {

// The inputs of a step as a JSON object (keys in byte order). Throws BuildError (CopyRead,
// CopyOutside, Io).
nlohmann::json payload_of(const StepContext& ctx, const PlannedStep& step);

// sha256_hex of {"parent": <parent>, "step": <payload>} in compact JSON.
std::string cache_key(std::string_view parent, const nlohmann::json& payload);

// The chain id ("sha256:...") of the last of `diff_ids`, or "" without layers. Throws
// BuildError Command for an invalid diff id.
std::string base_chain_id(const std::vector<std::string>& diff_ids);
// The chain id of `diff_id` on top of `parent` ("" for none). Throws BuildError Command.
std::string chain_id(std::string_view parent, std::string_view diff_id);

// The inventory with its paths as text (invalid UTF-8 replaced), and back.
using WireInventory = std::map<std::string, Entry>;
WireInventory inventory_to_wire(const Inventory& inventory);
Inventory inventory_from_wire(const WireInventory& wire);

struct CacheEntry {
  std::string instruction;
  std::optional<std::string> diff_id;
  std::optional<std::string> blob_digest;
  std::uint64_t size = 0;
  WireInventory inventory;
  friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

// The entry file: indented JSON, keys in declared order. Throws vorn::Error for a link target
// that is not UTF-8.
std::string cache_entry_to_json(const CacheEntry& entry);
// Throws json::JsonError.
CacheEntry cache_entry_from_json(std::string_view text);

// Writes `bytes` to a temporary file of this writer beside `path` (<name>.<pid>.<n>.tmp),
// flushes it and renames it over `path`: two writers of one key never mix their bytes, and a
// crash leaves either the old file or the whole new one. Throws std::system_error.
void write_atomic(const std::string& path, std::string_view bytes);

class BuildCache {
 public:
  explicit BuildCache(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const noexcept { return dir_; }

  // The entry of `key`, or nothing (a missing, unreadable, unparseable or blob-less entry;
  // the last two logged as WARN). Never throws.
  std::optional<CacheEntry> load(const std::string& key) const;
  // The blob first, then the entry. Throws std::system_error or vorn::Error.
  void store(const std::string& key, const CacheEntry& entry,
             std::optional<std::string_view> blob) const;
  std::string blob_path(const std::string& key) const;
  std::string entry_path(const std::string& key) const;
  // Whether the stored blob's SHA-256 is the entry's blob digest (read whole, in chunks).
  bool blob_matches(const std::string& key, const CacheEntry& entry) const;

  // The creation time an image of the content `key` names was first packaged with: a build whose
  // every step came from the cache makes the same image again. Nothing for an unknown, unreadable
  // or malformed record (the last logged as WARN). Never throws.
  std::optional<std::chrono::system_clock::time_point> image_time(const std::string& key) const;
  // Remembers `time` (whole seconds) for `key`. Throws std::system_error.
  void store_image_time(const std::string& key, std::chrono::system_clock::time_point time) const;

 private:
  std::string dir_;
};

}  // namespace vorn::build
