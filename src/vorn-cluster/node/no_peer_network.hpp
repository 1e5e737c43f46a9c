// The network of a node that has no internal transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-raft/network.hpp"

namespace vorn::cluster {

// The network of a node without the internal gRPC transport (no listen address and no mTLS
// identity): such a node is a single-node cluster, so any peer it is asked to reach is reported
// unreachable.
class NoPeerNetwork final : public raft::RaftNetworkFactory<ClusterRaftTypes> {
 public:
  std::unique_ptr<raft::RaftConnection<ClusterRaftTypes>> new_client(
      raft::NodeId target, const raft::Node& node) override;
};

}  // namespace vorn::cluster
