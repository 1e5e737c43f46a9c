// for_each_bounded: runs `each(i)` for every i below `count`, at most `at_once` of them at a time,
// as coroutines on one strand of the caller's executor. The runs may share state without a lock
// (only their waits overlap), and a bound keeps a batch of a thousand from starting a thousand
// tool runs at once.
//
//   co_await for_each_bounded(tasks.size(), 16, [&](std::size_t i) { return remove(tasks[i]); });
//
// Every run is made, whatever another one threw; once all have ended, the exception of the lowest
// index that threw is rethrown. `each` must return boost::asio::awaitable<void>.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <vector>

#include "vorn-base/assert.hpp"

namespace vorn {

template <class Each>
boost::asio::awaitable<void> for_each_bounded(std::size_t count, std::size_t at_once, Each each) {
  namespace asio = boost::asio;
  VORN_ASSERT(at_once > 0, "for_each_bounded needs room for at least one run");
  if (count == 0) co_return;
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::size_t next = 0;
  std::vector<std::exception_ptr> failures(count);
  const auto worker = [&]() -> asio::awaitable<void> {
    while (next < count) {
      const std::size_t i = next++;
      try {
        co_await each(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  using Run = decltype(asio::co_spawn(strand, worker(), asio::deferred));
  std::vector<Run> runs;
  for (std::size_t k = 0; k < std::min(at_once, count); ++k) {
    runs.push_back(asio::co_spawn(strand, worker(), asio::deferred));
  }
  const auto [order, errors] =
      co_await asio::experimental::make_parallel_group(std::move(runs))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace vorn
