// AsyncOnceCell: a value that the first successful initialisation sets, for coroutines.
//
//   AsyncOnceCell<bool> loaded;
//   co_await loaded.get_or_init([&]() -> boost::asio::awaitable<bool> { ...; co_return true; });
//
// - Callers that arrive while an initialisation runs wait for it, and take its value.
// - An initialisation that throws leaves the cell unset and its exception reaches only its own
//   caller; the next caller (a waiter included) runs the initialisation again.
// - `get` never waits: the value once set, none before.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "vorn-base/async/async_mutex.hpp"

namespace vorn {

template <typename T>
class AsyncOnceCell {
 public:
  std::optional<T> get() const {
    if (!set_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;
  }

  template <typename Init>
  boost::asio::awaitable<T> get_or_init(Init init) {
    if (set_.load(std::memory_order_acquire)) co_return *value_;
    AsyncMutex::Guard held = co_await mutex_.lock();
    if (set_.load(std::memory_order_acquire)) co_return *value_;
    value_.emplace(co_await init());
    set_.store(true, std::memory_order_release);
    co_return *value_;
  }

 private:
  AsyncMutex mutex_;  // held by the one initialisation in progress
  std::optional<T> value_;
  std::atomic<bool> set_{false};
};

}  // namespace vorn
