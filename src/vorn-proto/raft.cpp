#include "vorn-proto/raft.hpp"

#include <fmt/format.h>

#include "vorn-proto/server_adapters.hpp"

namespace vorn::proto::v1 {
namespace {

std::string path(std::string_view method) {
  return fmt::format("/{}/{}", RaftServer::kServiceName, method);
}

}  // namespace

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
  co_return co_await call_unary<AppendEntriesResponse>(channel_, path("AppendEntries"), request,
                                                       limits_, std::move(options));
}

boost::asio::awaitable<Result<Response<VoteResponse>>> RaftClient::vote(const VoteRequest& request,
                                                                        CallOptions options) {
  co_return co_await call_unary<VoteResponse>(channel_, path("Vote"), request, limits_,
                                              std::move(options));
}

boost::asio::awaitable<Result<Response<InstallSnapshotResponse>>> RaftClient::install_snapshot(
    const InstallSnapshotRequest& request, CallOptions options) {
  co_return co_await call_unary<InstallSnapshotResponse>(channel_, path("InstallSnapshot"), request,
                                                         limits_, std::move(options));
}

boost::asio::awaitable<Result<Response<InstallSnapshotResponse>>>
RaftClient::stream_install_snapshot(const std::vector<SnapshotChunk>& chunks, CallOptions options) {
  co_return co_await call_client_streaming<InstallSnapshotResponse>(
      channel_, path("StreamInstallSnapshot"), chunks, limits_, std::move(options));
}

}  // namespace vorn::proto::v1
