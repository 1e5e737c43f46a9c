#include "vornd/node_runtime.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "vorn-agent/assemble.hpp"
#include "vorn-agent/rctl.hpp"
#include "vorn-agent/store_seams.hpp"
#include "vorn-agent/streams/exec.hpp"
#include "vorn-agent/streams/log_stream.hpp"
#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/assert.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-core/state_layout.hpp"
#include "vorn-dispatcher/agent/node_sink.hpp"
#include "vorn-dispatcher/agent/reporter.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-runtime/devfs.hpp"
#include "vorn-runtime/jails.hpp"
#include "vorn-runtime/runtime.hpp"
#include "vorn-storage/zfs.hpp"
#include "vornd-identity/log_target.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/task_overlay.hpp"
#include "vornd/containers_images.hpp"
#include "vornd/containers_network.hpp"
#include "vornd/containers_storage.hpp"
#include "vornd/node.hpp"

namespace vorn::daemon {

namespace {

// The agent's statuses queued for the dispatcher session, which sends them in batches.
// A task reported running resolves by name on this node from then on: the overlay's DNS tables
// take its local task record (which holds the status already) before the status leaves.
class SessionStatuses final : public agent::StatusReporter {
 public:
  SessionStatuses(std::shared_ptr<dispatcher::SessionReporter> queue,
                  std::weak_ptr<overlay_manager::OverlayManager> overlay,
                  std::shared_ptr<agent::TaskDb> task_db)
      : queue_(std::move(queue)), overlay_(std::move(overlay)), task_db_(std::move(task_db)) {}
  boost::asio::awaitable<void> report(core::Id task_id, core::TaskStatus status) override {
    if (status.state == core::TaskState::Running && task_db_) {
      if (const auto manager = overlay_.lock())
        co_await manager->dns().note_local_task(*task_db_, task_id);
    }
    queue_->enqueue(task_id, std::move(status));
  }

 private:
  std::shared_ptr<dispatcher::SessionReporter> queue_;
  std::weak_ptr<overlay_manager::OverlayManager> overlay_;
  std::shared_ptr<agent::TaskDb> task_db_;
};

// The period of the overlay's periodic resync: a minute, unless VORN_OVERLAY_RESYNC_SECS names
// another whole number of seconds (from 1 to a day), for set-ups that must watch several passes
// in little time. Anything else there is reported and the minute kept.
std::chrono::seconds overlay_resync_period() {
  constexpr std::chrono::seconds kDefault{60};
  const char* text = std::getenv("VORN_OVERLAY_RESYNC_SECS");
  if (text == nullptr || *text == '\0') return kDefault;
  std::uint64_t secs = 0;
  const std::string_view value(text);
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec != std::errc{} || end != value.data() + value.size() || secs == 0 || secs > 86400) {
    VORN_WARN(overlay_manager::kOverlayTarget)
        .field("value", std::string(value))
        .message(
            "VORN_OVERLAY_RESYNC_SECS is not a number of seconds from 1 to 86400; resyncing "
            "every 60 seconds");
    return kDefault;
  }
  return std::chrono::seconds(secs);
}

}  // namespace

