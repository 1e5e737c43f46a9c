/*
 * Sends an image from the local store to a registry. The repository index turns the reference into
 * a manifest digest, and the stored manifest then lists the blobs. The manifest goes up last, so
 * the registry is not given one before the blobs it names. An exception at any step ends the push
 * and reaches the caller.
 */
#include <boost/asio/this_coro.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-image/client.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/store_io.hpp"

namespace vorn::image {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline constexpr std::string_view kOciManifestType = "application/vnd.oci.image.manifest.v1+json";

asio::awaitable<Digest> ImageStore::push(ImageReference reference,
                                         std::optional<RegistryAuth> auth) const {
  const std::string canonical = reference.canonical();
  RepositoriesFile index = co_await read_repositories();
  auto found = index.repositories.find(canonical);
  if (found == index.repositories.end()) throw ImageError(NotFound{canonical});
  const Digest manifest_digest = found->second.manifest_digest;

  const fs::path manifest_path = manifest_meta_path(manifest_digest);
  auto read = [manifest_path]() -> std::string {
    auto bytes = store_io::read_document_bytes(manifest_path);
    if (!bytes) throw ImageError::io(manifest_path, bytes.error());
    return std::move(*bytes);
  };
  // The text is kept beside its parsed form because these exact bytes are sent later; writing the
  // JSON anew could change them and so their digest.
  std::string content = co_await store_io::on_blocking_pool(std::move(read), manifest_path);
  ImageManifest manifest;
  try {
    manifest = read_document<ImageManifest>(content);
  } catch (const json::JsonError& e) {
    throw ImageError::parse("stored image manifest", canonical, e);
  }

  std::unique_ptr<RegistryClient> client = RegistryClient::for_push(
      co_await asio::this_coro::executor, reference, std::move(auth), client_options_);
  std::vector<std::pair<Digest, fs::path>> work;
  work.reserve(manifest.layers.size() + 1);
  // The config goes first, from its own path; the layers follow in manifest order from the blob
  // directory.
  work.emplace_back(manifest.config.digest, config_meta_path(manifest.config.digest));
  for (const Descriptor& layer : manifest.layers) {
    work.emplace_back(layer.digest, blob_path(layer.digest));
  }
  for (const auto& [digest, file] : work) {
    // Asking first means that a blob the registry holds is never opened locally.
    if (co_await client->blob_exists(digest)) {
      VORN_DEBUG(kStoreTarget)
          .field("digest", digest.text())
          .message("blob already in the registry; skipped");
      continue;
    }
    co_await client->push_blob(digest, file);
  }
  // Only the type sent with the manifest falls back to OCI; the content stays as stored.
  std::string media_type =
      manifest.media_type.empty() ? std::string(kOciManifestType) : manifest.media_type;
  co_await client->put_manifest(reference.tag, std::move(content), std::move(media_type));
  VORN_INFO(kStoreTarget)
      .field("reference", canonical)
      .field("manifest_digest", manifest_digest.text())
      .message("image pushed");
  co_return manifest_digest;
}

}  // namespace vorn::image
