/*
 * Turns the node runtime's overlay manager into the function a cluster runtime calls to start the
 * overlay under its node id.
 */
#include "vornd/overlay_wiring.hpp"

#include "vorn-base/log/log.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vornd-overlay/error.hpp"

namespace vorn::daemon {

namespace {

boost::asio::awaitable<std::vector<JoinHandle<void>>> start_node_overlay(
    std::shared_ptr<node::OverlayManager> overlay, std::string node_id,
    std::optional<std::string> advertise_addr, CancellationToken token) {
  // An id that does not parse is logged and gives no join handles, so the caller carries on
  // without an overlay.
  const auto id = core::Id::parse(node_id);
  if (!id) {
    VORN_ERROR(overlay_manager::kOverlayTarget)
        .field("node_id", node_id)
        .message("this node's id is not an object id; the overlay stays without an identity");
    co_return std::vector<JoinHandle<void>>{};
  }
  co_return co_await overlay->start(*id, std::move(advertise_addr), std::move(token));
}

}  // namespace

OverlayStart built_overlay_seam(std::shared_ptr<const NodeRuntime> node) {
  if (!node->overlay) return {};
  // Captures the manager alone, so the returned function does not keep the whole node runtime
  // alive.
  return [overlay = node->overlay](std::string node_id, std::optional<std::string> advertise_addr,
                                   CancellationToken token) {
    return start_node_overlay(overlay, std::move(node_id), std::move(advertise_addr),
                              std::move(token));
  };
}

}  // namespace vorn::daemon
