/*
 * Supplies raft connections that fail each call at once, without any network I/O. The factory
 * makes one connection per target, and its append, vote and snapshot calls all return the same
 * unreachable error, built by one helper from the target's id and address.
 */
#include "vorn-cluster/node/no_peer_network.hpp"

#include <string>

namespace vorn::cluster {

namespace {

class NoPeerConnection final : public raft::RaftConnection<ClusterRaftTypes> {
 public:
  NoPeerConnection(raft::NodeId target, std::string addr)
      : target_(target), addr_(std::move(addr)) {}

  boost::asio::awaitable<raft::Result<raft::AppendEntriesResponse, raft::RpcError<>>>
  append_entries(raft::AppendEntriesRequest<ClusterRaftTypes>, raft::RpcOption) override {
    co_return raft::err(raft::RpcError<>{unreachable()});
  }
  boost::asio::awaitable<raft::Result<raft::VoteResponse, raft::RpcError<>>> vote(
      raft::VoteRequest, raft::RpcOption) override {
    co_return raft::err(raft::RpcError<>{unreachable()});
  }
  boost::asio::awaitable<
      raft::Result<raft::InstallSnapshotResponse, raft::RpcError<raft::SnapshotMismatch>>>
  install_snapshot(raft::InstallSnapshotRequest, raft::RpcOption) override {
    // The snapshot call has its own error type because it can also report a mismatch, so the
    // shared unreachable value is wrapped separately here.
    co_return raft::err(raft::RpcError<raft::SnapshotMismatch>{unreachable()});
  }

 private:
  // The address is quoted in the text so that an empty one can still be seen.
  raft::Unreachable unreachable() const {
    return raft::Unreachable{raft::WrappedError{
        "NoTransport", "raft member " + std::to_string(target_) + " at \"" + addr_ +
                           "\" cannot be reached: this node runs without the internal gRPC "
                           "transport (no listen address and no mTLS identity)"}};
  }

  raft::NodeId target_;
  std::string addr_;
};

}  // namespace

std::unique_ptr<raft::RaftConnection<ClusterRaftTypes>> NoPeerNetwork::new_client(
    raft::NodeId target, const raft::Node& node) {
  // The connection keeps its own copy of the address and does not depend on the lifetime of node.
  return std::make_unique<NoPeerConnection>(target, node.addr);
}

}  // namespace vorn::cluster
