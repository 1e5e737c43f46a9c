/*
 * Holds the running node's context in a shared cell behind a reader-writer lock. Readers leave
 * with a copy, so they keep a usable context after the slot is replaced or cleared.
 */
#include "vorn-cluster/manager_slot.hpp"

#include <fmt/format.h>

#include <mutex>

namespace vorn::cluster {

tl::expected<transport::PeerChannels, proto::Status> ManagerContext::require_channels(
    std::string_view purpose) const {
  if (channels) return *channels;
  return tl::make_unexpected(proto::Status(
      proto::StatusCode::kFailedPrecondition,
      fmt::format("{} needs the internal gRPC transport, but this node runs without one (no "
                  "listen address and no mTLS identity): it is a single-node cluster",
                  purpose)));
}

ManagerSlot::ManagerSlot() : cell_(std::make_shared<Cell>()) {}

void ManagerSlot::install(ManagerContext context) const {
  // Declared before the lock and so destroyed after it is released. The old context's destructors
  // then run without the mutex held, and cannot stall or deadlock other users of the slot.
  std::optional<ManagerContext> old;
  std::unique_lock lock(cell_->mutex);
  old = std::move(cell_->context);
  cell_->context = std::move(context);
}

void ManagerSlot::clear() const {
  std::optional<ManagerContext> old;
  std::unique_lock lock(cell_->mutex);
  old = std::move(cell_->context);
  // Moving from an optional leaves it engaged, so without this reset get() would return a
  // hollowed-out context.
  cell_->context.reset();
}

std::optional<ManagerContext> ManagerSlot::get() const {
  std::shared_lock lock(cell_->mutex);
  return cell_->context;
}

tl::expected<ManagerContext, proto::Status> ManagerSlot::require(std::string_view operation) const {
  // A single get() serves both the check and the result, so a concurrent clear cannot come between
  // them.
  auto context = get();
  if (context) return std::move(*context);
  return tl::make_unexpected(proto::Status(
      proto::StatusCode::kUnavailable,
      fmt::format("this manager's raft node is not started yet, so {} cannot be served: retry "
                  "once the node has joined the cluster",
                  operation)));
}

}  // namespace vorn::cluster
