#include "vorn-image/testing/mini_registry.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/files.hpp"

namespace vorn::image::testing {

FixtureImage make_fixture_image(const FixtureOptions& options) {
  FixtureImage image;
  nlohmann::ordered_json diff_ids = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < options.diff_ids.value_or(options.layers); ++i) {
    diff_ids.push_back(Digest::sha256_of(fmt::format("tar {} {}", i, options.salt)).text());
  }
  nlohmann::ordered_json config = {{"architecture", options.architecture},
                                   {"os", options.os},
                                   {"created", "2026-01-02T03:04:05Z"},
                                   {"config", {{"Cmd", {"/bin/sh"}}, {"Env", {"PATH=/bin"}}}},
                                   {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
  image.config = config.dump();
  nlohmann::ordered_json layers = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < options.layers; ++i) {
    image.layers.push_back(fmt::format("layer {} of {} ({})", i, options.salt,
                                       std::string(100 * (i + 1), static_cast<char>('a' + i))));
    layers.push_back({{"mediaType", options.layer_media_type},
                      {"digest", image.layer_digest(i).text()},
                      {"size", image.layers[i].size()}});
  }
  nlohmann::ordered_json manifest = {{"schemaVersion", 2}};
  if (options.media_type) manifest["mediaType"] = *options.media_type;
  manifest["config"] = {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                        {"digest", image.config_digest().text()},
                        {"size", image.config.size()}};
  manifest["layers"] = layers;
  image.manifest = manifest.dump();
  return image;
}

void put_image_files(const ImageStore& store, const FixtureImage& image) {
  put_file(store.config_meta_path(image.config_digest()), image.config);
  put_file(store.manifest_meta_path(image.manifest_digest()), image.manifest);
  for (const std::string& layer : image.layers) {
    put_file(store.blob_path(Digest::sha256_of(std::string_view(layer))), layer);
  }
}

std::string make_index(const std::vector<IndexItem>& items) {
  nlohmann::ordered_json manifests = nlohmann::ordered_json::array();
  for (const IndexItem& item : items) {
    manifests.push_back({{"mediaType", kOciManifest},
                         {"digest", item.digest.text()},
                         {"size", item.size},
                         {"platform", {{"architecture", item.architecture}, {"os", item.os}}}});
  }
  nlohmann::ordered_json index = {
      {"schemaVersion", 2}, {"mediaType", kOciIndex}, {"manifests", manifests}};
  return index.dump();
}

MiniRegistry::MiniRegistry() {
  fake_.handle([this](const RecordedRequest& request) { return answer(request); });
}

void MiniRegistry::add_image(const std::string& repository, const std::string& tag,
                             const FixtureImage& image) {
  add_blob(repository, image.config);
  for (const std::string& layer : image.layers) add_blob(repository, layer);
  add_manifest(repository, tag, image.manifest, kOciManifest);
  add_manifest(repository, image.manifest_digest().text(), image.manifest, kOciManifest);
}

void MiniRegistry::add_manifest(const std::string& repository, const std::string& reference,
                                std::string content, std::string media_type) {
  std::lock_guard lock(mutex_);
  manifests_[repository + ":" + reference] = {std::move(content), std::move(media_type)};
}

void MiniRegistry::add_blob(const std::string& repository, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  blobs_[repository + "@" + Digest::sha256_of(std::string_view(bytes)).text()] = bytes;
}

void MiniRegistry::add_blob_as(const std::string& repository, const Digest& digest,
                               const std::string& bytes) {
  std::lock_guard lock(mutex_);
  blobs_[repository + "@" + digest.text()] = bytes;
}

void MiniRegistry::remove_blob(const std::string& repository, const Digest& digest) {
  std::lock_guard lock(mutex_);
  blobs_.erase(repository + "@" + digest.text());
}

std::optional<std::string> MiniRegistry::blob(const std::string& repository,
                                              const Digest& digest) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(repository + "@" + digest.text());
  if (it == blobs_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, std::string>> MiniRegistry::manifest(
    const std::string& repository, const std::string& reference) const {
  std::lock_guard lock(mutex_);
  auto it = manifests_.find(repository + ":" + reference);
  if (it == manifests_.end()) return std::nullopt;
  return it->second;
}

std::size_t MiniRegistry::count(const std::string& method, const std::string& target_prefix) const {
  std::size_t n = 0;
  for (const RecordedRequest& r : fake_.requests()) {
    if (r.method == method && r.target.starts_with(target_prefix)) ++n;
  }
  return n;
}

void MiniRegistry::stall_blob(const Digest& digest) {
  std::lock_guard lock(mutex_);
  stalled_.insert(digest.text());
}

Reply MiniRegistry::answer(const RecordedRequest& request) {
  std::string target = request.target;
  std::string query;
  if (auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  if (!target.starts_with("/v2/")) return make_reply(404, "{}");
  const std::string rest = target.substr(4);
  std::lock_guard lock(mutex_);
  if (auto at = rest.find("/manifests/"); at != std::string::npos) {
    const std::string key = rest.substr(0, at) + ":" + rest.substr(at + 11);
    if (request.method == "PUT") {
      manifests_[key] = {request.body, request.header("Content-Type").value_or("")};
      const std::string digest = Digest::sha256_of(std::string_view(request.body)).text();
      manifests_[rest.substr(0, at) + ":" + digest] = manifests_[key];
      return make_reply(201, "", {{"Docker-Content-Digest", digest}});
    }
    auto it = manifests_.find(key);
    if (it == manifests_.end())
      return make_reply(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})");
    return make_reply(200, request.method == "HEAD" ? "" : it->second.first,
                      {{"Content-Type", it->second.second}});
  }
  if (auto at = rest.find("/blobs/uploads/"); at != std::string::npos) {
    const std::string repository = rest.substr(0, at);
    if (request.method == "POST") {
      return make_reply(
          202, "",
          {{"Location", fmt::format("/v2/{}/blobs/uploads/u{}?state=s", repository, ++uploads_)}});
    }
    if (request.method == "PUT") {
      const auto pos = query.find("digest=");
      if (pos == std::string::npos) return make_reply(400, "no digest");
      const std::string digest = query.substr(pos + 7);
      if (Digest::sha256_of(std::string_view(request.body)).text() != digest) {
        return make_reply(400, "digest invalid");
      }
      blobs_[repository + "@" + digest] = request.body;
      return make_reply(201, "");
    }
  }
  if (auto at = rest.find("/blobs/"); at != std::string::npos) {
    auto it = blobs_.find(rest.substr(0, at) + "@" + rest.substr(at + 7));
    if (it == blobs_.end()) return make_reply(404, R"({"errors":[{"code":"BLOB_UNKNOWN"}]})");
    if (request.method == "GET" && stalled_.contains(rest.substr(at + 7))) {
      return make_reply(200, it->second, {}, Reply::Mode::Stall);
    }
    return make_reply(200, request.method == "HEAD" ? "" : it->second);
  }
  return make_reply(404, "{}");
}

}  // namespace vorn::image::testing
