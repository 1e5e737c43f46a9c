// Leftover containers in the jail runtime's state database: a container no live task claims is
// deleted with force (its processes ended), together with what it left mounted; a claimed one
// is adopted as it is. At start-up and on every periodic pass.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vornd-reconcile/claims.hpp"
#include "vornd-reconcile/report.hpp"

namespace vorn::daemon::reconcile {

// The status as the jail runtime's state names it: "Created", "Running", "Stopped".
std::string_view runtime_status_text(runtime::RuntimeStatus status) noexcept;

// Start-up: every listed container not in `claims` (and unclaimed at a second look just before)
// is deleted; the ids deleted land in the report.
boost::asio::awaitable<void> sweep_jails(const SweepHost& host,
                                         const role::ClusterCore* cluster_now,
                                         const ClaimSet& claims, ReconcileReport& report);

// One periodic pass, the same while the daemon runs: a jail outlives its task's record by one
// pass at most. One pass suffices (the mounts and datasets wait for a second): a task's record
// is written, and the task driven, before its jail is made, and its jail goes before its record,
// so a jail that neither claims nor the fresh look find has no task left to come back to it.
boost::asio::awaitable<void> jail_sweep_pass(const SweepHost& host,
                                             const role::ClusterCore* cluster_now,
                                             const ClaimSet& claims);

}  // namespace vorn::daemon::reconcile
