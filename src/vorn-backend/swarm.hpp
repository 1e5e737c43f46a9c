// The swarm routines the cluster operations share: the cluster object and its rendering, node
// references, the join refusal, the health-probe hardening of published services and the
// record a service update stores. Log target: vornd::backend::swarm.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/backend/model.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/service.hpp"

namespace vorn::backend::swarm {

inline constexpr std::string_view kTarget = "vornd::backend::swarm";
// A removed node's certificates are refused this long (90 days and 7 more).
inline constexpr std::int64_t kBlacklistSeconds = 7'776'000 + 604'800;

// A copy of the store's cluster object; 500 before it is seeded.
core::Cluster cluster_object(const cluster::ClusterStore& store);
api::SwarmDetail swarm_detail(const core::Cluster& cluster);

// A full node id, else the spec name, else a unique id prefix or exact host name (400 when
// several match), else, for "self", the node `self_id` (the node asked). The text is used as
// given.
core::Node resolve_node(const cluster::StoreView& view, std::string_view reference,
                        std::string_view self_id = {});

// Why this manager still holds state of its cluster (services, tasks, other nodes, secrets,
// configs, in that order), or none.
std::optional<std::string> dirty_reason(const cluster::ClusterStore& store,
                                        const core::Id& node_id);

// Lets the object model tighten the probe defaults of a service that publishes ports; the
// warning (at most one) for a published service without a usable health check.
std::vector<std::string> harden_probe(std::string_view name, core::ServiceSpec& spec);

// The membership's live view of a manager replaces the stored one in this copy: leader flag,
// address, and reachability as this node sees it now (cluster::RaftMember). Where this node has
// no live view of a voter (a follower's view of another follower) the stored reachability, which
// the leader records (manager_reachability.hpp), stays while a leader is known and is unknown
// without one; a learner's is unknown. A raft id the
// membership lacks, and a node without manager status, are left as they are.
void membership_overlay(core::Node& node, const std::vector<cluster::RaftMember>& members);

// The service a plain update or a manual rollback stores.
core::Service updated_service(core::Service current, bool rollback, core::ServiceSpec requested,
                              Timestamp now);

}  // namespace vorn::backend::swarm
