// race: run several coroutines side by side; the first to finish wins, the others are cancelled
// (through Asio's cancellation slots) and awaited before race returns, so nothing a loser holds
// outlives the call.
//
//   auto r = co_await race(token.cancelled(), heartbeats(), assignments());
//   switch (r.index()) { case 0: ...; case 1: std::get<1>(r) ...; }
//
// No branch has priority: the branches are started in turn from a uniformly random one, so when
// several can finish at the same wake none is always first. The winner's exception, if it threw,
// is rethrown; what the losers answer or throw after their cancellation is discarded.
//
// A branch of type awaitable<void> gives std::monostate. The branches run as child coroutines on
// the caller's executor; run racing code on a strand (TaskGroup tasks are) so that they are
// serialised.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/random.hpp"

namespace vorn {

template <typename T>
using race_output_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <std::size_t I, typename Result, typename T>
boost::asio::awaitable<std::optional<Result>> race_branch(boost::asio::awaitable<T> branch) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    co_return Result(std::in_place_index<I>);
  } else {
    co_return Result(std::in_place_index<I>, co_await std::move(branch));
  }
}

template <typename Result, typename... T, std::size_t... I>
std::vector<boost::asio::awaitable<std::optional<Result>>> race_branches(
    std::index_sequence<I...>, boost::asio::awaitable<T>... branches) {
  std::vector<boost::asio::awaitable<std::optional<Result>>> out;
  out.reserve(sizeof...(T));
  (out.push_back(race_branch<I, Result>(std::move(branches))), ...);
  return out;
}

template <typename Executor, typename Result, std::size_t... I>
auto race_spawn(const Executor& executor,
                std::vector<boost::asio::awaitable<std::optional<Result>>> wrapped,
                std::index_sequence<I...>) {
  return std::make_tuple(
      boost::asio::co_spawn(executor, std::move(wrapped[I]), boost::asio::deferred)...);
}

template <typename Result, typename Ops, std::size_t... I>
boost::asio::awaitable<Result> race_launched(std::index_sequence<I...>, Ops ops) {
  // wait_for_one cancels the rest once one is done and completes when all of them are.
  auto outcome =
      co_await boost::asio::experimental::make_parallel_group(std::move(std::get<I>(ops))...)
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  const std::size_t winner = std::get<0>(outcome)[0];
  std::optional<Result> result;
  std::exception_ptr failure;
  ((winner == I ? (failure = std::get<1 + 2 * I>(outcome),
                   result = std::move(std::get<2 + 2 * I>(outcome)), 0)
                : 0),
   ...);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace detail

// The first branch started is the one `fraction()` picks (uniform in [0, 1)).
template <typename... T>
boost::asio::awaitable<std::variant<race_output_t<T>...>> race_with(
    FractionSource fraction, boost::asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) > 0, "race needs at least one branch");
  using Result = std::variant<race_output_t<T>...>;
  constexpr std::size_t count = sizeof...(T);
  auto wrapped =
      detail::race_branches<Result>(std::index_sequence_for<T...>{}, std::move(branches)...);
  const double x = fraction ? fraction() : 0.0;
  std::size_t start = x > 0.0 ? static_cast<std::size_t>(x * static_cast<double>(count)) : 0;
  if (start >= count) start = count - 1;
  // Rotated so that the chosen branch is started first; the group starts them in order.
  std::rotate(wrapped.begin(), wrapped.begin() + static_cast<std::ptrdiff_t>(start), wrapped.end());

  auto executor = co_await boost::asio::this_coro::executor;
  auto ops = detail::race_spawn(executor, std::move(wrapped), std::make_index_sequence<count>{});
  co_return co_await detail::race_launched<Result>(std::make_index_sequence<count>{},
                                                   std::move(ops));
}

template <typename... T>
boost::asio::awaitable<std::variant<race_output_t<T>...>> race(
    boost::asio::awaitable<T>... branches) {
  return race_with(thread_fraction, std::move(branches)...);
}

}  // namespace vorn
