#include "vorn-image/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/overloaded.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::image {

namespace {

// A file system path as text: bytes that are not UTF-8 become the replacement character.
std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

std::string optional_quoted(const std::optional<std::string>& value) {
  return text_or_none(value, vorn::quoted);
}

std::string list_quoted(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, values[i]);
  }
  return out + "]";
}

std::exception_ptr cause_of(const ImageError::Variant& detail, std::exception_ptr cause) {
  const bool keeps = std::holds_alternative<Http>(detail) ||
                     std::holds_alternative<Parse>(detail) || std::holds_alternative<Io>(detail);
  return keeps ? std::move(cause) : nullptr;
}

}  // namespace

std::string display(const ImageError::Variant& detail) {
  return std::visit(
      Overloaded{
          [](const InvalidReference& e) {
            return fmt::format("invalid image reference {}: {}", vorn::quoted(e.input), e.reason);
          },
          [](const InvalidDigest& e) {
            return fmt::format("invalid digest {}: {}", vorn::quoted(e.input), e.reason);
          },
          [](const Http& e) {
            return fmt::format("registry {}: {} for {}: {}", e.registry, e.context, e.repository,
                               e.source);
          },
          [](const RegistryStatus& e) {
            return fmt::format("registry {}: {} for {}: HTTP {}: {}", e.registry, e.context,
                               e.repository, e.status, e.body);
          },
          [](const MissingUploadLocation& e) {
            return fmt::format("registry {}: blob upload for {} opened with no Location header",
                               e.registry, e.repository);
          },
          [](const Unauthorized& e) {
            return fmt::format(
                "registry {}: authentication failed for {}: {} (WWW-Authenticate: {})", e.registry,
                e.repository, e.reason, optional_quoted(e.challenge));
          },
          [](const TokenFetch& e) {
            return fmt::format("registry {}: token fetch from {} for scope {} failed: {}",
                               e.registry, e.realm, vorn::quoted(e.scope), e.reason);
          },
          [](const DigestMismatch& e) {
            return fmt::format("registry {}: digest mismatch for {} {}: expected {}, got {}",
                               e.registry, e.repository, e.context, e.expected, e.actual);
          },
          [](const Parse& e) {
            return fmt::format("failed to parse {} {}: {}", e.what, e.reference, e.source);
          },
          [](const UnsupportedMediaType& e) {
            return fmt::format("unsupported media type {} for {}", vorn::quoted(e.media_type),
                               e.context);
          },
          [](const PlatformNotFound& e) {
            return fmt::format("no matching platform for {} in {}; available: [{}]", e.requested,
                               e.reference, fmt::join(e.available, ", "));
          },
          [](const LayerCountMismatch& e) {
            return fmt::format("image {}: manifest has {} layers but config lists {} diff_ids",
                               e.reference, e.manifest_layers, e.diff_ids);
          },
          [](const Io& e) {
            return fmt::format("image store I/O at {}: {}", path_text(e.path), e.source);
          },
          [](const StoreCorrupt& e) { return fmt::format("image store corrupt: {}", e.reason); },
          [](const NotFound& e) {
            return fmt::format("no such image in the local store: {}", e.reference);
          },
      },
      detail);
}

ImageError::ImageError(Variant detail, std::exception_ptr cause)
    : Error(display(detail), cause_of(detail, std::move(cause))), detail_(std::move(detail)) {}

ImageError ImageError::io(const std::filesystem::path& path, std::error_code code) {
  return ImageError(Io{path, code, code.message()},
                    std::make_exception_ptr(std::system_error(code)));
}

ImageError ImageError::io(const std::filesystem::path& path, std::error_code code,
                          std::string text) {
  auto cause = std::make_exception_ptr(Error(text));
  return ImageError(Io{path, code, std::move(text)}, std::move(cause));
}

