// Stored images as the image store hands them out, its unreferenced content files, and
// ImageSeam: the store as the node's parts reach it. The engine backend pulls, lists, tags and
// prunes through it, a task controller resolves, pulls and reads layer blobs through it;
// ImageStore (image_store.hpp) implements it, and tests put doubles in its place.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/text/time.hpp"
#include "vorn-image/auth.hpp"
#include "vorn-image/manifest.hpp"
#include "vorn-image/platform.hpp"
#include "vorn-image/pull.hpp"
#include "vorn-image/reference.hpp"

namespace vorn::image {

// One layer of a stored image.
struct LayerDescriptor {
  Digest digest;   // the blob
  Digest diff_id;  // the uncompressed tar, from the configuration
  std::string media_type;
  std::uint64_t size = 0;  // as the manifest declares it

  LayerCompression compression() const { return layer_compression(media_type); }
  bool operator==(const LayerDescriptor&) const = default;
};

// A stored image as the store hands it out.
struct PulledImage {
  std::string reference;  // the repository index key
  Digest manifest_digest = Digest::of_empty();
  ImageConfig config;
  Platform platform;
  std::vector<LayerDescriptor> layers;
  std::optional<Timestamp> created;
};

// Which directory an unreferenced content file lies in.
enum class ContentKind : std::uint8_t {
  Blob,      // blobs/sha256, no suffix
  Manifest,  // meta/manifests, ".json"
  Config,    // meta/configs, ".json"
};

// "blob", "manifest", "config".
std::string_view content_kind_name(ContentKind kind) noexcept;

// A content file no stored image references.
struct ContentFile {
  std::filesystem::path path;
  std::string hex;  // the name without its suffix
  std::uint64_t size = 0;
  ContentKind kind = ContentKind::Blob;

  bool operator==(const ContentFile&) const = default;
};

struct ContentAudit {
  // Larger files first; equal sizes by hex in byte order.
  std::vector<ContentFile> files;
  // Distinct manifest, configuration and layer digests of the stored images, each kind counted
  // apart.
  std::uint64_t referenced = 0;
  // Pulls (and tags) holding their lock when the audit began: their content may be written and
  // not yet recorded, so nothing should be reclaimed while this is above zero.
  std::uint64_t pulls_in_flight = 0;
};

// The store's content gate held alone; released when the last copy goes.
using ContentHold = std::shared_ptr<void>;

// The image store as the node's parts reach it. Failures are ImageError: NotFound for a source
// that is not stored, the registry's and the file system's own kinds otherwise.
class ImageSeam {
 public:
  virtual ~ImageSeam() = default;

  // Every stored image in key order; the first error ends the listing.
  virtual boost::asio::awaitable<std::vector<PulledImage>> list() const = 0;
  // What `list` gives, shared and never changed: the same object while the store stays as it
  // was, so that a reader can tell an unchanged store by the object alone.
  virtual boost::asio::awaitable<std::shared_ptr<const std::vector<PulledImage>>> listing()
      const = 0;
  // The stored image of a reference's canonical text; none when the index has no such key.
  virtual boost::asio::awaitable<std::optional<PulledImage>> resolve(
      ImageReference reference) const = 0;
  // Fetches the image the reference names under `policy` and records it under its canonical
  // text, sending progress records while it runs when given a sender; the sender goes with the
  // call, so its receiver sees the channel close after the last record.
  virtual boost::asio::awaitable<PulledImage> pull_with_progress(
      ImageReference reference, std::optional<RegistryAuth> auth, PlatformPolicy policy,
      std::optional<ProgressSender> progress) const = 0;
  // Records the source's image under the target's name too; NotFound ("no such image in the
  // local store: {}") when the source is not stored.
  virtual boost::asio::awaitable<void> tag(ImageReference source, ImageReference target) const = 0;
  // Forgets the record of a canonical reference text; whether one went.
  virtual boost::asio::awaitable<bool> remove(std::string key) const = 0;
  // The pull locks held now; 1 when their table is busy. Never waits.
  virtual std::uint64_t pulls_in_flight() const = 0;
  // The content gate alone, null while a pull, tag or build holds it. Never waits.
  virtual ContentHold try_hold_content() const = 0;
  // The content files no stored image references; none when a record's manifest is missing.
  virtual boost::asio::awaitable<ContentAudit> audit_content() const = 0;
  // Deletes one audited file; one already gone counts as deleted.
  virtual boost::asio::awaitable<void> remove_content(ContentFile file) const = 0;
  // Where the blob of `digest` lies (whether or not it is there).
  virtual std::filesystem::path blob_path(const Digest& digest) const = 0;
};

}  // namespace vorn::image
