// The OCI documents the registry client and the store read: descriptors, image manifests, image
// indexes (Docker manifest lists included) and image configurations. They are only ever read;
// documents travel as the bytes that were fetched or built.
//
// Every record is read strictly: exact keys, unknown keys skipped, a repeated key refused, null
// only where a key is optional, the array form of a record, one JSON value per document and at
// most kDocumentDepth levels of nesting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-image/error.hpp"
#include "vorn-image/platform.hpp"
#include "vorn-image/reference.hpp"

namespace vorn::image {
// A value that is checked for well-formedness and thrown away.
struct Discarded {};
}  // namespace vorn::image

namespace vorn::json {

// The values of ExposedPorts are not looked at.
template <>
struct Codec<image::Discarded> {
  static constexpr bool custom = true;
  static image::Discarded read(JsonReader& r, bool) {
    r.skip_value();
    return {};
  }
};

// A digest is a JSON string; a malformed one fails the document with the InvalidDigest text.
template <>
struct Codec<image::Digest> {
  static constexpr bool custom = true;
  static void write(JsonWriter& w, const image::Digest& d) { w.string_value(d.text()); }
  static image::Digest read(JsonReader& r, bool redacted);
};

}  // namespace vorn::json

namespace vorn::image {

// Nesting levels a document may have (the outermost value is level 1).
inline constexpr int kDocumentDepth = 128;

inline constexpr std::string_view kOciIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";

// One whole document read as T under the documents' rules; throws json::JsonError.
template <class T>
T read_document(std::string_view bytes) {
  json::JsonReader r(bytes, kDocumentDepth);
  T value = json::read<T, json::Strict>(r);
  r.finish();
  return value;
}

struct Descriptor {
  std::string media_type;
  Digest digest = Digest::of_empty();
  std::uint64_t size = 0;
};

constexpr auto fields(rec::tag<Descriptor>) {
  using T = Descriptor;
  return rec::record("Descriptor", rec::field("mediaType", &T::media_type),
                     rec::field("digest", &T::digest).required(),
                     rec::field("size", &T::size).required());
}

struct ImageManifest {
  std::string media_type;
  Descriptor config;
  std::vector<Descriptor> layers;
};

constexpr auto fields(rec::tag<ImageManifest>) {
  using T = ImageManifest;
  return rec::record("ImageManifest", rec::field("mediaType", &T::media_type),
                     rec::field("config", &T::config).required(),
                     rec::field("layers", &T::layers).required());
}

struct IndexEntry {
  std::string media_type;
  Digest digest = Digest::of_empty();
  std::uint64_t size = 0;
  std::optional<Platform> platform;
};

constexpr auto fields(rec::tag<IndexEntry>) {
  using T = IndexEntry;
  return rec::record("IndexEntry", rec::field("mediaType", &T::media_type),
                     rec::field("digest", &T::digest).required(), rec::field("size", &T::size),
                     rec::field("platform", &T::platform).carried_in_array());
}

struct ImageIndex {
  std::vector<IndexEntry> manifests;

  // The first entry whose platform equals `wanted` in all four fields; none without one.
  const IndexEntry* entry_for(const Platform& wanted) const;
  // The platforms of the entries that have one, in order, without those naming "unknown" as os
  // or architecture (attestation entries); duplicates are kept.
  std::vector<Platform> platforms() const;
};

constexpr auto fields(rec::tag<ImageIndex>) {
  using T = ImageIndex;
  return rec::record("ImageIndex", rec::field("manifests", &T::manifests).required());
}

// A fetched or stored document, classified.
struct ManifestKind {
  std::variant<ImageIndex, ImageManifest> document;

  // Reads `body` by its media type (parameters after ";" dropped, white space trimmed), or by
  // its keys when the type is none of the four document types. Throws ImageError Parse or
  // UnsupportedMediaType naming `reference`.
  static ManifestKind parse(std::string_view body, std::string_view media_type,
                            std::string_view reference);

  const ImageIndex* index() const { return std::get_if<ImageIndex>(&document); }
  const ImageManifest* manifest() const { return std::get_if<ImageManifest>(&document); }
};

enum class LayerCompression : std::uint8_t { None, Gzip, Zstd };

// The compression of a layer's tar stream by its media type; throws UnsupportedMediaType
// ("image layer") for anything but the OCI and Docker layer families.
LayerCompression layer_compression(std::string_view media_type);

// ---- image configuration ----

struct RawConfigBlock {
  std::vector<std::string> env;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::vector<std::string>> cmd;
  std::optional<std::string> working_dir;
  std::optional<std::string> user;
  std::optional<std::map<std::string, Discarded>> exposed_ports;
  std::optional<std::map<std::string, std::string>> labels;
};

constexpr auto fields(rec::tag<RawConfigBlock>) {
  using T = RawConfigBlock;
  return rec::record("RawConfigBlock", rec::field("Env", &T::env),
                     rec::field("Entrypoint", &T::entrypoint), rec::field("Cmd", &T::cmd),
                     rec::field("WorkingDir", &T::working_dir), rec::field("User", &T::user),
                     rec::field("ExposedPorts", &T::exposed_ports),
                     rec::field("Labels", &T::labels));
}

struct RawRootFs {
  std::string type;
  std::vector<Digest> diff_ids;
};

constexpr auto fields(rec::tag<RawRootFs>) {
  using T = RawRootFs;
  return rec::record("RawRootFs", rec::field("type", &T::type).required(),
                     rec::field("diff_ids", &T::diff_ids).required());
}

struct RawImageConfig {
  std::string architecture;
  std::string os;
  std::optional<std::string> created;
  std::optional<RawConfigBlock> config;
  RawRootFs rootfs;
  std::optional<std::string> variant;
  std::optional<std::string> os_version;
};

constexpr auto fields(rec::tag<RawImageConfig>) {
  using T = RawImageConfig;
  return rec::record("RawImageConfig", rec::field("architecture", &T::architecture).required(),
                     rec::field("os", &T::os).required(), rec::field("created", &T::created),
                     rec::field("config", &T::config), rec::field("rootfs", &T::rootfs).required(),
                     rec::field("variant", &T::variant), rec::field("os.version", &T::os_version));
}

// The run-time defaults of an image.
struct ImageConfig {
  std::vector<std::string> env;
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::vector<std::string> exposed_ports;  // ascending byte order, each once
  std::string os;
  std::string architecture;
  std::optional<std::string> working_dir;
  std::optional<std::string> user;
  std::map<std::string, std::string> labels;

  bool operator==(const ImageConfig&) const = default;
};

struct ParsedConfig {
  ImageConfig config;
  Platform platform;
  std::vector<Digest> diff_ids;
  std::optional<Timestamp> created;  // absent when missing or not an RFC 3339 time
};

// Reads an image configuration; throws ImageError Parse ("image config") or
// UnsupportedMediaType for a rootfs type other than "layers".
ParsedConfig parse_config(std::string_view bytes, std::string_view reference);

}  // namespace vorn::image
