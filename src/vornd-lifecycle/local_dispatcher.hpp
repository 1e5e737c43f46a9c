// The dispatcher a manager serves before its dispatcher exists (DeferredDispatcher), and the
// co-located dispatcher socket "dispatcher.sock" through which the node's own agent reaches it
// without the network listener: mode 0600, callers of another uid closed before any gRPC byte,
// every call carrying this node's identity.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "vorn-base/async/cancel.hpp"
#include "vorn-proto/dispatcher.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"

namespace vorn::daemon {

inline constexpr std::string_view kDispatcherStarting =
    "this manager's dispatcher is still starting up";

// Forwards to the installed dispatcher; UNAVAILABLE until one is installed. Set once.
class DeferredDispatcher final : public proto::v1::Dispatcher {
 public:
  // Keeps the first dispatcher; a later one is ignored. Answers whether this one was installed.
  bool install(std::shared_ptr<proto::v1::Dispatcher> dispatcher);
  std::shared_ptr<proto::v1::Dispatcher> installed() const;

  boost::asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> session(
      proto::Request<proto::v1::SessionRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> heartbeat(
      proto::Request<proto::v1::HeartbeatRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>> update_task_status(
      proto::Request<proto::v1::UpdateTaskStatusRequest> request) override;
  boost::asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> assignments(
      proto::Request<proto::v1::AssignmentsRequest> request) override;

  // The generated server around this (both message limits 4 MiB).
  static std::shared_ptr<proto::v1::DispatcherServer> server(
      std::shared_ptr<DeferredDispatcher> deferred);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<proto::v1::Dispatcher> installed_;
};

std::filesystem::path dispatcher_socket_path(const std::filesystem::path& state_dir);

// Serves `dispatcher` on state_dir/dispatcher.sock until `token` is cancelled. Never throws: a
// failure logs a WARN and answers none.
boost::asio::awaitable<std::optional<std::pair<BootstrapServer, std::filesystem::path>>>
start_local_dispatcher(std::filesystem::path state_dir,
                       std::shared_ptr<proto::v1::Dispatcher> dispatcher, std::string node_cert_pem,
                       CancellationToken token);

}  // namespace vorn::daemon
