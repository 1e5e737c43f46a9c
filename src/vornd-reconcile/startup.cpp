#include "vornd-reconcile/startup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/log/logging.hpp"
#include "vornd-reconcile/datasets.hpp"
#include "vornd-reconcile/jails.hpp"
#include "vornd-reconcile/mounts.hpp"
#include "vornd-reconcile/overlays.hpp"
#include "vornd-reconcile/rctl.hpp"

namespace vorn::daemon::reconcile {

namespace asio = boost::asio;

namespace {

std::uint64_t count_of(const std::vector<std::string>& list) { return list.size(); }

// The steps every node runs, in order. Without readable claims only the rule sweep runs: it
// needs none, and anything else removed then could belong to a live task.
asio::awaitable<void> sweep_node(const role::ClusterCore& cluster_now, const SweepHost& host,
                                 const std::optional<ClaimSet>& claims, ReconcileReport& report) {
  if (claims && host.has_containers()) co_await sweep_jails(host, &cluster_now, *claims, report);
  if (host.has_containers()) co_await sweep_rctl_rules(host, report);
  if (!claims) co_return;
  co_await sweep_mounts(host, &cluster_now, *claims, report);
  co_await sweep_datasets(host, &cluster_now, *claims, report);
  if (host.has_network()) {
    try {
      report.epairs = co_await host.destroy_orphan_interfaces(*claims);
    } catch (const std::exception& e) {
      VORN_ERROR(kTarget).field("error", e.what()).message("sweeping orphaned epairs failed");
    }
  }
  // The published ports of the claimed tasks come back before the API answers; a failed pass
  // leaves the count at 0 and the port sweep tries again within seconds.
  std::optional<std::uint64_t> republished;
  try {
    republished = co_await host.republish_ports(cluster_now);
  } catch (const std::exception& e) {
    VORN_ERROR(kTarget).field("error", e.what()).message("republishing the published ports failed");
  }
  report.ports_republished = republished.value_or(0);
}

std::uint64_t live_count(const std::optional<ClaimSet>& claims) {
  return claims ? claims->size() : 0;
}

}  // namespace

asio::awaitable<ReconcileReport> run(const role::ClusterCore& cluster_now, const SweepHost& host) {
  const logging::Span span("run", {{"node_id", cluster_now.node_id}});
  const auto claims = co_await claimed_tasks(&cluster_now, host);
  VORN_INFO(kTarget)
      .in(span)
      .field("live", live_count(claims))
      .message("startup reconciliation started");
  ReconcileReport report;
  co_await sweep_node(cluster_now, host, claims, report);
  // The overlay's wanted networks come from the store, not from the local claims: they are
  // swept even when the task database cannot be read.
  if (host.has_overlay() && cluster_now.manager) {
    // The store view is released before the sweep awaits anything.
    std::vector<node::WantedOverlayNetwork> wanted =
        wanted_overlays(cluster_now.manager->store.view(), cluster_now.node_id);
    node::OverlaySweepReport swept = co_await host.reconcile_overlay(std::move(wanted));
    report.overlay_epairs = std::move(swept.destroyed_epairs);
    report.overlay_bridges = std::move(swept.destroyed_bridges);
    report.vteps = std::move(swept.destroyed_vteps);
  }
  VORN_INFO(kTarget)
      .in(span)
      .field("jails_destroyed", count_of(report.jails))
      .field("rctl_rules_purged", count_of(report.rctl_rules))
      .field("datasets_destroyed", count_of(report.datasets))
      .field("mounts_unmounted", count_of(report.mounts))
      .field("epairs_destroyed", count_of(report.epairs))
      .field("overlay_epairs_destroyed", count_of(report.overlay_epairs))
      .field("overlay_bridges_destroyed", count_of(report.overlay_bridges))
      .field("vteps_destroyed", count_of(report.vteps))
      .field("ports_republished", report.ports_republished)
      .message("startup reconciliation complete");
  co_return report;
}

asio::awaitable<ReconcileReport> run_worker(const role::ClusterCore& cluster_now,
                                            const SweepHost& host) {
  const logging::Span span("run_worker", {{"node_id", cluster_now.node_id}});
  const auto claims = co_await claimed_tasks(&cluster_now, host);
  VORN_INFO(kTarget)
      .in(span)
      .field("live", live_count(claims))
      .message("startup reconciliation started (worker: claims from the local task db)");
  ReconcileReport report;
  co_await sweep_node(cluster_now, host, claims, report);
  VORN_INFO(kTarget)
      .in(span)
      .field("jails_destroyed", count_of(report.jails))
      .field("rctl_rules_purged", count_of(report.rctl_rules))
      .field("datasets_destroyed", count_of(report.datasets))
      .field("epairs_destroyed", count_of(report.epairs))
      .field("mounts_unmounted", count_of(report.mounts))
      .field("ports_republished", report.ports_republished)
      .message(
          "startup reconciliation complete (worker; overlay sweep waits for the first "
          "snapshot)");
  co_return report;
}

}  // namespace vorn::daemon::reconcile

namespace vorn::daemon {

void report_reconcile(const reconcile::ReconcileReport& report) {
  if (report.empty()) return;
  const auto list = [](const std::vector<std::string>& items) {
    return logging::Display{fmt::format("{}", items)};
  };
  // The mounts count towards whether anything leaked but are not listed here: the complete
  // event gives their number.
  VORN_WARN(logging::kDaemonTarget)
      .field("jails", list(report.jails))
      .field("rctl_rules", list(report.rctl_rules))
      .field("datasets", list(report.datasets))
      .field("epairs", list(report.epairs))
      .field("overlay_epairs", list(report.overlay_epairs))
      .field("overlay_bridges", list(report.overlay_bridges))
      .field("vteps", list(report.vteps))
      .message("startup reconciliation destroyed leaked resources");
}

}  // namespace vorn::daemon
