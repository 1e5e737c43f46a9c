// The Control service of a manager. ProposeActions applies forwarded transactions on the leader;
// JoinRaft, LeaveRaft and ClusterInfo are answered UNIMPLEMENTED until membership changes are
// served. Workers reach the service (ClusterInfo is theirs too) but are refused on the three
// methods that only managers may call.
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

 private:
  ManagerSlot slot_;
};

}  // namespace vorn::cluster
