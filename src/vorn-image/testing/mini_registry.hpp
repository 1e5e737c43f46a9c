// Test helper: a small in-memory registry on a FakeRegistry (manifests by tag or digest, blobs,
// monolithic uploads), and fixture images built from some bytes. Every request stays recorded
// by the FakeRegistry underneath.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn-image/image_store.hpp"
#include "vorn-image/reference.hpp"
#include "vorn-image/testing/fake_registry.hpp"

namespace vorn::image::testing {

inline constexpr const char* kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOciIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";

// An image's documents and layer blobs (the layers are opaque bytes to the registry paths).
struct FixtureImage {
  std::string manifest;
  std::string config;
  std::vector<std::string> layers;
  Digest manifest_digest() const { return Digest::sha256_of(std::string_view(manifest)); }
  Digest config_digest() const { return Digest::sha256_of(std::string_view(config)); }
  Digest layer_digest(std::size_t i) const {
    return Digest::sha256_of(std::string_view(layers[i]));
  }
};

struct FixtureOptions {
  std::string os = "freebsd";
  std::string architecture = "amd64";
  std::size_t layers = 2;
  std::string salt = "a";
  // Diff ids listed by the config; `layers` when none.
  std::optional<std::size_t> diff_ids = std::nullopt;
  std::string layer_media_type = kGzipLayer;
  // Written as the manifest's mediaType; none leaves the key out.
  std::optional<std::string> media_type = std::string(kOciManifest);
};

FixtureImage make_fixture_image(const FixtureOptions& options = {});

// Writes the image's config, manifest and layer blobs where the store keeps them (no record).
void put_image_files(const ImageStore& store, const FixtureImage& image);

// An index document of (manifest digest, size, os, architecture) entries.
struct IndexItem {
  Digest digest;
  std::size_t size = 0;
  std::string os;
  std::string architecture;
};
std::string make_index(const std::vector<IndexItem>& items);

class MiniRegistry {
 public:
  MiniRegistry();
  FakeRegistry& server() { return fake_; }
  std::string host() const { return fake_.host(); }

  // Serves the image's blobs in `repository` and its manifest under `tag` and its digest.
  void add_image(const std::string& repository, const std::string& tag, const FixtureImage& image);
  void add_manifest(const std::string& repository, const std::string& reference,
                    std::string content, std::string media_type);
  void add_blob(const std::string& repository, const std::string& bytes);
  // Serves `bytes` as the blob `digest`, which need not be theirs (a registry that corrupts).
  void add_blob_as(const std::string& repository, const Digest& digest, const std::string& bytes);
  void remove_blob(const std::string& repository, const Digest& digest);
  // A GET of this blob gets its head and never its body.
  void stall_blob(const Digest& digest);

  std::optional<std::string> blob(const std::string& repository, const Digest& digest) const;
  // The content and Content-Type stored under a tag or digest.
  std::optional<std::pair<std::string, std::string>> manifest(const std::string& repository,
                                                              const std::string& reference) const;
  // The requests whose method and target are these (target without the query when `prefix`).
  std::size_t count(const std::string& method, const std::string& target_prefix) const;

 private:
  Reply answer(const RecordedRequest& request);

  FakeRegistry fake_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> blobs_;  // "<repo>@<digest>"
  std::map<std::string, std::pair<std::string, std::string>> manifests_;
  std::set<std::string> stalled_;
  std::size_t uploads_ = 0;
};

}  // namespace vorn::image::testing