boost::asio::awaitable<BuiltNode> build_node_runtime(const Config& config,
                                                     const platform::Sysctl& sysctl,
                                                     CancellationToken shutdown) {
  auto built = std::make_shared<NodeRuntime>(config.network_pool);
  NodeRuntime& node = *built;
  node.state_dir = config.state_dir;
  node.datasets = node::Datasets{config.zfs_root, fmt::format("{}/layers", config.zfs_root),
                                 fmt::format("{}/containers", config.zfs_root),
                                 fmt::format("{}/volumes", config.zfs_root)};
  const ContainerStores container_stores = DaemonContainers::build(node);
  node.net_dir = core::StateLayout(config.state_dir).net();
  node.network_name = config.network_name;
  BuiltNode out;
  out.container_fs = container_stores.container_fs;
  try {
    out.task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(config.state_dir));
  } catch (const agent::DbError&) {
    throw Error("cannot open this node's task db").with_cause(std::current_exception());
  }
  node.task_db = out.task_db;

  co_await host::install_devfs_ruleset(runtime::Devfs::system());
  co_await host::probe_ip_forwarding(sysctl);
  node.linux_emulation = co_await host::probe_linux_emulation(sysctl);
  node.racct_enabled = co_await host::probe_racct();
  const std::shared_ptr<image::ImageStore> image_store = co_await open_image_store(node);
  // The node-local network over the egress interface found; its bridge is up before the agent
  // attaches any task.
  out.network = co_await start_node_network(node, config, co_await host::egress_interface(config),
                                            own_jail_arp_neighbours());
  const std::shared_ptr<net::NetworkManager>& network = out.network;
  // The daemon's one overlay manager over the same network manager; it runs nothing yet. The
  // executor is awaited before the settings are built: GCC 12 relocates a braced temporary that
  // holds a co_await bit by bit, so a short string in it would point into this coroutine frame
  // and be freed from there when the manager goes.
  const boost::asio::any_io_executor io = co_await boost::asio::this_coro::executor;
  // Pulls and exec runs the engine API starts; the daemon's stop ends them.
  node.requests = std::make_shared<TaskGroup>(io, shutdown);
  overlay_manager::OverlaySettings overlay_settings{config.network_name, config.overlay_blackhole,
                                                    network, std::move(shutdown), io};
  overlay_settings.resync_period = overlay_resync_period();
  overlay_settings.task_db = out.task_db;
  const std::shared_ptr<overlay_manager::OverlayManager> overlay =
      overlay_manager::OverlayManager::create(std::move(overlay_settings));
  node.overlay = overlay;
  // The node agent: executor, dependency store, worker and health registry, over the image,
  // layer and container file-system stores and the network manager opened above.
  agent::AgentStores stores;
  stores.task_db = out.task_db;
  stores.network = std::make_shared<const ManagerTaskNetwork>(network);
  stores.images = image_store;
  stores.layers = agent::layer_seam(container_stores.layers);
  stores.container_fs =
      agent::container_fs_seam(container_stores.container_fs, node.datasets.layers);
  stores.zfs = std::make_shared<const storage::Zfs>(storage::Zfs::system());
  // One jail runtime for the agent's containers, the exec registry and the sweeps, with the exec
  // process files in <state_dir>/exec.
  out.jail_runtime = std::make_shared<runtime::OcijailRuntime>(runtime::OcijailRuntime::system(
      core::StateLayout(config.state_dir).ocijail(), core::StateLayout(config.state_dir).exec()));
  out.jails = std::make_shared<const runtime::Jails>(runtime::Jails::system());
  out.rctl =
      agent::Rctl::system(node.racct_enabled, static_cast<std::int64_t>(config.max_processes));
  stores.runtime = out.jail_runtime;
  stores.jails = out.jails;
  stores.rctl = out.rctl;
  stores.io = io;
  stores.node_hostname = config.node_name;
  // Held weakly: a task that outlives the manager goes on without its overlay hooks.
  stores.overlay = overlay_manager::task_overlay_of(overlay);
  const agent::Agent agent = agent::assemble_agent(node, std::move(stores));
  node.executor = agent.executor;
  node.health = agent.executor->health();
  node.worker = agent.worker;
  // The exec registry over the same jail runtime; a task's bundle is the executor's (none once
  // the executor is gone).
  node.execs = std::make_shared<const agent::exec::ExecRegistry>(
      out.jail_runtime,
      [executor = std::weak_ptr<const node::Executor>(agent.executor)](
          const core::Id& task_id) -> std::optional<std::filesystem::path> {
        const auto held = executor.lock();
        if (!held) return std::nullopt;
        return held->bundle_dir(task_id);
      },
      node.requests);
  node.logs = std::make_shared<const agent::logs::LogStreamer>();
  // The dispatcher session hands the agent its assignments and carries its statuses.
  out.reporter = dispatcher::SessionReporter::create();
  agent.reporter->install(std::make_shared<SessionStatuses>(out.reporter, overlay, out.task_db));
  // Tasks go to the worker, secrets and configs to the dependency store, networks to the
  // overlay, which also hears of every task applied or removed.
  out.assignment_sink =
      std::make_shared<dispatcher::PartsSink<agent::SessionWorker, overlay_manager::OverlayManager,
                                             agent::DependencyStore>>(agent.session, overlay,
                                                                      agent.deps);
  // Every part is made above: its readers use them without a test.
  VORN_ASSERT(node.executor && node.worker && node.overlay && node.task_db && node.proxy &&
                  node.health && node.images && node.layers && node.volumes && node.space &&
                  node.addresses && node.execs && node.logs && node.requests,
              "the node's builder left a part of the node runtime unmade");
  out.runtime = std::move(built);
  co_return out;
}

boost::asio::awaitable<void> finish_task_managers(const NodeRuntime& node) {
  if (node.worker) co_await node.worker->finish_task_managers();
  VORN_INFO(kTarget).message("task managers stopped; running containers were left in place");
}

}  // namespace vorn::daemon
