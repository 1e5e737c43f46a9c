// SwarmBackend: the swarm family of the engine backend: the swarm in swarm.cpp, its nodes in
// nodes.cpp.
#pragma once

#include <string_view>

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/backend_access.hpp"

namespace vorn::backend {

class SwarmBackend final : public api::SwarmOperations {
 public:
  explicit SwarmBackend(const BackendAccess& access) : access_(access) {}

  VORN_SWARM_OPERATIONS(VORN_OVERRIDE_OPERATION)

  // The swarm status as this node tells it; a manager reads its nodes from `view`, which it must
  // hand in.
  api::SwarmStatus swarm_status_of(const ClusterCore& cluster_now,
                                   const cluster::StoreView* view) const;

 private:
  // Queues a join or leave for the cluster supervisor and waits for its answer, at most 120 s.
  Op<core::Id> control_join(api::SwarmJoinOptions options) const;
  Op<void> control_leave(bool force) const;
  // Proposes the updated cluster object (the settings changes).
  Op<void> change_cluster(core::Cluster updated, std::string_view what) const;

  const BackendAccess& access_;
};

}  // namespace vorn::backend
