// The daemon record the cluster supervisor works from, and its two operations: rebuilding the
// cluster runtime from what lies on disk, and the configuration one join is brought up with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vorn-base/async/cancel.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-lifecycle/cluster_options.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"

namespace vorn::node {
struct NodeRuntime;
}  // namespace vorn::node

namespace vorn::daemon {

using NodeRuntime = vorn::node::NodeRuntime;

struct Daemon {
  ClusterOptions config;
  std::shared_ptr<const NodeRuntime> node;
  std::shared_ptr<HostDescriber> describer;
  std::shared_ptr<ClusterSlot> slot;
  CancellationToken shutdown;
  ClusterSeams seams;

  // Hands the data address to the describer and returns the bring-up context over `config`,
  // which must outlive every use of the context.
  Bringup bringup(const ClusterOptions& config, std::optional<std::string> data_addr) const;

  // The start decision over the disk state with the daemon's own configuration; none (after an
  // ERROR line) when it fails.
  boost::asio::awaitable<std::optional<ClusterRuntime>> restart() const;

  // The daemon's configuration with the join's listen address (when it parses as a literal
  // socket address; otherwise a WARN) and advertise address.
  ClusterOptions join_config(const std::optional<std::string>& listen_addr,
                             const std::optional<std::string>& advertise_addr) const;
};

}  // namespace vorn::daemon
