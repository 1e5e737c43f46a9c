// Image references as operators type them (completed for the default registry and checked), and
// content digests. The canonical text of a reference keys the repository index and the pull lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn-image/error.hpp"

namespace vorn::image {

// Docker's public registry: short names complete to it, and its API host and index host name
// are read as the same registry. The registry client talks to kDefaultRegistryApiHost.
inline constexpr std::string_view kDefaultRegistry = "docker.io";
inline constexpr std::string_view kDefaultRegistryApiHost = "registry-1.docker.io";
inline constexpr std::string_view kDefaultRegistryIndexHost = "index.docker.io";

// A content digest: always "sha256:" and 64 lower-case hexadecimal digits. Every way of making
// one checks or produces that form.
class Digest {
 public:
  static constexpr std::string_view kPrefix = "sha256:";

  // Throws ImageError InvalidDigest.
  static Digest from_str(std::string_view text);
  static Digest try_from(std::string text);
  static Digest from_sha256_hash(const std::array<std::uint8_t, 32>& hash);
  static Digest sha256_of(std::span<const std::uint8_t> bytes);
  static Digest sha256_of(std::string_view bytes);
  // The digest of no bytes: the value records start from before they are read.
  static const Digest& of_empty();

  const std::string& text() const noexcept { return text_; }
  // The 64 hexadecimal digits.
  std::string_view hex() const noexcept { return std::string_view(text_).substr(kPrefix.size()); }

  bool operator==(const Digest&) const = default;
  auto operator<=>(const Digest&) const = default;

 private:
  explicit Digest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Why `text` is no digest ("expected \"sha256:\" prefix", ...), or none when it is one.
std::optional<std::string_view> digest_refusal(std::string_view text) noexcept;

struct ImageReference {
  std::string registry;    // lower case, optionally with a port
  std::string repository;  // one or more components joined by "/"
  std::string tag = "latest";
  std::optional<Digest> digest;

  // Throws ImageError InvalidReference, or InvalidDigest for the text after "@".
  static ImageReference parse(std::string_view text);

  // "{registry}/{repository}:{tag}", or "{registry}/{repository}@{digest}".
  std::string canonical() const;
  // The short form users see: no default registry, no "library/", no ":latest" beside a digest.
  std::string display() const;

  bool operator==(const ImageReference&) const = default;
};

}  // namespace vorn::image

template <>
struct fmt::formatter<vorn::image::Digest> : fmt::formatter<std::string_view> {
  auto format(const vorn::image::Digest& d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.text(), ctx);
  }
};

template <>
struct fmt::formatter<vorn::image::ImageReference> : fmt::formatter<std::string_view> {
  auto format(const vorn::image::ImageReference& r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.display(), ctx);
  }
};
