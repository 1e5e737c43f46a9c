// Broadcast<T>: a bounded many-to-many channel where every receiver sees every item.
//
// The channel keeps the last `capacity` items in a ring. Each receiver has its own cursor. A
// receiver that fell so far behind that items it had not read were overwritten gets one
// `lagged` report with the exact number it lost, and then continues with the oldest item still
// kept. Sending never waits. When the last sender is gone, receivers first get what is still kept
// for them and then `closed`. An item that every receiver has read (or left unread by going) is
// destroyed then, not when the ring comes round to its place: a channel of large items (the
// store's changes) holds only what someone has still to read.
//
// Senders may send from any thread at once. A Receiver holds its own cursor and belongs to one
// task at a time; copy it to read from another task independently.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/async/channel_end.hpp"
#include "vorn-base/async/wait_list.hpp"

namespace vorn {

// Why a broadcast receive gave no item.
struct RecvError {
  enum class Kind { lagged, closed };
  Kind kind;
  // For `lagged`: how many items this receiver lost.
  std::uint64_t missed = 0;

  static RecvError lagged(std::uint64_t n) { return {Kind::lagged, n}; }
  static RecvError closed() { return {Kind::closed, 0}; }
  bool is_lagged() const noexcept { return kind == Kind::lagged; }
  bool is_closed() const noexcept { return kind == Kind::closed; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <typename T>
class Broadcast {
  // One place of the ring: the item and how many receivers have still to read it. The receiver
  // that reads it last (under the shared lock, which no other reader of it holds by then)
  // destroys it.
  struct Slot {
    std::optional<T> item;
    std::atomic<std::size_t> unread{0};
  };
  struct State {
    explicit State(std::size_t capacity) : ring(capacity) {}
    std::shared_mutex mutex;
    std::vector<Slot> ring;
    std::uint64_t head = 0;  // sequence number of the next item sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    detail::WaitList waiters;

    std::uint64_t oldest() const { return head > ring.size() ? head - ring.size() : 0; }
    bool closed() const { return senders == 0; }
  };

  // Receivers learn that the channel is closed when the last sender is gone.
  using SenderRole = detail::CountedSenderRole<State, &State::waiters>;
  // A receiver joins and leaves with its cursor, which the plain counting role does not know:
  // Receiver does both itself.
  struct ReceiverRole {
    static constexpr bool copyable = false;
    static void join(State&) {}
    static void leave(State&) {}
  };

 public:
  class Receiver;

  class Sender {
   public:
    // Sends `item` to every current receiver; never waits. Returns how many receivers there
    // were; with none the item is dropped (later subscribers start after it anyway).
    std::size_t send(T item) const {
      std::vector<std::shared_ptr<detail::WaitNode>> wake;
      std::size_t receivers;
      {
        std::unique_lock lock(state_->mutex);
        receivers = state_->receivers;
        if (receivers == 0) return 0;
        put(*state_, std::move(item));
        if (!state_->waiters.empty()) wake = state_->waiters.take_all();
      }
      detail::wake_all(wake);
      return receivers;
    }

    // Sends `items` in order, as many sends would, but under one lock and with one wake-up of
    // the waiting receivers: a burst then costs each receiver one wake, not one per item, and
    // the receivers reading it do not contend with the sender for the lock at every item.
    std::size_t send_all(std::vector<T> items) const {
      std::vector<std::shared_ptr<detail::WaitNode>> wake;
      std::size_t receivers;
      {
        std::unique_lock lock(state_->mutex);
        receivers = state_->receivers;
        if (receivers == 0 || items.empty()) return receivers;
        for (T& item : items) put(*state_, std::move(item));
        if (!state_->waiters.empty()) wake = state_->waiters.take_all();
      }
      detail::wake_all(wake);
      return receivers;
    }

    // A new receiver that gets the items sent from now on.
    Receiver subscribe() const { return Receiver(state_.shared()); }

    std::size_t receiver_count() const {
      std::shared_lock lock(state_->mutex);
      return state_->receivers;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Under the lock, with receivers: the item at the head, to be read by all of them.
    static void put(State& s, T item) {
      Slot& slot = s.ring[s.head % s.ring.size()];
      slot.item.emplace(std::move(item));
      slot.unread.store(s.receivers, std::memory_order_relaxed);
      ++s.head;
    }

    detail::ChannelEnd<State, SenderRole> state_;
  };

  class Receiver {
   public:
    // A copy continues from the same position, independently from then on.
    Receiver(const Receiver& other) : next_(other.next_), state_(copied(other)) {}
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
      std::swap(next_, other.next_);
      std::swap(state_, other.state_);
      return *this;
    }
    // Leaves the items it has not read to the other receivers (the last one's go).
    ~Receiver() {
      if (!state_) return;
      std::unique_lock lock(state_->mutex);
      State& s = *state_;
      for (std::uint64_t at = std::max(next_, s.oldest()); at < s.head; ++at) read_one(s, at);
      --s.receivers;
    }

    // The next item, or lagged(n) / closed. Waits when nothing is there yet.
    boost::asio::awaitable<tl::expected<T, RecvError>> recv() {
      for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        co_await ready();
      }
    }

    // Without waiting: the next item, lagged(n) or closed; nullopt when nothing is there yet.
    std::optional<tl::expected<T, RecvError>> try_recv() {
      std::shared_lock lock(state_->mutex);
      State& s = *state_;
      std::uint64_t oldest = s.oldest();
      if (next_ < oldest) {
        std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return tl::expected<T, RecvError>(tl::unexpect, RecvError::lagged(missed));
      }
      if (next_ < s.head) {
        tl::expected<T, RecvError> item(*s.ring[next_ % s.ring.size()].item);
        read_one(s, next_++);
        return item;
      }
      if (s.closed()) return tl::expected<T, RecvError>(tl::unexpect, RecvError::closed());
      return std::nullopt;
    }

    // Completes when try_recv() would give something (an item, a lag report or closed). Takes
    // nothing, so it is safe to abandon.
    boost::asio::awaitable<void> ready() const { return wait_ready(state_.shared(), next_); }
    // The same, also completed when `wake` fires.
    boost::asio::awaitable<void> ready_or(std::shared_ptr<WakeSlot> wake) const {
      return wait_ready_or(state_.shared(), next_, std::move(wake));
    }

    // A new receiver of the same channel that gets the items sent from now on.
    Receiver resubscribe() const { return Receiver(state_.shared()); }

   private:
    friend class Broadcast;
    // Joins at the next item to be sent, both under one lock, so no item sent meanwhile is
    // counted for this receiver yet missed by it.
    explicit Receiver(std::shared_ptr<State> state) : state_(joined(std::move(state), next_)) {}
    // One more reader of every item `other` has still to read, under the lock that orders it
    // with the readers and the senders.
    static detail::ChannelEnd<State, ReceiverRole> copied(const Receiver& other) {
      if (!other.state_)
        return {nullptr, typename detail::ChannelEnd<State, ReceiverRole>::Joined{}};
      {
        std::unique_lock lock(other.state_->mutex);
        State& s = *other.state_;
        for (std::uint64_t at = std::max(other.next_, s.oldest()); at < s.head; ++at)
          s.ring[at % s.ring.size()].unread.fetch_add(1, std::memory_order_relaxed);
        ++s.receivers;
      }
      return {other.state_.shared(), typename detail::ChannelEnd<State, ReceiverRole>::Joined{}};
    }
    // The item at `at` read by one of its readers (or left by one going): the last destroys it.
    static void read_one(State& s, std::uint64_t at) {
      Slot& slot = s.ring[at % s.ring.size()];
      if (slot.unread.fetch_sub(1, std::memory_order_acq_rel) == 1) slot.item.reset();
    }
    static detail::ChannelEnd<State, ReceiverRole> joined(std::shared_ptr<State> state,
                                                          std::uint64_t& next) {
      {
        std::unique_lock lock(state->mutex);
        next = state->head;
        ++state->receivers;
      }
      return {std::move(state), typename detail::ChannelEnd<State, ReceiverRole>::Joined{}};
    }

    static boost::asio::awaitable<void> wait_ready(std::shared_ptr<State> state,
                                                   std::uint64_t next) {
      State* s = state.get();
      co_await detail::async_wait_on(
          s->mutex, s->waiters, [s, next] { return next < s->head || s->closed(); },
          boost::asio::use_awaitable);
    }
    static boost::asio::awaitable<void> wait_ready_or(std::shared_ptr<State> state,
                                                      std::uint64_t next,
                                                      std::shared_ptr<WakeSlot> wake) {
      State* s = state.get();
      co_await detail::async_wait_on(
          s->mutex, s->waiters, [s, next] { return next < s->head || s->closed(); },
          std::move(wake), boost::asio::use_awaitable);
    }

    std::uint64_t next_ = 0;  // set by joined() before state_ is initialised
    detail::ChannelEnd<State, ReceiverRole> state_;
  };

  // A channel keeping the last `capacity` items (at least 1).
  static std::pair<Sender, Receiver> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    auto state = std::make_shared<State>(capacity);
    Sender tx(state);
    Receiver rx(state);
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace vorn
