// Engine API records of image pull progress and of the daemon's version.
#pragma once

#include <optional>
#include <string>

#include "vorn-cli/api/common.hpp"

namespace vorn::cli::api {

// One line of the JSON progress stream of an image pull.
struct JsonMessage {
  std::string status;
  std::string id;
  std::string progress;
  std::optional<std::string> error;
  bool operator==(const JsonMessage&) const = default;
};

constexpr auto fields(rec::tag<JsonMessage>) {
  using T = JsonMessage;
  return rec::record("JsonMessage", rec::field("status", &T::status), rec::field("id", &T::id),
                     rec::field("progress", &T::progress), optional("error", &T::error));
}

// The reply of GET /version. Every value is a plain JSON string: null is refused.
struct VersionResponse {
  std::string version;
  std::string api_version;
  std::string min_api_version;
  std::string git_commit;
  std::string os;
  std::string arch;
  std::string kernel_version;
  std::string build_time;
  bool operator==(const VersionResponse&) const = default;
};

constexpr auto fields(rec::tag<VersionResponse>) {
  using T = VersionResponse;
  return rec::record("VersionResponse", rec::field("Version", &T::version).strict(),
                     rec::field("ApiVersion", &T::api_version).strict(),
                     rec::field("MinAPIVersion", &T::min_api_version).strict(),
                     rec::field("GitCommit", &T::git_commit).strict(),
                     rec::field("Os", &T::os).strict(), rec::field("Arch", &T::arch).strict(),
                     rec::field("KernelVersion", &T::kernel_version).strict(),
                     rec::field("BuildTime", &T::build_time).strict());
}

}  // namespace vorn::cli::api
