// What the overlay manager's start-up sweep must keep: the overlay networks of this node's tasks.
// Apart from the other claims because it brings in the overlay manager's types.
#pragma once

#include <string>
#include <vector>

#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-node/network.hpp"

namespace vorn::daemon::reconcile {

// The overlay networks this node's tasks (assigned up to running, and those being removed) are
// attached to, and the ingress network, which a manager's routing mesh needs without a task of
// its own there; in network id order, each with its tasks and their first IPv4 address there.
// Attachments to other drivers, to networks the store lacks and without such an address count
// for nothing.
std::vector<node::WantedOverlayNetwork> wanted_overlays(const cluster::StoreView& view,
                                                        const std::string& node_id);

}  // namespace vorn::daemon::reconcile
