// One daemon per state directory: an exclusive lock on "<state_dir>/vornd.lock", held for the
// life of the process, so a second vornd with the same configuration can neither take over the
// first one's API socket nor open the same state.
#pragma once

#include <filesystem>

#include "vorn-base/unique_fd.hpp"

namespace vorn::daemon {

inline constexpr const char* kStateLockFile = "vornd.lock";

class StateLock {
 public:
  // Creates the state directory when missing, then locks. Throws vorn::Error naming the
  // directory (and, when another daemon holds it, that daemon's pid).
  explicit StateLock(const std::filesystem::path& state_dir);
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  UniqueFd fd_;
};

}  // namespace vorn::daemon
