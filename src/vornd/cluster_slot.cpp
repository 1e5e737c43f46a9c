#include "vornd/cluster_slot.hpp"

#include <mutex>

#include "vorn-base/log.hpp"
#include "vornd/state_files.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::daemon {

boost::asio::awaitable<void> BootstrapServer::stop(BootstrapServer server) {
  server.cancel.cancel();
  if (!server.task) co_return;
  auto outcome = co_await server.task.join();
  if (!outcome) {
    VORN_WARN(kClusterTarget)
        .field("error", outcome.error().message())
        .message("an auxiliary gRPC server did not stop cleanly");
  }
}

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

std::pair<std::shared_ptr<ClusterSlot>, ControlReceiver> ClusterSlot::create() {
  auto [sender, receiver] = AsyncQueue<ControlRequest>::bounded(1);
  return {std::make_shared<ClusterSlot>(std::move(sender)), std::move(receiver)};
}

boost::asio::awaitable<tl::expected<void, std::string>> ClusterSlot::control(
    ControlRequest request) const {
  const bool queued = co_await control_.send(std::move(request));
  if (!queued) co_return tl::unexpected(std::string(kDaemonShuttingDown));
  co_return tl::expected<void, std::string>();
}

void ClusterSlot::publish(std::shared_ptr<const ClusterCore> core) {
  std::shared_ptr<const ClusterCore> previous;
  {
    const std::unique_lock lock(mutex_);
    previous = std::exchange(published_, std::move(core));
  }
}

std::shared_ptr<const ClusterCore> ClusterSlot::current() const {
  const std::shared_lock lock(mutex_);
  return published_;
}

}  // namespace vorn::daemon
