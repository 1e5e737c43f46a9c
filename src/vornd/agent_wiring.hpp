// What this vornd builds into the cluster seams by default: the manager-side dispatcher with
// its fixed settings, and the node's agent over the node runtime's task db and the status outbox
// and assignment sink its builder made (a node without a sink runs no tasks).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vorn-dispatcher/agent/agent.hpp"
#include "vornd-identity/channels.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-session/host_describer.hpp"

namespace vorn::daemon {

struct BuiltNode;

// The agent's channel source: mutual TLS to a manager address, or the co-located dispatcher
// socket (its own path when it holds one).
class AgentChannels {
 public:
  AgentChannels(MtlsChannels mtls, std::optional<std::string> socket)
      : mtls_(std::move(mtls)), socket_(std::move(socket)) {}
  // Throw ChannelError.
  std::shared_ptr<grpc::Channel> mtls(const std::string& addr) const;
  std::shared_ptr<grpc::Channel> local(const std::string& path) const;

 private:
  MtlsChannels mtls_;
  std::optional<std::string> socket_;
};

// The dispatcher seam: Dispatcher::create with the fixed settings; its loops on `executor`.
std::function<DispatcherParts(cluster::ClusterStore, std::string)> built_dispatcher_seam(
    boost::asio::any_io_executor executor);

// The agent seam over this node's runtime, the status outbox and assignment sink its builder
// made, and the node's description.
AgentSeam built_agent_seam(boost::asio::any_io_executor executor, const BuiltNode& node,
                           std::shared_ptr<HostDescriber> describer);

}  // namespace vorn::daemon
