/*
 * Creates, destroys and lists the ZFS datasets that serve as task root file systems. A task id is
 * validated before it becomes the last part of a dataset name, and the dataset names are the only
 * record kept here: list recovers the ids from them. ZfsError is caught around each tool call and
 * rethrown as ContainerFsError, so callers handle one error type.
 */
#include "vorn-storage/container_fs.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/naming.hpp"
#include "vorn-storage/layers.hpp"

namespace vorn::storage {

ContainerFsError ContainerFsError::invalid_task_id(std::string_view id, std::string reason) {
  return ContainerFsError(Kind::invalid_task_id,
                          fmt::format("invalid task id {}: {}", quoted(id), reason));
}

// Message and cause go to the base class, and the whole error is kept as well, so zfs_error() is
// non-null for errors made here and null for an invalid task id.
ContainerFsError ContainerFsError::zfs(const ZfsError& error) {
  ContainerFsError e(Kind::zfs, error.message(), error.cause());
  e.zfs_ = error;
  return e;
}

void validate_task_id(std::string_view id) {
  if (auto reason = core::naming::identifier_rule_violation(id, "task id is empty")) {
    throw ContainerFsError::invalid_task_id(id, std::move(*reason));
  }
}

// The strings are taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle once it suspends. An invalid id throws when the result is awaited,
// before any ZFS call.
boost::asio::awaitable<std::string> ContainerFsStore::create(std::string task_id,
                                                             std::string layer_parent,
                                                             std::string top_chain_hex) const {
  validate_task_id(task_id);
  const std::string dataset = fmt::format("{}/{}", parent_, task_id);
  const std::string source = fmt::format("{}/{}@{}", layer_parent, top_chain_hex, kFinalSnapshot);
  const logging::Span span(
      "container_fs_create",
      {{"task_id", task_id}, {"dataset", dataset}, {"image_top", top_chain_hex}});
  std::string mountpoint;
  try {
    co_await zfs_.clone_snapshot(source, dataset);
    mountpoint = co_await zfs_.mountpoint_of(dataset);
  } catch (const ZfsError& e) {
    throw ContainerFsError::zfs(e);
  }
  VORN_INFO(kContainerFsTarget)
      .in(span)
      .field("mountpoint", mountpoint)
      .message("container rootfs created");
  co_return mountpoint;
}

boost::asio::awaitable<void> ContainerFsStore::destroy(std::string task_id) const {
  validate_task_id(task_id);
  const std::string dataset = fmt::format("{}/{}", parent_, task_id);
  const logging::Span span("container_fs_destroy", {{"task_id", task_id}, {"dataset", dataset}});
  try {
    co_await zfs_.destroy(dataset, true);
  } catch (const ZfsError& e) {
    throw ContainerFsError::zfs(e);
  }
  VORN_INFO(kContainerFsTarget).in(span).message("container rootfs destroyed");
}

boost::asio::awaitable<std::vector<std::string>> ContainerFsStore::list() const {
  std::vector<DatasetInfo> rows;
  try {
    rows = co_await zfs_.list_children(parent_);
  } catch (const ZfsError& e) {
    throw ContainerFsError::zfs(e);
  }
  // The slash is part of the prefix: with parent "tank/c", "tank/c/t1" gives "t1", while "tank/c"
  // itself and "tank/c2/t1" are left out.
  const std::string prefix = fmt::format("{}/", parent_);
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    if (row.name.starts_with(prefix)) ids.push_back(row.name.substr(prefix.size()));
  }
  co_return ids;
}

}  // namespace vorn::storage
