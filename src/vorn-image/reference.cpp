/*
 * Parses, checks and prints image references, and makes content digests. A reference is cut from
 * the outside in: the digest after "@", then the registry, then the tag, and what remains is the
 * repository, completed and checked at the end. Digests come either from text, which must pass
 * digest_refusal, or from a SHA-256 hash, whose text is built in the valid form. Refused input is
 * reported as an ImageError.
 */
#include "vorn-image/reference.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "vorn-base/text/text.hpp"

namespace vorn::image {

namespace {

constexpr std::size_t kDigestLength = 71;  // "sha256:" and 64 digits
constexpr std::size_t kMaxRepositoryLength = 255;
constexpr std::size_t kMaxTagLength = 128;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool is_component_char(char c) { return is_lower_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool is_tag_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_tag_char(char c) { return is_tag_start(c) || c == '.' || c == '-'; }

// Changes ASCII letters only, so the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

[[noreturn]] void refuse_reference(std::string_view input, std::string reason) {
  throw ImageError(InvalidReference{std::string(input), std::move(reason)});
}

// The registry a first component names, with the default registry's aliases folded in.
std::string registry_name(std::string_view component) {
  // Lower case comes before the comparison, so "INDEX.docker.io" is also folded into "docker.io".
  std::string name = ascii_lower(component);
  if (name == kDefaultRegistryApiHost || name == kDefaultRegistryIndexHost) {
    return std::string(kDefaultRegistry);
  }
  return name;
}

bool names_registry(std::string_view component) {
  return component.find_first_of(".:") != std::string_view::npos || component == "localhost";
}

// Gets the completed name, so an added "library/" counts towards the 255 characters. The input is
// passed along only for the error.
void check_repository(std::string_view input, std::string_view repository) {
  if (repository.empty()) refuse_reference(input, "empty repository name");
  if (repository.size() > kMaxRepositoryLength) {
    refuse_reference(input, "repository name longer than 255 characters");
  }
  std::size_t start = 0;
  for (;;) {
    // With no further slash, find returns npos, the largest value, and min turns it into the end
    // of the string.
    const std::size_t end = std::min(repository.find('/', start), repository.size());
    const std::string_view component = repository.substr(start, end - start);
    // This also catches a slash at either end: for "a/" the second round starts at 2, the string's
    // size, and finds an empty component.
    if (component.empty()) refuse_reference(input, "empty repository path component");
    if (!is_lower_alnum(component.front()) || !is_lower_alnum(component.back())) {
      refuse_reference(input, fmt::format("repository component {} must start and end with "
                                          "lowercase alphanumeric (repository names must be "
                                          "lowercase)",
                                          vorn::quoted(component)));
    }
    for (char c : component) {
      if (!is_component_char(c)) {
        refuse_reference(input, fmt::format("repository component {} contains invalid characters "
                                            "(allowed: lowercase alphanumeric, '.', '_', '-')",
                                            vorn::quoted(component)));
      }
    }
    if (end == repository.size()) return;
    start = end + 1;
  }
}

void check_tag(std::string_view input, std::string_view tag) {
  if (tag.empty()) refuse_reference(input, "empty tag");
  if (tag.size() > kMaxTagLength) refuse_reference(input, "tag longer than 128 characters");
  if (!is_tag_start(tag.front())) {
    refuse_reference(input, fmt::format("tag {} must start with [A-Za-z0-9_]", vorn::quoted(tag)));
  }
  for (char c : tag) {
    if (!is_tag_char(c)) {
      refuse_reference(input, fmt::format("tag {} contains invalid characters", vorn::quoted(tag)));
    }
  }
}

}  // namespace

std::optional<std::string_view> digest_refusal(std::string_view text) noexcept {
  // The prefix has 7 characters, so "sha256:" alone passes here and is refused below, since 7 is
  // not 71.
  if (text.size() <= 6 || !text.starts_with(Digest::kPrefix)) {
    return "expected \"sha256:\" prefix";
  }
  if (text.size() != kDigestLength) return "expected 64 hex characters after \"sha256:\"";
  for (char c : text.substr(Digest::kPrefix.size())) {
    if (!is_lower_hex(c)) return "digest hex must be lowercase [0-9a-f]";
  }
  return std::nullopt;
}

Digest Digest::from_str(std::string_view text) { return try_from(std::string(text)); }

Digest Digest::try_from(std::string text) {
  if (auto reason = digest_refusal(text)) {
    // The reason is a view of a string literal, not of text, so it stays valid when text is moved
    // away.
    throw ImageError(InvalidDigest{std::move(text), std::string(*reason)});
  }
  return Digest(std::move(text));
}

Digest Digest::from_sha256_hash(const std::array<std::uint8_t, 32>& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kPrefix);
  text.reserve(kDigestLength);
  for (std::uint8_t b : hash) {
    // The high half of the byte goes first, so 0xAF becomes "af" and each byte gives two digits,
    // leading zero included.
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return Digest(std::move(text));
}

Digest Digest::sha256_of(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> hash{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != hash.size()) {
    // Only an allocation failure inside the crypto library gets here.
    throw std::runtime_error("SHA-256 computation failed");
  }
  return from_sha256_hash(hash);
}

Digest Digest::sha256_of(std::string_view bytes) {
  return sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

const Digest& Digest::of_empty() {
  // Computed once, on the first call; C++ makes this initialisation thread-safe, so the returned
  // reference can be shared.
  static const Digest empty = sha256_of(std::string_view());
  return empty;
}

ImageReference ImageReference::parse(std::string_view input) {
  if (input.empty()) refuse_reference(input, "empty reference");
  ImageReference ref;
  std::string_view name = input;
  // The digest must go first, because its own colon would otherwise be taken for the tag separator
  // below. For "app@" the digest text is empty and is refused as an invalid digest.
  if (const std::size_t at = input.find('@'); at != std::string_view::npos) {
    ref.digest = Digest::from_str(input.substr(at + 1));
    name = input.substr(0, at);
  }

  ref.registry = std::string(kDefaultRegistry);
  std::string_view path = name;
  const std::size_t slash = name.find('/');
  // The registry is cut before the tag is looked for, so the colon of a port is gone by then. In
  // "localhost:5000/t/app:1" this leaves "t/app:1". Without a slash there is no registry:
  // "localhost:5000" is read as repository "library/localhost" with tag "5000".
  if (slash != std::string_view::npos && slash > 0 && names_registry(name.substr(0, slash))) {
    ref.registry = registry_name(name.substr(0, slash));
    path = name.substr(slash + 1);
  }

  const std::size_t last_slash = path.rfind('/');
  const std::size_t colon = path.rfind(':');
  // Only a colon after the last slash starts a tag. In "a/b:1/c" it does not, so the colon stays
  // in the repository and is refused there.
  if (colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || colon > last_slash)) {
    ref.tag = std::string(path.substr(colon + 1));
    path = path.substr(0, colon);
  }

  // Only single-component names on the default registry get the prefix: "app" becomes
  // "library/app", while "team/app" and "localhost/app" keep their paths.
  if (ref.registry == kDefaultRegistry && path.find('/') == std::string_view::npos) {
    ref.repository = fmt::format("library/{}", path);
  } else {
    ref.repository = std::string(path);
  }
  check_repository(input, ref.repository);
  check_tag(input, ref.tag);
  return ref;
}

std::string ImageReference::canonical() const {
  // The digest wins and the tag is dropped, so "app:1" and "app:2" with the same digest give the
  // same key.
  if (digest) return fmt::format("{}/{}@{}", registry, repository, digest->text());
  return fmt::format("{}/{}:{}", registry, repository, tag);
}

std::string ImageReference::display() const {
  std::string out;
  if (registry != kDefaultRegistry) {
    out = fmt::format("{}/{}", registry, repository);
  } else {
    std::string_view repo = repository;
    // 8 is the length of "library/".
    if (repo.starts_with("library/")) repo.remove_prefix(8);
    out = std::string(repo);
  }
  // The tag is left out only when a digest is present and the tag is "latest"; plain "app" is
  // shown as "app:latest".
  if (!digest || tag != "latest") out += fmt::format(":{}", tag);
  if (digest) out += fmt::format("@{}", digest->text());
  return out;
}

}  // namespace vorn::image
