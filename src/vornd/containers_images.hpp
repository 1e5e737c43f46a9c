// The node's image store: `<state_dir>/images`, opened once at start. The engine backend and the
// node agent's task controllers both reach the store itself through the image library's seam.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vorn-image/image_store.hpp"
#include "vorn-node/node_runtime.hpp"

namespace vorn::daemon {

// Opens `<state_dir>/images` (creating its directories) and publishes it as the node runtime's
// image store; answers the store for the node agent.
// Throws vorn::Error "failed to open the image store at {}" over the store's error.
boost::asio::awaitable<std::shared_ptr<image::ImageStore>> open_image_store(
    node::NodeRuntime& node);

}  // namespace vorn::daemon
