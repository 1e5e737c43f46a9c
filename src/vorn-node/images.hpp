// The image collector: the garbage collection behind an image prune. The node's image store is
// the image library's own seam (vorn-image/images.hpp), implemented by its store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorn-image/images.hpp"

namespace vorn::node {

enum class PrunedImageKind { Untagged, Deleted };

// What an image prune removed.
struct PrunedImages {
  // The reference untagged or the image id deleted, in the order they were removed.
  std::vector<std::pair<PrunedImageKind, std::string>> entries;
  std::vector<std::string> deferred;
  std::uint64_t space_reclaimed = 0;  // bytes
};

// The image garbage collection behind the image prune: unused images (only the untagged ones
// unless `all`) and the layers no image keeps.
class ImageCollector {
 public:
  virtual ~ImageCollector() = default;
  virtual boost::asio::awaitable<PrunedImages> prune(bool all) const = 0;
};

}  // namespace vorn::node
