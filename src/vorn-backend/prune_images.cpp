#include "vorn-backend/prune_images.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <map>

#include "vorn-backend/backend_access.hpp"
#include "vorn-backend/images.hpp"
#include "vorn-base/async/bounded.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::backend::image_prune {

namespace asio = boost::asio;
using api::BackendError;
using api::PrunedImageKind;

namespace {

constexpr std::string_view kSealSuffix = "@final";

// The layers whose sealing snapshot some dataset outside the layer tree was cloned from. Inside
// the tree the parent links of the layer records keep the ancestors.
std::set<std::string> cloned_layers(const std::vector<node::DatasetOrigin>& rows,
                                    const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& row : rows) {
    if (row.name.starts_with(prefix) || !row.origin || !row.origin->starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(*row.origin).substr(prefix.size());
    if (rest.size() < kSealSuffix.size() || !rest.ends_with(kSealSuffix)) continue;
    out.emplace(rest.substr(0, rest.size() - kSealSuffix.size()));
  }
  return out;
}

logging::Display listed(const std::vector<std::string>& items) {
  return logging::Display{fmt::format("{}", items)};
}

// Layer destroys run this many at a time: each is a zfs run that mostly waits (on a pool, for
// the transaction group that records it), and runs side by side share those waits.
constexpr std::size_t kDestroysAtOnce = 8;

// Destroys chains[begin, end), none of which is cloned from another, up to kDestroysAtOnce at a
// time; marks in `destroyed` the ones that went. A destroy that fails is warned about and left.
asio::awaitable<void> destroy_side_by_side(const LayerDatasets& layers,
                                           const std::vector<std::string>& chains,
                                           std::size_t begin, std::size_t end,
                                           std::vector<bool>& destroyed) {
  // The runs share `destroyed` on the helper's one strand; only their tool runs overlap.
  const auto destroy_one = [&](std::size_t k) -> asio::awaitable<void> {
    const std::size_t i = begin + k;
    try {
      co_await layers.destroy(chains[i]);
      destroyed[i] = true;
    } catch (const std::exception& e) {
      VORN_WARN(kTarget)
          .field("chain_id", chains[i])
          .field("error", e.what())
          .message(
              "cannot destroy this layer dataset; something still holds a clone of it and it is "
              "being left alone");
    }
  };
  co_await for_each_bounded(end - begin, kDestroysAtOnce, destroy_one);
}

}  // namespace

ImageClaimsSource cluster_image_claims(const BackendAccess& backend) {
  return [&backend]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    const auto cluster_now = backend.cluster();
    if (cluster_now->manager) {
      // Every task of every node in every state, then every service's template.
      const cluster::StoreView view = cluster_now->manager->store.view();
      for (const auto& task : view.tasks()) texts.push_back(task->spec.container.image);
      for (const auto& service : view.services()) {
        texts.push_back(service->spec.task.container.image);
      }
      co_return texts;
    }
    for (const auto& task : co_await backend.local_tasks()) {
      texts.push_back(task.spec.container.image);
    }
    co_return texts;
  };
}

ImagePrune::ImagePrune(ImageClaimsSource claims, std::shared_ptr<const ImageSeam> images,
                       std::shared_ptr<const LayerDatasets> layers, std::shared_ptr<Clock> clock)
    : claims_(std::move(claims)),
      images_(std::move(images)),
      layers_(std::move(layers)),
      clock_(std::move(clock)) {}

asio::awaitable<api::PrunedImages> ImagePrune::prune_images_impl(bool all) const {
  api::PrunedImages report;
  if (all) co_await untag_unused_images(report);
  co_await collect_layers(report);
  co_await collect_content(report);
  co_return report;
}

