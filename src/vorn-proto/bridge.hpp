// The bridge from gRPC's callback threads into the Asio run time. A gRPC reaction never blocks
// and never resumes a coroutine inline: it hands its value to a Handoff, which posts the waiting
// coroutine onto that coroutine's own executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn::proto::detail {

// One waiting coroutine: its completion handler, the executor it resumes on and the work that
// keeps that executor's run loop alive while the coroutine waits for a gRPC thread.
template <typename T>
class Waiter {
 public:
  Waiter(boost::asio::any_completion_handler<void(T)> handler,
         boost::asio::any_io_executor executor)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)),
        executor_(std::move(executor)) {}

  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  // Resumes the waiter with `value`, posted to its executor. Callable from any thread.
  void complete(T value) && {
    auto executor = executor_;
    boost::asio::post(
        executor, [h = std::move(handler_), w = std::move(work_), v = std::move(value)]() mutable {
          auto slot = boost::asio::get_associated_cancellation_slot(h);
          if (slot.is_connected()) slot.clear();
          std::move(h)(std::move(v));
        });
  }

 private:
  boost::asio::any_completion_handler<void(T)> handler_;
  boost::asio::any_io_executor work_;  // the executor with work tracked
  boost::asio::any_io_executor executor_;
};

// Suspends the calling coroutine and hands its Waiter to `reg`, which completes it at once or
// stores it for whichever thread delivers the value. Not itself a coroutine, so that no temporary
// passes by value into a coroutine frame (docs/conventions.md).
template <typename T, typename Register>
auto suspend(Register reg) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [reg = std::move(reg)](auto handler) mutable {
        auto executor = boost::asio::get_associated_executor(handler);
        reg(Waiter<T>(std::move(handler), executor));
      },
      boost::asio::use_awaitable);
}

// A queue of values from any thread to one coroutine at a time.
template <typename T>
class Handoff {
 public:
  // Delivers `value` to the waiting coroutine, or keeps it for the next take(). Never blocks
  // beyond a short internal lock.
  void put(T value) {
    std::optional<Waiter<T>> waiter;
    {
      std::lock_guard lock(mu_);
      if (!waiter_) {
        values_.push_back(std::move(value));
        return;
      }
      waiter = std::move(waiter_);
      waiter_.reset();
    }
    std::move(*waiter).complete(std::move(value));
  }

  // What to run when an awaiting take() is cancelled (Asio per-operation cancellation); it
  // should make the producer put a value soon (for a gRPC call: TryCancel, after which gRPC
  // ends the call). Set before the first take().
  void set_on_cancel(std::function<void()> on_cancel) { on_cancel_ = std::move(on_cancel); }

  // Awaits the next value. Takes no arguments on purpose (docs/conventions.md).
  auto take() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        [this](auto handler) mutable {
          auto executor = boost::asio::get_associated_executor(handler);
          // The type-erased handler attaches its own cancellation state to the caller's slot,
          // replacing whatever was assigned there before: the cancel hook goes on its slot.
          Waiter<T> waiter(std::move(handler), executor);
          auto slot = waiter.cancellation_slot();
          if (slot.is_connected() && on_cancel_) {
            slot.assign([on_cancel = on_cancel_](boost::asio::cancellation_type) { on_cancel(); });
          }
          std::unique_lock lock(mu_);
          if (!values_.empty()) {
            T v = std::move(values_.front());
            values_.pop_front();
            lock.unlock();
            std::move(waiter).complete(std::move(v));
            return;
          }
          waiter_.emplace(std::move(waiter));
        },
        boost::asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  std::deque<T> values_;
  std::optional<Waiter<T>> waiter_;
  std::function<void()> on_cancel_;
};

}  // namespace vorn::proto::detail
