// The hostsim root's state files as the in-process stand-ins read and change them: the same
// lock file and atomic replacement as the stand-in tools, so a helper and a tool never see half
// a change.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorn::platform::sim {

// $VORN_HOSTSIM_ROOT, when set.
std::optional<std::filesystem::path> hostsim_root();

// The root's state lock, held while it lives.
class RootLock {
 public:
  explicit RootLock(const std::filesystem::path& root);
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int fd_ = -1;
};

// <root>/<name>.json, or `fallback` when missing or unreadable.
nlohmann::json read_root_file(const std::filesystem::path& root, const std::string& name,
                              nlohmann::json fallback);
void write_root_file(const std::filesystem::path& root, const std::string& name,
                     const nlohmann::json& value);

// Field 22 of /proc/PID/stat.
std::optional<std::uint64_t> process_start_time(int pid);

}  // namespace vorn::platform::sim
