// Engine API records of image pull progress and of the daemon's version.
#pragma once

#include <string>

#include "vorn-base/record.hpp"

namespace vorn::cli::api {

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
  return rec::record("VersionResponse", rec::field("Version", &T::version),
                     rec::field("ApiVersion", &T::api_version),
                     rec::field("MinAPIVersion", &T::min_api_version),
                     rec::field("GitCommit", &T::git_commit), rec::field("Os", &T::os),
                     rec::field("Arch", &T::arch), rec::field("KernelVersion", &T::kernel_version),
                     rec::field("BuildTime", &T::build_time));
}

}  // namespace vorn::cli::api
