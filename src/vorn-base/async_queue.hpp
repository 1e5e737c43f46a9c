// AsyncQueue<T>: a FIFO from many senders to one receiver; unbounded, or bounded so that senders
// wait while it is full.
//
// The queue is closed for the receiver when every sender is gone (after it has taken what is
// left), and for the senders when the receiver is gone (items still queued are dropped).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vorn-base/async/channel_end.hpp"
#include "vorn-base/async/wait_list.hpp"

namespace vorn {

enum class TrySend { sent, full, closed };

template <typename T>
class AsyncQueue {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_gone = false;
    detail::WaitList receiver_waiters;
    detail::WaitList sender_waiters;

    bool full() const { return capacity != 0 && items.size() >= capacity; }
  };

  // The receiver learns that the queue is closed when the last sender is gone.
  using SenderRole = detail::CountedSenderRole<State, &State::receiver_waiters>;
  // The receiver's going drops what is still queued and closes the queue for the senders.
  struct ReceiverRole {
    static constexpr bool copyable = false;
    static void join(State&) {}
    static void leave(State& state) {
      std::vector<std::shared_ptr<detail::WaitNode>> wake;
      std::deque<T> dropped;  // destroyed after the lock is released
      {
        std::lock_guard lock(state.mutex);
        state.receiver_gone = true;
        dropped.swap(state.items);
        wake = state.sender_waiters.take_all();
      }
      detail::wake_all(wake);
    }
  };

 public:
  class Sender {
   public:
    // Queues `item` without waiting. On `full` or `closed` the item is left in place (not moved
    // from), so nothing is lost.
    TrySend try_send(T& item) const { return try_send_state(*state_, item); }

    // For an unbounded queue: queues `item`; false when the receiver is gone. On a bounded queue
    // it also answers false when the queue is full (use send() to wait for room).
    bool push(T item) const { return try_send(item) == TrySend::sent; }

    // Queues `item`, waiting while the queue is full; false when the receiver is gone. When the
    // wait is cancelled nothing was queued.
    boost::asio::awaitable<bool> send(T item) const {
      auto state = state_.shared();
      for (;;) {
        switch (try_send_state(*state, item)) {
          case TrySend::sent:
            co_return true;
          case TrySend::closed:
            co_return false;
          case TrySend::full:
            break;
        }
        State* s = state.get();
        co_await detail::async_wait_on(
            s->mutex, s->sender_waiters, [s] { return s->receiver_gone || !s->full(); },
            boost::asio::use_awaitable);
      }
    }

    bool is_closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class AsyncQueue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static TrySend try_send_state(State& s, T& item) {
      std::vector<std::shared_ptr<detail::WaitNode>> wake;
      {
        std::lock_guard lock(s.mutex);
        if (s.receiver_gone) return TrySend::closed;
        if (s.full()) return TrySend::full;
        s.items.push_back(std::move(item));
        if (!s.receiver_waiters.empty()) wake = s.receiver_waiters.take_all();
      }
      detail::wake_all(wake);
      return TrySend::sent;
    }

    detail::ChannelEnd<State, SenderRole> state_;
  };

  class Receiver {
   public:
    // The next item; nullopt once every sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> recv() {
      for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        co_await ready();
      }
    }

    // Without waiting: {item}, {nullopt} when closed and empty, nullopt when empty but open.
    std::optional<std::optional<T>> try_recv() {
      std::vector<std::shared_ptr<detail::WaitNode>> wake;
      std::optional<std::optional<T>> result;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
          result.emplace(std::move(state_->items.front()));
          state_->items.pop_front();
          if (state_->capacity != 0 && !state_->sender_waiters.empty()) {
            wake = state_->sender_waiters.take_all();
          }
        } else if (state_->senders == 0) {
          result.emplace(std::nullopt);
        }
      }
      detail::wake_all(wake);
      return result;
    }

    std::size_t size() const {
      std::lock_guard lock(state_->mutex);
      return state_->items.size();
    }

    // Completes when try_recv() would answer; takes nothing.
    boost::asio::awaitable<void> ready() const { return wait_ready(state_.shared()); }

   private:
    friend class AsyncQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static boost::asio::awaitable<void> wait_ready(std::shared_ptr<State> state) {
      State* s = state.get();
      co_await detail::async_wait_on(
          s->mutex, s->receiver_waiters, [s] { return !s->items.empty() || s->senders == 0; },
          boost::asio::use_awaitable);
    }

    detail::ChannelEnd<State, ReceiverRole> state_;
  };

  static std::pair<Sender, Receiver> unbounded() { return make(0); }

  // A queue holding at most `capacity` items (at least 1).
  static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("queue capacity must be at least 1");
    return make(capacity);
  }

 private:
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vorn
