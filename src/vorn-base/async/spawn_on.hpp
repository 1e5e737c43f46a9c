// await_on: runs a coroutine on another executor (a strand of its own, most often) and awaits its
// outcome, with the awaiting coroutine's cancellation passed on.
//
// Why not `co_await co_spawn(strand, body, use_awaitable)`: Boost.Asio 1.81's co_spawn forwards a
// cancellation that arrives off the spawned coroutine's executor by posting a function that holds
// a raw pointer to a signal inside the awaiting operation's cancellation slot. When the spawned
// coroutine ends first and the awaiting one resumes, the slot (and the signal with it) is freed,
// and the posted function then emits into freed memory. It shows at shutdown, when hundreds of
// tasks are aborted while their waits end on their own. Here the forwarding signal is shared, so a
// late emission reaches a live signal, and it is always emitted on the spawned coroutine's
// executor, where Asio's own forwarding runs inline.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorn {

namespace detail {

template <typename T, typename Executor, typename Handler>
void await_on_start(const Executor& executor, Handler handler, boost::asio::awaitable<T> body) {
  auto forward = std::make_shared<boost::asio::cancellation_signal>();
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([forward, executor](boost::asio::cancellation_type type) {
      boost::asio::dispatch(executor, [forward, type] { forward->emit(type); });
    });
  }
  auto handler_executor = boost::asio::get_associated_executor(handler);
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(
        executor, std::move(body),
        boost::asio::bind_cancellation_slot(
            forward->slot(),
            boost::asio::bind_executor(handler_executor, [handler = std::move(handler), forward](
                                                             std::exception_ptr error) mutable {
              std::move(handler)(std::move(error));
            })));
  } else {
    boost::asio::co_spawn(
        executor, std::move(body),
        boost::asio::bind_cancellation_slot(
            forward->slot(), boost::asio::bind_executor(
                                 handler_executor, [handler = std::move(handler), forward](
                                                       std::exception_ptr error, T value) mutable {
                                   std::move(handler)(std::move(error), std::move(value));
                                 })));
  }
}

template <typename T>
struct AwaitOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct AwaitOnSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs `body` on `executor` and answers its value (or rethrows what it threw). A cancellation of
// the awaiting coroutine is emitted into `body` on `executor`.
template <typename Executor, typename T>
boost::asio::awaitable<T> await_on(Executor executor, boost::asio::awaitable<T> body) {
  using Signature = typename detail::AwaitOnSignature<T>::type;
  // A named initiation that captures by reference (docs/conventions.md).
  auto initiation = [&](auto handler) {
    detail::await_on_start<T>(executor, std::move(handler), std::move(body));
  };
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
        initiation, boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
        initiation, boost::asio::use_awaitable);
  }
}

}  // namespace vorn
