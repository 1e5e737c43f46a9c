// ImageError: the one error type of the image library. Each variant names the object concerned
// (registry, repository, reference, path) so that its display text stands alone; callers outside
// the library keep that text as their message and switch on kind().
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/error.hpp"

namespace vorn::image {

struct InvalidReference {
  std::string input;
  std::string reason;
};
struct InvalidDigest {
  std::string input;
  std::string reason;
};
// A transport failure of the HTTP client; its own text is kept, the failure is the cause.
struct Http {
  std::string registry;
  std::string repository;
  std::string context;
  std::string source;
};
struct RegistryStatus {
  std::string registry;
  std::string repository;
  std::string context;
  std::uint16_t status = 0;
  std::string body;
};
struct MissingUploadLocation {
  std::string registry;
  std::string repository;
};
struct Unauthorized {
  std::string registry;
  std::string repository;
  std::string reason;
  std::optional<std::string> challenge;  // the WWW-Authenticate header value
};
struct TokenFetch {
  std::string registry;
  std::string realm;
  std::string scope;
  std::string reason;
};
struct DigestMismatch {
  std::string registry;
  std::string repository;
  std::string context;
  std::string expected;
  std::string actual;
};
// `source` is the JSON reader's (or writer's) message with its position; the error is the cause.
struct Parse {
  std::string what;
  std::string reference;
  std::string source;
};
struct UnsupportedMediaType {
  std::string media_type;
  std::string context;
};
struct PlatformNotFound {
  std::string requested;
  std::string reference;
  std::vector<std::string> available;
};
struct LayerCountMismatch {
  std::string reference;
  std::uint64_t manifest_layers = 0;
  std::uint64_t diff_ids = 0;
};
// An operating-system I/O error at `path`: its code and its text (the system's message, or a
// fixed text for failures that have no code of their own).
struct Io {
  std::filesystem::path path;
  std::error_code code;
  std::string source;
};
struct StoreCorrupt {
  std::string reason;
};
struct NotFound {
  std::string reference;
};

class ImageError : public Error {
 public:
  // In the order of the variants.
  enum class Kind : std::uint8_t {
    InvalidReference,
    InvalidDigest,
    Http,
    RegistryStatus,
    MissingUploadLocation,
    Unauthorized,
    TokenFetch,
    DigestMismatch,
    Parse,
    UnsupportedMediaType,
    PlatformNotFound,
    LayerCountMismatch,
    Io,
    StoreCorrupt,
    NotFound,
  };
  using Variant =
      std::variant<InvalidReference, InvalidDigest, Http, RegistryStatus, MissingUploadLocation,
                   Unauthorized, TokenFetch, DigestMismatch, Parse, UnsupportedMediaType,
                   PlatformNotFound, LayerCountMismatch, Io, StoreCorrupt, NotFound>;

  // An error of `detail`'s variant; `cause` is the failure behind Http, Parse and Io (the other
  // variants have none and ignore it).
  explicit ImageError(Variant detail, std::exception_ptr cause = nullptr);

  // Io with a copy of `path` and the operating system's error.
  static ImageError io(const std::filesystem::path& path, std::error_code code);
  // Io with a fixed text in place of the system's message ("background task failed").
  static ImageError io(const std::filesystem::path& path, std::error_code code, std::string text);
  // Parse of `what` for `reference`, caused by the JSON reader's failure (kept as the cause).
  static ImageError parse(std::string what, std::string reference, const json::JsonError& json);

  Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
  const Variant& detail() const noexcept { return detail_; }
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&detail_);
  }

  // The diagnostic form: the variant's name and its fields with their names, in order
  // (InvalidDigest { input: "x", reason: "..." }).
  std::string debug() const;

 private:
  Variant detail_;
};

// The operator's text of a variant (what ImageError::what() shows).
std::string display(const ImageError::Variant& detail);

}  // namespace vorn::image
