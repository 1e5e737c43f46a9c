// Leftover containers in the jail runtime's state database: a container no live task claims is
// deleted with force, together with what it left mounted; a claimed one is adopted as it is.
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

}  // namespace vorn::daemon::reconcile
