/*
 * Asks the host for its live prisons, then hands that set to the host's rule purge; a
 * std::exception from either call becomes a WARN instead of leaving the sweep.
 */
#include "vornd-reconcile/rctl.hpp"

#include "vorn-base/log/log.hpp"

namespace vorn::daemon::reconcile {

boost::asio::awaitable<void> sweep_rctl_rules(const SweepHost& host, ReconcileReport& report) {
  std::set<std::string> live;
  try {
    live = co_await host.live_prisons();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", e.what())
        .message("cannot list prisons; skipping the orphan rctl rule purge");
    // Purging without the list would treat the rules of live jails as orphans.
    co_return;
  }
  try {
    report.rctl_rules = co_await host.purge_orphan_rules(std::move(live));
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", e.what())
        .message("cannot list rctl rules; orphan rules survive until the next pass");
  }
}

}  // namespace vorn::daemon::reconcile
