// select: wait on several sources at once and take from the first that is ready, in the order
// given (biased: an earlier branch wins whenever it is ready).
//
//   auto r = co_await select(on_cancelled(token), on_tick(interval), on_recv(events));
//   switch (r.index()) { case 0: ...; case 1: std::get<1>(r) ...; case 2: ... }
//
// Nothing is ever taken from a source whose branch did not win: the branches first only wait for
// readiness (those waits take nothing and are cancelled when another branch is ready), then the
// first ready branch in order takes its item without waiting. So an item that arrives while
// another branch wins stays in its channel for the next call.
//
// The readiness waits run as child coroutines on the caller's executor; run selecting loops on a
// strand (TaskGroup tasks are) so that those children and their cancellation are serialised.
//
// A branch is any type with `using output_type`, `std::optional<output_type> try_take()` and
// `boost::asio::awaitable<void> ready()` (completes when try_take() would give something).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "vorn-base/async/async_queue.hpp"
#include "vorn-base/async/broadcast.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/notify.hpp"
#include "vorn-base/async/oneshot.hpp"
#include "vorn-base/async/watch.hpp"

namespace vorn {

namespace detail {

template <std::size_t I, typename Result, typename Tuple>
void try_branches(std::optional<Result>& out, Tuple& branches) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (auto v = std::get<I>(branches).try_take()) {
      out.emplace(std::in_place_index<I>, std::move(*v));
      return;
    }
    try_branches<I + 1>(out, branches);
  }
}

}  // namespace detail

template <typename... Branches>
boost::asio::awaitable<std::variant<typename Branches::output_type...>> select(
    Branches... branches) {
  static_assert(sizeof...(Branches) > 0, "select needs at least one branch");
  using Result = std::variant<typename Branches::output_type...>;
  std::tuple<Branches...> all(std::move(branches)...);
  for (;;) {
    std::optional<Result> result;
    detail::try_branches<0>(result, all);
    if (result) co_return std::move(*result);
    auto executor = co_await boost::asio::this_coro::executor;
    // Wait until one source is ready; the other readiness waits are cancelled. Their outcomes
    // (including aborts) do not matter: the sources are asked again in order above.
    co_await std::apply(
        [&](auto&... b) {
          return boost::asio::experimental::make_parallel_group(
                     boost::asio::co_spawn(executor, b.ready(), boost::asio::deferred)...)
              .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        },
        all);
  }
}

// Ready when the token is cancelled. Output: std::monostate.
struct CancelledBranch {
  using output_type = std::monostate;
  CancellationToken token;
  std::optional<output_type> try_take() {
    if (token.is_cancelled()) return std::monostate{};
    return std::nullopt;
  }
  boost::asio::awaitable<void> ready() { return token.cancelled(); }
};
inline CancelledBranch on_cancelled(const CancellationToken& token) { return {token}; }

// Ready when the deadline is armed and due; winning clears it. Output: the moment it was set to.
struct DeadlineBranch {
  using output_type = Clock::time_point;
  Deadline* deadline;
  std::optional<output_type> try_take() {
    auto at = deadline->at();
    if (deadline->try_take()) return *at;
    return std::nullopt;
  }
  boost::asio::awaitable<void> ready() { return deadline->ready(); }
};
inline DeadlineBranch on_deadline(Deadline& deadline) { return {&deadline}; }

// Ready when a tick is due; winning takes the tick. Output: the moment the tick was due.
struct TickBranch {
  using output_type = Clock::time_point;
  Interval* interval;
  std::optional<output_type> try_take() { return interval->try_tick(); }
  boost::asio::awaitable<void> ready() { return interval->ready(); }
};
inline TickBranch on_tick(Interval& interval) { return {&interval}; }

// Ready when the permit is stored; winning takes it. Output: std::monostate.
struct NotifyBranch {
  using output_type = std::monostate;
  Notify* notify;
  std::optional<output_type> try_take() {
    if (notify->try_take()) return std::monostate{};
    return std::nullopt;
  }
  boost::asio::awaitable<void> ready() { return notify->ready(); }
};
inline NotifyBranch on_notified(Notify& notify) { return {&notify}; }

// A receive from a channel receiver with try_recv()/ready(). Output: what try_recv() gives
// inside its optional: for Broadcast tl::expected<T, RecvError>, for AsyncQueue and OneShot
// std::optional<T> (nullopt: closed).
template <typename Receiver>
struct RecvBranch {
  using output_type = typename decltype(std::declval<Receiver&>().try_recv())::value_type;
  Receiver* receiver;
  std::optional<output_type> try_take() { return receiver->try_recv(); }
  boost::asio::awaitable<void> ready() { return receiver->ready(); }
};
template <typename Receiver>
RecvBranch<Receiver> on_recv(Receiver& receiver) {
  return {&receiver};
}

// Ready when a watch has a newer value (output true, marked seen) or is closed (false).
template <typename Receiver>
struct ChangedBranch {
  using output_type = bool;
  Receiver* receiver;
  std::optional<output_type> try_take() { return receiver->try_changed(); }
  boost::asio::awaitable<void> ready() { return receiver->ready(); }
};
template <typename Receiver>
ChangedBranch<Receiver> on_changed(Receiver& receiver) {
  return {&receiver};
}

}  // namespace vorn
