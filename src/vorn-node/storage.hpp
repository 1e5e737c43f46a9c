// The ZFS-backed parts: the volume store and the listing of the space datasets use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/error.hpp"

namespace vorn::node {

struct VolumeEntry {
  std::string name;
  std::filesystem::path mountpoint;
};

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
  // Creates the volume's dataset when it is missing; its mountpoint. Throws VolumeStoreError.
  virtual boost::asio::awaitable<std::filesystem::path> ensure(std::string name) const = 0;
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
