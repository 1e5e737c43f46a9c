// The image store and the image collector: what the node keeps of pulled images, and the
// garbage collection behind an image prune.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-api/backend_model.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-image/pull.hpp"
#include "vorn-node/agent.hpp"

namespace vorn::node {

// A parsed image reference; `canonical` is registry "/" repository ":" tag (or "@" digest).
struct ImageReference {
  std::string canonical;
};

struct PulledImage {
  std::string reference;  // canonical text, the key of its repository index entry
  std::string manifest_digest;
  image::Platform platform;
  std::vector<std::uint64_t> layer_sizes;  // bytes, one per layer
  std::optional<Timestamp> created;
  std::vector<std::string> diff_ids;  // "sha256:<hex>" of each layer's tar, bottom first
};

// A content file of the image store that no image record reaches.
struct ContentFile {
  std::string kind;  // "blob", "manifest", "config"
  std::string hex;   // the file's name without its suffix
  std::uint64_t size = 0;
  std::string path;
  bool operator==(const ContentFile&) const = default;
};

// The image store's content gate held alone; released when the last copy goes.
using ContentHold = std::shared_ptr<void>;

// Basic registry credentials. Never printed.
struct RegistryCredentials {
  std::string username;
  std::string password;
};

class ImageError : public Error {
 public:
  enum class Kind { NoSuchImage, Other };
  ImageError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class ImageStore {
 public:
  virtual ~ImageStore() = default;
  // The reference, or the text "invalid image reference {}: {}".
  virtual tl::expected<ImageReference, std::string> parse(std::string_view text) const = 0;
  // One image per repository index entry. Throws ImageError.
  virtual boost::asio::awaitable<std::vector<PulledImage>> list() const = 0;
  // Pulls and records the image, sending the image library's progress records while it runs;
  // the sender goes with the call, so the receiver sees the channel close after the last record.
  // Throws ImageError.
  virtual boost::asio::awaitable<PulledImage> pull_with_progress(
      ImageReference reference, image::PlatformPolicy policy,
      std::optional<RegistryCredentials> credentials, image::ProgressSender progress) const = 0;
  // Records `target` for the image of `source`. Throws ImageError (NoSuchImage: "no such image
  // in the local store: {}").
  virtual boost::asio::awaitable<void> tag(ImageReference source, ImageReference target) const = 0;

  // What the image prune needs. Forgets the record of a canonical reference and answers whether
  // one went. Throws ImageError.
  virtual boost::asio::awaitable<bool> remove(std::string reference) const = 0;
  // The pull locks held now.
  virtual std::uint64_t pulls_in_flight() const = 0;
  // The content gate alone, null while a pull, tag or build holds it. Never waits.
  virtual ContentHold try_hold_content() const = 0;
  // The content files no record reaches, larger first (then by hex); none when a record's
  // manifest is missing. Throws ImageError.
  virtual boost::asio::awaitable<std::vector<ContentFile>> audit_content() const = 0;
  // Deletes one audited file; one already gone counts as deleted. Throws ImageError.
  virtual boost::asio::awaitable<void> remove_content(ContentFile file) const = 0;
};

// The image garbage collection behind the image prune: unused images (only the untagged ones
// unless `all`) and the layers no image keeps.
class ImageCollector {
 public:
  virtual ~ImageCollector() = default;
  virtual boost::asio::awaitable<api::PrunedImages> prune(bool all) const = 0;
};

}  // namespace vorn::node
