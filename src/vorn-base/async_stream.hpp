// AsyncStream<T>: an owned asynchronous sequence of items with one consumer, which pulls them
// one at a time with next(). The stream may move between threads.
//
// Dropping the stream stops its producer: the source it pulls from is destroyed, and a producer
// fed through a channel sees its next send() answer false and its stop token cancelled, so a
// producer that waits for something else (a log file growing, an event) ends as well.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vorn-base/async/async_queue.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn {

inline constexpr std::string_view kAsyncStreamTarget = "vorn_base::async_stream";

template <typename T>
class AsyncStream {
 public:
  // Answers the next item, or nullopt at the end of the stream.
  using Pull = std::function<boost::asio::awaitable<std::optional<T>>()>;

  // The producer's end of a channel stream.
  class Sink {
   public:
    // Hands one item to the consumer, waiting while the channel is full; false once the stream
    // was dropped (the item is discarded then).
    boost::asio::awaitable<bool> send(T item) const { return sender_.send(std::move(item)); }
    // Cancelled when the stream is dropped.
    const CancellationToken& stopped() const noexcept { return stopped_; }

   private:
    friend class AsyncStream;
    Sink(typename AsyncQueue<T>::Sender sender, CancellationToken stopped)
        : sender_(std::move(sender)), stopped_(std::move(stopped)) {}
    typename AsyncQueue<T>::Sender sender_;
    CancellationToken stopped_;
  };

  // A stream that has already ended.
  AsyncStream() = default;

  // A stream pulling from `pull`; `pull` (and what it owns) is destroyed with the stream.
  explicit AsyncStream(Pull pull) : pull_(std::move(pull)) {}

  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      stop();
      pull_ = std::move(other.pull_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  ~AsyncStream() { stop(); }

  // The next item; nullopt at the end (and for every later call).
  boost::asio::awaitable<std::optional<T>> next() {
    if (!pull_) co_return std::nullopt;
    auto item = co_await pull_();
    if (!item) stop();
    co_return item;
  }

  // A stream whose items travel through a channel of at most `capacity` waiting items. The
  // stream ends once the producer has dropped its sink (every copy of it).
  static std::pair<Sink, AsyncStream> channel(std::size_t capacity) {
    auto [sender, receiver] = AsyncQueue<T>::bounded(capacity);
    auto shared = std::make_shared<typename AsyncQueue<T>::Receiver>(std::move(receiver));
    AsyncStream stream([shared]() { return shared->recv(); });
    stream.stop_ = std::make_unique<CancellationToken>();
    Sink sink(std::move(sender), *stream.stop_);
    return {std::move(sink), std::move(stream)};
  }

  // A stream fed by the coroutine `produce(sink)`, spawned on `executor`. Dropping the stream
  // cancels the producer at its next wait.
  template <typename Producer>
  static AsyncStream spawn(boost::asio::any_io_executor executor, std::size_t capacity,
                           Producer produce) {
    auto [sink, stream] = channel(capacity);
    auto token = sink.stopped();
    boost::asio::co_spawn(
        executor,
        [](Sink s, CancellationToken t, Producer p) -> boost::asio::awaitable<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          // The producer's own failure is reported inside the race: the race waits for a
          // branch that succeeds.
          auto guarded = [](Producer& produce, Sink sink) -> boost::asio::awaitable<void> {
            try {
              co_await produce(std::move(sink));
            } catch (const boost::system::system_error& e) {
              // Cancelled because the consumer went away: nobody is left to tell.
              if (e.code() != boost::asio::error::operation_aborted) report_failure(e.what());
            } catch (const std::exception& e) {
              report_failure(e.what());
            }
          };
          co_await (guarded(p, std::move(s)) || t.cancelled());
        }(std::move(sink), std::move(token), std::move(produce)),
        boost::asio::detached);
    return std::move(stream);
  }

  // A stream of the given items, in order.
  static AsyncStream of(std::vector<T> items) {
    auto state = std::make_shared<std::pair<std::vector<T>, std::size_t>>(std::move(items), 0);
    return AsyncStream([state]() -> boost::asio::awaitable<std::optional<T>> {
      if (state->second >= state->first.size()) co_return std::nullopt;
      co_return std::move(state->first[state->second++]);
    });
  }

 private:
  // A producer that failed ends its stream early; the consumer sees only the end, so the
  // failure is logged here.
  static void report_failure(const char* what) {
    VORN_WARN(kAsyncStreamTarget)
        .field("error", logging::display(what))
        .message("stream producer failed");
  }

  void stop() noexcept {
    if (stop_) stop_->cancel();
    stop_.reset();
    pull_ = nullptr;
  }

  Pull pull_;
  std::unique_ptr<CancellationToken> stop_;  // set for channel streams
};

}  // namespace vorn
