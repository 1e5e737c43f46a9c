// The consensus library as the cluster runs it. ClusterRaft is the handle of a running node over
// raft::Raft<ClusterRaftTypes> (entries carry their proposals' bytes, the state machine answers
// with ProposalResponses). The engine and its coroutine driver for those types, and this
// handle's calls, are compiled once, in cluster_raft.cpp: a file that includes this header
// parses them but compiles none of them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "vorn-cluster/log/log_entry.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-raft/engine.hpp"
#include "vorn-raft/payload.hpp"
#include "vorn-raft/raft.hpp"

namespace vorn::raft {
extern template class Raft<cluster::ClusterRaftTypes>;
namespace detail {
extern template class EngineDriver<cluster::ClusterRaftTypes>;
}
namespace engine {
extern template class Engine<cluster::ClusterRaftTypes>;
}
}  // namespace vorn::raft

namespace vorn::cluster {

class ClusterRaft {
 public:
  using Types = ClusterRaftTypes;
  using Handle = raft::Raft<ClusterRaftTypes>;
  using WriteResult = ConsensusWriteResult;
  using ShutdownResult = decltype(std::declval<Handle&>().shutdown());

  // Reads the stored state and starts the node (raft::Raft::create).
  static boost::asio::awaitable<raft::Result<ClusterRaft, raft::Fatal>> create(
      raft::NodeId id, raft::Config config,
      std::shared_ptr<raft::RaftNetworkFactory<ClusterRaftTypes>> net,
      std::shared_ptr<raft::LogStorage<ClusterRaftTypes>> log,
      std::shared_ptr<raft::StateMachine<ClusterRaftTypes>> sm, boost::asio::any_io_executor ex,
      std::optional<std::uint64_t> seed = std::nullopt);

  boost::asio::awaitable<raft::Result<bool, raft::Fatal>> is_initialized();
  boost::asio::awaitable<WriteResult> change_membership(raft::ChangeMembers change, bool retain);
  boost::asio::awaitable<raft::Result<void, raft::InitializeError>> initialize(
      std::map<raft::NodeId, raft::Node> voters);
  boost::asio::awaitable<raft::Result<raft::VoteResponse, raft::RaftError<>>> vote(
      raft::VoteRequest req);
  boost::asio::awaitable<raft::Result<raft::AppendEntriesResponse, raft::RaftError<>>>
  append_entries(raft::AppendEntriesRequest<ClusterRaftTypes> req);
  boost::asio::awaitable<
      raft::Result<raft::InstallSnapshotResponse, raft::RaftError<raft::SnapshotMismatch>>>
  install_snapshot(raft::InstallSnapshotRequest req);
  raft::WatchReceiver<raft::RaftMetrics> metrics() const;
  void enable_tick(bool on);
  ShutdownResult shutdown();

 private:
  // The store's handle calls the library's handle itself, not through this one.
  friend std::shared_ptr<ConsensusHandle> consensus_of(const ClusterRaft& raft,
                                                       std::shared_ptr<const WriteStall> stall,
                                                       std::shared_ptr<const SpaceReserve> reserve);
  explicit ClusterRaft(Handle handle) : handle_(std::move(handle)) {}
  Handle handle_;
};

// The store's consensus handle over a running node; with the log store's `stall`, the store
// refuses writes while the log cannot be written, and with its `reserve` the writes that free no
// space while the log's file system is short.
std::shared_ptr<ConsensusHandle> consensus_of(
    const ClusterRaft& raft, std::shared_ptr<const WriteStall> stall = nullptr,
    std::shared_ptr<const SpaceReserve> reserve = nullptr);

}  // namespace vorn::cluster
