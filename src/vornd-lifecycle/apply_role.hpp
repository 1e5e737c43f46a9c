// Rebuilding the cluster runtime for the role the node certificate now carries: a promotion
// enters the consensus group through one of the known managers, a demotion drops the consensus
// state and runs a worker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vorn-core/node.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"

namespace vorn::daemon {

struct Bringup;

// Throws vorn::Error.
boost::asio::awaitable<ClusterRuntime> apply_role(const Bringup& bringup,
                                                  std::vector<std::string> managers,
                                                  core::NodeRole role);

}  // namespace vorn::daemon
