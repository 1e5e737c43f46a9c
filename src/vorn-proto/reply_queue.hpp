// The bounded queue behind a server-streaming answer. The producer (the dispatcher) sends into
// it and waits while it holds `capacity` items; the router takes items out only as the
// connection accepts data, so a caller that does not read stalls the producer. When the caller
// goes away the queue closes: the producer's waiting and later sends return false at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorn-proto/bridge.hpp"
#include "vorn-proto/call.hpp"

namespace vorn::proto {

// The queue size of the dispatcher's answer streams.
inline constexpr std::size_t kReplyQueueCapacity = 16;

namespace detail {

template <typename T>
struct QueueState {
  std::mutex mu;
  std::size_t capacity = kReplyQueueCapacity;
  std::deque<T> items;
  bool sender_closed = false;
  bool receiver_closed = false;
  std::deque<std::pair<T, Waiter<bool>>> blocked_senders;
  std::optional<Waiter<std::optional<T>>> receiver;

  void close_receiver() {
    std::deque<std::pair<T, Waiter<bool>>> senders;
    std::optional<Waiter<std::optional<T>>> waiting;
    {
      std::lock_guard lock(mu);
      if (receiver_closed) return;
      receiver_closed = true;
      items.clear();
      senders.swap(blocked_senders);
      waiting.swap(receiver);
    }
    for (auto& s : senders) std::move(s.second).complete(false);
    if (waiting) std::move(*waiting).complete(std::nullopt);
  }

  void close_sender() {
    std::optional<Waiter<std::optional<T>>> waiting;
    {
      std::lock_guard lock(mu);
      sender_closed = true;
      if (items.empty()) waiting.swap(receiver);
    }
    if (waiting) std::move(*waiting).complete(std::nullopt);
  }
};

}  // namespace detail

// The producing end. Move-only; dropping it (or close()) ends the stream after the items
// already queued.
template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~QueueSender() { close(); }

  // Queues `item`, waiting while the queue is full. False when the receiving side is gone
  // (the item is then dropped).
  // Not a coroutine, so no lambda is built inside a co_await (docs/conventions.md).
  auto send(T item) {
    auto state = state_;
    return detail::suspend<bool>(
        [state, item = std::move(item)](detail::Waiter<bool> waiter) mutable {
          std::optional<detail::Waiter<std::optional<T>>> receiver;
          {
            std::lock_guard lock(state->mu);
            if (state->receiver_closed || state->sender_closed) {
              // Completed below, outside the lock.
            } else if (state->receiver) {
              receiver.swap(state->receiver);
            } else if (state->items.size() < state->capacity) {
              state->items.push_back(std::move(item));
            } else {
              state->blocked_senders.emplace_back(std::move(item), std::move(waiter));
              return;
            }
            if (receiver) {
              std::move(*receiver).complete(std::optional<T>(std::move(item)));
              std::move(waiter).complete(true);
              return;
            }
            bool accepted = !(state->receiver_closed || state->sender_closed);
            std::move(waiter).complete(accepted);
          }
        });
  }

  // Whether the receiving side has gone away.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_closed;
  }

  // Items waiting in the queue (not counting a sender that waits for room).
  std::size_t queued() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  void close() {
    if (state_) state_->close_sender();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

// The receiving end.
template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() { close(); }

  // The next item, or nullopt once the sender has closed and the queue is empty, or once this
  // side was closed.
  auto receive() {
    auto state = state_;
    return detail::suspend<std::optional<T>>(
        [state](detail::Waiter<std::optional<T>> waiter) mutable {
          std::unique_lock lock(state->mu);
          if (!state->items.empty()) {
            T item = std::move(state->items.front());
            state->items.pop_front();
            std::optional<detail::Waiter<bool>> unblocked;
            if (!state->blocked_senders.empty()) {
              auto& front = state->blocked_senders.front();
              state->items.push_back(std::move(front.first));
              unblocked.emplace(std::move(front.second));
              state->blocked_senders.pop_front();
            }
            lock.unlock();
            if (unblocked) std::move(*unblocked).complete(true);
            std::move(waiter).complete(std::optional<T>(std::move(item)));
            return;
          }
          if (state->sender_closed || state->receiver_closed) {
            lock.unlock();
            std::move(waiter).complete(std::nullopt);
            return;
          }
          state->receiver.emplace(std::move(waiter));
        });
  }

  // Closes the queue from this side; thread-safe and non-blocking.
  void close() noexcept {
    if (state_) state_->close_receiver();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->capacity = capacity;
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// A ReplyStream over the receiving end of a queue of message-or-status items.
template <typename M>
class QueueReplyStream final : public ReplyStream<M> {
 public:
  explicit QueueReplyStream(QueueReceiver<Result<M>> receiver) : receiver_(std::move(receiver)) {}
  boost::asio::awaitable<std::optional<Result<M>>> next() override {
    co_return co_await receiver_.receive();
  }
  void cancel() noexcept override { receiver_.close(); }

 private:
  QueueReceiver<Result<M>> receiver_;
};

// A reply stream backed by a queue of `capacity` items (16 for the dispatcher's streams): the
// producer keeps the sender, the operation answers the stream.
template <typename M>
std::pair<QueueSender<Result<M>>, std::unique_ptr<ReplyStream<M>>> make_reply_queue(
    std::size_t capacity = kReplyQueueCapacity) {
  auto [sender, receiver] = make_queue<Result<M>>(capacity);
  return {std::move(sender), std::make_unique<QueueReplyStream<M>>(std::move(receiver))};
}

}  // namespace vorn::proto
