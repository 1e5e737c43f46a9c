/*
 * Waits for one interval tick, turning a system_error from the wait, or cancellation seen before
 * or after it, into false.
 */
#include "vorn-base/async/next_tick.hpp"

#include <boost/system/system_error.hpp>

namespace vorn {

boost::asio::awaitable<bool> next_tick(Interval& ticks, const CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  try {
    co_await with_cancellation(token, ticks.tick());
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return !token.is_cancelled();
}

}  // namespace vorn
