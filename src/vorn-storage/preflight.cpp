/*
 * Checks that the root dataset exists, reads its mountpoint and creates whichever fixed children
 * are missing. The public function wraps these steps in log records and turns zfs errors into
 * preflight errors.
 */
#include "vorn-storage/preflight.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"

namespace vorn::storage {

PreflightError PreflightError::root_dataset_missing(const std::string& dataset,
                                                    const std::string& suggested_mountpoint) {
  // No lower error lies behind this one, hence the null cause. The dataset fills the first and
  // last placeholder, so the text ends in a command ready to be run.
  return PreflightError(
      Kind::root_dataset_missing,
      fmt::format("ZFS root dataset '{}' does not exist; create it with: zfs create -o "
                  "mountpoint={} {}",
                  dataset, suggested_mountpoint, dataset),
      nullptr);
}

PreflightError PreflightError::zfs(const ZfsError& error) {
  return PreflightError(Kind::zfs, error.message(), error.cause());
}

namespace {

boost::asio::awaitable<std::string> run_preflight(const Zfs& zfs, const std::string& root,
                                                  const std::string& suggested_mountpoint) {
  if (!co_await zfs.dataset_exists(root)) {
    throw PreflightError::root_dataset_missing(root, suggested_mountpoint);
  }
  // Read before the loop, so a root whose mountpoint cannot be read fails before a child is
  // created.
  std::string mountpoint = co_await zfs.mountpoint_of(root);
  for (std::string_view child : kRootChildren) {
    const std::string dataset = fmt::format("{}/{}", root, child);
    // Existing children are left alone, so a run that failed halfway can simply be repeated.
    if (co_await zfs.dataset_exists(dataset)) {
      VORN_DEBUG(kPreflightTarget).field("dataset", dataset).message("dataset present");
    } else {
      VORN_INFO(kPreflightTarget).field("dataset", dataset).message("dataset missing, creating");
      co_await zfs.create(dataset);
    }
  }
  co_return mountpoint;
}

}  // namespace

boost::asio::awaitable<std::string> preflight(const Zfs& zfs, std::string root,
                                              std::string suggested_mountpoint) {
  VORN_INFO(kPreflightTarget).field("root_dataset", root).message("running storage preflight");
  std::string mountpoint;
  try {
    mountpoint = co_await run_preflight(zfs, root, suggested_mountpoint);
  } catch (const ZfsError& e) {
    // Only zfs errors are wrapped; the missing-root error is already a PreflightError and passes
    // this handler by.
    throw PreflightError::zfs(e);
  }
  VORN_INFO(kPreflightTarget)
      .field("root_dataset", root)
      .field("root_mountpoint", mountpoint)
      .message("storage preflight complete");
  co_return mountpoint;
}

}  // namespace vorn::storage
