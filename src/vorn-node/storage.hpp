// The ZFS-backed parts: the volume store and the listing of the space datasets use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/container.hpp"

namespace vorn::node {

using VolumeLabels = std::map<std::string, std::string>;

// The label of an anonymous volume (the engine API's own): a volume prune of API 1.42 and later
// takes only those unless asked for all, and a container's removal with its volumes (`rm -v`,
// `run --rm`) takes them.
inline constexpr std::string_view kAnonymousVolumeLabel = "com.docker.volume.anonymous";

struct VolumeEntry {
  std::string name;
  std::filesystem::path mountpoint;
  VolumeLabels labels;

  bool anonymous() const { return labels.contains(std::string(kAnonymousVolumeLabel)); }
};

// The volumes `mounts` name: the sources of its mounts of type volume.
inline std::set<std::string> named_volumes(const std::vector<core::Mount>& mounts) {
  std::set<std::string> out;
  for (const core::Mount& mount : mounts) {
    if (mount.type == core::MountType::Volume && mount.source) out.insert(*mount.source);
  }
  return out;
}

class VolumeStoreError : public Error {
 public:
  enum class Kind { Zfs, InvalidName, InUse, NotFound };
  VolumeStoreError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class VolumeStore {
 public:
  virtual ~VolumeStore() = default;
  // Creates the volume's dataset with `labels` when it is missing (an existing volume keeps its
  // own); its mountpoint. Throws VolumeStoreError.
  virtual boost::asio::awaitable<std::filesystem::path> ensure(std::string name,
                                                               VolumeLabels labels) const = 0;
  // The volumes, in the listing's order. Throws VolumeStoreError.
  virtual boost::asio::awaitable<std::vector<VolumeEntry>> list() const = 0;
  // Throws VolumeStoreError (NotFound, InUse, ...).
  virtual boost::asio::awaitable<void> remove(std::string name) const = 0;
  // The name of the volumes root dataset.
  virtual std::string root() const = 0;
};

// One row of a space listing.
struct DatasetSpace {
  std::string name;
  std::optional<std::string> origin;
  std::uint64_t used = 0;
};

class SpaceListing {
 public:
  virtual ~SpaceListing() = default;
  // The dataset, its snapshots and its descendants two levels deep. Throws on any failure.
  virtual boost::asio::awaitable<std::vector<DatasetSpace>> list_space(
      std::string dataset) const = 0;
};

}  // namespace vorn::node
