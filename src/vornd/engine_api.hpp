// The engine API neighbour of run: the engine backend over the cluster slot, installed into the
// API state, and the full route table over that state.
#pragma once

#include <memory>

#include "vornd-lifecycle/cluster_runtime.hpp"
#include "vornd/neighbours.hpp"

namespace vorn::daemon {

class DaemonEngineApi final : public EngineApiNeighbour {
 public:
  explicit DaemonEngineApi(std::shared_ptr<ClusterSlot> slot) : slot_(std::move(slot)) {}
  // Built once the first cluster runtime is published.
  api::Router router(api::ApiState state, std::shared_ptr<const NodeRuntime> node) override;

 private:
  std::shared_ptr<ClusterSlot> slot_;
};

}  // namespace vorn::daemon
