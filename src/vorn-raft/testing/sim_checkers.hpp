// The simulator's checkers, one per Raft safety property. Each is fed what the simulation
// observes and reports a broken property through the run's failure sink (which records the first
// failure with the seed and time).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "vorn-raft/testing/sim_storage.hpp"
#include "vorn-raft/testing/sim_workload.hpp"

namespace vorn::raft::sim {

using Fail = std::function<void(const std::string&)>;

inline std::string node_name(NodeId id) { return "node " + std::to_string(id); }

// Election safety: at most one leader per term over the whole history.
class ElectionSafety {
 public:
  explicit ElectionSafety(Fail fail) : fail_(std::move(fail)) {}
  // A node seen leading `term`; true when it is the term's first sighting.
  bool saw_leader(Term term, NodeId node) {
    auto [it, fresh] = leaders_.emplace(term, node);
    if (!fresh && it->second != node) {
      fail_("two leaders in term " + std::to_string(term) + ": " + std::to_string(it->second) +
            " and " + std::to_string(node));
    }
    return fresh;
  }
  bool known(Term term) const { return leaders_.count(term) > 0; }
  std::optional<Term> latest() const {
    if (leaders_.empty()) return std::nullopt;
    return leaders_.rbegin()->first;
  }
  std::size_t elections() const { return leaders_.size(); }

 private:
  Fail fail_;
  std::map<Term, NodeId> leaders_;
};

// Log matching: equal log ids at an index on two nodes mean identical entries up to it.
class LogMatching {
 public:
  explicit LogMatching(Fail fail) : fail_(std::move(fail)) {}
  void check(NodeId a, const std::deque<SimEntry>& la, NodeId b, const std::deque<SimEntry>& lb) {
    if (la.empty() || lb.empty()) return;
    const Index lo = std::max(la.front().log_id.index, lb.front().log_id.index);
    const Index hi = std::min(la.back().log_id.index, lb.back().log_id.index);
    bool matched_above = false;
    for (Index i = hi + 1; i-- > lo;) {
      const auto& ea = la[i - la.front().log_id.index];
      const auto& eb = lb[i - lb.front().log_id.index];
      if (ea.log_id == eb.log_id) {
        matched_above = true;
        if (ea.payload != eb.payload) {
          fail_("log matching: same log id, different payload at index " + std::to_string(i));
          return;
        }
      } else if (matched_above) {
        fail_("log matching: nodes " + std::to_string(a) + " and " + std::to_string(b) +
              " agree above index " + std::to_string(i) + " but differ at it");
        return;
      }
    }
  }

 private:
  Fail fail_;
};

// Leader completeness: every entry reported committed (a client's success, a node's commit
// index, an apply) is in the log or behind the purge point of every leader of a later term.
class LeaderCompleteness {
 public:
  // A leader's log when it took office.
  struct LeaderLog {
    NodeId node{};
    std::map<Index, LogId> log;
    std::optional<LogId> purged;  // entries up to it are in the leader's snapshot
    // Whether the leader held entry `id` at `idx`: in its log, or behind a purge point that is
    // itself the committed entry there (or one before it in the same history).
    bool holds(Index idx, const LogId& id) const {
      if (purged && idx < purged->index) return true;
      if (purged && idx == purged->index) return *purged == id;
      auto f = log.find(idx);
      return f != log.end() && f->second == id;
    }
  };

  explicit LeaderCompleteness(Fail fail) : fail_(std::move(fail)) {}

