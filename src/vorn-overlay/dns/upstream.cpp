#include "vorn-overlay/dns/upstream.hpp"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <shared_mutex>
#include <unordered_map>

#include "vorn-base/assert.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::overlay::dns {

namespace {

constexpr std::size_t kUpstreamBuffer = 4096;
// Deadlines of answered queries a socket's queue may hold beyond twice its pending queries.
constexpr std::size_t kDeadlineSlack = 64;
// Answers a socket takes from its queue in a row before it waits in the event loop again.
constexpr std::size_t kAnswerBatch = 64;

using Clock = std::chrono::steady_clock;

}  // namespace

// Unpredictable 16-bit words from the system's entropy, drawn in batches. Not thread-safe: each
// user keeps its own under its own lock.
class RandomWords {
 public:
  std::uint16_t draw() {
    if (next_ == words_.size()) refill();
    return words_[next_++];
  }

 private:
  void refill() {
    auto* bytes = reinterpret_cast<std::uint8_t*>(words_.data());
    std::size_t filled = 0;
    while (filled < sizeof words_) {
      const auto n = ::getrandom(bytes + filled, sizeof words_ - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      VORN_ASSERT(n > 0, "the system's entropy source failed");
      filled += static_cast<std::size_t>(n);
    }
    next_ = 0;
  }

  std::array<std::uint16_t, 128> words_{};
  std::size_t next_ = words_.size();
};

// One connected socket with its pending queries, their deadlines and its receiving task.
class UpstreamExchange::Socket : public std::enable_shared_from_this<Socket> {
 public:
  enum class Sent { sent, spent, closed, failed };

  Socket(const boost::asio::any_io_executor& executor, Udp::socket socket, Udp::endpoint upstream,
         std::chrono::milliseconds timeout, Handlers handlers, std::size_t budget,
         std::function<std::uint16_t()> next_id)
      : socket_(std::move(socket)),
        timer_(executor),
        upstream_(upstream),
        timeout_(timeout),
        handlers_(handlers),
        budget_(budget),
        next_id_(std::move(next_id)) {}

