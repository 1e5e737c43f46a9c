// The cluster's handle of a running consensus node: calls passed to the library's handle, and
// the one compilation of that handle's engine and driver for the cluster's types.
#include "vorn-cluster/node/cluster_raft.hpp"

namespace vorn::raft {
// Matches the header's extern template declaration. That declaration keeps including files from
// instantiating the members themselves, so without this definition their references to them would
// not resolve at link time.
template class Raft<cluster::ClusterRaftTypes>;
namespace detail {
// An explicit instantiation has to stand in a namespace that encloses its template, which is why
// detail and engine are reopened here.
template class EngineDriver<cluster::ClusterRaftTypes>;
}
namespace engine {
template class Engine<cluster::ClusterRaftTypes>;
}
}  // namespace vorn::raft

namespace vorn::cluster {

namespace asio = boost::asio;

asio::awaitable<raft::Result<ClusterRaft, raft::Fatal>> ClusterRaft::create(
    raft::NodeId id, raft::Config config,
    std::shared_ptr<raft::RaftNetworkFactory<ClusterRaftTypes>> net,
    std::shared_ptr<raft::LogStorage<ClusterRaftTypes>> log,
    std::shared_ptr<raft::StateMachine<ClusterRaftTypes>> sm, asio::any_io_executor ex,
    std::optional<std::uint64_t> seed) {
  // The parameters are taken by value, so they live in this coroutine's frame while it is
  // suspended, and each can be moved on to the library.
  auto created = co_await Handle::create(id, std::move(config), std::move(net), std::move(log),
                                         std::move(sm), std::move(ex), seed);
  if (!created) co_return raft::err(std::move(created.error()));
  // The constructor is private, so outside code gets its first handle from here, and only after
  // the library's create has succeeded.
  co_return ClusterRaft(std::move(created.value()));
}

asio::awaitable<raft::Result<bool, raft::Fatal>> ClusterRaft::is_initialized() {
  // Not a coroutine itself: it hands back the library's awaitable, which the caller has to
  // co_await. The calls below that return an awaitable work the same way and add no frame of their
  // own.
  return handle_.is_initialized();
}

asio::awaitable<ClusterRaft::WriteResult> ClusterRaft::change_membership(raft::ChangeMembers change,
                                                                         bool retain) {
  return handle_.change_membership(std::move(change), retain);
}

asio::awaitable<raft::Result<void, raft::InitializeError>> ClusterRaft::initialize(
    std::map<raft::NodeId, raft::Node> voters) {
  return handle_.initialize(std::move(voters));
}

asio::awaitable<raft::Result<raft::VoteResponse, raft::RaftError<>>> ClusterRaft::vote(
    raft::VoteRequest req) {
  return handle_.vote(std::move(req));
}

asio::awaitable<raft::Result<raft::AppendEntriesResponse, raft::RaftError<>>>
ClusterRaft::append_entries(raft::AppendEntriesRequest<ClusterRaftTypes> req) {
  return handle_.append_entries(std::move(req));
}

asio::awaitable<
    raft::Result<raft::InstallSnapshotResponse, raft::RaftError<raft::SnapshotMismatch>>>
ClusterRaft::install_snapshot(raft::InstallSnapshotRequest req) {
  return handle_.install_snapshot(std::move(req));
}

raft::WatchReceiver<raft::RaftMetrics> ClusterRaft::metrics() const { return handle_.metrics(); }

void ClusterRaft::enable_tick(bool on) { handle_.enable_tick(on); }

ClusterRaft::ShutdownResult ClusterRaft::shutdown() { return handle_.shutdown(); }

std::shared_ptr<ConsensusHandle> consensus_of(const ClusterRaft& raft,
                                              std::shared_ptr<const WriteStall> stall,
                                              std::shared_ptr<const SpaceReserve> reserve) {
  // raft is const, so its handle cannot be moved out, and the caller's ClusterRaft stays usable.
  // Friendship gives access to handle_.
  return std::make_shared<RaftConsensus<ClusterRaft::Handle>>(raft.handle_, std::move(stall),
                                                              std::move(reserve));
}

}  // namespace vorn::cluster
