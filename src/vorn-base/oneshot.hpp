// OneShot<T>: one value from one sender to one receiver. A sender dropped without sending closes
// the channel, so the receiver learns that no value will come.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vorn-base/async/channel_end.hpp"
#include "vorn-base/async/wait_list.hpp"

namespace vorn {

template <typename T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped without a value
    bool receiver_gone = false;
    detail::WaitList waiters;
  };

  // The sender leaves by sending or by going away; either way no value comes after it.
  struct SenderRole {
    static constexpr bool copyable = false;
    static void join(State&) {}
    static void leave(State& state) {
      std::vector<std::shared_ptr<detail::WaitNode>> wake;
      {
        std::lock_guard lock(state.mutex);
        state.sender_done = true;
        wake = state.waiters.take_all();
      }
      detail::wake_all(wake);
    }
  };
  struct ReceiverRole {
    static constexpr bool copyable = false;
    static void join(State&) {}
    static void leave(State& state) {
      std::lock_guard lock(state.mutex);
      state.receiver_gone = true;
    }
  };

 public:
  class Sender {
   public:
    // Delivers `value`; false when the receiver is already gone (the value is dropped) or this
    // sender was used already.
    bool send(T value) {
      if (!state_) return false;
      bool delivered = false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_gone) {
          state_->value.emplace(std::move(value));
          delivered = true;
        }
      }
      state_.leave();  // marks the channel done and wakes the receiver
      return delivered;
    }

    // True when the receiver is gone.
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    detail::ChannelEnd<State, SenderRole> state_;
  };

  class Receiver {
   public:
    // The value, or nullopt when the sender went without sending (or it was taken already).
    boost::asio::awaitable<std::optional<T>> recv() {
      for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        co_await ready();
      }
    }

    // Without waiting: {value}, {nullopt} when closed without a value, nullopt when still open.
    std::optional<std::optional<T>> try_recv() {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return std::optional<T>(std::exchange(state_->value, std::nullopt));
      if (state_->sender_done) return std::optional<T>();
      return std::nullopt;
    }

    // Completes when try_recv() would answer; takes nothing.
    boost::asio::awaitable<void> ready() const { return wait_ready(state_.shared()); }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static boost::asio::awaitable<void> wait_ready(std::shared_ptr<State> state) {
      State* s = state.get();
      co_await detail::async_wait_on(
          s->mutex, s->waiters, [s] { return s->value.has_value() || s->sender_done; },
          boost::asio::use_awaitable);
    }

    detail::ChannelEnd<State, ReceiverRole> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vorn
