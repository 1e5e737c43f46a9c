#include "vorn-raft/membership.hpp"

#include <algorithm>
#include <iterator>

#include "vorn-base/overloaded.hpp"

namespace vorn::raft {

namespace {

Membership uniform(std::set<NodeId> voters, std::map<NodeId, Node> nodes) {
  Membership m;
  m.configs.push_back(std::move(voters));
  m.nodes = std::move(nodes);
  return m;
}

}  // namespace

Result<std::vector<Membership>, ChangeMembershipError> plan_membership_change(
    const Membership& current, const ChangeMembers& change, bool retain) {
  // A joint membership in place is on its way to its second config: changes start from there.
  const std::set<NodeId> base =
      current.configs.empty() ? std::set<NodeId>{} : current.configs.back();
  std::set<NodeId> voters = base;
  std::map<NodeId, Node> nodes = current.nodes;
  std::optional<NodeId> missing;
  auto need_member = [&](NodeId id) {
    if (!missing && !nodes.count(id)) missing = id;
  };

  std::visit(Overloaded{
                 [&](const ChangeMembers::AddVoterIds& c) {
                   for (NodeId id : c.ids) need_member(id);
                   voters.insert(c.ids.begin(), c.ids.end());
                 },
                 [&](const ChangeMembers::RemoveVoters& c) {
                   for (NodeId id : c.ids) voters.erase(id);
                 },
                 [&](const ChangeMembers::ReplaceAllVoters& c) {
                   for (NodeId id : c.ids) need_member(id);
                   voters = c.ids;
                 },
                 [&](const ChangeMembers::AddNodes& c) {
                   for (const auto& [id, node] : c.nodes) nodes.try_emplace(id, node);
                 },
                 [&](const ChangeMembers::SetNodes& c) {
                   for (const auto& [id, node] : c.nodes) {
                     need_member(id);
                     if (nodes.count(id)) nodes[id] = node;
                   }
                 },
                 [&](const ChangeMembers::RemoveNodes& c) {
                   // A voter cannot leave the nodes: it would be a voter nobody can reach.
                   for (NodeId id : c.ids) {
                     if (current.is_voter(id)) {
                       if (!missing) missing = id;
                     } else {
                       need_member(id);
                       nodes.erase(id);
                     }
                   }
                 },
             },
             change.v);
  if (missing) return err(ChangeMembershipError{LearnerNotFound{*missing}});
  if (voters.empty()) return err(ChangeMembershipError{EmptyMembership{}});
  for (NodeId id : voters) {
    if (!nodes.count(id)) return err(ChangeMembershipError{LearnerNotFound{id}});
  }

  std::map<NodeId, Node> final_nodes = nodes;
  if (!retain) {
    for (NodeId id : current.voter_ids()) {
      if (!voters.count(id)) final_nodes.erase(id);
    }
  }

  std::vector<Membership> out;
  std::set<NodeId> diff;
  std::set_symmetric_difference(base.begin(), base.end(), voters.begin(), voters.end(),
                                std::inserter(diff, diff.end()));
  // One step is safe when the voter set gains or loses a single member: every majority of the
  // old set meets every majority of the new one. Leaving a joint membership for its own second
  // config is safe for the same reason.
  const bool one_step = current.is_joint() ? diff.empty() : diff.size() <= 1;
  if (!one_step) {
    Membership joint;
    joint.configs = {base, voters};
    joint.nodes = nodes;  // during the change, old and new members all replicate
    out.push_back(std::move(joint));
  }
  out.push_back(uniform(std::move(voters), std::move(final_nodes)));
  return out;
}

}  // namespace vorn::raft
