// for_each_bounded: runs `each(i)` for every i below `count`, at most `at_once` of them at a time,
// as coroutines on one strand of the caller's executor. The runs may share state without a lock
// (only their waits overlap), and a bound keeps a batch of a thousand from starting a thousand
// tool runs at once.
//
//   co_await for_each_bounded(tasks.size(), 16, [&](std::size_t i) { return remove(tasks[i]); });
//
// Every run is made, whatever another one threw; once all have ended, the exception of the lowest
// index that threw is rethrown. A caller that is stopped stops its runs (what they await ends
// with operation_aborted) and still waits for every one before it ends. `each` must return
// boost::asio::awaitable<void>.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <vector>

#include "vorn-base/assert.hpp"
#include "vorn-base/async/task_group.hpp"

namespace vorn {

template <class Each>
boost::asio::awaitable<void> for_each_bounded(std::size_t count, std::size_t at_once, Each each) {
  namespace asio = boost::asio;
  VORN_ASSERT(at_once > 0, "for_each_bounded needs room for at least one run");
  if (count == 0) co_return;
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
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
  // The runs are tasks of their own (spawn), whose stop is emitted on the run's strand, where its
  // end also runs: a stop handed over by asio's co_spawn could reach a run that had ended.
  std::vector<JoinHandle<void>> runs;
  for (std::size_t k = 0; k < std::min(at_once, count); ++k)
    runs.push_back(spawn(strand, worker()));
  // Every run is waited for, even once the caller is stopped, since they share this frame; a
  // stopped caller stops them all.
  std::exception_ptr stop;
  std::exception_ptr lost;
  for (const auto& run : runs) {
    for (;;) {
      bool stopped_now = false;
      try {
        const auto outcome = co_await run.join();
        if (!outcome && !lost) lost = std::make_exception_ptr(outcome.error());
        break;
      } catch (...) {
        if (!stop) stop = std::current_exception();
        stopped_now = true;
      }
      if (stopped_now) {
        for (const auto& other : runs) other.abort();
        co_await asio::this_coro::reset_cancellation_state();
      }
    }
  }
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (stop) std::rethrow_exception(stop);
  if (lost) std::rethrow_exception(lost);
}

}  // namespace vorn
