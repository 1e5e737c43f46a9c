// The wait of a periodic loop:
//
//   Interval ticks(clock, period);
//   while (co_await next_tick(ticks, token)) co_await one_pass();
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"

namespace vorn {

// The interval's next tick; false once `token` is cancelled (checked before the wait too).
boost::asio::awaitable<bool> next_tick(Interval& ticks, const CancellationToken& token);

}  // namespace vorn
