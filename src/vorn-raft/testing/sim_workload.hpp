// What the simulated clients ask: writes of unique values, and membership changes drawn from the
// leader's current membership (new learners from a pool of nodes, promotions, removals of voters
// with retain on or off and of learners, whole voter-set replacements, address changes, and
// requests that must be refused), each with the outcome it must get.
#pragma once

#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "vorn-raft/errors.hpp"
#include "vorn-raft/membership.hpp"
#include "vorn-raft/rng.hpp"

namespace vorn::raft::sim {

inline raft::Node addr(NodeId id) { return raft::Node{"n" + std::to_string(id) + ":2377"}; }

// A membership change asked of a leader: the refusal it must get, or the membership it must end
// with.
struct ChangeReq {
  std::optional<ChangeMembershipError> refusal;
  std::optional<Membership> expect;
  bool retain = false;
  std::optional<NodeId> removed;           // a voter removed
  std::optional<std::set<NodeId>> voters;  // the voter set asked for
};

struct DrawnChange {
  ChangeMembers change;
  ChangeReq req;
  std::optional<std::string> unplannable;  // a change drawn as valid that the planner refuses
};

class Workload {
 public:
  // Draws a change of `m` (the leader's latest membership); `all` is every node of the run.
  // Nothing when `m` has no voters.
  static std::optional<DrawnChange> draw_change(Rng& rng, const Membership& m,
                                                const std::set<NodeId>& all) {
    // Changes apply to the latest config (the second of a joint membership).
    const std::set<NodeId> voters = m.configs.empty() ? std::set<NodeId>{} : m.configs.back();
    const std::set<NodeId> learners = m.learner_ids();
    if (voters.empty()) return std::nullopt;
    std::set<NodeId> outsiders;
    for (NodeId id : all) {
      if (!m.nodes.count(id)) outsiders.insert(id);
    }
    auto any = [&](const std::set<NodeId>& from) {
      auto it = from.begin();
      std::advance(it, static_cast<long>(rng.between(0, from.size())));
      return *it;
    };
    using CM = ChangeMembers;
    DrawnChange d;
    ChangeReq& req = d.req;
    req.retain = rng.chance(1, 2);
    const std::uint64_t p = rng.between(0, 100);
    if (p < 25 && !outsiders.empty()) {
      const NodeId x = any(outsiders);
      d.change.v = CM::AddNodes{{{x, addr(x)}}};
    } else if (p < 50 && !learners.empty()) {
      d.change.v = CM::AddVoterIds{{any(learners)}};
    } else if (p < 65 && voters.size() > 1) {
      req.removed = any(voters);  // the leader itself among them
      d.change.v = CM::RemoveVoters{{*req.removed}};
    } else if (p < 75 && !learners.empty()) {
      d.change.v = CM::RemoveNodes{{any(learners)}};
    } else if (p < 80) {
      std::set<NodeId> ids;
      for (const auto& [id, _] : m.nodes) {
        if (rng.chance(1, 2)) ids.insert(id);
      }
      if (ids.empty()) ids.insert(any(voters));
      req.voters = ids;
      d.change.v = CM::ReplaceAllVoters{std::move(ids)};
    } else if (p < 84) {
      const NodeId v = any(voters);
      d.change.v = CM::SetNodes{{{v, raft::Node{"n" + std::to_string(v) + "-moved:2377"}}}};
    } else if (p < 89 && !outsiders.empty()) {
      const NodeId x = any(outsiders);
      req.refusal = ChangeMembershipError{LearnerNotFound{x}};
      d.change.v = CM::AddVoterIds{{x}};
    } else if (p < 94) {
      req.refusal = ChangeMembershipError{EmptyMembership{}};
      d.change.v = CM::RemoveVoters{voters};
    } else {
      const NodeId v = any(voters);
      req.refusal = ChangeMembershipError{LearnerNotFound{v}};
      d.change.v = CM::RemoveNodes{{v}};
    }
    if (!req.refusal) {
      auto plan = plan_membership_change(m, d.change, req.retain);
      if (plan) {
        req.expect = plan.value().back();
      } else {
        d.unplannable = to_string(plan.error());
      }
    }
    return d;
  }
};

}  // namespace vorn::raft::sim
