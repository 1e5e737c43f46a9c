// The node overlay as each cluster runtime starts it: this node's identity adopted, then the DNS
// feed over the agent's task database and the periodic resync, both ending with the runtime.
#pragma once

#include <memory>

#include "vornd-lifecycle/bringup.hpp"

namespace vorn::daemon {

// Empty when the node runtime holds no overlay manager.
OverlayStart built_overlay_seam(std::shared_ptr<const NodeRuntime> node);

}  // namespace vorn::daemon
