// One end of a channel: the share of the channel's state that a Sender or a Receiver holds, and
// what joining and leaving the channel mean for that end. Every channel of the toolkit
// (AsyncQueue, Broadcast, Watch, OneShot) keeps its ends this way, so copying, moving, assigning
// and destroying an end follow one set of rules:
// - a copy joins the channel as one more end of its kind (only where that kind is copyable);
// - a move hands the share over, and the moved-from end holds nothing;
// - an assignment leaves the channel with the old share and takes the new one;
// - destruction, or `leave()`, leaves the channel exactly once.
//
// `Role` says what that means for one kind of end:
//   static constexpr bool copyable;
//   static void join(State&);   // one more end of this kind
//   static void leave(State&);  // one end fewer; wakes whoever must learn of it
// Both take the channel's lock themselves and are never called with it held.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vorn-base/async/wait_list.hpp"

namespace vorn::detail {

template <class State, class Role>
class ChannelEnd {
 public:
  // The caller already counted this end, under the same lock as whatever else it set up for it
  // (a receiver's starting position, say).
  struct Joined {};

  // Takes a share of `state` and joins.
  explicit ChannelEnd(std::shared_ptr<State> state) : state_(std::move(state)) {
    Role::join(*state_);
  }
  ChannelEnd(std::shared_ptr<State> state, Joined) noexcept : state_(std::move(state)) {}

  ChannelEnd(const ChannelEnd& other) requires(Role::copyable) : state_(other.state_) {
    if (state_) Role::join(*state_);
  }
  ChannelEnd(ChannelEnd&& other) noexcept : state_(std::move(other.state_)) {}
  // By value: a copy joins before the old share leaves, a move just hands over.
  ChannelEnd& operator=(ChannelEnd other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelEnd() { leave(); }

  void leave() noexcept {
    if (auto state = std::exchange(state_, nullptr)) Role::leave(*state);
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  State& operator*() const noexcept { return *state_; }
  State* operator->() const noexcept { return state_.get(); }
  // For waits that must keep the state alive while they are suspended.
  const std::shared_ptr<State>& shared() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Senders counted in `State::senders`: the last one to go closes the channel, and whoever waits in
// `State::*Waiters` is woken to see it.
template <class State, WaitList State::*Waiters>
struct CountedSenderRole {
  static constexpr bool copyable = true;
  static void join(State& state) {
    std::unique_lock lock(state.mutex);
    ++state.senders;
  }
  static void leave(State& state) {
    std::vector<std::shared_ptr<WaitNode>> wake;
    {
      std::unique_lock lock(state.mutex);
      if (--state.senders == 0) wake = (state.*Waiters).take_all();
    }
    wake_all(wake);
  }
};

// Receivers counted in `State::receivers`, each copy one more.
template <class State>
struct CountedReceiverRole {
  static constexpr bool copyable = true;
  static void join(State& state) {
    std::unique_lock lock(state.mutex);
    ++state.receivers;
  }
  static void leave(State& state) {
    std::unique_lock lock(state.mutex);
    --state.receivers;
  }
};

}  // namespace vorn::detail