  // An entry reported committed by a node whose current term is `term`: the commit was made by
  // a leader of that term or an earlier one.
  void committed(const LogId& id, Term term) {
    auto [it, fresh] = committed_.emplace(id.index, std::make_pair(id, term));
    if (!fresh) {
      if (it->second.first != id) {
        fail_("two different entries committed at index " + std::to_string(id.index));
      }
      it->second.second = std::min(it->second.second, term);
    }
    max_commit_ = std::max<std::uint64_t>(max_commit_, id.index);
  }
  // A new leader of `term`: everything known committed so far must be in its log.
  void new_leader(Term term, LeaderLog log) {
    for (const auto& [idx, c] : committed_) {
      if (!log.holds(idx, c.first)) {
        fail_("new leader " + std::to_string(log.node) + " of term " + std::to_string(term) +
              " lacks committed entry " + std::to_string(idx));
      }
    }
    leaders_[term] = std::move(log);
  }
  // At the end: every committed entry is in the log of every later-term leader.
  void final_check() {
    for (const auto& [idx, c] : committed_) {
      for (auto it = leaders_.upper_bound(c.second); it != leaders_.end(); ++it) {
        if (!it->second.holds(idx, c.first)) {
          fail_("leader of term " + std::to_string(it->first) + " lacks committed entry " +
                std::to_string(idx));
          return;
        }
      }
    }
  }
  const std::map<Index, std::pair<LogId, Term>>& entries() const { return committed_; }
  std::uint64_t max_commit() const { return max_commit_; }

 private:
  Fail fail_;
  std::map<Index, std::pair<LogId, Term>> committed_;  // entry and the term it was reported in
  std::map<Term, LeaderLog> leaders_;
  std::uint64_t max_commit_ = 0;
};

// State machine safety: the applied sequences of all nodes are prefixes of one sequence, each
// index applied once per state-machine lifetime, and what a client was answered is what was
// applied at its log id.
class StateMachineSafety {
 public:
  explicit StateMachineSafety(Fail fail) : fail_(std::move(fail)) {}
  // Node `node` applied `entry` to `sm` (already advanced by it); false on a violation.
  bool applied(NodeId node, const SimEntry& entry, Index expected, std::uint64_t digest) {
    if (entry.log_id.index != expected) {
      fail_(node_name(node) + " applied index " + std::to_string(entry.log_id.index) +
            " but expected " + std::to_string(expected));
      return false;
    }
    auto [it, fresh] = reference_.emplace(entry.log_id.index, std::make_pair(entry.log_id, digest));
    if (!fresh && (it->second.first != entry.log_id || it->second.second != digest)) {
      fail_(node_name(node) + " applied a different entry or state at index " +
            std::to_string(entry.log_id.index));
      return false;
    }
    return true;
  }
  // The state at `id` must be the one every node reached by applying the log up to it.
  void same_as_reference(NodeId node, const LogId& id, std::uint64_t digest, const char* what) {
    if (!matches(id, digest)) {
      fail_(node_name(node) + " " + what + " a state at " + to_string(id) +
            " that no node reached by applying the log");
    }
  }
  // A client (or a membership change) was answered `digest` for the entry at `id`.
  void answered(const LogId& id, std::uint64_t digest, const char* what) {
    if (!matches(id, digest)) {
      fail_(std::string(what) + " acknowledged at index " + std::to_string(id.index) +
            " does not match the applied sequence");
    }
  }
  // Whether `id` is on the reference sequence.
  bool on_reference(const LogId& id) const {
    auto g = reference_.find(id.index);
    return g != reference_.end() && g->second.first == id;
  }

 private:
  bool matches(const LogId& id, std::uint64_t digest) const {
    auto g = reference_.find(id.index);
    return g != reference_.end() && g->second.first == id && g->second.second == digest;
  }
  Fail fail_;
  std::map<Index, std::pair<LogId, std::uint64_t>> reference_;
};

// Restart durability: an acknowledged vote never regresses, no node grants two candidates in one
// term across crashes, and every committed entry is durable on a majority of the final voters.
class RestartDurability {
 public:
  explicit RestartDurability(Fail fail) : fail_(std::move(fail)) {}
  void granted(NodeId node, const Vote& v) {
    auto [it, fresh] = grants_.emplace(std::make_pair(node, v.leader_id.term), v.leader_id.node_id);
    if (!fresh && it->second != v.leader_id.node_id) {
      fail_(node_name(node) + " granted two candidates in term " +
            std::to_string(v.leader_id.term));
    }
    auto& acked = acked_[node];
    if (!acked || vote_can_replace(v, *acked)) acked = v;
  }
  void restarted(NodeId node, const Vote& vote) {
    auto it = acked_.find(node);
    if (it != acked_.end() && it->second && vote != *it->second &&
        !vote_can_replace(vote, *it->second)) {
      fail_(node_name(node) + " restarted with a vote older than one it granted");
    }
  }
  // Each committed entry is in the durable log or durable state machine of a majority of
  // `voters` (which all acknowledged it, or the entry that added them, after it).
  void final_check(const std::map<Index, std::pair<LogId, Term>>& committed,
                   const std::set<NodeId>& voters,
                   const std::function<const Durable&(NodeId)>& disk,
                   const std::function<std::optional<LogId>(NodeId)>& sm_durable) {
    for (const auto& [idx, c] : committed) {
      std::size_t have = 0;
      for (NodeId v : voters) {
        const Durable& d = disk(v);
        const auto f = d.log.find(idx);
        const auto sm = sm_durable(v);
        if ((f != d.log.end() && f->second.log_id == c.first) || (sm && sm->index >= idx)) ++have;
      }
      if (have * 2 <= voters.size()) {
        fail_("committed entry " + std::to_string(idx) + " is durable on only " +
              std::to_string(have) + " nodes");
        return;
      }
    }
  }

