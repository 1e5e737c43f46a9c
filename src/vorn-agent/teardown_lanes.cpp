#include "vorn-agent/teardown_lanes.hpp"

namespace vorn::agent {

boost::asio::awaitable<AsyncMutex::Guard> TeardownLanes::enter() {
  for (AsyncMutex& lane : lanes_) {
    if (auto guard = lane.try_lock()) co_return std::move(*guard);
  }
  // Every lane is taken: the waits are dealt to the lanes in turn, so that none queues longer
  // than the others.
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  co_return co_await lanes_[turn].lock();
}

}  // namespace vorn::agent
