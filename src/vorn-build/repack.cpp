/*
 * Builds the config and manifest of an OCI image from a stage, the layers of its base and the
 * layers made by the build steps. package_image goes through the base layers and then the steps,
 * filling diff_ids, history and layers side by side, so that one index means the same layer in all
 * three. The config is written out first, because the manifest holds its digest and size.
 */
#include "vorn-build/repack.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "vorn-base/codec/json.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/inventory.hpp"
#include "vorn-image/error.hpp"

namespace vorn::build {

namespace {

using Json = nlohmann::json;

// Unset optionals and empty env, ports and labels are left out rather than written as null or
// empty values.
Json config_block(const Stage& stage) {
  Json block = Json::object();
  if (stage.cmd) block["Cmd"] = *stage.cmd;
  if (stage.entrypoint) block["Entrypoint"] = *stage.entrypoint;
  if (!stage.env.empty()) {
    Json env = Json::array();
    for (const auto& [k, v] : stage.env) env.push_back(k + "=" + v);
    block["Env"] = std::move(env);
  }
  if (!stage.expose.empty()) {
    Json ports = Json::object();
    // Ports are the keys of an object with empty values, as the image format wants: 80/tcp becomes
    // {"80/tcp": {}}.
    for (const auto& p : stage.expose) ports[p] = Json::object();
    block["ExposedPorts"] = std::move(ports);
  }
  if (!stage.labels.empty()) block["Labels"] = stage.labels;
  if (stage.workdir) block["WorkingDir"] = *stage.workdir;
  return block;
}

std::string pretty(const Json& doc) {
  std::string out;
  json::JsonWriter(out, json::JsonLayout::indented).any_value(doc);
  return out;
}

Json descriptor(std::string_view digest, std::string_view media_type, std::uint64_t size) {
  Json d = Json::object();
  d["digest"] = std::string(digest);
  d["mediaType"] = std::string(media_type);
  d["size"] = size;
  return d;
}

}  // namespace

std::string creation_time(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  // Times before the epoch become the epoch itself; fractions of a second are dropped.
  const std::time_t t = seconds.count() < 0 ? 0 : static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", tm);
}

PackagedImage package_image(const Stage& stage, const std::vector<image::LayerDescriptor>& base,
                            const std::vector<StepRecord>& steps,
                            std::chrono::system_clock::time_point created) {
  const std::string time = creation_time(created);
  PackagedImage out;
  // Must agree with the architecture and os written to the config below.
  out.platform = image::Platform::make("freebsd", "amd64");
  Json diff_ids = Json::array();
  Json history = Json::array();
  Json layers = Json::array();
  for (const auto& layer : base) {
    diff_ids.push_back(layer.diff_id.text());
    history.push_back(Json{{"created", time}, {"created_by", "base image layer"}});
    layers.push_back(descriptor(layer.digest.text(), layer.media_type, layer.size));
  }
  for (const auto& step : steps) {
    try {
      // Only step layers carry their bytes in out.layers; base layers are named in the manifest by
      // descriptor alone. A digest that does not parse ends the packaging.
      out.layers.emplace_back(image::Digest::from_str(step.digest), step.blob);
    } catch (const image::ImageError& e) {
      throw BuildError::package(e.what());
    }
    diff_ids.push_back(step.diff_id);
    history.push_back(
        Json{{"created", time}, {"created_by", fmt::format("vorn build: {}", step.description)}});
    layers.push_back(descriptor(step.digest, kGzipLayerType, step.size));
  }
  Json config = Json::object();
  config["architecture"] = "amd64";
  config["config"] = config_block(stage);
  config["created"] = time;
  config["history"] = std::move(history);
  config["os"] = "freebsd";
  config["rootfs"] = Json{{"diff_ids", std::move(diff_ids)}, {"type", "layers"}};
  try {
    // The digest and size in the manifest are those of this exact text, so out.config must not be
    // formatted again or changed afterwards.
    out.config = pretty(config);
    Json manifest = Json::object();
    manifest["config"] = descriptor("sha256:" + sha256_hex(out.config),
                                    "application/vnd.oci.image.config.v1+json", out.config.size());
    manifest["layers"] = std::move(layers);
    manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
    manifest["schemaVersion"] = 2;
    out.manifest = pretty(manifest);
  } catch (const std::exception& e) {
    throw BuildError::package(e.what());
  }
  return out;
}

}  // namespace vorn::build
