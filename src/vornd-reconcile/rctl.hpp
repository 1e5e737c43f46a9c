// Leftover resource-limit rules: the kernel keeps a jail's rules after the jail is gone, so the
// rules of every task-named jail the host no longer lists are removed at start-up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vornd-reconcile/host.hpp"
#include "vornd-reconcile/report.hpp"

namespace vorn::daemon::reconcile {

// Takes no claims: a rule is an orphan when its jail is absent from the host, whatever the tasks
// say. The purged jails replace the report's list.
boost::asio::awaitable<void> sweep_rctl_rules(const SweepHost& host, ReconcileReport& report);

}  // namespace vorn::daemon::reconcile
