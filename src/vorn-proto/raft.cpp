/*
 * Registers the Raft operations under their RPC names and issues the same calls from the client. A
 * snapshot can travel in two ways, as one unary request or as a stream of chunks, and both end in
 * a single InstallSnapshotResponse.
 */
#include "vorn-proto/raft.hpp"

#include "vorn-proto/server_adapters.hpp"

namespace vorn::proto::v1 {
// The helper must fit the handler's shape: only stream_install_snapshot takes a StreamingRequest,
// so it alone is registered as client streaming.
std::vector<detail::Method> RaftServer::methods() const {
  return {
      detail::unary_method("AppendEntries", implementation_, &Raft::append_entries),
      detail::unary_method("Vote", implementation_, &Raft::vote),
      detail::unary_method("InstallSnapshot", implementation_, &Raft::install_snapshot),
      detail::client_streaming_method("StreamInstallSnapshot", implementation_,
                                      &Raft::stream_install_snapshot),
  };
}

boost::asio::awaitable<Result<Response<AppendEntriesResponse>>> RaftClient::append_entries(
    const AppendEntriesRequest& request, CallOptions options) {
  return unary<AppendEntriesResponse>("AppendEntries", request, std::move(options));
}

boost::asio::awaitable<Result<Response<VoteResponse>>> RaftClient::vote(const VoteRequest& request,
                                                                        CallOptions options) {
  return unary<VoteResponse>("Vote", request, std::move(options));
}

boost::asio::awaitable<Result<Response<InstallSnapshotResponse>>> RaftClient::install_snapshot(
    const InstallSnapshotRequest& request, CallOptions options) {
  return unary<InstallSnapshotResponse>("InstallSnapshot", request, std::move(options));
}

// The caller supplies all chunks up front in one vector. This is a coroutine holding a reference
// to it, so the vector must still exist when the awaitable is awaited.
boost::asio::awaitable<Result<Response<InstallSnapshotResponse>>>
RaftClient::stream_install_snapshot(const std::vector<SnapshotChunk>& chunks, CallOptions options) {
  auto channel = channel_;
  auto method_path = path("StreamInstallSnapshot");
  co_return co_await call_client_streaming<InstallSnapshotResponse>(
      std::move(channel), std::move(method_path), chunks, limits_, std::move(options));
}

}  // namespace vorn::proto::v1
