/*
 * Turns the bytes of registry documents into typed records. ManifestKind::parse picks the record
 * type from the declared media type, or from the top-level keys when that type is not recognised;
 * both routes end in a strict read through read_named, which turns a JSON error into an ImageError
 * naming the document kind and the reference. parse_config goes through the same helper, then
 * folds the optional fields into plain defaults. No state is kept between calls.
 */
#include "vorn-image/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace vorn::json {

image::Digest Codec<image::Digest>::read(JsonReader& r, bool redacted) {
  std::string text = r.read_string("a string", redacted);
  // Checked while the reader still stands at the string, so the refusal carries its position in
  // the document. `text` is moved into the error, which is sound only because fail leaves by
  // exception and try_from is not reached.
  if (auto reason = image::digest_refusal(text)) {
    r.fail(image::display(image::InvalidDigest{std::move(text), std::string(*reason)}));
  }
  return image::Digest::try_from(std::move(text));
}

}  // namespace vorn::json

namespace vorn::image {

namespace {

// The media type without parameters and surrounding white space.
std::string_view bare_media_type(std::string_view media_type) {
  media_type = media_type.substr(0, media_type.find(';'));
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t first = media_type.find_first_not_of(kBlank);
  // Empty or all-blank input ends here; with `first` at npos the substr below would throw
  // std::out_of_range.
  if (first == std::string_view::npos) return {};
  const std::size_t last = media_type.find_last_not_of(kBlank);
  // For " a/b " first is 1 and last is 3, which gives the 3 characters "a/b".
  return media_type.substr(first, last - first + 1);
}

template <class T>
T read_named(std::string_view body, std::string_view what, std::string_view reference) {
  try {
    return read_document<T>(body);
  } catch (const json::JsonError& e) {
    // Only JsonError is translated; any other exception passes through unchanged.
    throw ImageError::parse(std::string(what), std::string(reference), e);
  }
}

ManifestKind read_index(std::string_view body, std::string_view reference) {
  return ManifestKind{read_named<ImageIndex>(body, "image index", reference)};
}

ManifestKind read_manifest(std::string_view body, std::string_view reference) {
  return ManifestKind{read_named<ImageManifest>(body, "image manifest", reference)};
}

bool platform_unknown(const Platform& p) {
  return p.os == "unknown" || p.architecture == "unknown";
}

}  // namespace

const IndexEntry* ImageIndex::entry_for(const Platform& wanted) const {
  for (const IndexEntry& e : manifests) {
    // An entry without a platform can't match. The pointer leads into `manifests`, so it is valid
    // only while that vector is left unchanged.
    if (e.platform && *e.platform == wanted) return &e;
  }
  return nullptr;
}

std::vector<Platform> ImageIndex::platforms() const {
  std::vector<Platform> out;
  for (const IndexEntry& e : manifests) {
    if (e.platform && !platform_unknown(*e.platform)) out.push_back(*e.platform);
  }
  return out;
}

ManifestKind ManifestKind::parse(std::string_view body, std::string_view media_type,
                                 std::string_view reference) {
  const std::string_view type = bare_media_type(media_type);
  // The comparison is case-sensitive, so an upper-case type falls through to the key check. A
  // recognised type is binding: an index body declared as a manifest fails on its missing `config`
  // and is not reclassified.
  if (type == kOciIndex || type == kDockerManifestList) return read_index(body, reference);
  if (type == kOciManifest || type == kDockerManifest) return read_manifest(body, reference);

  // No declared type to trust: classify by keys, `manifests` before `config`.
  nlohmann::json value;
  try {
    json::JsonReader r(body, kDocumentDepth);
    // The whole body is read before a key is looked at, so bad syntax, trailing characters and
    // excess depth are reported against the "manifest document". The chosen reader then parses the
    // same bytes again.
    value = r.read_any();
    r.finish();
  } catch (const json::JsonError& e) {
    throw ImageError::parse("manifest document", std::string(reference), e);
  }
  // Presence alone decides: {"manifests":null} counts as an index and fails in the strict read,
  // whose message names the image index.
  if (value.is_object() && value.contains("manifests")) return read_index(body, reference);
  if (value.is_object() && value.contains("config")) return read_manifest(body, reference);
  throw ImageError(
      UnsupportedMediaType{std::string(type), fmt::format("manifest response for {}", reference)});
}

LayerCompression layer_compression(std::string_view media_type) {
  static constexpr std::array<std::string_view, 2> kFamilies = {
      "application/vnd.oci.image.layer.", "application/vnd.docker.image.rootfs."};
  static constexpr std::array<std::pair<std::string_view, LayerCompression>, 5> kEndings = {{
      {".tar+gzip", LayerCompression::Gzip},
      {".tar.gzip", LayerCompression::Gzip},
      {".tar+zstd", LayerCompression::Zstd},
      {".tar.zstd", LayerCompression::Zstd},
      {".tar", LayerCompression::None},
  }};
  for (std::string_view family : kFamilies) {
    if (!media_type.starts_with(family)) continue;
    // The order of the endings doesn't matter, as ".tar" can't match a type that goes on with
    // "+gzip". Nothing is trimmed, so "...tar+gzip; q=1" matches no ending and is refused.
    for (const auto& [ending, compression] : kEndings) {
      if (media_type.ends_with(ending)) return compression;
    }
  }
  throw ImageError(UnsupportedMediaType{std::string(media_type), "image layer"});
}

ParsedConfig parse_config(std::string_view bytes, std::string_view reference) {
  RawImageConfig raw = read_named<RawImageConfig>(bytes, "image config", reference);
  if (raw.rootfs.type != "layers") {
    throw ImageError(UnsupportedMediaType{
        raw.rootfs.type,
        fmt::format("rootfs.type of image config {} (expected \"layers\")", reference)});
  }
  // An absent or null `config` becomes an empty block, so the code below needs no second path.
  RawConfigBlock block = raw.config.value_or(RawConfigBlock{});
  ParsedConfig out;
  ImageConfig& config = out.config;
  config.env = std::move(block.env);
  config.entrypoint = block.entrypoint.value_or(std::vector<std::string>{});
  config.cmd = block.cmd.value_or(std::vector<std::string>{});
  // Ports {"80/tcp":{},"443/tcp":{}} come out as "443/tcp", "80/tcp", since '4' sorts before '8'.
  if (block.exposed_ports) {
    // The map is ordered by bytes and holds each key once.
    for (const auto& [port, ignored] : *block.exposed_ports) config.exposed_ports.push_back(port);
  }
  // Copied, not moved: the platform below takes the same strings by move and must come after these
  // two lines.
  config.os = raw.os;
  config.architecture = raw.architecture;
  // An empty string means the same as a missing one, here and for the user.
  if (block.working_dir && !block.working_dir->empty()) config.working_dir = block.working_dir;
  if (block.user && !block.user->empty()) config.user = block.user;
  if (block.labels) config.labels = std::move(*block.labels);
  out.platform = Platform{std::move(raw.os), std::move(raw.architecture), std::move(raw.variant),
                          std::move(raw.os_version)};
  out.diff_ids = std::move(raw.rootfs.diff_ids);
  if (raw.created) out.created = parse_rfc3339(*raw.created);
  return out;
}

}  // namespace vorn::image
