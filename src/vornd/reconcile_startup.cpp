/*
 * Builds one host from the node runtime and the builder's parts, then takes the manager or the
 * worker sweep by whether this node's cluster core has a manager. Both paths fill the same report,
 * which is handed on once at the end.
 */
#include "vornd/reconcile_startup.hpp"

#include "vornd-lifecycle/supervisor.hpp"
#include "vornd-reconcile/startup.hpp"
#include "vornd/node_runtime.hpp"

namespace vorn::daemon {

reconcile::HostParts sweep_parts(const BuiltNode& built) {
  return reconcile::HostParts{built.network, built.container_fs, built.jail_runtime, built.jails,
                              built.rctl};
}

boost::asio::awaitable<void> reconcile_after_bringup(const role::ClusterCore& cluster_now,
                                                     std::shared_ptr<const node::NodeRuntime> node,
                                                     reconcile::HostParts parts,
                                                     std::string node_name) {
  const auto host = reconcile::runtime_host(std::move(node), std::move(parts));
  reconcile::ReconcileReport report;
  if (cluster_now.manager) {
    // An id that does not parse skips only the publishing; the sweep below still runs.
    if (const auto id = core::Id::parse(cluster_now.node_id)) {
      co_await publish_node_name(cluster_now.manager->store, *id, std::move(node_name));
    }
    report = co_await reconcile::run(cluster_now, *host);
  } else {
    report = co_await reconcile::run_worker(cluster_now, *host);
  }
  report_reconcile(report);
}

}  // namespace vorn::daemon
