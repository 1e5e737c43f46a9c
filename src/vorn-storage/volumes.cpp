/*
 * Keeps named volumes as ZFS datasets directly under parent_, with their labels stored as JSON
 * text in one dataset property. Creating and removing both validate the name, join it to parent_
 * and ask zfs_ whether the dataset exists before changing anything. Listing goes the other way,
 * turning dataset rows back into names, mountpoints and labels. ZfsError is caught in each
 * operation and rethrown as VolumeStoreError, so callers handle one error type for ZFS failures.
 */
#include "vorn-storage/volumes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/naming.hpp"
#include "vorn-storage/container_fs.hpp"

namespace vorn::storage {

VolumeStoreError VolumeStoreError::invalid_name(std::string_view name, std::string reason) {
  return VolumeStoreError(Kind::invalid_name,
                          fmt::format("invalid volume name {}: {}", quoted(name), reason));
}

// Carries the same kind as a bad name, so only the message tells the two apart.
VolumeStoreError VolumeStoreError::invalid_labels(std::string_view name, std::string reason) {
  return VolumeStoreError(Kind::invalid_name,
                          fmt::format("invalid labels for volume {}: {}", quoted(name), reason));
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

// Keeps a copy of the ZfsError beside its message and cause, so a caller can still inspect the
// underlying failure.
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

namespace {

// Matches on the command's stderr text, so a change in ZFS's wording would turn a lost creation
// race into an error.
bool says_already_exists(const ZfsError& error) {
  return error.kind() == ZfsError::Kind::command_failed &&
         error.stderr_text().find("dataset already exists") != std::string::npos;
}

// The labels as the property keeps them; none when there are none.
Properties label_properties(std::string_view name, const VolumeLabels& labels) {
  if (labels.empty()) return {};
  std::string text = nlohmann::json(labels).dump();
  // The limit applies to the serialized text, so quotes, braces and escapes count too: one label
  // a=b becomes {"a":"b"}, which is 9 bytes.
  if (text.size() > kMaxPropertyBytes) {
    throw VolumeStoreError::invalid_labels(
        name, fmt::format("they take {} bytes, at most {}", text.size(), kMaxPropertyBytes));
  }
  return {{std::string(kLabelsProperty), std::move(text)}};
}

// The labels the property holds; a value that is not an object of texts reads as none.
VolumeLabels parsed_labels(std::string_view volume, const std::optional<std::string>& value) {
  if (!value) return {};
  try {
    // Malformed JSON and JSON of the wrong shape, such as [1], both throw here and end in the same
    // warning, so one damaged property cannot fail a whole listing.
    return nlohmann::json::parse(*value).get<VolumeLabels>();
  } catch (const nlohmann::json::exception& e) {
    VORN_WARN(kVolumesTarget)
        .field("volume", std::string(volume))
        .field("error", std::string(e.what()))
        .message("volume labels are not a JSON object of texts; listing none");
    return {};
  }
}

}  // namespace

// Returns the mountpoint whether the volume was just made or was already there. The arguments are
// taken by value because the coroutine still needs them after it suspends.
boost::asio::awaitable<std::string> VolumeStore::ensure(std::string name,
                                                        VolumeLabels labels) const {
  validate_name(name);
  const std::string dataset = fmt::format("{}/{}", parent_, name);
  // The parent path and the slash count as well: with a 12-byte parent_, the name may have at most
  // 242 bytes.
  if (dataset.size() > kMaxDatasetNameBytes) {
    throw VolumeStoreError::invalid_name(
        name, fmt::format("its dataset {} would be {} bytes, at most {}", vorn::quoted(dataset),
                          dataset.size(), kMaxDatasetNameBytes));
  }
  // Built before the existence check, so oversized labels are refused even for an existing volume.
  // Labels are written only on creation; an existing volume keeps the ones it has.
  Properties properties = label_properties(name, labels);
  const logging::Span span("volume_ensure", {{"volume", name}, {"dataset", dataset}});
  try {
    if (!co_await zfs_.dataset_exists(dataset)) {
      // The inner try covers creation alone. Anything it rethrows still reaches the outer catch
      // and leaves as a VolumeStoreError.
      try {
        co_await zfs_.create(dataset, std::move(properties));
        VORN_INFO(kVolumesTarget).in(span).message("volume created");
      } catch (const ZfsError& e) {
        // Two tasks (or a task and a create) that name a fresh volume both find it missing: the
        // one that comes second uses the volume the first made.
        if (!says_already_exists(e)) throw;
        VORN_DEBUG(kVolumesTarget).in(span).message("volume made meanwhile by another creator");
      }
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
    // A busy dataset is recognised by its stderr text and gets its own kind, so callers can tell a
    // volume still in use from other ZFS failures.
    if (e.kind() == ZfsError::Kind::command_failed &&
        e.stderr_text().find("dataset is busy") != std::string::npos) {
      throw VolumeStoreError::in_use(name, dataset);
    }
    throw VolumeStoreError::zfs(e);
  }
  VORN_INFO(kVolumesTarget).in(span).message("volume destroyed");
}

boost::asio::awaitable<std::vector<VolumeInfo>> VolumeStore::list() const {
  std::vector<DatasetPropertyInfo> rows;
  try {
    rows = co_await zfs_.list_children_with(parent_, std::string(kLabelsProperty));
  } catch (const ZfsError& e) {
    throw VolumeStoreError::zfs(e);
  }
  // The trailing slash matters: for parent tank/vols, the row tank/vols itself fails the prefix
  // test, while tank/vols/db yields the name db.
  const std::string prefix = fmt::format("{}/", parent_);
  std::vector<VolumeInfo> volumes;
  for (auto& row : rows) {
    if (!row.name.starts_with(prefix)) continue;
    std::string name = row.name.substr(prefix.size());
    // A volume without a mountpoint is left out with a warning, so every entry returned has a
    // path.
    if (!row.mountpoint) {
      VORN_WARN(kVolumesTarget)
          .field("volume", name)
          .field("dataset", row.name)
          .message("volume dataset has no mountpoint; skipping");
      continue;
    }
    // Must come before the push below, which moves name away.
    VolumeLabels labels = parsed_labels(name, row.value);
    volumes.push_back(VolumeInfo{std::move(name), std::move(*row.mountpoint), std::move(labels)});
  }
  co_return volumes;
}

}  // namespace vorn::storage
