/*
 * Passes the current core from a publisher to concurrent readers under a shared mutex, and carries
 * requests the other way through a one-place queue. A reader's shared pointer keeps its core alive
 * after a later publish replaces it.
 */
#include "vorn-role/cluster_slot.hpp"

#include <mutex>

namespace vorn::role {

std::pair<std::shared_ptr<ClusterSlot>, ControlReceiver> ClusterSlot::create() {
  auto [sender, receiver] = AsyncQueue<ControlRequest>::bounded(1);
  return {std::make_shared<ClusterSlot>(std::move(sender)), std::move(receiver)};
}

boost::asio::awaitable<tl::expected<void, std::string>> ClusterSlot::control(
    ControlRequest request) const {
  const bool queued = co_await control_.send(std::move(request));
  if (!queued) co_return tl::unexpected(std::string(kDaemonShuttingDown));
  co_return tl::expected<void, std::string>();
}

void ClusterSlot::publish(std::shared_ptr<const ClusterCore> next) {
  // Declared outside the locked block so that, if this was the last reference, the old core is
  // destroyed after the mutex is released.
  std::shared_ptr<const ClusterCore> previous;
  {
    const std::unique_lock lock(mutex_);
    previous = std::exchange(published_, std::move(next));
  }
}

std::shared_ptr<const ClusterCore> ClusterSlot::current() const {
  const std::shared_lock lock(mutex_);
  return published_;
}

}  // namespace vorn::role
