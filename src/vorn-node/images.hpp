// The image collector: the garbage collection behind an image prune. The node's image store is
// the image library's own seam (vorn-image/images.hpp), implemented by its store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vorn-api/backend_model.hpp"
#include "vorn-image/images.hpp"

namespace vorn::node {

// The image garbage collection behind the image prune: unused images (only the untagged ones
// unless `all`) and the layers no image keeps.
class ImageCollector {
 public:
  virtual ~ImageCollector() = default;
  virtual boost::asio::awaitable<api::PrunedImages> prune(bool all) const = 0;
};

}  // namespace vorn::node
