#include "vorn-base/async/async_once.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {
namespace {

namespace asio = boost::asio;

// Three callers at once: the first initialisation yields, then fails; a waiter runs it again and
// succeeds; the last takes that value without an initialisation of its own.
TEST(AsyncOnceCell, AFailedInitialisationLeavesItUnsetForTheNextCaller) {
  asio::io_context io;
  AsyncOnceCell<int> cell;
  int runs = 0;
  std::vector<std::string> log;
  const auto init = [&]() -> asio::awaitable<int> {
    const int run = ++runs;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (run == 1) throw std::runtime_error("first run fails");
    co_return 40 + run;
  };
  const auto caller = [&](std::string name) -> asio::awaitable<void> {
    try {
      const int value = co_await cell.get_or_init(init);
      log.push_back(name + " " + std::to_string(value));
    } catch (const std::runtime_error& e) {
      log.push_back(name + " " + e.what());
    }
  };
  EXPECT_EQ(cell.get(), std::nullopt);
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, caller(name), asio::detached);
  io.run();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"a first run fails", "b 42", "c 42"}));
  EXPECT_EQ(cell.get(), 42);
  // Once set, no initialisation runs again.
  io.restart();
  asio::co_spawn(io, caller("d"), asio::detached);
  io.run();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(log.back(), "d 42");
}

}  // namespace
}  // namespace vorn
