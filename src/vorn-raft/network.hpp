// The transport the engine talks to its peers through, supplied by the embedding code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vorn-raft/errors.hpp"
#include "vorn-raft/records.hpp"
#include "vorn-raft/result.hpp"
#include "vorn-raft/rpc.hpp"

namespace vorn::raft {

namespace asio = boost::asio;

// A client for one target. The driver uses each connection from one task at a time.
template <RaftTypes C>
class RaftConnection {
 public:
  virtual ~RaftConnection() = default;
  virtual asio::awaitable<Result<AppendEntriesResponse, RpcError<>>> append_entries(
      AppendEntriesRequest<C> req, RpcOption opt) = 0;
  virtual asio::awaitable<Result<VoteResponse, RpcError<>>> vote(VoteRequest req,
                                                                 RpcOption opt) = 0;
  virtual asio::awaitable<Result<InstallSnapshotResponse, RpcError<SnapshotMismatch>>>
  install_snapshot(InstallSnapshotRequest req, RpcOption opt) = 0;
};

template <RaftTypes C>
class RaftNetworkFactory {
 public:
  virtual ~RaftNetworkFactory() = default;
  // Creates a client; does no I/O and cannot fail.
  virtual std::unique_ptr<RaftConnection<C>> new_client(NodeId target, const Node& node) = 0;
};

}  // namespace vorn::raft
