// The content-addressed local image store, shared in format by the daemon and the command-line
// program:
//
//   blobs/sha256/<hex>             layer blobs, byte for byte
//   meta/manifests/<hex>.json      manifest and index documents, byte for byte
//   meta/configs/<hex>.json        image configurations, byte for byte
//   meta/repositories.json         the repository index: canonical reference -> stored image
//   meta/repositories.json.lock    held (flock) by whoever rewrites the index, in any process
//   tmp/<label>-<pid>-<counter>    writes in progress
//
// Metadata is replaced whole by writing a fresh file under tmp and renaming it over the target,
// so readers see the old or the new content, never a part; file and folder are flushed
// (Durability::file_and_folder), so a document the store answered for survives a power loss, and
// a blob is flushed before its rename and its folder after. The store keeps no copy of any file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/async/async_mutex.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-image/auth.hpp"
#include "vorn-image/client.hpp"
#include "vorn-image/content_gate.hpp"
#include "vorn-image/error.hpp"
#include "vorn-image/images.hpp"
#include "vorn-image/manifest.hpp"
#include "vorn-image/platform.hpp"
#include "vorn-image/pull.hpp"
#include "vorn-image/reference.hpp"

namespace vorn::image {

inline constexpr std::string_view kStoreTarget = "vorn_image::store";

struct RepositoryEntry {
  // The index the image was chosen from; absent for images fetched without one or built here.
  std::optional<Digest> manifest_list_digest;
  Digest manifest_digest = Digest::of_empty();
  Platform platform;

  bool operator==(const RepositoryEntry&) const = default;
};

constexpr auto fields(rec::tag<RepositoryEntry>) {
  using T = RepositoryEntry;
  return rec::record("RepositoryEntry",
                     rec::field("manifest_list_digest", &T::manifest_list_digest)
                         .write_rule(rec::WriteRule::OmitWhenAbsent),
                     rec::field("manifest_digest", &T::manifest_digest).required(),
                     rec::field("platform", &T::platform).required());
}

struct RepositoriesFile {
  // Keyed by canonical reference text, in byte order.
  std::map<std::string, RepositoryEntry> repositories;
};

constexpr auto fields(rec::tag<RepositoriesFile>) {
  using T = RepositoriesFile;
  return rec::record("RepositoriesFile", rec::field("repositories", &T::repositories).required());
}

// The index file's text: indented two blanks per level, no line feed at the end.
std::string render_repositories(const RepositoriesFile& file);
// Reads the index file's text; throws ImageError Parse naming "repositories.json" and `file`.
RepositoriesFile parse_repositories(std::string_view bytes, const std::filesystem::path& file);

// A locally built image to file: the documents' bytes, each layer's digest with the path of a
// staged file holding it, and the platform.
struct LocalImage {
  std::string manifest;
  std::string config;
  std::vector<std::pair<Digest, std::filesystem::path>> layers;
  Platform platform;
};

// Pairs the manifest's layers with the configuration's diff ids, in order. Throws
// LayerCountMismatch, or UnsupportedMediaType for a layer type that is refused.
std::vector<LayerDescriptor> zip_layers(const ImageManifest& manifest,
                                        const std::vector<Digest>& diff_ids,
                                        std::string_view reference);

// A manifest read from bytes (classified by `hint`, or by content when it is empty); an index is
// refused with UnsupportedMediaType.
ImageManifest parse_image_manifest(std::string_view bytes, std::string_view hint,
                                   std::string_view reference);

// The store implements the node's seam itself; the other members are for the command-line
// program, the image builder and the store's own steps.
class ImageStore final : public ImageSeam {
 public:
  // Creates blobs/sha256, tmp, meta/manifests and meta/configs as needed; reads nothing.
  static boost::asio::awaitable<std::shared_ptr<ImageStore>> open(std::filesystem::path root);

  explicit ImageStore(std::filesystem::path root) : root_(std::move(root)) {}
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path blob_path(const Digest& digest) const override;
  std::filesystem::path manifest_meta_path(const Digest& digest) const;
  std::filesystem::path config_meta_path(const Digest& digest) const;
  std::filesystem::path repositories_path() const;
  // root/tmp/<label>-<pid>-<n>, n from one counter shared by the whole process.
  std::filesystem::path tmp_path(std::string_view label) const;

