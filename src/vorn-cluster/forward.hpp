// Leader forwarding: a store transaction proposed on any manager reaches the consensus leader,
// through the local store when this node leads and otherwise over Control.ProposeActions,
// following at most one redirect; and the leader's side of that call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "vorn-base/error.hpp"
#include "vorn-cluster/forward_error.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/transport_codec.hpp"
#include "vorn-proto/control.hpp"

namespace vorn::cluster {

inline constexpr std::string_view kForwardTarget = "vorn_cluster::forward";
// A forwarded call's gRPC deadline.
inline constexpr std::chrono::seconds kForwardDeadline{30};
// How long a forwarded write that the leader applied waits for this node's own apply.
inline constexpr std::chrono::milliseconds kLocalApplyWait{5000};

// The applied version of the transaction, or why there is none.
boost::asio::awaitable<ForwardResult> propose_via(ManagerContext context, Proposal proposal,
                                                  proto::v1::ForwardedIdentity identity);

// Holds no state of its own: the context is taken from the slot for every proposal.
class LeaderClient {
 public:
  explicit LeaderClient(ManagerSlot slot) : slot_(std::move(slot)) {}
  boost::asio::awaitable<ForwardResult> propose(Proposal proposal,
                                                proto::v1::ForwardedIdentity identity) const;

 private:
  ManagerSlot slot_;
};

// The leader's side of Control.ProposeActions (the caller's manager role is already checked).
boost::asio::awaitable<proto::Reply<proto::v1::ProposeActionsResponse>> serve_propose_actions(
    const ManagerSlot& slot, proto::Request<proto::v1::ProposeActionsRequest> request);

}  // namespace vorn::cluster
