/*
 * Opens the image store beneath the node's state directory and assigns it to `node.images` only on
 * success, so a failed open leaves that pointer untouched.
 */
#include "vornd/containers_images.hpp"

#include <fmt/format.h>

#include "vorn-core/state_layout.hpp"

namespace vorn::daemon {

boost::asio::awaitable<std::shared_ptr<image::ImageStore>> open_image_store(
    node::NodeRuntime& node) {
  const std::filesystem::path root = core::StateLayout(node.state_dir).images();
  std::shared_ptr<image::ImageStore> store;
  std::exception_ptr failed;
  try {
    store = co_await image::ImageStore::open(root);
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  // Thrown outside the handler, with the store's exception kept as the cause.
  if (failed) {
    throw Error(fmt::format("failed to open the image store at {}", root.string()), failed);
  }
  node.images = store;
  co_return store;
}

}  // namespace vorn::daemon
