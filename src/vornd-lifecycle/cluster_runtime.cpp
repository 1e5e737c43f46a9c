#include "vornd-lifecycle/cluster_runtime.hpp"

#include <mutex>

#include "vorn-base/log/log.hpp"
#include "vornd-lifecycle/state_files.hpp"

namespace vorn::daemon {

boost::asio::awaitable<void> ClusterRuntime::shutdown(ClusterRuntime runtime) {
  runtime.cancel.cancel();
  for (auto& task : runtime.tasks) {
    if (!task) continue;
    auto outcome = co_await task.join();
    if (!outcome) {
      VORN_WARN(kClusterTarget)
          .field("error", outcome.error().message())
          .message("a cluster loop did not stop cleanly");
    }
  }
  if (runtime.local_dispatcher)
    co_await BootstrapServer::stop(std::move(*runtime.local_dispatcher));
  if (runtime.bootstrap_ca) co_await BootstrapServer::stop(std::move(*runtime.bootstrap_ca));
  if (!runtime.raft) {
    VORN_INFO(kClusterTarget).message("worker runtime shut down");
    co_return;
  }
  cluster::RaftNode node = std::move(*runtime.raft);
  runtime.raft.reset();
  bool stopped = true;
  try {
    co_await cluster::RaftNode::shutdown(std::move(node));
  } catch (const std::exception& e) {
    stopped = false;
    VORN_WARN(kClusterTarget)
        .field("error", std::string(e.what()))
        .message("raft shutdown reported an error");
  }
  if (stopped) VORN_INFO(kClusterTarget).message("cluster state shut down");
}

}  // namespace vorn::daemon
