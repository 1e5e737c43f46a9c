// The service vorn.internal.v1.Raft: the consensus protocol between managers, each message
// carrying the consensus library's content as one CBOR byte string.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "vorn-proto/client.hpp"
#include "vorn-proto/proto/raft.pb.h"
#include "vorn-proto/server.hpp"

namespace vorn::proto::v1 {

using ::vorn::internal::v1::AppendEntriesRequest;
using ::vorn::internal::v1::AppendEntriesResponse;
using ::vorn::internal::v1::InstallSnapshotRequest;
using ::vorn::internal::v1::InstallSnapshotResponse;
using ::vorn::internal::v1::SnapshotChunk;
using ::vorn::internal::v1::VoteRequest;
using ::vorn::internal::v1::VoteResponse;

// The operations of the Raft service (implemented by the cluster's RaftService).
class Raft {
 public:
  virtual ~Raft() = default;
  virtual boost::asio::awaitable<Reply<AppendEntriesResponse>> append_entries(
      Request<AppendEntriesRequest> request) = 0;
  virtual boost::asio::awaitable<Reply<VoteResponse>> vote(Request<VoteRequest> request) = 0;
  virtual boost::asio::awaitable<Reply<InstallSnapshotResponse>> install_snapshot(
      Request<InstallSnapshotRequest> request) = 0;
  virtual boost::asio::awaitable<Reply<InstallSnapshotResponse>> stream_install_snapshot(
      StreamingRequest<SnapshotChunk> request) = 0;
};

class RaftServer final : public GeneratedServer<RaftServer, Raft> {
 public:
  static constexpr std::string_view kServiceName = "vorn.internal.v1.Raft";
  using GeneratedServer::GeneratedServer;
  std::string_view service_name() const override { return kServiceName; }
  std::vector<detail::Method> methods() const override;
};

// The client of the Raft service; both limits at 4 MiB. Its calls carry no deadline of their
// own: the transport gives each the timer the consensus library sets for it.
class RaftClient : public ServiceClient<RaftClient> {
 public:
  explicit RaftClient(std::shared_ptr<grpc::Channel> channel)
      : ServiceClient(std::move(channel), RaftServer::kServiceName, ClientLimits::both_4mib()) {}

  boost::asio::awaitable<Result<Response<AppendEntriesResponse>>> append_entries(
      const AppendEntriesRequest& request, CallOptions options = {});
  boost::asio::awaitable<Result<Response<VoteResponse>>> vote(const VoteRequest& request,
                                                              CallOptions options = {});
  boost::asio::awaitable<Result<Response<InstallSnapshotResponse>>> install_snapshot(
      const InstallSnapshotRequest& request, CallOptions options = {});
  boost::asio::awaitable<Result<Response<InstallSnapshotResponse>>> stream_install_snapshot(
      const std::vector<SnapshotChunk>& chunks, CallOptions options = {});
};

}  // namespace vorn::proto::v1