  void start(const boost::asio::any_io_executor& executor) {
    receiver_ = spawn(executor, receive(shared_from_this()));
  }

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // `sent` or `spent` (sent, and that was this socket's last query) take the waiter.
  Sent send(Owned& waiter, std::span<const std::uint8_t> datagram, std::string& error) {
    // The socket stays open while this send uses it; the table is not locked across the send,
    // so the receiving task can take answers meanwhile.
    std::shared_lock open(open_mutex_);
    if (closed()) return Sent::closed;
    // The query leaves from a copy: once the waiter is in the table, an answer (a late one to an
    // earlier query that had the same ID and question) can hand it back, and free it with the
    // caller's bytes, before the send below has read them.
    thread_local dns::Bytes outgoing;
    outgoing.assign(datagram.begin(), datagram.end());
    std::uint16_t id = 0;
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mutex_);
      // A sender that chose this socket before it was retired goes elsewhere: the socket closes
      // once its last query is back, and a late one would be failed with it.
      if (stopping_ || retiring_) return Sent::closed;
      id = draw_id();
      while (pending_.contains(id)) id = draw_id();
      serial = ++serial_;
      // In the table before it leaves, so that the quickest answer finds it.
      pending_.emplace(id, Pending{std::move(waiter), serial});
    }
    dns::put_id(outgoing, id);
    boost::system::error_code failure;
    socket_.send(boost::asio::buffer(outgoing.data(), outgoing.size()), 0, failure);
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (failure) {
      // Nothing went out, so nothing answered it and no deadline was set: it is still here.
      VORN_ASSERT(it != pending_.end() && it->second.serial == serial,
                  "an unsent query left the pending table");
      waiter = std::move(it->second.waiter);
      pending_.erase(it);
      error = failure.message();
      return Sent::failed;
    }
    // Unless it was answered already, its deadline counts from now, after the send.
    if (it != pending_.end() && it->second.serial == serial) {
      drop_finished_deadlines();
      deadlines_.push_back(Deadline{Clock::now() + timeout_, id, serial});
      if (!armed_) arm();
    }
    if (budget_ > 0) --budget_;
    return budget_ == 0 ? Sent::spent : Sent::sent;
  }

  // No more queries come here; the socket closes once its last pending query came back.
  void retire() {
    std::lock_guard lock(mutex_);
    retiring_ = true;
    if (pending_.empty()) stop_receiving();
  }

  boost::asio::awaitable<void> stop() {
    {
      std::lock_guard lock(mutex_);
      stop_receiving();
    }
    if (receiver_) (void)co_await receiver_.join();
  }

  bool finished() const { return !receiver_ || receiver_.is_finished(); }

  void request_stop() {
    std::lock_guard lock(mutex_);
    stop_receiving();
  }

 private:
  struct Pending {
    Owned waiter;
    std::uint64_t serial;
  };
  struct Deadline {
    Clock::time_point when;
    std::uint16_t id;
    std::uint64_t serial;
  };

  // Under the lock.
  std::uint16_t draw_id() { return next_id_ ? next_id_() : ids_.draw(); }

  // Under the lock.
  bool is_pending(const Deadline& deadline) const {
    const auto it = pending_.find(deadline.id);
    return it != pending_.end() && it->second.serial == deadline.serial;
  }

  // Under the lock: deadlines of queries already answered leave the head of the queue. Behind
  // an unanswered head they would pile up for a whole timeout, so once they outnumber the pending
  // queries the queue is swept; it stays within twice the pending queries, and the sweep's cost
  // is spread over the pushes that made it necessary.
  void drop_finished_deadlines() {
    while (!deadlines_.empty() && !is_pending(deadlines_.front())) deadlines_.pop_front();
    if (deadlines_.size() > 2 * pending_.size() + kDeadlineSlack) {
      std::erase_if(deadlines_, [this](const Deadline& deadline) { return !is_pending(deadline); });
    }
  }

  // Under the lock: one wait, for the earliest deadline.
  void arm() {
    if (deadlines_.empty()) return;
    armed_ = true;
    timer_.expires_at(deadlines_.front().when);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->on_deadline();
    });
  }

  // Under the lock. The cancellation goes to the receiving task's strand, where it ends the
  // pending receive; a receive not started yet sees the flag first.
  void stop_receiving() {
    stopping_ = true;
    if (strand_) {
      boost::asio::post(*strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
      });
    }
  }

  void on_deadline() {
    std::vector<Owned> expired;
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
      const auto now = Clock::now();
      for (drop_finished_deadlines(); !deadlines_.empty() && deadlines_.front().when <= now;
           drop_finished_deadlines()) {
        const auto it = pending_.find(deadlines_.front().id);
        expired.push_back(std::move(it->second.waiter));
        pending_.erase(it);
        deadlines_.pop_front();
      }
      arm();
      if (retiring_ && pending_.empty()) stop_receiving();
    }
    for (auto& waiter : expired) handlers_.failed(std::move(waiter), "upstream did not answer");
  }

  // The pending query this packet answers, taken out of the table; none when it answers none.
  Owned take_answer(dns::ByteSpan packet, const Udp::endpoint& from) {
    if (from != upstream_ || !dns::is_response(packet)) return nullptr;
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(*dns::peek_id(packet));
    if (it == pending_.end() || !dns::answers_question(packet, it->second.waiter->question())) {
      return nullptr;
    }
    Owned waiter = std::move(it->second.waiter);
    pending_.erase(it);
    return waiter;
  }

  // One datagram from the socket; false once a retired socket has nothing left to wait for.
  bool handle_answer(std::span<std::uint8_t> packet, const Udp::endpoint& from) {
    Owned waiter = take_answer(packet, from);
    if (!waiter) {
      VORN_DEBUG(kExchangeTarget)
          .field("server", logging::display(endpoint_text(upstream_)))
          .message("ignoring an upstream packet that does not match the query");
      return true;
    }
    handlers_.answered(std::move(waiter), packet);
    std::lock_guard lock(mutex_);
    return !(retiring_ && pending_.empty());
  }

  static boost::asio::awaitable<void> receive(std::shared_ptr<Socket> self) {
    const auto strand = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard lock(self->mutex_);
      self->strand_.emplace(strand);
    }
    dns::Bytes buffer(kUpstreamBuffer);
    Udp::endpoint from;
    std::string failure = "upstream exchange stopped";
    for (;;) {
      {
        std::lock_guard lock(self->mutex_);
        if (self->stopping_) break;
      }
      const auto [error, size] = co_await self->socket_.async_receive_from(
          boost::asio::buffer(buffer), from, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error == boost::asio::error::operation_aborted) continue;  // the flag says why
      Received received{error, size, from};
      // Under load more answers are already queued: a bounded batch is taken without going back
      // through the event loop.
      for (std::size_t n = 0; !received.error; ++n) {
        if (!self->handle_answer(std::span(buffer.data(), received.size), received.from) ||
            n == kAnswerBatch) {
          break;
        }
        received = receive_waiting(self->socket_.native_handle(), buffer);
      }
      if (received.error && received.error != boost::asio::error::would_block) {
        // A refused port and the like: every query on this socket is failed, and the next one
        // gets a fresh socket.
        failure = received.error.message();
        break;
      }
      std::lock_guard lock(self->mutex_);
      if (self->retiring_ && self->pending_.empty()) break;
    }
    self->close_and_fail(failure);
  }

  void close_and_fail(const std::string& failure) {
    std::vector<Owned> left;
    {
      std::unique_lock open(open_mutex_);
      std::lock_guard lock(mutex_);
      closed_.store(true, std::memory_order_release);
      boost::system::error_code ignored;
      timer_.cancel();
      socket_.close(ignored);
      for (auto& [id, pending] : pending_) left.push_back(std::move(pending.waiter));
      pending_.clear();
      deadlines_.clear();
      strand_.reset();
    }
    for (auto& waiter : left) handlers_.failed(std::move(waiter), failure);
  }

  std::shared_mutex open_mutex_;  // held shared by each send, alone to close the socket
  mutable std::mutex mutex_;      // the rest
  Udp::socket socket_;
  boost::asio::steady_timer timer_;
  const Udp::endpoint upstream_;
  const std::chrono::milliseconds timeout_;
  const Handlers handlers_;
  std::size_t budget_;
  RandomWords ids_;
  const std::function<std::uint16_t()> next_id_;  // set by tests only
  std::unordered_map<std::uint16_t, Pending> pending_;
  std::deque<Deadline> deadlines_;  // in deadline order: every query has the same timeout
  std::uint64_t serial_ = 0;
  bool armed_ = false;
  bool retiring_ = false;
  bool stopping_ = false;
  std::atomic<bool> closed_{false};
  std::optional<boost::asio::any_io_executor> strand_;
  JoinHandle<void> receiver_;
};