ImageError ImageError::parse(std::string what, std::string reference, const json::JsonError& json) {
  return ImageError(Parse{std::move(what), std::move(reference), json.what()},
                    std::make_exception_ptr(json));
}

std::string ImageError::debug() const {
  return std::visit(
      Overloaded{
          [](const InvalidReference& e) {
            return fmt::format("InvalidReference {{ input: {}, reason: {} }}",
                               vorn::quoted(e.input), vorn::quoted(e.reason));
          },
          [](const InvalidDigest& e) {
            return fmt::format("InvalidDigest {{ input: {}, reason: {} }}", vorn::quoted(e.input),
                               vorn::quoted(e.reason));
          },
          [](const Http& e) {
            return fmt::format("Http {{ registry: {}, repository: {}, context: {}, source: {} }}",
                               vorn::quoted(e.registry), vorn::quoted(e.repository),
                               vorn::quoted(e.context), vorn::quoted(e.source));
          },
          [](const RegistryStatus& e) {
            return fmt::format(
                "RegistryStatus {{ registry: {}, repository: {}, context: {}, status: {}, body: "
                "{} }}",
                vorn::quoted(e.registry), vorn::quoted(e.repository), vorn::quoted(e.context),
                e.status, vorn::quoted(e.body));
          },
          [](const MissingUploadLocation& e) {
            return fmt::format("MissingUploadLocation {{ registry: {}, repository: {} }}",
                               vorn::quoted(e.registry), vorn::quoted(e.repository));
          },
          [](const Unauthorized& e) {
            return fmt::format(
                "Unauthorized {{ registry: {}, repository: {}, reason: {}, challenge: {} }}",
                vorn::quoted(e.registry), vorn::quoted(e.repository), vorn::quoted(e.reason),
                optional_quoted(e.challenge));
          },
          [](const TokenFetch& e) {
            return fmt::format("TokenFetch {{ registry: {}, realm: {}, scope: {}, reason: {} }}",
                               vorn::quoted(e.registry), vorn::quoted(e.realm),
                               vorn::quoted(e.scope), vorn::quoted(e.reason));
          },
          [](const DigestMismatch& e) {
            return fmt::format(
                "DigestMismatch {{ registry: {}, repository: {}, context: {}, expected: {}, "
                "actual: {} }}",
                vorn::quoted(e.registry), vorn::quoted(e.repository), vorn::quoted(e.context),
                vorn::quoted(e.expected), vorn::quoted(e.actual));
          },
          [](const Parse& e) {
            return fmt::format("Parse {{ what: {}, reference: {}, source: {} }}",
                               vorn::quoted(e.what), vorn::quoted(e.reference),
                               vorn::quoted(e.source));
          },
          [](const UnsupportedMediaType& e) {
            return fmt::format("UnsupportedMediaType {{ media_type: {}, context: {} }}",
                               vorn::quoted(e.media_type), vorn::quoted(e.context));
          },
          [](const PlatformNotFound& e) {
            return fmt::format("PlatformNotFound {{ requested: {}, reference: {}, available: {} }}",
                               vorn::quoted(e.requested), vorn::quoted(e.reference),
                               list_quoted(e.available));
          },
          [](const LayerCountMismatch& e) {
            return fmt::format(
                "LayerCountMismatch {{ reference: {}, manifest_layers: {}, diff_ids: {} }}",
                vorn::quoted(e.reference), e.manifest_layers, e.diff_ids);
          },
          [](const Io& e) {
            return fmt::format("Io {{ path: {}, source: {} }}", vorn::quoted(path_text(e.path)),
                               vorn::quoted(e.source));
          },
          [](const StoreCorrupt& e) {
            return fmt::format("StoreCorrupt {{ reason: {} }}", vorn::quoted(e.reason));
          },
          [](const NotFound& e) {
            return fmt::format("NotFound {{ reference: {} }}", vorn::quoted(e.reference));
          },
      },
      detail_);
}

}  // namespace vorn::image
