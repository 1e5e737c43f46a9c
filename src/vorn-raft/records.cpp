#include "vorn-raft/records.hpp"

#include <algorithm>

namespace vorn::raft {

std::strong_ordering cmp(const std::optional<LogId>& a, const std::optional<LogId>& b) {
  if (!a || !b) return a.has_value() <=> b.has_value();
  if (auto c = a->leader_id.term <=> b->leader_id.term; c != 0) return c;
  return a->index <=> b->index;
}

bool vote_can_replace(const Vote& next, const Vote& cur) {
  if (next.leader_id.term != cur.leader_id.term) return next.leader_id.term > cur.leader_id.term;
  if (next.leader_id.node_id == cur.leader_id.node_id) return !(cur.committed && !next.committed);
  return next.committed && !cur.committed;
}

std::set<NodeId> Membership::voter_ids() const {
  std::set<NodeId> out;
  for (const auto& c : configs) out.insert(c.begin(), c.end());
  return out;
}

std::set<NodeId> Membership::learner_ids() const {
  std::set<NodeId> out;
  for (const auto& [id, node] : nodes) {
    if (!is_voter(id)) out.insert(id);
  }
  return out;
}

bool Membership::is_voter(NodeId id) const {
  return std::ranges::any_of(configs, [&](const auto& c) { return c.count(id) > 0; });
}

bool Membership::is_quorum(const std::set<NodeId>& acks) const {
  if (configs.empty()) return false;
  for (const auto& c : configs) {
    std::size_t n = 0;
    for (NodeId id : c) n += acks.count(id);
    if (c.empty() || n * 2 <= c.size()) return false;
  }
  return true;
}

}  // namespace vorn::raft
