// The late-bound handle through which the manager-only services reach the running consensus node,
// the store and the peer channels. The services are registered on the internal server before the
// node exists and look the context up afresh on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-cluster/node/cluster_raft.hpp"
#include "vorn-cluster/node/no_peer_network.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/transport/peer_channels.hpp"
#include "vorn-proto/status.hpp"

namespace vorn {
class TaskGroup;
}

namespace vorn::cluster {

struct ManagerContext {
  std::string node_id;
  // The address other members use to reach this node.
  std::string peer_addr;
  // A member that answered within this window counts as live (the maximum election timeout).
  std::chrono::milliseconds liveness_window{20'000};
  ClusterRaft raft;
  ClusterStore store;
  transport::PeerLiveness liveness;
  std::uint64_t raft_id = 0;
  // Absent on a node without the internal transport.
  std::optional<transport::PeerChannels> channels;
  // Where the node's background work (learner promotions) runs; stopping the node ends it.
  // Absent: such work runs detached.
  std::shared_ptr<TaskGroup> tasks;

  // The channel pool, or FAILED_PRECONDITION naming `purpose` on a node without one.
  tl::expected<transport::PeerChannels, proto::Status> require_channels(
      std::string_view purpose) const;
};

// Copies share one cell.
class ManagerSlot {
 public:
  ManagerSlot();

  // Replaces the content (a context already there is dropped).
  void install(ManagerContext context) const;
  // Empties the slot.
  void clear() const;
  // A copy of the content.
  std::optional<ManagerContext> get() const;
  // The content, or UNAVAILABLE naming `operation` while the slot is empty.
  tl::expected<ManagerContext, proto::Status> require(std::string_view operation) const;

 private:
  struct Cell {
    mutable std::shared_mutex mutex;
    std::optional<ManagerContext> context;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace vorn::cluster
