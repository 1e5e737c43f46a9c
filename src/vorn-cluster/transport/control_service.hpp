// The Control service of a manager: JoinRaft and LeaveRaft (leader only) admit and remove
// members, ProposeActions applies forwarded transactions on the leader, and ClusterInfo answers
// from this manager's own replica. Workers reach the service but are refused on every method: a
// worker forwards nothing and joins no quorum.
#pragma once

#include "vorn-cluster/manager_slot.hpp"
#include "vorn-proto/control.hpp"

namespace vorn::cluster {

class ControlService final : public proto::v1::Control {
 public:
  explicit ControlService(ManagerSlot slot) : slot_(std::move(slot)) {}

  boost::asio::awaitable<proto::Reply<proto::v1::JoinRaftResponse>> join_raft(
      proto::Request<proto::v1::JoinRaftRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::LeaveRaftResponse>> leave_raft(
      proto::Request<proto::v1::LeaveRaftRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::ProposeActionsResponse>> propose_actions(
      proto::Request<proto::v1::ProposeActionsRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::ClusterInfoResponse>> cluster_info(
      proto::Request<proto::v1::ClusterInfoRequest> request) override;

  // The manager context when this manager leads; otherwise the slot's refusal or the leader
  // redirect ("not the raft leader…").
  tl::expected<ManagerContext, proto::Status> leader_context(std::string_view method) const;

 private:
  ManagerSlot slot_;
};

}  // namespace vorn::cluster
