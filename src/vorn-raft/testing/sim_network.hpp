// The simulator's network model: per-message delays drawn from the run's PRNG, drops, duplicates,
// reordering, partitions and one-way links. Each link a->b delivers in order, except for the
// messages the network reorders. It decides only when and whether a message arrives; the
// simulator keeps the calls and answers in flight.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "vorn-raft/engine_io.hpp"
#include "vorn-raft/rng.hpp"

namespace vorn::raft::sim {

using engine::Time;

class NetworkModel {
 public:
  struct Faults {
    std::uint64_t drop_pct = 3, dup_pct = 3;
    std::uint64_t reorder_pct = 5;  // messages that ignore the link's FIFO order
    Time max_delay{15};
  };

  NetworkModel(Rng& rng, Faults faults) : rng_(rng), faults_(faults) {}

  // One hop's delay.
  Time delay() {
    return Time(rng_.between(1, static_cast<std::uint64_t>(faults_.max_delay.count()) + 1));
  }
  bool blocked(NodeId a, NodeId b) const { return cut_.count({a, b}) > 0; }
  // Draws whether the network loses a message, or delivers it twice.
  bool drops() { return rng_.chance(faults_.drop_pct, 100); }
  bool duplicates() { return rng_.chance(faults_.dup_pct, 100); }
  // Delivery time of a message sent now on the link a->b.
  Time arrival(NodeId a, NodeId b, Time now) {
    const Time at = now + delay();
    if (rng_.chance(faults_.reorder_pct, 100)) return at;
    Time& last = link_last_[{a, b}];
    last = std::max(last, at);
    return last;
  }
  // Whether `id` can neither send to nor hear from any other of `nodes`.
  bool isolated(NodeId id, const std::set<NodeId>& nodes) const {
    return std::all_of(nodes.begin(), nodes.end(), [&](NodeId other) {
      return other == id || (blocked(id, other) && blocked(other, id));
    });
  }

  // ---- faults; each starts a new epoch ----
  // Cuts every link between `side` and the rest of `nodes`.
  void partition(const std::set<NodeId>& nodes, const std::set<NodeId>& side) {
    cut_.clear();
    for (NodeId x : nodes) {
      for (NodeId y : nodes) {
        if (side.count(x) != side.count(y)) cut_.insert({x, y});
      }
    }
  }
  void cut_one_way(NodeId a, NodeId b) {
    if (a != b) cut_.insert({a, b});
  }
  void isolate(NodeId id, const std::set<NodeId>& nodes) {
    for (NodeId y : nodes) {
      if (y != id) {
        cut_.insert({id, y});
        cut_.insert({y, id});
      }
    }
  }
  void reconnect() { cut_.clear(); }
  // The network heals for good: every link back, no drops, duplicates or reordering, short
  // delays.
  void heal() {
    cut_.clear();
    faults_.drop_pct = faults_.dup_pct = faults_.reorder_pct = 0;
    faults_.max_delay = std::min(faults_.max_delay, Time(5));
  }
  // Bumped on every change of the links.
  std::uint64_t epoch() const { return epoch_; }
  void next_epoch() { ++epoch_; }

 private:
  Rng& rng_;
  Faults faults_;
  std::set<std::pair<NodeId, NodeId>> cut_;
  std::map<std::pair<NodeId, NodeId>, Time> link_last_;
  std::uint64_t epoch_ = 0;
};

}  // namespace vorn::raft::sim
