// The DNS responder's forwarded queries between the listeners and the upstreams: at most
// `in_flight` of them go to the upstreams at once, and the ones beyond wait, each client address
// in its own line, at most `waiting` of them over all clients.
//
// A place in flight that comes free goes to the lines in turn (round robin, the oldest query of
// each line first), so a client with many queries waiting takes no more of the upstreams than
// any other client that waits. When every waiting place is taken, the client holding the most of
// them gives up its newest one to make room: a client holding fewer waiting queries than another
// never loses one, so a resolver that keeps its usual few hundred queries outstanding is answered
// in full beside a flood, and only the flood's queries are refused.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "vorn-overlay/dns/address.hpp"
#include "vorn-overlay/dns/upstream.hpp"

namespace vorn::overlay::dns {

class ForwardQueue : public std::enable_shared_from_this<ForwardQueue> {
 public:
  using Item = UpstreamExchange::Owned;
  struct Limits {
    std::size_t in_flight = 256;  // queries at the upstreams at once
    std::size_t waiting = 4096;   // queries waiting for a place in flight, over all clients
  };

  // A place in flight, given back when destroyed; it keeps the queue alive. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { reset(); }
    void reset() noexcept;
    explicit operator bool() const noexcept { return queue_ != nullptr; }

   private:
    friend class ForwardQueue;
    explicit Permit(std::shared_ptr<ForwardQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<ForwardQueue> queue_;
  };

  static std::shared_ptr<ForwardQueue> make(Limits limits);

  // What became of an offered query: `started` goes to the upstreams now with its permit, and
  // `refused` (the offered query itself, or the newest waiting one of the client holding the
  // most) is to be answered as refused. Both may be empty: the query waits.
  struct Offered {
    Item started;
    Permit permit;
    Item refused;
  };
  Offered offer(const IpAddress& source, Item item);

  // The next waiting query, with the permit it goes to the upstreams with, when a place in
  // flight is free and a query waits; an empty item otherwise. Called after a query in flight
  // ended, until it gives nothing.
  std::pair<Item, Permit> next();

  // Every waiting query, taken out of the lines (when the responder stops).
  std::deque<Item> take_waiting();

  const Limits& limits() const noexcept { return limits_; }
  std::size_t in_flight() const;
  std::size_t waiting() const;

  explicit ForwardQueue(Limits limits) : limits_(limits) {}

 private:
  struct Line {
    IpAddress source;
    std::deque<Item> items;  // oldest first
  };
  using Lines = std::list<Line>;
  // Lines by the number of queries they hold, to find the largest holder.
  using BySize = std::set<std::pair<std::size_t, const Line*>>;

  void give_back() noexcept;
  Lines::iterator line_for(const IpAddress& source);
  void push(Lines::iterator line, Item item);
  enum class End { oldest, newest };
  Item take(Lines::iterator line, End end);

  Limits limits_;
  mutable std::mutex mutex_;
  std::size_t in_flight_ = 0;
  std::size_t waiting_ = 0;
  Lines turns_;  // the front line's oldest query goes next; a line served goes to the back
  std::unordered_map<IpAddress, Lines::iterator> lines_;
  BySize by_size_;
};

}  // namespace vorn::overlay::dns
