// The cluster neighbour of run over the cluster lifecycle: the bring-up of the configured node,
// its supervisor, and their end at stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "vorn-base/async/task_group.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-lifecycle/cluster_options.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"
#include "vornd/config.hpp"
#include "vornd/neighbours.hpp"

namespace vorn::daemon {

// The lifecycle's part of the configuration.
ClusterOptions cluster_options_of(const Config& config);

// The cluster neighbour of run: builds this vornd's cluster seams over the node the builder made
// (the dispatcher, the node's agent, the leader-only components and the overlay start), boots the
// cluster, publishes the core and starts the supervisor; at stop, waits for the supervisor and
// shuts down the runtime it gives back.
class DaemonCluster final : public ClusterNeighbour {
 public:
  DaemonCluster();
  boost::asio::awaitable<ClusterStarted> start(const Config& config, const BuiltNode& node,
                                               std::shared_ptr<HostDescriber> describer,
                                               CancellationToken shutdown,
                                               std::optional<cluster::Dek> dek) override;
  boost::asio::awaitable<void> stop() override;

  const std::shared_ptr<ClusterSlot>& slot() const noexcept { return slot_; }

 private:
  ClusterSeams seams_;
  ClusterOptions options_;
  std::shared_ptr<ClusterSlot> slot_;
  // Held until the supervisor takes it.
  std::optional<ControlReceiver> control_;
  std::optional<JoinHandle<std::optional<ClusterRuntime>>> supervisor_;
};

}  // namespace vorn::daemon
