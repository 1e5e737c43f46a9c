// Which task ids this node must leave alone, and the second look before each removal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vornd-reconcile/host.hpp"

namespace vorn::daemon::reconcile {

// The tasks of this node in the store that are assigned or later (terminal ones included).
ClaimSet live_tasks(const cluster::StoreView& view, const std::string& node_id);

// A pass's claims: on a manager this node's store tasks (assigned or later), on every node the
// local task database's records and the tasks the agent drives. A manager's replica can lag
// behind what its own agent runs, so the local sources always count. None, with one ERROR,
// when the task database cannot be read: nothing may then count as a leftover.
boost::asio::awaitable<std::optional<ClaimSet>> claimed_tasks(const role::ClusterCore* cluster_now,
                                                              const SweepHost& host);

// The fresh look just before a removal: claimed since the pass began (driven now, recorded
// locally now, or on a manager in the store now). An unreadable source counts as a claim.
boost::asio::awaitable<bool> claimed_now(const std::string& task_id,
                                         const role::ClusterCore* cluster_now,
                                         const SweepHost& host);

}  // namespace vorn::daemon::reconcile
