// Membership changes: the deltas a leader applies to its latest membership, and the entries that
// carry a change (one entry when at most one voter changes, otherwise a joint entry then the
// final one).
#pragma once

#include <map>
#include <set>
#include <variant>
#include <vector>

#include "vorn-raft/errors.hpp"
#include "vorn-raft/records.hpp"
#include "vorn-raft/result.hpp"

namespace vorn::raft {

// A change of the membership, expressed against the latest membership when the leader applies
// it. Prefer the deltas: a retried whole-set replacement computed before a concurrent promotion
// would remove the promoted member again.
struct ChangeMembers {
  struct AddVoterIds {  // learners become voters
    std::set<NodeId> ids;
  };
  struct RemoveVoters {  // voters leave the voter set (they stay as learners with `retain`)
    std::set<NodeId> ids;
  };
  struct ReplaceAllVoters {  // the voter set becomes exactly `ids` (all must be members)
    std::set<NodeId> ids;
  };
  struct AddNodes {  // new learners; ids already present keep their address
    std::map<NodeId, Node> nodes;
  };
  struct SetNodes {  // new addresses of existing members
    std::map<NodeId, Node> nodes;
  };
  struct RemoveNodes {  // members that are not voters leave
    std::set<NodeId> ids;
  };
  std::variant<AddVoterIds, RemoveVoters, ReplaceAllVoters, AddNodes, SetNodes, RemoveNodes> v;
};

// The memberships to append for `change` on top of `current`: one, or a joint one followed by the
// final one. With `retain` false, voters that leave the voter set also leave the nodes in the
// final membership; with `retain` true they stay as learners.
Result<std::vector<Membership>, ChangeMembershipError> plan_membership_change(
    const Membership& current, const ChangeMembers& change, bool retain);

}  // namespace vorn::raft
