// What the components outside the consensus machinery reach of a manager, with nothing of the
// engine, the transport or the generated wire code: proposals through the leader for a caller,
// and the membership changes they ask for. The store itself is the ClusterStore
// (cluster_store.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "vorn-cluster/store/proposal.hpp"
#include "vorn-cluster/transport/forward_error.hpp"
#include "vorn-core/id.hpp"

namespace vorn::cluster {

// The caller a proposal is made for, as its certificate names it; empty for this node's own
// writes. Not an aggregate: it is a by-value parameter of coroutines (docs/conventions.md).
struct CallerIdentity {
  CallerIdentity() = default;
  CallerIdentity(std::string common_name, std::string unit, std::string organization)
      : cn(std::move(common_name)), ou(std::move(unit)), org(std::move(organization)) {}

  std::string cn;
  std::string ou;
  std::string org;
};

class ManagerAccess {
 public:
  virtual ~ManagerAccess() = default;
  // The applied version of the transaction, or why there is none: applied locally when this
  // node leads, forwarded to the leader otherwise.
  virtual boost::asio::awaitable<ForwardResult> propose(Proposal proposal,
                                                        CallerIdentity caller) const = 0;
  // Whether this node's consensus node is running (membership changes need it).
  virtual bool consensus_running() const = 0;
  // Takes the manager `node_id` out of consensus and records it as a worker. False, and nothing
  // done, while this node's consensus node is not running. Throws MembershipError.
  virtual boost::asio::awaitable<bool> demote_to_worker(core::Id node_id) const = 0;
  // Removes this node from the consensus membership. False, and nothing done, while its
  // consensus node is not running. Throws MembershipError.
  virtual boost::asio::awaitable<bool> leave_consensus() const = 0;
};

}  // namespace vorn::cluster
