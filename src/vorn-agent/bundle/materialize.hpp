// Writing a task's secret and config payloads into the files its container sees. Each file is
// written in place (no temporary and rename), given its owner before its mode, and flushed. The
// paths are resolved inside a root directory (the container's root file system for secrets, the
// task's bundle directory for configs) as if it were the file-system root, so a link the image
// planted cannot send a payload to the host. Blocking: callers run these off the async workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-agent/bundle/bundle.hpp"
#include "vorn-base/error.hpp"

namespace vorn::agent {

inline constexpr std::string_view kMaterializeTarget = "vorn_agent::materialize";

inline constexpr std::string_view kCreatingParents = "creating parent directories";
inline constexpr std::string_view kOpeningFile = "opening the file";
inline constexpr std::string_view kWritingPayload = "writing the payload";
inline constexpr std::string_view kSettingOwner = "setting the owner";
inline constexpr std::string_view kSettingMode = "setting the mode";
inline constexpr std::string_view kSyncingFile = "syncing the file";

class PayloadWriteError : public Error {
 public:
  // "cannot materialize the payload of {name} at {path}: {what}: {source}"
  PayloadWriteError(std::string name, std::filesystem::path path, std::string_view what,
                    std::error_code source);
  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  std::string_view what_step() const noexcept { return what_; }
  std::error_code source() const noexcept { return source_; }

 private:
  std::string name_;
  std::filesystem::path path_;
  std::string_view what_;
  std::error_code source_;
};

// Writes `content` to `file.path`, which lies under `root`. Throws PayloadWriteError.
void write_payload(const std::filesystem::path& root, const PayloadFile& file,
                   const std::vector<std::uint8_t>& content);

// Writes pair i of the two lists for as many pairs as the shorter list has; stops at the first
// failure (files written before it stay). Throws PayloadWriteError.
void write_payloads(const std::filesystem::path& root, const std::vector<PayloadFile>& files,
                    const std::vector<std::vector<std::uint8_t>>& contents);

}  // namespace vorn::agent