UpstreamExchange::UpstreamExchange(boost::asio::any_io_executor executor, Udp::endpoint upstream,
                                   std::chrono::milliseconds timeout, Handlers handlers,
                                   Limits limits, std::function<std::uint16_t()> next_id)
    : executor_(std::move(executor)),
      upstream_(upstream),
      timeout_(timeout),
      handlers_(handlers),
      limits_(limits),
      next_id_(std::move(next_id)),
      sockets_(limits.sockets),
      slots_(std::make_unique<RandomWords>()) {
  VORN_ASSERT(limits.sockets > 0 && limits.queries_per_socket > 0,
              "an upstream exchange needs a socket and a query budget");
}

UpstreamExchange::~UpstreamExchange() {
  std::lock_guard lock(mutex_);
  for (auto& socket : sockets_) {
    if (socket) socket->request_stop();
  }
  for (auto& socket : retired_) socket->request_stop();
}

std::shared_ptr<UpstreamExchange::Socket> UpstreamExchange::socket_for_next_query(
    std::string& error) {
  std::lock_guard lock(mutex_);
  const std::size_t slot = sockets_.size() == 1 ? 0 : slots_->draw() % sockets_.size();
  std::erase_if(retired_, [](const auto& socket) { return socket->finished(); });
  auto& chosen = sockets_[slot];
  if (chosen && !chosen->closed()) return chosen;
  Udp::socket socket(executor_);
  boost::system::error_code failure;
  socket.open(upstream_.protocol(), failure);
  if (!failure) socket.bind(Udp::endpoint(upstream_.protocol(), 0), failure);
  if (!failure) socket.connect(upstream_, failure);
  if (failure) {
    error = failure.message();
    return nullptr;
  }
  widen_receive_buffer(socket);
  chosen = std::make_shared<Socket>(executor_, std::move(socket), upstream_, timeout_, handlers_,
                                    limits_.queries_per_socket, next_id_);
  chosen->start(executor_);
  return chosen;
}

std::optional<std::string> UpstreamExchange::send(Owned& waiter,
                                                  std::span<const std::uint8_t> datagram) {
  VORN_ASSERT(datagram.size() >= dns::kHeaderSize, "a forwarded query has a whole header");
  // A socket that closed between choosing it and sending is replaced by the next choice.
  for (int tries = 0; tries < 3; ++tries) {
    std::string error;
    auto socket = socket_for_next_query(error);
    if (!socket) return error;
    switch (socket->send(waiter, datagram, error)) {
      case Socket::Sent::sent:
        return std::nullopt;
      case Socket::Sent::spent: {
        std::lock_guard lock(mutex_);
        for (auto& slot : sockets_) {
          if (slot == socket) {
            retired_.push_back(std::move(slot));
            slot.reset();
          }
        }
        socket->retire();
        return std::nullopt;
      }
      case Socket::Sent::failed:
        return error;
      case Socket::Sent::closed:
        break;
    }
  }
  return std::string("no usable upstream socket");
}

boost::asio::awaitable<void> UpstreamExchange::stop() {
  std::vector<std::shared_ptr<Socket>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& socket : sockets_) {
      if (socket) all.push_back(std::move(socket));
      socket.reset();
    }
    for (auto& socket : retired_) all.push_back(std::move(socket));
    retired_.clear();
  }
  for (auto& socket : all) co_await socket->stop();
}

}  // namespace vorn::overlay::dns
