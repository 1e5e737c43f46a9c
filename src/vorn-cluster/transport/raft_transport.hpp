// The consensus library's network: one unary call of service Raft per vote, append-entries or
// snapshot chunk, over the pooled mutual-TLS channel of the target member, with every failure
// turned into the library's timeout, unreachable, network or remote error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vorn-cluster/node/no_peer_network.hpp"
#include "vorn-cluster/transport/peer_channels.hpp"

namespace vorn::cluster::transport {

// Why a node without a pool reaches no member.
inline constexpr std::string_view kNoEndpointReason =
    "no gRPC endpoint for this peer: this node runs without an internal listener (single-node "
    "cluster)";

class RaftTransport final : public raft::RaftNetworkFactory<ClusterRaftTypes> {
 public:
  // `channels` absent: a node without the internal transport.
  RaftTransport(std::uint64_t from, std::optional<PeerChannels> channels);
  static std::shared_ptr<RaftTransport> with_channels(std::uint64_t from, PeerChannels channels);

  std::unique_ptr<raft::RaftConnection<ClusterRaftTypes>> new_client(
      raft::NodeId target, const raft::Node& node) override;

  const PeerLiveness& liveness() const { return liveness_; }
  const std::optional<PeerChannels>& channels() const { return channels_; }

 private:
  std::uint64_t from_;
  std::optional<PeerChannels> channels_;
  PeerLiveness liveness_;
};

}  // namespace vorn::cluster::transport
