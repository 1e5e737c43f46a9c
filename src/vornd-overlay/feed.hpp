// The background loops of one cluster runtime's overlay: the endpoint feed that rebuilds the DNS
// tables and the periodic resync. Both end when the runtime's token is cancelled.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay_manager {

// One endpoint of a network as the name table keeps it.
vorn::overlay::dns::EndpointRecord record_of(const core::Id& network_id,
                                             const dispatcher::NetworkEndpoint& endpoint);
// The scope of every local task that has one, in the database's order; none (and a WARN) when
// the database cannot be read.
boost::asio::awaitable<std::optional<std::vector<vorn::overlay::dns::TaskScope>>> local_scopes(
    const agent::TaskDb& db);

// Rebuilds the DNS tables 500 ms after each notification of the manager's feed trigger, and at
// the latest 10 s after it last began to wait; none at start.
JoinHandle<void> spawn_dns_feed(std::shared_ptr<OverlayManager> manager, agent::TaskDb db,
                                CancellationToken token);
// Every 60 s (the first pass one period after the start, a late pass delaying the schedule):
// the resync part's pass.
JoinHandle<void> spawn_resync(std::shared_ptr<OverlayManager> manager, CancellationToken token);

}  // namespace vorn::daemon::overlay_manager
