// Watch<T>: the latest value of something, with a version, and a wait for the next change.
//
// Senders replace the value; every replacement bumps the version. A receiver remembers the
// version it has seen; `changed()` waits for a newer one. When the last sender is gone the
// channel is closed: `changed()` then reports false once the receiver has seen the last value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vorn-base/async/channel_end.hpp"
#include "vorn-base/async/wait_list.hpp"

namespace vorn {

template <typename T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    detail::WaitList waiters;
  };

  // Receivers learn that the channel is closed when the last sender is gone.
  using SenderRole = detail::CountedSenderRole<State, &State::waiters>;
  using ReceiverRole = detail::CountedReceiverRole<State>;

 public:
  class Receiver;

  class Sender {
   public:
    // Replaces the value and wakes the receivers (also when there are none).
    void send(T value) const {
      send_modify([&](T& v) { v = std::move(value); });
    }

    // Changes the value in place under the channel's lock (keep `modify` short; it must not
    // wait) and wakes the receivers.
    template <typename Fn>
    void send_modify(Fn&& modify) const {
      std::vector<std::shared_ptr<detail::WaitNode>> wake;
      {
        std::lock_guard lock(state_->mutex);
        modify(state_->value);
        ++state_->version;
        wake = state_->waiters.take_all();
      }
      detail::wake_all(wake);
    }

    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    std::uint64_t version() const {
      std::lock_guard lock(state_->mutex);
      return state_->version;
    }
    std::size_t receiver_count() const {
      std::lock_guard lock(state_->mutex);
      return state_->receivers;
    }
    // A receiver that has seen the current value.
    Receiver subscribe() const { return Receiver(state_.shared()); }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    detail::ChannelEnd<State, SenderRole> state_;
  };

  class Receiver {
   public:
    // A copy has seen what this receiver has seen, and goes on independently.
    // The current value (a copy); does not mark it seen.
    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    // The current value, marked seen.
    T borrow_and_update() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }
    bool is_closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->senders == 0;
    }

    // Waits for a value newer than the one last seen and marks it seen: true. False when the
    // channel is closed and nothing newer will come.
    boost::asio::awaitable<bool> changed() {
      for (;;) {
        if (auto r = try_changed()) co_return *r;
        co_await ready();
      }
    }

    // Without waiting: true (and marked seen) when there is a newer value, false when closed,
    // nullopt otherwise.
    std::optional<bool> try_changed() {
      std::lock_guard lock(state_->mutex);
      if (state_->version != seen_) {
        seen_ = state_->version;
        return true;
      }
      if (state_->senders == 0) return false;
      return std::nullopt;
    }

    // Completes when try_changed() would answer; takes nothing.
    boost::asio::awaitable<void> ready() const { return wait_ready(state_.shared(), seen_); }

   private:
    friend class Watch;
    // Joins having seen the current value, both under one lock.
    explicit Receiver(std::shared_ptr<State> state) : state_(joined(std::move(state), seen_)) {}
    static detail::ChannelEnd<State, ReceiverRole> joined(std::shared_ptr<State> state,
                                                          std::uint64_t& seen) {
      {
        std::lock_guard lock(state->mutex);
        seen = state->version;
        ++state->receivers;
      }
      return {std::move(state), typename detail::ChannelEnd<State, ReceiverRole>::Joined{}};
    }
    static boost::asio::awaitable<void> wait_ready(std::shared_ptr<State> state,
                                                   std::uint64_t seen) {
      State* s = state.get();
      co_await detail::async_wait_on(
          s->mutex, s->waiters, [s, seen] { return s->version != seen || s->senders == 0; },
          boost::asio::use_awaitable);
    }

    std::uint64_t seen_ = 0;  // set by joined() before state_ is initialised
    detail::ChannelEnd<State, ReceiverRole> state_;
  };

  // A channel holding `initial` (version 0, already seen by the returned receiver).
  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    Sender tx(state);
    Receiver rx(state);
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace vorn
