// Test helper: runs a coroutine on an io_context until it finishes and returns its result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "vorn-base/async/runtime.hpp"

namespace vorn::testing {

// Runs `io` (on this thread) until `task` is done; other work left in `io` stays queued.
template <typename T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) io.restart();
  }
  return future.get();
}

// Runs `work` on the runtime's executor and waits for it on this thread, at most `limit`; a
// coroutine that has not finished by then fails the test with an exception. Results need not be
// default-constructible.
template <typename T>
T run_on(Runtime& rt, boost::asio::awaitable<T> work,
         std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto wait = [&](auto& future) {
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish within " + std::to_string(limit.count()) +
                               " s");
    }
  };
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(rt.executor(), std::move(work), boost::asio::use_future);
    wait(future);
    future.get();
  } else {
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    auto future =
        boost::asio::co_spawn(rt.executor(), wrapped(std::move(work)), boost::asio::use_future);
    wait(future);
    return std::move(*future.get());
  }
}

}  // namespace vorn::testing
