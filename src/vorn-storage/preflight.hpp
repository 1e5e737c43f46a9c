// The storage preflight: before the node runtime is built, make sure the root dataset exists and
// holds its five children (raft, images, layers, containers, volumes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "vorn-base/error.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::storage {

inline constexpr std::string_view kPreflightTarget = "vorn_storage::preflight";

// The children of the root dataset, in the order they are checked and created.
inline constexpr std::string_view kRootChildren[] = {"raft", "images", "layers", "containers",
                                                     "volumes"};

class PreflightError : public Error {
 public:
  enum class Kind { root_dataset_missing, zfs };

  // "ZFS root dataset '<d>' does not exist; create it with: zfs create -o mountpoint=<m> <d>"
  static PreflightError root_dataset_missing(const std::string& dataset,
                                             const std::string& suggested_mountpoint);
  // The ZfsError's text and cause, unchanged.
  static PreflightError zfs(const ZfsError& error);

  Kind kind() const noexcept { return kind_; }

 private:
  PreflightError(Kind kind, std::string message, std::exception_ptr cause)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// Checks the root dataset and creates its missing children; answers the root's mountpoint.
// Throws PreflightError.
boost::asio::awaitable<std::string> preflight(const Zfs& zfs, std::string root,
                                              std::string suggested_mountpoint);

}  // namespace vorn::storage
