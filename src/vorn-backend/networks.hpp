// Networks: resolving a reference (full id, exact name, unique id prefix), the warning a new
// network's answer carries and what it claims, which networks a service may ask for, and whether
// a network may be removed. Log target: vornd::backend::networks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/backend/model.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/network.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/task.hpp"

namespace vorn::backend::networks {

inline constexpr std::string_view kTarget = "vornd::backend::networks";

core::Network resolve_network(const cluster::StoreView& view, std::string_view reference);

// The bridge warning (filled with `bridge_name`) or the overlay gateway warning, or empty.
std::string create_warning(const core::NetworkSpec& spec, std::string_view bridge_name);

// Why the network cannot be removed: live tasks attached to it or asking for it, else a service
// that asks for it; none when nothing uses it.
std::optional<std::string> in_use_reason(
    const core::Network& network, const std::vector<cluster::Shared<core::Task>>& tasks,
    const std::vector<cluster::Shared<core::Service>>& services);

// Refuses (400) a service whose tasks ask for a node-local (bridge) network: tasks join overlay
// networks only. Targets the view does not hold are left to the allocator.
void check_service_networks(const cluster::StoreView& view, const core::ServiceSpec& spec);

// What a new network claims where its create commits: its name, and the subnet an overlay
// network asks for (no other overlay network may hold one that overlaps it).
std::vector<core::StoreClaim> claims_of(const core::Network& network);
// The refusal of a create whose claim `held` another network holds.
api::BackendError claim_refusal(const cluster::ProposalRejection::ClaimHeld& held);
inline constexpr std::string_view kPoolOverlaps =
    "Pool overlaps with other one on this address space";

// The networks of the view the task is attached to, each with the task's first address there,
// its prefix length, its node's gateway and the address's derived MAC; in attachment order.
std::vector<api::NetworkEndpoint> task_endpoints(const cluster::StoreView& view,
                                                 const core::Task& task);

// "02:42:" and the four octets of an "a.b.c.d/len" address in hex; empty for any other text.
std::string derived_mac(std::string_view cidr);

}  // namespace vorn::backend::networks