asio::awaitable<void> ImagePrune::untag_unused_images(api::PrunedImages& report) const {
  const std::vector<std::string> texts = co_await claims_();
  std::set<std::string> claimed;
  std::uint64_t unparsable = 0;
  for (const auto& text : texts) {
    std::optional<std::string> canonical = images::canonical_text(text);
    if (!canonical) {
      ++unparsable;
      continue;
    }
    claimed.insert(std::move(*canonical));
    claimed.insert(text);
  }
  // A text that does not parse names no stored record (those are kept under parsed names), so
  // it claims nothing and the other claims still decide.
  if (unparsable != 0) {
    VORN_WARN(kTarget)
        .field("specs", unparsable)
        .message("some task specs name an image reference that will not parse; they are skipped");
  }
  std::vector<PulledImage> stored;
  std::optional<std::string> failed;
  try {
    stored = co_await images_->list();
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (failed) throw BackendError::internal(fmt::format("cannot list images: {}", *failed));
  // An image in use keeps every tag it has: its other names are the same image.
  std::set<std::string> claimed_images;
  for (const auto& image : stored) {
    if (claimed.contains(image.reference)) claimed_images.insert(image.manifest_digest.text());
  }
  for (const auto& image : stored) {
    if (claimed.contains(image.reference) ||
        claimed_images.contains(image.manifest_digest.text())) {
      continue;
    }
    try {
      if (co_await images_->remove(image.reference)) {
        report.entries.emplace_back(PrunedImageKind::Untagged, image.reference);
      }
    } catch (const std::exception& e) {
      VORN_WARN(kTarget)
          .field("reference", image.reference)
          .field("error", e.what())
          .message("cannot forget this image record; leaving it and its layers alone");
    }
  }
}

asio::awaitable<std::optional<LayerReading>> ImagePrune::layer_claims() const {
  LayerReading reading;
  try {
    reading.layers = co_await layers_->list();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", e.what())
        .message("cannot list layer datasets; nothing will be reclaimed");
    co_return std::nullopt;
  }
  reading.claims.applying = layers_->applying_now();
  std::vector<PulledImage> stored;
  try {
    stored = co_await images_->list();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", e.what())
        .message("cannot read the image store; nothing will be reclaimed on this pass");
    co_return std::nullopt;
  }
  for (const auto& image : stored) {
    std::vector<std::string> diff_ids;
    diff_ids.reserve(image.layers.size());
    for (const auto& layer : image.layers) diff_ids.push_back(layer.diff_id.text());
    std::vector<std::string> chains;
    try {
      chains = layers_->chains_of(diff_ids);
    } catch (const std::exception& e) {
      VORN_WARN(kTarget)
          .field("reference", image.reference)
          .field("error", e.what())
          .message(
              "cannot compute this image's layer chain; nothing will be reclaimed on this pass");
      co_return std::nullopt;
    }
    reading.claims.images.insert(chains.begin(), chains.end());
  }
  try {
    reading.claims.clones = cloned_layers(co_await layers_->origins(), layers_->root() + "/");
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", e.what())
        .message("cannot read clone origins; nothing will be reclaimed on this pass");
    co_return std::nullopt;
  }
  VORN_DEBUG(kTarget)
      .field("layers", static_cast<std::uint64_t>(reading.layers.size()))
      .field("claimed", static_cast<std::uint64_t>(reading.claims.len()))
      .field("images", static_cast<std::uint64_t>(reading.claims.images.size()))
      .field("clones", static_cast<std::uint64_t>(reading.claims.clones.size()))
      .field("applying", static_cast<std::uint64_t>(reading.claims.applying.size()))
      .message("layer GC pass");
  co_return reading;
}

asio::awaitable<void> ImagePrune::collect_layers(api::PrunedImages& report) const {
  if (!layers_) co_return;
  LayerSweeper sweeper;
  const auto first = co_await layer_claims();
  if (!first) co_return;
  (void)sweeper.plan(first->layers, first->claims);
  co_await clock_->sleep(kSecondReadingAfter);
  const auto second = co_await layer_claims();
  if (!second) co_return;
  const std::vector<std::string> confirmed = sweeper.plan(second->layers, second->claims);
  const std::set<std::string> destroying(confirmed.begin(), confirmed.end());
  std::vector<std::string> deferred;
  for (const auto& chain : unreferenced(second->layers, second->claims)) {
    if (!destroying.contains(chain)) deferred.push_back(chain);
  }
  std::sort(deferred.begin(), deferred.end());
  report.deferred = deferred;
  if (!deferred.empty()) {
    VORN_INFO(kTarget)
        .field("chains", listed(deferred))
        .message(
            "these layer chains looked unreferenced on only one of the two passes; nothing was "
            "destroyed for them. Run prune again to reclaim them");
  }
  std::map<std::string, std::uint64_t> bytes;
  std::map<std::string, std::optional<std::string>> parents;
  for (const auto& layer : second->layers) {
    bytes[layer.chain] = layer.used;
    parents[layer.chain] = layer.parent;
  }
  // The plan is deepest first, so a layer comes after every layer cloned from it; the chains of
  // one depth are destroyed side by side.
  std::vector<bool> destroyed(confirmed.size(), false);
  for (std::size_t begin = 0; begin < confirmed.size();) {
    const std::size_t level = depth(parents, confirmed[begin]);
    std::size_t end = begin + 1;
    while (end < confirmed.size() && depth(parents, confirmed[end]) == level) ++end;
    co_await destroy_side_by_side(*layers_, confirmed, begin, end, destroyed);
    begin = end;
  }
  for (std::size_t i = 0; i < confirmed.size(); ++i) {
    if (!destroyed[i]) continue;
    report.space_reclaimed += bytes[confirmed[i]];
    report.entries.emplace_back(PrunedImageKind::Deleted, "sha256:" + confirmed[i]);
  }
}

asio::awaitable<void> ImagePrune::collect_content(api::PrunedImages& report) const {
  // Held alone for the audit and every deletion: a pull, tag or build that starts meanwhile
  // waits for the end, so nothing it writes can be taken for unreferenced.
  const image::ContentHold hold = images_->try_hold_content();
  const std::uint64_t pulls = images_->pulls_in_flight();
  if (!hold || pulls != 0) {
    VORN_INFO(kTarget)
        .field("pulls", std::max<std::uint64_t>(pulls, 1))
        .message(
            "an image pull is in flight; the reachable set is incomplete by construction, so no "
            "content was reclaimed");
    co_return;
  }
  image::ContentAudit audit;
  try {
    audit = co_await images_->audit_content();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget).field("error", e.what()).message("cannot audit the image content store");
    co_return;
  }
  for (auto& file : audit.files) {
    const std::string kind(image::content_kind_name(file.kind));
    const std::string entry = fmt::format("{}:sha256:{}", kind, file.hex);
    const std::string hex = file.hex;
    const std::uint64_t size = file.size;
    try {
      co_await images_->remove_content(std::move(file));
    } catch (const std::exception& e) {
      VORN_WARN(kTarget)
          .field("kind", kind)
          .field("digest", hex)
          .field("error", e.what())
          .message("cannot delete this unreferenced content file");
      continue;
    }
    report.space_reclaimed += size;
    report.entries.emplace_back(PrunedImageKind::Deleted, entry);
  }
}

}  // namespace vorn::backend::image_prune
