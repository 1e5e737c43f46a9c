// Task root file systems: each task gets a writable ZFS clone of its image's sealed top layer,
// <parent>/<task id>, destroyed again when the task is removed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::storage {

inline constexpr std::string_view kContainerFsTarget = "vorn_storage::container_fs";

class ContainerFsError : public Error {
 public:
  enum class Kind { invalid_task_id, zfs };

  // "invalid task id <quoted id>: <reason>"
  static ContainerFsError invalid_task_id(std::string_view id, std::string reason);
  // The ZfsError text and cause.
  static ContainerFsError zfs(const ZfsError& error);

  Kind kind() const noexcept { return kind_; }
  const ZfsError* zfs_error() const noexcept { return zfs_ ? &*zfs_ : nullptr; }

 private:
  ContainerFsError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::optional<ZfsError> zfs_;
};

// Throws ContainerFsError::invalid_task_id.
void validate_task_id(std::string_view id);

class ContainerFsStore {
 public:
  ContainerFsStore(Zfs zfs, std::string parent)
      : zfs_(std::move(zfs)), parent_(std::move(parent)) {}

  const std::string& parent() const noexcept { return parent_; }

  // Clones <layer_parent>/<top_chain_hex>@final to <parent>/<task id>; answers its mountpoint.
  boost::asio::awaitable<std::string> create(std::string task_id, std::string layer_parent,
                                             std::string top_chain_hex) const;
  // Destroys the task's root file system recursively (no existence check).
  boost::asio::awaitable<void> destroy(std::string task_id) const;
  // The task ids of the existing root file systems, in the tool's order.
  boost::asio::awaitable<std::vector<std::string>> list() const;

 private:
  Zfs zfs_;
  std::string parent_;
};

}  // namespace vorn::storage
