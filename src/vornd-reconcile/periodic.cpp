/*
 * Runs the jail, mount and dataset sweeps one after another on a fixed period, all over one set of
 * claims read at the start of the pass. run_dataset_sweep owns the two sweepers, whose memory has
 * to last from pass to pass, and hands them to dataset_sweep_once. The cluster core is asked for
 * anew on each pass through the CoreSource that spawn_node_sweeps builds over the slot.
 */
#include "vornd-reconcile/periodic.hpp"

#include <chrono>

#include "vorn-base/async/next_tick.hpp"
#include "vorn-metrics/metrics.hpp"
#include "vornd-reconcile/jails.hpp"

namespace vorn::daemon::reconcile {

namespace asio = boost::asio;

asio::awaitable<void> dataset_sweep_once(const CoreSource& core_source, const SweepHost& host,
                                         MountSweeper& mounts, DatasetSweeper& datasets) {
  // Held until the pass ends: the sweeps get a raw pointer and suspend, and another core may be
  // published meanwhile.
  const auto cluster_now = core_source();
  if (!cluster_now) {
    metrics::observe_reconcile_pass("dataset", "skipped", 0.0);
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto claims = co_await claimed_tasks(cluster_now.get(), host);
  // Unreadable claims are not the same as no claims: taken as empty, they would make running tasks
  // look like leftovers.
  if (!claims) {
    metrics::observe_reconcile_pass("dataset", "skipped", 0.0);
    co_return;
  }
  // The jails first: a jail's deletion takes its mounts with it.
  co_await jail_sweep_pass(host, cluster_now.get(), *claims);
  co_await mount_sweep_pass(host, cluster_now.get(), *claims, mounts);
  co_await dataset_sweep_pass(host, cluster_now.get(), *claims, datasets);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  metrics::observe_reconcile_pass("dataset", "ok", took.count());
}

asio::awaitable<void> run_dataset_sweep(CoreSource core_source,
                                        std::shared_ptr<const SweepHost> host,
                                        std::shared_ptr<Clock> clock, CancellationToken token) {
  Interval ticks(clock, kDatasetSweepPeriod);
  // The first tick is due at once and only starts the schedule: the first pass is one period on.
  (void)ticks.try_tick();
  // Created outside the loop; with new ones per pass nothing would ever be seen twice.
  MountSweeper mounts;
  DatasetSweeper datasets;
  while (co_await next_tick(ticks, token)) {
    co_await dataset_sweep_once(core_source, *host, mounts, datasets);
  }
}

std::vector<JoinHandle<void>> spawn_node_sweeps(const asio::any_io_executor& executor,
                                                std::shared_ptr<role::ClusterSlot> slot,
                                                std::shared_ptr<const node::NodeRuntime> node,
                                                HostParts parts, CancellationToken token) {
  CoreSource core_source = [slot = std::move(slot)] { return slot->current(); };
  std::vector<JoinHandle<void>> out;
  out.push_back(vorn::spawn(
      executor,
      run_dataset_sweep(std::move(core_source), runtime_host(std::move(node), std::move(parts)),
                        Clock::system(), std::move(token))));
  return out;
}

}  // namespace vorn::daemon::reconcile
