// The image prune: with `all`, image records no task or service names are forgotten (an image one
// of them names keeps every tag it has, each a record of the same manifest); then layer
// datasets no stored image, clone or apply claims on two readings 1.5 s apart are destroyed,
// children first; then content files no record reaches are deleted, largest first. A phase that
// cannot be sure what is in use reclaims nothing and says why; the prune still succeeds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/model.hpp"
#include "vorn-backend/node_parts.hpp"
#include "vorn-backend/prune_layers.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-node/layers.hpp"

namespace vorn::backend {

class BackendAccess;

namespace image_prune {

inline constexpr std::string_view kTarget = "vornd::backend::prune";
// Between the two readings of the layers.
inline constexpr std::chrono::milliseconds kSecondReadingAfter{1500};

// The node's layer datasets, as the layer phase reads and destroys them.
using node::LayerDatasets;

// The image texts that keep their records: on a manager every task's and service's, on a worker
// this node's task records'. Throws api::BackendError (no cluster runtime, unreadable records).
using ImageClaimsSource = std::function<boost::asio::awaitable<std::vector<std::string>>()>;
ImageClaimsSource cluster_image_claims(const BackendAccess& backend);

// One reading of the layers: the records by chain and what claims them.
struct LayerReading {
  std::vector<node::LayerDataset> layers;
  LayerClaims claims;
};

class ImagePrune {
 public:
  // `layers` may be null: a node without layer datasets has none to collect.
  ImagePrune(ImageClaimsSource claims, std::shared_ptr<const ImageSeam> images,
             std::shared_ptr<const LayerDatasets> layers, std::shared_ptr<Clock> clock);

  // The three phases on one report; only untagging can fail the prune. Throws
  // api::BackendError.
  boost::asio::awaitable<api::PrunedImages> prune_images_impl(bool all) const;
  boost::asio::awaitable<void> untag_unused_images(api::PrunedImages& report) const;
  // None, after its WARN, when a reading failed.
  boost::asio::awaitable<std::optional<LayerReading>> layer_claims() const;
  boost::asio::awaitable<void> collect_layers(api::PrunedImages& report) const;
  boost::asio::awaitable<void> collect_content(api::PrunedImages& report) const;

 private:
  ImageClaimsSource claims_;
  std::shared_ptr<const ImageSeam> images_;
  std::shared_ptr<const LayerDatasets> layers_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace image_prune
}  // namespace vorn::backend
