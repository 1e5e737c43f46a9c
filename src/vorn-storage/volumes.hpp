// Named volumes: one ZFS dataset <parent>/<name> per volume, its labels in the dataset's user
// property "vorn:labels" (a JSON object). Whether a volume is mounted is ZFS's to say (a dataset
// mounted into a jail cannot be destroyed); the store keeps no other records.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::storage {

inline constexpr std::string_view kVolumesTarget = "vorn_storage::volumes";
// The user property that keeps a volume's labels.
inline constexpr std::string_view kLabelsProperty = "vorn:labels";
// The longest value zfs keeps in a property.
inline constexpr std::size_t kMaxPropertyBytes = 8191;

using VolumeLabels = std::map<std::string, std::string>;

struct VolumeInfo {
  std::string name;
  std::string mountpoint;
  VolumeLabels labels;
  friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

class VolumeStoreError : public Error {
 public:
  enum class Kind { invalid_name, not_found, in_use, zfs };

  // "invalid volume name <quoted name>: <reason>"
  static VolumeStoreError invalid_name(std::string_view name, std::string reason);
  // "invalid labels for volume <quoted name>: <reason>", of the kind invalid_name (a bad request)
  static VolumeStoreError invalid_labels(std::string_view name, std::string reason);
  // "volume '<name>' does not exist"
  static VolumeStoreError not_found(std::string_view name);
  // "volume '<name>' is in use (zfs reported dataset '<ds>' busy); remove the tasks mounting it
  // first"
  static VolumeStoreError in_use(std::string_view name, std::string_view dataset);
  // The ZfsError text and cause.
  static VolumeStoreError zfs(const ZfsError& error);

  Kind kind() const noexcept { return kind_; }
  const ZfsError* zfs_error() const noexcept { return zfs_ ? &*zfs_ : nullptr; }

 private:
  VolumeStoreError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::optional<ZfsError> zfs_;
};

// Throws VolumeStoreError::invalid_name.
void validate_name(std::string_view name);

class VolumeStore {
 public:
  VolumeStore(Zfs zfs, std::string parent) : zfs_(std::move(zfs)), parent_(std::move(parent)) {}

  const std::string& parent() const noexcept { return parent_; }

  // Creates the volume with `labels` when it is missing (an existing one keeps its own, and one
  // another creator makes at the same time is that volume); answers its mountpoint. Throws
  // VolumeStoreError.
  boost::asio::awaitable<std::string> ensure(std::string name, VolumeLabels labels = {}) const;
  boost::asio::awaitable<void> remove(std::string name) const;
  // The volumes with a usable mountpoint and their labels, in the tool's order.
  boost::asio::awaitable<std::vector<VolumeInfo>> list() const;

 private:
  Zfs zfs_;
  std::string parent_;
};

}  // namespace vorn::storage
