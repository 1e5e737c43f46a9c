#include "vornd/cluster_neighbour.hpp"

#include <boost/asio/this_coro.hpp>

#include "vorn-base/log/log.hpp"
#include "vornd-identity/log_target.hpp"
#include "vornd-lifecycle/restart.hpp"
#include "vornd-lifecycle/supervisor.hpp"
#include "vornd/agent_wiring.hpp"
#include "vornd/leader_parts.hpp"
#include "vornd/node_runtime.hpp"
#include "vornd/overlay_wiring.hpp"
#include "vornd/reconcile_startup.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;

ClusterOptions cluster_options_of(const Config& config) {
  ClusterOptions out;
  out.socket_path = config.socket_path;
  out.state_dir = config.state_dir;
  out.node_name = config.node_name;
  out.listen_addr = config.listen_addr;
  out.advertise_addr = config.advertise_addr;
  out.cert_validity_secs = config.cert_validity_secs;
  return out;
}

DaemonCluster::DaemonCluster() {
  auto [slot, control] = ClusterSlot::create();
  slot_ = std::move(slot);
  control_.emplace(std::move(control));
}

asio::awaitable<ClusterStarted> DaemonCluster::start(const Config& config, const BuiltNode& built,
                                                     std::shared_ptr<HostDescriber> describer,
                                                     CancellationToken shutdown,
                                                     std::optional<cluster::Dek> dek) {
  // The bring-up context points at the options: they live as long as this neighbour, as the
  // configuration does.
  options_ = cluster_options_of(config);
  std::shared_ptr<const NodeRuntime> node = built.runtime;
  auto executor = co_await asio::this_coro::executor;
  // A restarted bring-up reuses these seams.
  seams_ =
      ClusterSeams{built_dispatcher_seam(executor), built_agent_seam(executor, built, describer),
                   built_leader_parts(executor, config), built_overlay_seam(node)};
  ClusterRuntime runtime =
      co_await boot_cluster(options_, node, describer, slot_, shutdown, std::move(dek), seams_);
  co_await reconcile_after_bringup(*runtime.published, node, sweep_parts(built),
                                   options_.node_name);
  slot_->publish(runtime.published);
  ClusterStarted started{runtime.published->node_id, runtime.published->advertise_addr};
  auto daemon = std::make_shared<Daemon>(
      Daemon{options_, std::move(node), std::move(describer), slot_, std::move(shutdown), seams_});
  supervisor_.emplace(spawn<std::optional<ClusterRuntime>>(
      executor, cluster_supervisor(std::move(runtime), std::move(daemon), std::move(*control_))));
  control_.reset();
  co_return started;
}

asio::awaitable<void> DaemonCluster::stop() {
  // Without a supervisor nothing takes requests: closing the channel answers them.
  control_.reset();
  if (!supervisor_) co_return;
  auto outcome = co_await supervisor_->join();
  supervisor_.reset();
  if (!outcome) {
    VORN_WARN(kClusterTarget)
        .field("error", outcome.error().message())
        .message("the cluster supervisor did not stop cleanly");
    co_return;
  }
  if (outcome->has_value()) co_await ClusterRuntime::shutdown(std::move(**outcome));
}

}  // namespace vorn::daemon
