/*
 * Turns a failure kind, a socket path and a system error code into the message and nested cause of
 * one exception. Both are computed before the base class is constructed, while the accessors serve
 * the raw parts.
 */
#include "vorn-api/server/error.hpp"

#include <fmt/format.h>

namespace vorn::api {

namespace {

std::string text_of(ApiError::Kind kind, const std::string& path, const std::error_code& ec) {
  switch (kind) {
    case ApiError::Kind::RemoveStaleSocket:
      return fmt::format("failed to remove stale unix socket {}: {}", path, ec.message());
    case ApiError::Kind::NotASocket:
      return fmt::format("refusing to replace {}: path exists and is not a unix socket", path);
    case ApiError::Kind::InspectSocketPath:
      return fmt::format("failed to inspect socket path {}: {}", path, ec.message());
    case ApiError::Kind::Bind:
      return fmt::format("failed to bind unix socket {}: {}", path, ec.message());
    case ApiError::Kind::SetPermissions:
      return fmt::format("failed to set permissions 0660 on unix socket {}: {}", path,
                         ec.message());
    case ApiError::Kind::Serve:
      return fmt::format("error serving Docker API on unix socket {}: {}", path, ec.message());
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "unknown engine API server error";
}

// A null pointer means no cause: NotASocket comes from a check rather than a system call's
// failure, and a zero code reports success.
std::exception_ptr cause_of(ApiError::Kind kind, const std::error_code& ec) {
  if (kind == ApiError::Kind::NotASocket || !ec) return nullptr;
  return std::make_exception_ptr(std::system_error(ec));
}

}  // namespace

// The base is initialized before the members, so path.string() is read before `path` is moved into
// path_.
ApiError::ApiError(Kind kind, std::filesystem::path path, std::error_code source)
    : Error(text_of(kind, path.string(), source), cause_of(kind, source)),
      kind_(kind),
      path_(std::move(path)),
      source_(source) {}

}  // namespace vorn::api