 private:
  Fail fail_;
  std::map<std::pair<NodeId, Term>, NodeId> grants_;
  std::map<NodeId, std::optional<Vote>> acked_;
};

// Membership change safety: one membership per committed index, at most one uncommitted
// membership entry in a log, and each change answered as asked (its final membership, retain,
// refusals).
class MembershipSafety {
 public:
  explicit MembershipSafety(Fail fail) : fail_(std::move(fail)) {}
  // A committed membership (applied, or carried by a snapshot).
  void committed(const StoredMembership& sm) {
    if (!sm.log_id) return;
    auto [it, fresh] = committed_.emplace(sm.log_id->index, sm.membership);
    if (!fresh && it->second != sm.membership) {
      fail_("two different memberships committed at index " + std::to_string(sm.log_id->index));
    }
  }
  std::optional<std::pair<Index, Membership>> latest() const {
    if (committed_.empty()) return std::nullopt;
    return *committed_.rbegin();
  }
  // At most one membership entry beyond the highest index known committed.
  void one_uncommitted(NodeId node, const std::deque<SimEntry>& log, Index max_commit) {
    std::size_t pending = 0;
    for (auto it = log.rbegin(); it != log.rend() && it->log_id.index > max_commit; ++it) {
      if (it->is_membership()) ++pending;
    }
    if (pending > 1) {
      fail_(node_name(node) + " has " + std::to_string(pending) +
            " uncommitted membership entries");
    }
  }
  // A change answered with success, ending at membership `m`.
  void accepted(NodeId node, const ChangeReq& req, const std::optional<Membership>& m) {
    const std::string who = node_name(node);
    if (req.refusal) {
      fail_(who + " accepted a membership change it must refuse with " + to_string(*req.refusal));
    } else if (!m) {
      fail_(who + " answered a membership change without the membership");
    } else if (req.expect && *m != *req.expect) {
      fail_(who + " ended a membership change with another membership than asked");
    } else if (m->is_joint()) {
      fail_(who + " answered a membership change at its joint entry");
    } else if (req.removed && m->nodes.count(*req.removed) != (req.retain ? 1u : 0u)) {
      fail_(who + " removed voter " + std::to_string(*req.removed) +
            (req.retain ? " without keeping it as a learner" : " but kept it as a node"));
    } else if (req.voters && m->configs.front() != *req.voters) {
      fail_(who + " replaced the voters with another set than asked");
    }
  }
  // A change refused with `e`; true when it is the refusal the change must get. InProgress (a
  // change still under way) is always allowed and not counted.
  bool refused(NodeId node, const ChangeReq& req, const ChangeMembershipError& e) {
    if (std::holds_alternative<InProgress>(e)) return false;
    if (!req.refusal || e != *req.refusal) {
      fail_(node_name(node) + " refused a membership change with " + to_string(e));
      return false;
    }
    return true;
  }

 private:
  Fail fail_;
  std::map<Index, Membership> committed_;  // by index
};

}  // namespace vorn::raft::sim
