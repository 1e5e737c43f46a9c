/*
 * Copies an image from a registry into the local store. A reference is first narrowed to one image
 * manifest, then its configuration is read or fetched, then its layers, and last the manifest
 * files and the repository record are written. Nothing points at the new image before that record
 * exists, so a pull that fails or is stopped earlier leaves whatever record the reference had, and
 * the blobs it finished can be reused by the next pull. Progress events are sent along the way but
 * do not influence the result. File system calls go through run_blocking or the store's own
 * helpers, and so stay out of the coroutines themselves.
 */
#include "vorn-image/pull.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <boost/asio/this_coro.hpp>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-image/client.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/store_io.hpp"

namespace vorn::image {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void send_progress(const std::optional<ProgressSender>& sender, PullProgress event) {
  // An unbounded queue takes the event at once; a closed one (its receiver gone) drops it.
  if (sender) (void)sender->push(std::move(event));
}

asio::awaitable<ResolvedManifest> resolve_remote_manifest(const RegistryClient& client,
                                                          const ImageReference& reference,
                                                          const PlatformPolicy& policy,
                                                          std::string canonical) {
  // A digest wins when the reference carries both, so the tag is then not sent to the registry.
  const std::string manifest_ref = reference.digest ? reference.digest->text() : reference.tag;
  FetchedManifest fetched = co_await client.get_manifest(manifest_ref);
  ManifestKind kind = ManifestKind::parse(fetched.content, fetched.media_type, canonical);
  // For a plain image manifest both optionals stay empty: its platform is known from the
  // configuration alone, so the caller has to check the policy once that is read.
  if (ImageManifest* manifest = std::get_if<ImageManifest>(&kind.document)) {
    co_return ResolvedManifest{std::move(fetched.content),
                               std::move(fetched.media_type),
                               std::move(fetched.digest),
                               std::move(*manifest),
                               std::nullopt,
                               std::nullopt};
  }
  const ImageIndex& index = std::get<ImageIndex>(kind.document);
  const std::vector<Platform> candidates = index.platforms();
  // The policy sees bare platforms, so its choice has to be looked up again to get the digest; a
  // choice without an entry becomes a StoreCorrupt error instead of a null dereference.
  const Platform chosen = policy.select(candidates, canonical);
  const IndexEntry* entry = index.entry_for(chosen);
  if (entry == nullptr) {
    throw ImageError(StoreCorrupt{fmt::format("selected platform {} vanished from index of {}",
                                              chosen.display(), canonical)});
  }
  // Asking by digest ties the result to this index even if the tag moves meanwhile. The answer is
  // parsed as an image manifest, so one level of index is followed and no more.
  FetchedManifest image = co_await client.get_manifest(entry->digest.text());
  ImageManifest manifest = parse_image_manifest(image.content, image.media_type, canonical);
  co_return ResolvedManifest{
      std::move(image.content),
      std::move(image.media_type),
      std::move(image.digest),
      std::move(manifest),
      ResolvedManifest::Index{std::move(fetched.content), std::move(fetched.media_type),
                              std::move(fetched.digest)},
      chosen};
}

asio::awaitable<bool> blob_present(fs::path path, std::uint64_t size) {
  // The lambda owns the path, so the blocking work does not lean on this coroutine's frame.
  auto look = [path = std::move(path)]() -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  };
  std::optional<std::uint64_t> length;
  try {
    length = co_await run_blocking(std::move(look), "looking at a layer blob");
  } catch (const std::exception&) {
    co_return false;
  }
  // With 10 declared, a file of 9 bytes counts as absent and is downloaded again; with 0 declared,
  // a file of 5 bytes counts as present.
  co_return length && (size == 0 || *length == size);
}

