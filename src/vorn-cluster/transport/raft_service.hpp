// The server side of service Raft: checks the caller against the removed members (and, for a vote,
// the membership), hands the message to this node's consensus library and answers its outcome,
// success or error alike, in the reply payload with status OK.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn-cluster/manager_slot.hpp"
#include "vorn-proto/raft.hpp"

namespace vorn::cluster::transport {

class RaftService final : public proto::v1::Raft {
 public:
  explicit RaftService(ManagerSlot slot) : slot_(std::move(slot)) {}

  // The manager context, or the status refusing `from` (not started, removed member).
  tl::expected<ManagerContext, proto::Status> accept(std::uint64_t from, std::string_view op) const;

  boost::asio::awaitable<proto::Reply<proto::v1::AppendEntriesResponse>> append_entries(
      proto::Request<proto::v1::AppendEntriesRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::VoteResponse>> vote(
      proto::Request<proto::v1::VoteRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::InstallSnapshotResponse>> install_snapshot(
      proto::Request<proto::v1::InstallSnapshotRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::InstallSnapshotResponse>> stream_install_snapshot(
      proto::StreamingRequest<proto::v1::SnapshotChunk> request) override;

 private:
  ManagerSlot slot_;
};

}  // namespace vorn::cluster::transport
