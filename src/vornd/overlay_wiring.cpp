#include "vornd/overlay_wiring.hpp"

#include "vorn-agent/task_db.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vornd-overlay/feed.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon {

namespace {

boost::asio::awaitable<std::vector<JoinHandle<void>>> start_node_overlay(
    std::shared_ptr<overlay::OverlayManager> manager, std::shared_ptr<agent::TaskDb> db,
    std::string node_id, std::optional<std::string> advertise_addr, CancellationToken token) {
  std::vector<JoinHandle<void>> out;
  const auto id = core::Id::parse(node_id);
  if (!id) {
    VORN_ERROR(overlay::kOverlayTarget)
        .field("node_id", node_id)
        .message("this node's id is not an object id; the overlay stays without an identity");
    co_return out;
  }
  co_await manager->adopt_identity(*id, std::move(advertise_addr));
  if (db) out.push_back(overlay::spawn_dns_feed(manager, *db, token));
  out.push_back(overlay::spawn_resync(std::move(manager), std::move(token)));
  co_return out;
}

}  // namespace

OverlayStart built_overlay_seam(std::shared_ptr<const NodeRuntime> node,
                                std::shared_ptr<agent::TaskDb> db) {
  auto manager = std::dynamic_pointer_cast<overlay::OverlayManager>(node->overlay);
  if (!manager) return {};
  return
      [manager = std::move(manager), db = std::move(db)](
          std::string node_id, std::optional<std::string> advertise_addr, CancellationToken token) {
        return start_node_overlay(manager, db, std::move(node_id), std::move(advertise_addr),
                                  std::move(token));
      };
}

}  // namespace vorn::daemon