namespace {

// The bytes the file system under `dir` has free for this process; none when it cannot tell.
asio::awaitable<std::optional<std::uint64_t>> pull_free_bytes(fs::path dir) {
  auto look = [dir = std::move(dir)]() -> std::optional<std::uint64_t> {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    // Blocks open to unprivileged processes times the fragment size, widened before multiplying so
    // that the product is computed in 64 bits: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  };
  try {
    co_return co_await run_blocking(std::move(look), "looking at the image store's free space");
  } catch (const std::exception&) {
    // No answer means that the caller skips its space check; it does not fail the pull.
    co_return std::nullopt;
  }
}

}  // namespace

// Returns the configuration's bytes from the store if the file there still hashes to the digest;
// otherwise downloads over it and reads the result back.
asio::awaitable<std::string> ImageStore::fetch_config(const RegistryClient& client, Digest digest,
                                                      std::uint64_t size,
                                                      logging::Span span) const {
  // Held whole in memory from here on (and parsed): an outsized one is refused unread.
  if (size > kConfigBodyLimit) {
    throw client.declared_too_large(
        digest, size,
        fmt::format("the {} bytes an image configuration may have", kConfigBodyLimit));
  }
  const fs::path path = config_meta_path(digest);
  auto read = [path]() { return store_io::read_document_bytes(path); };
  // Two layers of failure: the outer optional stays empty when the blocking job threw, and the
  // inner expected holds an error when the read itself failed. Both lead to the download.
  std::optional<tl::expected<std::string, std::error_code>> cached;
  try {
    cached.emplace(co_await run_blocking(read, "reading an image config"));
  } catch (const std::exception&) {
    // Unreadable for whatever reason: fetched again below.
  }
  if (cached && *cached) {
    // The stored file is hashed on each use, because a file with the right name may have been
    // altered or cut since it was written.
    if (Digest::sha256_of(std::string_view(**cached)).text() == digest.text()) {
      // The bytes are right; a descriptor that declares another length is refused all the same.
      if ((*cached)->size() != size) throw client.size_mismatch(digest, size, (*cached)->size());
      VORN_DEBUG(kStoreTarget)
          .field("digest", digest.text())
          .in(span)
          .message("image config already present");
      co_return std::move(**cached);
    }
    VORN_DEBUG(kStoreTarget)
        .field("digest", digest.text())
        .in(span)
        .message("cached image config failed verification, refetching");
  }
  co_await client.get_blob(digest, size, tmp_path("config"), path);
  auto reread = [path]() -> std::string {
    auto bytes = store_io::read_document_bytes(path);
    if (!bytes) throw ImageError::io(path, bytes.error());
    return std::move(*bytes);
  };
  co_return co_await store_io::on_blocking_pool(std::move(reread), path);
}

// Takes the layers one at a time in manifest order and stops at the first error, keeping those
// already finished. A digest listed twice with the same size is downloaded once and then reported
// as present.
asio::awaitable<void> ImageStore::download_layers(const RegistryClient& client,
                                                  std::vector<LayerDescriptor> layers,
                                                  std::optional<ProgressSender> progress,
                                                  logging::Span span) const {
  for (const LayerDescriptor& layer : layers) {
    const fs::path path = blob_path(layer.digest);
    if (co_await blob_present(path, layer.size)) {
      VORN_DEBUG(kStoreTarget)
          .field("digest", layer.digest.text())
          .in(span)
          .message("layer blob already present");
      send_progress(progress, PullProgress{PullProgress::LayerPresent{layer.digest}});
      continue;
    }
    // A blob that cannot fit is refused before its download fills the disk for nothing.
    if (const auto room = co_await pull_free_bytes(root_ / "tmp"); room && layer.size > *room) {
      // A layer exactly as large as the free space passes. The space is measured anew for each
      // missing layer, so what earlier downloads used up is counted.
      throw client.declared_too_large(layer.digest, layer.size,
                                      fmt::format("the {} bytes free in the image store", *room));
    }
    // Sent before the request, so after a failed download this is the last event the receiver
    // sees.
    send_progress(progress, PullProgress{PullProgress::LayerDownloading{layer.digest, layer.size}});
    co_await client.get_blob(layer.digest, layer.size, tmp_path("blob"), path);
    send_progress(progress, PullProgress{PullProgress::LayerDownloaded{layer.digest}});
  }
}

asio::awaitable<PulledImage> ImageStore::pull_with_progress(
    ImageReference reference, std::optional<RegistryAuth> auth, PlatformPolicy policy,
    std::optional<ProgressSender> progress) const {
  const std::string canonical = reference.canonical();
  const logging::Span span("image.pull",
                           {{"reference", reference.display()}, {"registry", reference.registry}});
  // Blobs land before the record that reaches them: the content collection waits for the share.
  ContentGate::Share writing = co_await content_gate_.share();
  // The lock is per canonical reference: pulls of the same one take turns, while pulls of
  // different ones may overlap. Share and lock are both released when this coroutine ends, by
  // return, exception or cancellation.
  AsyncMutex::Guard held = co_await pull_lock(canonical);
  send_progress(progress, PullProgress{PullProgress::Resolving{canonical}});

  std::unique_ptr<RegistryClient> client = RegistryClient::for_reference(
      co_await asio::this_coro::executor, reference, std::move(auth), client_options_);
  ResolvedManifest resolved =
      co_await resolve_remote_manifest(*client, reference, policy, canonical);
  // Has to come before the platform check, since a plain manifest tells its platform only here. A
  // refused platform therefore still leaves the configuration in the store.
  const std::string config_bytes = co_await fetch_config(*client, resolved.manifest.config.digest,
                                                         resolved.manifest.config.size, span);
  ParsedConfig config = parse_config(config_bytes, canonical);
  Platform platform;
  if (resolved.platform) {
    platform = *resolved.platform;
  } else {
    policy.validate(config.platform, canonical);
    platform = config.platform;
  }
  send_progress(progress, PullProgress{PullProgress::Resolved{resolved.digest, platform}});

  // Pairs layers with diff_ids before the first layer is touched, so a mismatch costs no layer
  // download.
  std::vector<LayerDescriptor> layers = zip_layers(resolved.manifest, config.diff_ids, canonical);
  co_await download_layers(*client, layers, progress, span);

  // Written after the layers and before the record, so that the record names files which are
  // already in place.
  co_await write_meta_atomic(manifest_meta_path(resolved.digest), std::move(resolved.content));
  std::optional<Digest> index_digest;
  if (resolved.index) {
    index_digest = resolved.index->digest;
    co_await write_meta_atomic(manifest_meta_path(resolved.index->digest),
                               std::move(resolved.index->content));
  }
  // Named first, not built inside the co_await (docs/conventions.md).
  RepositoryEntry entry{index_digest, resolved.digest, platform};
  // From here on the reference leads to the new image; until this succeeds, an earlier record for
  // it stands.
  co_await record_repository(canonical, std::move(entry));
  send_progress(progress, PullProgress{PullProgress::Stored{resolved.digest}});
  VORN_INFO(kStoreTarget)
      .field("manifest_digest", resolved.digest.text())
      .field("platform", platform.display())
      .field("layers", static_cast<std::uint64_t>(layers.size()))
      .in(span)
      .message("image pulled");
  co_return PulledImage{canonical,           resolved.digest,   std::move(config.config),
                        std::move(platform), std::move(layers), config.created};
}

asio::awaitable<PulledImage> ImageStore::pull(ImageReference reference,
                                              std::optional<RegistryAuth> auth,
                                              PlatformPolicy policy) const {
  co_return co_await pull_with_progress(std::move(reference), std::move(auth), std::move(policy),
                                        std::nullopt);
}

}  // namespace vorn::image
