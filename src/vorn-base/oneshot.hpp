// OneShot<T>: one value from one sender to one receiver. A sender dropped without sending closes
// the channel, so the receiver learns that no value will come.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorn-base/wait_list.hpp"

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

 public:
  class Sender {
   public:
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Delivers `value`; false when the receiver is already gone (the value is dropped) or this
    // sender was used already.
    bool send(T value) {
      if (!state_) return false;
      std::vector<std::shared_ptr<detail::WaitNode>> wake;
      bool delivered = false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_gone) {
          state_->value.emplace(std::move(value));
          delivered = true;
        }
        state_->sender_done = true;
        wake = state_->waiters.take_all();
      }
      state_.reset();
      detail::wake_all(wake);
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
    void close() {
      if (!state_) return;
      std::vector<std::shared_ptr<detail::WaitNode>> wake;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_done = true;
        wake = state_->waiters.take_all();
      }
      state_.reset();
      detail::wake_all(wake);
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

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
    boost::asio::awaitable<void> ready() const { return wait_ready(state_); }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void drop() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    static boost::asio::awaitable<void> wait_ready(std::shared_ptr<State> state) {
      State* s = state.get();
      co_await detail::async_wait_on(
          s->mutex, s->waiters, [s] { return s->value.has_value() || s->sender_done; },
          boost::asio::use_awaitable);
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vorn
