// The manager as the node sees it: a cluster runtime starts the node's overlay, and the start-up
// reconciliation hands it what the store wants on this node.
#include "vornd-overlay/feed.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay_manager {

boost::asio::awaitable<std::vector<JoinHandle<void>>> OverlayManager::start(
    core::Id node_id, std::optional<std::string> advertise_addr, CancellationToken token) {
  std::vector<JoinHandle<void>> out;
  co_await adopt_identity(node_id, std::move(advertise_addr));
  if (task_db_) out.push_back(spawn_dns_feed(shared_from_this(), *task_db_, token));
  out.push_back(spawn_resync(shared_from_this(), std::move(token)));
  co_return out;
}

boost::asio::awaitable<node::OverlaySweepReport> OverlayManager::reconcile_startup(
    std::vector<node::WantedOverlayNetwork> wanted) {
  co_return co_await resync_.reconcile_startup(std::move(wanted));
}

boost::asio::awaitable<void> OverlayManager::sweep_after_snapshot(
    std::vector<dispatcher::NetworkAssignment> networks) {
  co_await resync_.sweep_after_snapshot(std::move(networks));
}

}  // namespace vorn::daemon::overlay_manager
