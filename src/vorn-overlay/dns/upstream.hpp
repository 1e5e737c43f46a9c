// The responder's exchange with one upstream resolver, shared by every query forwarded to it.
//
// A few long-lived UDP sockets, each connected to the upstream from its own port that the system
// picks, carry all queries. Each query leaves under a fresh random ID that no other query in flight
// on its socket holds; an answer is taken only when it comes from the upstream's address, carries
// a pending ID and repeats that query's question. Everything else is dropped, so a forged or stray
// packet can neither answer a query nor end its wait. Each socket keeps one queue of deadlines (all
// queries share the same timeout, so the queue is in deadline order) and one timer for its head,
// and one receiving task. A socket that has carried its share of queries is retired to a fresh
// one, so the source port keeps changing.
//
// The exchange does not own what the queries wait for: a query is handed in as a Waiter and handed
// back exactly once, to `answered` with the upstream's datagram (its ID still the upstream one) or
// to `failed` with the reason. Both are called outside every lock of the exchange, from its
// receiving tasks or timers, and may start another exchange at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-overlay/dns/datagram.hpp"
#include "vorn-overlay/dns/dns.hpp"

namespace vorn::overlay::dns {

// The log target of the resolver's server and of its exchanges with upstream servers.
inline constexpr std::string_view kExchangeTarget = "vorn_overlay::server";

class RandomWords;

class UpstreamExchange {
 public:
  // A forwarded query while it waits; the exchange owns it from send until it hands it back.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // The question an answer must repeat; stays the same while the waiter is pending.
    virtual const dns::Question& question() const = 0;
  };
  using Owned = std::unique_ptr<Waiter>;
  struct Handlers {
    // `answer` is the exchange's receive buffer: the handler may rewrite it in place.
    void (*answered)(Owned waiter, std::span<std::uint8_t> answer);
    void (*failed)(Owned waiter, std::string error);
  };

  struct Limits {
    std::size_t sockets = 8;                // sockets per upstream, a query takes one at random
    std::size_t queries_per_socket = 4096;  // then that socket is retired to a fresh port
  };

  // `next_id` is where query IDs come from; unset, unpredictable words from the system's
  // entropy. Only a test sets it, to know which IDs an answer must carry.
  UpstreamExchange(boost::asio::any_io_executor executor, Udp::endpoint upstream,
                   std::chrono::milliseconds timeout, Handlers handlers, Limits limits,
                   std::function<std::uint16_t()> next_id = {});
  // Stops receiving; queries still pending are dropped with their sockets.
  ~UpstreamExchange();
  UpstreamExchange(const UpstreamExchange&) = delete;
  UpstreamExchange& operator=(const UpstreamExchange&) = delete;

  const Udp::endpoint& upstream() const noexcept { return upstream_; }

  // Sends `datagram` (a query of at least 12 bytes; it leaves under an ID of the exchange's, the
  // caller's bytes are left as they are) for `waiter`, whose deadline is fixed after the send.
  // The datagram may live in the waiter: it is read only while the waiter is still the caller's.
  // On success the exchange has taken the waiter, and it may be handed back before this returns;
  // when the query cannot be sent (no socket, a failed send), the waiter stays with the caller
  // and the reason is returned.
  std::optional<std::string> send(Owned& waiter, std::span<const std::uint8_t> datagram);

  // After the last query came back: stops every receiving task and closes every socket.
  boost::asio::awaitable<void> stop();

  class Socket;

 private:
  std::shared_ptr<Socket> socket_for_next_query(std::string& error);

  boost::asio::any_io_executor executor_;
  Udp::endpoint upstream_;
  std::chrono::milliseconds timeout_;
  Handlers handlers_;
  Limits limits_;
  std::function<std::uint16_t()> next_id_;

  std::mutex mutex_;                              // guards sockets_, retired_ and slots_
  std::vector<std::shared_ptr<Socket>> sockets_;  // a slot is empty until first used
  std::vector<std::shared_ptr<Socket>> retired_;  // still receiving for their last queries
  std::unique_ptr<RandomWords> slots_;            // picks a query's socket
};

}  // namespace vorn::overlay::dns
