// The start-up reconciliation: once per daemon start, after the cluster is up and before the
// engine API sees it, what live tasks claim is adopted and every other container, rule, mount,
// dataset and task interface the last run left is removed, in a fixed order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vornd-reconcile/claims.hpp"
#include "vornd-reconcile/report.hpp"

namespace vorn::daemon::reconcile {

// On a manager: claims from the store (this node's tasks) and the node's own sources.
boost::asio::awaitable<ReconcileReport> run(const role::ClusterCore& cluster_now,
                                            const SweepHost& host);
// On a worker: claims from the local task database and the agent; no overlay step.
boost::asio::awaitable<ReconcileReport> run_worker(const role::ClusterCore& cluster_now,
                                                   const SweepHost& host);

}  // namespace vorn::daemon::reconcile

namespace vorn::daemon {

// One WARN listing what the reconciliation destroyed; nothing when it destroyed nothing.
void report_reconcile(const reconcile::ReconcileReport& report);

}  // namespace vorn::daemon
