#include "vornd/node_runtime.hpp"

#include <fmt/format.h>

#include "vorn-agent/task_db.hpp"
#include "vorn-runtime/devfs.hpp"
#include "vornd/neighbours.hpp"
#include "vornd/node.hpp"

namespace vorn::daemon {

NodeRuntime::~NodeRuntime() {
  executor.reset();
  worker.reset();
  overlay.reset();
  task_db.reset();
  proxy.reset();
  deps.reset();
}

namespace node {

boost::asio::awaitable<NodeRuntime> build(const Config& config, const Sysctl& sysctl,
                                          const CancellationToken& shutdown,
                                          std::shared_ptr<ContainersNeighbour> containers) {
  NodeRuntime node(config.network_pool);
  node.state_dir = config.state_dir;
  node.datasets = Datasets{config.zfs_root, fmt::format("{}/layers", config.zfs_root),
                           fmt::format("{}/containers", config.zfs_root),
                           fmt::format("{}/volumes", config.zfs_root)};
  node.net_dir = config.state_dir / "net";
  node.network_name = config.network_name;
  try {
    node.task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(config.state_dir));
  } catch (const agent::DbError&) {
    throw Error("cannot open this node's task db").with_cause(std::current_exception());
  }

  co_await install_devfs_ruleset(runtime::Devfs::system());
  co_await probe_ip_forwarding(sysctl);
  node.linux_emulation = co_await probe_linux_emulation(sysctl);
  node.racct_enabled = co_await probe_racct();
  if (containers) co_await containers->open_image_store(node, config);
  auto egress = co_await egress_interface(config);
  if (containers) co_await containers->build(node, config, std::move(egress), shutdown);
  co_return node;
}

}  // namespace node

}  // namespace vorn::daemon
