/*
 * Locking moves the pool's single permit into a Guard, whose destruction gives it back, so no
 * separate unlock exists.
 */
#include "vorn-base/async/async_mutex.hpp"

namespace vorn {

AsyncMutex::AsyncMutex() = default;

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A cancelled wait throws here, before a Guard exists, so nothing needs releasing.
  Permits::Permit permit = co_await permit_.acquire();
  co_return Guard(std::move(permit));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = permit_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

bool AsyncMutex::is_locked() const { return permit_.available() == 0; }

}  // namespace vorn