  // Replaces `target`'s content whole (through a temporary file renamed over it).
  boost::asio::awaitable<void> write_meta_atomic(std::filesystem::path target,
                                                 std::string bytes) const;
  // The repository index; empty when the file does not exist. Takes no lock.
  boost::asio::awaitable<RepositoriesFile> read_repositories() const;
  // Stores `entry` under `key`, replacing an entry of that key. Excludes other writers of the
  // index in this process and in every other process that opened the same root.
  boost::asio::awaitable<void> record_repository(std::string key, RepositoryEntry entry) const;
  // Moves the finished blob file into tmp, or copies it there when it cannot be moved (another
  // file system). Throws std::system_error with the operating system's error.
  boost::asio::awaitable<std::filesystem::path> stage_blob(std::filesystem::path source) const;
  // Files the blobs, documents and repository entry of a locally built image.
  boost::asio::awaitable<void> register_local(const ImageReference& reference, LocalImage image);

  // The stored image of an index entry, from its manifest and configuration files.
  boost::asio::awaitable<PulledImage> load_image(std::string key, RepositoryEntry entry) const;
  // Every stored image in key order, read from the index, the manifests and the configurations
  // now; the first error ends the reading.
  boost::asio::awaitable<std::vector<PulledImage>> read_images() const;
  // What read_images gives, kept while the index file stays the version it was read from (the
  // index is replaced whole on every change and an image's files never change under their
  // digests); a version is kept only once it is older than the file system's time stamps can
  // tell apart from a newer write.
  boost::asio::awaitable<std::vector<PulledImage>> list() const override;
  boost::asio::awaitable<std::shared_ptr<const std::vector<PulledImage>>> listing() const override;

  boost::asio::awaitable<std::optional<PulledImage>> resolve(
      ImageReference reference) const override;
  // Under the target's pull lock.
  boost::asio::awaitable<void> tag(ImageReference source, ImageReference target) const override;
  // Its files stay until they are reclaimed.
  boost::asio::awaitable<bool> remove(std::string key) const override;
  std::uint64_t pulls_in_flight() const override;
  // The content files no stored image references, for image prune.
  boost::asio::awaitable<ContentAudit> audit_content() const override;
  boost::asio::awaitable<void> remove_content(ContentFile file) const override;
  // Held shared by every pull, tag and local build from before it takes its pull lock; the
  // content collection holds it alone.
  ContentGate& content_gate() const noexcept { return content_gate_; }
  ContentHold try_hold_content() const override;

  // Holds the pull lock of a canonical reference text (one image reference pulled or tagged at a
  // time in this process).
  boost::asio::awaitable<AsyncMutex::Guard> pull_lock(std::string key) const;

  // The options of the registry clients that pulls and pushes make (the clock of their pauses).
  void set_client_options(ClientOptions options) { client_options_ = std::move(options); }

  // The repository record is written last.
  boost::asio::awaitable<PulledImage> pull_with_progress(
      ImageReference reference, std::optional<RegistryAuth> auth, PlatformPolicy policy,
      std::optional<ProgressSender> progress) const override;
  boost::asio::awaitable<PulledImage> pull(ImageReference reference,
                                           std::optional<RegistryAuth> auth,
                                           PlatformPolicy policy) const;
  // The configuration's content: the stored file when it still hashes to `digest`, else
  // downloaded (verified) to its metadata path; either way exactly `size` bytes, the length its
  // descriptor declares.
  boost::asio::awaitable<std::string> fetch_config(const RegistryClient& client, Digest digest,
                                                   std::uint64_t size,
                                                   logging::Span span = {}) const;
  // Makes every layer blob present, one after the other, in order.
  boost::asio::awaitable<void> download_layers(const RegistryClient& client,
                                               std::vector<LayerDescriptor> layers,
                                               std::optional<ProgressSender> progress,
                                               logging::Span span = {}) const;

  // Uploads the stored image of the reference: every blob the registry lacks (config, then the
  // layers), then the manifest under the reference's tag. Reads the store only. Gives the
  // stored manifest digest.
  boost::asio::awaitable<Digest> push(ImageReference reference,
                                      std::optional<RegistryAuth> auth) const;

  // What identifies one version of the index file.
  struct IndexVersion {
    bool exists = false;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const IndexVersion&, const IndexVersion&) = default;
  };

 private:
  std::filesystem::path root_;
  mutable AsyncMutex index_lock_;
  mutable AsyncMutex pull_table_lock_;
  mutable ContentGate content_gate_;
  // Entries are added on first use and kept for the life of the store.
  mutable std::map<std::string, std::shared_ptr<AsyncMutex>> pull_locks_;
  ClientOptions client_options_;
  // The last listing, with the index version it was read from.
  mutable std::mutex listed_mutex_;
  mutable std::optional<std::pair<IndexVersion, std::shared_ptr<const std::vector<PulledImage>>>>
      listed_;
};

}  // namespace vorn::image
