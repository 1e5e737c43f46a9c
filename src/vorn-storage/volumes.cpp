#include "vorn-storage/volumes.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/naming.hpp"
#include "vorn-storage/container_fs.hpp"

namespace vorn::storage {

VolumeStoreError VolumeStoreError::invalid_name(std::string_view name, std::string reason) {
  return VolumeStoreError(Kind::invalid_name,
                          fmt::format("invalid volume name {}: {}", quoted(name), reason));
}

VolumeStoreError VolumeStoreError::not_found(std::string_view name) {
  return VolumeStoreError(Kind::not_found, fmt::format("volume '{}' does not exist", name));
}

VolumeStoreError VolumeStoreError::in_use(std::string_view name, std::string_view dataset) {
  return VolumeStoreError(
      Kind::in_use,
      fmt::format("volume '{}' is in use (zfs reported dataset '{}' busy); remove the tasks "
                  "mounting it first",
                  name, dataset));
}

VolumeStoreError VolumeStoreError::zfs(const ZfsError& error) {
  VolumeStoreError e(Kind::zfs, error.message(), error.cause());
  e.zfs_ = error;
  return e;
}

void validate_name(std::string_view name) {
  if (auto reason = core::naming::volume_name_violation(name)) {
    throw VolumeStoreError::invalid_name(name, std::move(*reason));
  }
}

// ZFS refuses a dataset name longer than this (its ZFS_MAX_DATASET_NAME_LEN less the NUL).
constexpr std::size_t kMaxDatasetNameBytes = 255;

boost::asio::awaitable<std::string> VolumeStore::ensure(std::string name) const {
  validate_name(name);
  const std::string dataset = fmt::format("{}/{}", parent_, name);
  if (dataset.size() > kMaxDatasetNameBytes) {
    throw VolumeStoreError::invalid_name(
        name, fmt::format("its dataset {} would be {} bytes, at most {}", vorn::quoted(dataset),
                          dataset.size(), kMaxDatasetNameBytes));
  }
  const logging::Span span("volume_ensure", {{"volume", name}, {"dataset", dataset}});
  try {
    if (!co_await zfs_.dataset_exists(dataset)) {
      co_await zfs_.create(dataset);
      VORN_INFO(kVolumesTarget).in(span).message("volume created");
    }
    co_return co_await zfs_.mountpoint_of(dataset);
  } catch (const ZfsError& e) {
    throw VolumeStoreError::zfs(e);
  }
}

boost::asio::awaitable<void> VolumeStore::remove(std::string name) const {
  validate_name(name);
  const std::string dataset = fmt::format("{}/{}", parent_, name);
  const logging::Span span("volume_remove", {{"volume", name}, {"dataset", dataset}});
  try {
    if (!co_await zfs_.dataset_exists(dataset)) throw VolumeStoreError::not_found(name);
    co_await zfs_.destroy(dataset, true);
  } catch (const ZfsError& e) {
    if (e.kind() == ZfsError::Kind::command_failed &&
        e.stderr_text().find("dataset is busy") != std::string::npos) {
      throw VolumeStoreError::in_use(name, dataset);
    }
    throw VolumeStoreError::zfs(e);
  }
  VORN_INFO(kVolumesTarget).in(span).message("volume destroyed");
}

boost::asio::awaitable<std::vector<VolumeInfo>> VolumeStore::list() const {
  std::vector<DatasetInfo> rows;
  try {
    rows = co_await zfs_.list_children(parent_);
  } catch (const ZfsError& e) {
    throw VolumeStoreError::zfs(e);
  }
  const std::string prefix = fmt::format("{}/", parent_);
  std::vector<VolumeInfo> volumes;
  for (auto& row : rows) {
    if (!row.name.starts_with(prefix)) continue;
    std::string name = row.name.substr(prefix.size());
    if (!row.mountpoint) {
      VORN_WARN(kVolumesTarget)
          .field("volume", name)
          .field("dataset", row.name)
          .message("volume dataset has no mountpoint; skipping");
      continue;
    }
    volumes.push_back(VolumeInfo{std::move(name), std::move(*row.mountpoint)});
  }
  co_return volumes;
}

}  // namespace vorn::storage
