// Leader forwarding: a store transaction proposed on any manager reaches the consensus leader,
// through the local store when this node leads and otherwise over Control.ProposeActions,
// following at most one redirect; and the leader's side of that call. Every proposal through the
// leader takes one way, propose_via (manager_access.cpp, with the manager access and
// LeaderClient over it); this file holds the forwarding and the serving.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "vorn-base/error.hpp"
#include "vorn-cluster/manager_access.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/transport/forward_error.hpp"
#include "vorn-cluster/transport/transport_codec.hpp"
#include "vorn-proto/control.hpp"

namespace vorn::cluster {

inline constexpr std::string_view kForwardTarget = "vorn_cluster::forward";
// A forwarded call's gRPC deadline.
inline constexpr std::chrono::seconds kForwardDeadline{30};
// How long a forwarded write that the leader applied waits for this node's own apply.
inline constexpr std::chrono::milliseconds kLocalApplyWait{5000};
// How long a forward waits for a connection to the leader before it sends anything: a write
// never sent is refused as such, not answered with an unknown outcome.
inline constexpr std::chrono::milliseconds kLeaderConnectWait{3000};

// The applied version of the transaction, or why there is none, for a caller that holds a
// context: straight to the store on the leader, else forwarded to the leader with the caller's
// identity. The manager access proposes through it with its slot's context.
boost::asio::awaitable<ForwardResult> propose_via(ManagerContext context, Proposal proposal,
                                                  CallerIdentity caller);

// The transaction sent from this node, which does not lead, to the leader the metrics name, with
// the caller's identity: the leader's version once this node has applied it too (within the
// forwarding deadline; kLocalApplyWait when its own log cannot be written), or why there is none.
boost::asio::awaitable<ForwardResult> forward_to_leader(const ManagerContext& context,
                                                        Proposal proposal,
                                                        const CallerIdentity& caller);

// Proposals through the leader as the manager access over `slot` makes them. Holds no state of
// its own: the context is taken from the slot for every proposal.
class LeaderClient {
 public:
  explicit LeaderClient(ManagerSlot slot);
  boost::asio::awaitable<ForwardResult> propose(Proposal proposal, CallerIdentity caller) const;

 private:
  std::shared_ptr<const ManagerAccess> access_;
};

// The leader's side of Control.ProposeActions (the caller's manager role is already checked).
boost::asio::awaitable<proto::Reply<proto::v1::ProposeActionsResponse>> serve_propose_actions(
    const ManagerSlot& slot, proto::Request<proto::v1::ProposeActionsRequest> request);

}  // namespace vorn::cluster
