// Watch: the latest value of something, and a wait for its next change. Receivers are cheap to
// copy; each copy tracks what it has seen. The sender closes the watch once, when the value will
// never change again.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn::raft {

namespace asio = boost::asio;

namespace detail {
template <class T>
struct WatchState {
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  // A waiter with a filter is woken only by a value the filter accepts (or by the close).
  struct Waiter {
    std::shared_ptr<Chan> ch;
    std::function<bool(const T&)> wake_if;
  };
  std::vector<Waiter> waiters;

  explicit WatchState(T v) : value(std::move(v)) {}
  void wake_all() {
    for (auto& w : waiters) w.ch->try_send(boost::system::error_code{}, true);
    waiters.clear();
  }
  // After a new value: wakes the waiters it concerns, keeps the others.
  void wake_for_value() {
    std::erase_if(waiters, [this](const Waiter& w) {
      if (w.wake_if && !w.wake_if(value)) return false;
      w.ch->try_send(boost::system::error_code{}, true);
      return true;
    });
  }
};
}  // namespace detail

// How a wait with a deadline ended.
enum class WatchWait { Changed, Closed, TimedOut, Cancelled };

template <class T>
class WatchReceiver {
 public:
  // The deadline of a wait that has none (changed_where).
  static constexpr std::chrono::steady_clock::time_point kNoDeadline =
      std::chrono::steady_clock::time_point::max();

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s)
      : s_(std::move(s)), seen_(version()) {}

  // The latest value.
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  bool closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  // Waits for a value newer than the last one this receiver saw: true then, false once the watch
  // is closed and nothing newer remains. Cancelling the wait loses nothing.
  asio::awaitable<bool> changed() { return changed_where(nullptr); }
  // Waits for a value newer than the last one this receiver saw for which `matters` holds: true
  // then, false once the watch is closed and no such value remains. Newer values it skips count
  // as seen. The sender tests `matters` under the watch's lock on every new value and wakes this
  // waiter only for one that matters, so a waiter that cares about a rarely changing part of a
  // busy value costs no wake-up per change. An empty `matters` takes every newer value.
  asio::awaitable<bool> changed_where(std::function<bool(const T&)> matters) {
    const WatchWait ended = co_await changed_where_until(std::move(matters), kNoDeadline);
    if (ended == WatchWait::Cancelled) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return ended == WatchWait::Changed;  // else closed: there is no deadline
  }

  // changed_where with a deadline: Changed for a newer value for which `matters` holds, Closed
  // once the watch is closed and no such value remains, TimedOut at `deadline`, Cancelled when
  // the wait is cancelled. It throws nothing of its own: the timer that ends it is not raced
  // against the wait but wakes it through the same channel a value does, and a cancelled wait
  // (the losing side of a race, once per forwarded write) answers without an exception. A
  // waiter that no value wakes takes its entry away when the wait ends: a filter that never
  // matches would otherwise keep it, and be tested on every later value, for ever.
  asio::awaitable<WatchWait> changed_where_until(std::function<bool(const T&)> matters,
                                                 std::chrono::steady_clock::time_point deadline) {
    using Chan = typename detail::WatchState<T>::Chan;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    std::shared_ptr<Chan> ch;
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (s_->version != seen_) {
          seen_ = s_->version;
          if (!matters || matters(s_->value)) co_return WatchWait::Changed;
        }
        if (s_->closed) co_return WatchWait::Closed;
        if (std::chrono::steady_clock::now() >= deadline) co_return WatchWait::TimedOut;
        if (!ch) {
          ch = std::make_shared<Chan>(ex, 1);
          // The timer's end goes into the channel; the handler holds the channel only weakly, so
          // a wait that ended otherwise leaves nothing for it to wake.
          if (deadline != kNoDeadline) {
            timer.async_wait([weak = std::weak_ptr<Chan>(ch)](boost::system::error_code ec) {
              if (ec) return;
              if (auto c = weak.lock()) c->try_send(boost::system::error_code{}, false);
            });
          }
        }
        s_->waiters.push_back({ch, matters});
      }
      const Unlisted unlisted{*s_, ch};
      auto [ec, woken] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        timer.cancel();
        co_return WatchWait::Cancelled;
      }
      (void)woken;  // a value or the timer: the next round tells which
    }
  }

 private:
  // Removes one waiter's entry (if the sender has not already) when the wait ends.
  struct Unlisted {
    detail::WatchState<T>& state;
    const std::shared_ptr<typename detail::WatchState<T>::Chan>& ch;
    ~Unlisted() {
      std::lock_guard lk(state.mu);
      std::erase_if(state.waiters, [this](const auto& w) { return w.ch == ch; });
    }
  };
  std::uint64_t version() const {
    std::lock_guard lk(s_->mu);
    return s_->version;
  }
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  void send(T v) {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    s_->value = std::move(v);
    ++s_->version;
    s_->wake_for_value();
  }
  // Closes the watch; later calls do nothing. Returns whether this call closed it.
  bool close() {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
    s_->wake_all();
    return true;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }
  // The receivers waiting now.
  std::size_t waiting() const {
    std::lock_guard lk(s_->mu);
    return s_->waiters.size();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

}  // namespace vorn::raft
