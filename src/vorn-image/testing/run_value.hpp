// Test helper: runs a task on a test's own io_context and hands back its result, which need not
// have a default value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "vorn-base/testing/async_run.hpp"

namespace vorn::image::testing {

template <class T>
T run_value(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  return std::move(*vorn::testing::run_until_done(io, wrapped(std::move(task))));
}

}  // namespace vorn::image::testing
