// The error of the engine API server itself (not of a request).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "vorn-base/error.hpp"

namespace vorn::api {

class ApiError : public Error {
 public:
  enum class Kind { RemoveStaleSocket, NotASocket, InspectSocketPath, Bind, SetPermissions, Serve };

  ApiError(Kind kind, std::filesystem::path path, std::error_code source = {});

  Kind kind() const noexcept { return kind_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // The operating-system error; empty for NotASocket.
  std::error_code source() const noexcept { return source_; }

 private:
  Kind kind_;
  std::filesystem::path path_;
  std::error_code source_;
};

}  // namespace vorn::api
