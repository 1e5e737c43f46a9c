// Who holds a published port, so that no second workload is handed one: a service's routing-mesh
// (ingress) port is held on every node, whether it was asked for or chosen by the allocator; a
// host-mode port (a container's -p, a service's mode=host) is held on the node of each task that
// publishes it, from its start until it ends. A request that meets a holder is refused with
// conflict (409) naming it.
#pragma once

#include <optional>
#include <vector>

#include "vorn-api/backend/error.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"

namespace vorn::backend::port_holders {

// For a service being created (`self` none) or updated: refuses a spec that lists one published
// port twice (400), an ingress port another service holds or a live task of another service
// holds in host mode anywhere, and a host-mode port another service holds for the mesh (409).
void check_service(const cluster::StoreView& view, const core::ServiceSpec& spec,
                   const std::optional<core::Id>& self);

// The refusal of a service create or update whose ingress port `port`/`protocol` the service
// `holder` took first (the claim the store refused at commit), in check_service's words.
api::BackendError ingress_port_taken(const cluster::StoreView& view, std::uint16_t port,
                                     core::PortProtocol protocol, const core::Id& holder);

// For a container's task about to start with `ports` (its service's): refuses a host port the
// mesh holds for another service, or that another live task holds on the container's node (409,
// "port is already allocated").
void check_container_start(const cluster::StoreView& view, const core::Task& task,
                           const std::vector<core::PortConfig>& ports);

}  // namespace vorn::backend::port_holders
