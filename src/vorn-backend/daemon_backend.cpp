/*
 * Builds the shared access first, then each operation family over it; the volumes precede the
 * containers and the swarm precedes the system, since the later one takes the earlier.
 */
#include "vorn-backend/daemon_backend.hpp"

namespace vorn::backend {

DaemonBackend::DaemonBackend(std::shared_ptr<ClusterSlot> slot,
                             std::shared_ptr<const node::NodeRuntime> node, BackendOptions options)
    : access_(std::move(slot), std::move(node), std::move(options.clock)),
      volumes_(access_),
      containers_(access_, volumes_, std::move(options.wait_seams)),
      images_(access_),
      networks_(access_),
      services_(access_),
      secrets_(access_),
      swarm_(access_),
      system_(access_, swarm_) {}

}  // namespace vorn::backend
