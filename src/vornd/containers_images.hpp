// The node's image store: `<state_dir>/images`, opened once at start. The engine backend reaches
// it through the node runtime's image seam (an adapter that speaks the backend's kinds); the node
// agent's executor takes the store itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-image/pull.hpp"
#include "vorn-image/store.hpp"
#include "vorn-node/node_runtime.hpp"

namespace vorn::daemon {

// The backend's image seam over the local store: references parsed by the image library, its
// images translated (the progress records pass unchanged), its NotFound read as NoSuchImage and
// every other image error kept as Other with its text.
class LocalImages final : public node::ImageStore {
 public:
  explicit LocalImages(std::shared_ptr<image::ImageStore> store) : store_(std::move(store)) {}

  // What identifies one version of the repository index file; the index is replaced whole on
  // every change and an image's files never change under their digests, so a listing made from
  // one version holds as long as the file is that version.
  struct IndexVersion {
    bool exists = false;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const IndexVersion&, const IndexVersion&) = default;
  };

  tl::expected<node::ImageReference, std::string> parse(std::string_view text) const override;
  boost::asio::awaitable<std::vector<node::PulledImage>> list() const override;
  boost::asio::awaitable<node::PulledImage> pull_with_progress(
      node::ImageReference reference, image::PlatformPolicy policy,
      std::optional<node::RegistryCredentials> credentials,
      image::ProgressSender progress) const override;
  boost::asio::awaitable<void> tag(node::ImageReference source,
                                   node::ImageReference target) const override;
  boost::asio::awaitable<bool> remove(std::string reference) const override;
  std::uint64_t pulls_in_flight() const override;
  node::ContentHold try_hold_content() const override;
  boost::asio::awaitable<std::vector<node::ContentFile>> audit_content() const override;
  boost::asio::awaitable<void> remove_content(node::ContentFile file) const override;

 private:
  std::shared_ptr<image::ImageStore> store_;
  // The last listing, with the index version it was made from; kept only once that version is
  // older than the file system's time stamps can tell apart from a newer write.
  mutable std::mutex listed_mutex_;
  mutable std::optional<std::pair<IndexVersion, std::vector<node::PulledImage>>> listed_;
};

node::PulledImage node_image(const image::PulledImage& image);

// Opens `<state_dir>/images` (creating its directories) and fills the node runtime's image seam;
// answers the store for the node agent.
// Throws vorn::Error "failed to open the image store at {}" over the store's error.
boost::asio::awaitable<std::shared_ptr<image::ImageStore>> open_image_store(
    node::NodeRuntime& node);

}  // namespace vorn::daemon
