/*
 * Finds the state directory named by an environment variable and reads and replaces JSON documents
 * in it. Reading and writing do not take the lock themselves, so a caller that reads, changes and
 * writes back must hold one RootLock across all three steps. The process start time comes from
 * /proc and uses none of that state.
 */
#include "vorn-platform/sim_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vorn-platform/platform.hpp"

namespace vorn::platform::sim {

std::optional<std::filesystem::path> hostsim_root() {
  const char* root = std::getenv(kHostsimRootEnv);
  if (root == nullptr || *root == '\0') return std::nullopt;
  return std::filesystem::path(root);
}

RootLock::RootLock(const std::filesystem::path& root) {
  // The lock has its own file because write_root_file replaces the JSON files by rename, and a
  // flock stays with the old inode.
  fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);
}

nlohmann::json read_root_file(const std::filesystem::path& root, const std::string& name,
                              nlohmann::json fallback) {
  std::ifstream in(root / (name + ".json"));
  if (!in) return fallback;
  // With exceptions off, malformed JSON gives a discarded value, which turns into the fallback.
  auto value = nlohmann::json::parse(in, nullptr, false);
  return value.is_discarded() ? fallback : value;
}

void write_root_file(const std::filesystem::path& root, const std::string& name,
                     const nlohmann::json& value) {
  const auto target = root / (name + ".json");
  // A temporary file in the same directory keeps the rename within one file system; the pid keeps
  // two processes' files apart.
  const auto tmp = root / ("." + name + ".json." + std::to_string(::getpid()) + ".tmp");
  {
    // The inner block closes, and so flushes, the stream before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << value.dump(2) << "\n";
  }
  std::filesystem::rename(tmp, target);
}

std::optional<std::uint64_t> process_start_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so the fields are counted from the
  // last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields after the command name start at 3 (state); the start time is field 22.
  for (int i = 3; i < 22 && (rest >> field); ++i) {
  }
  std::uint64_t start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

}  // namespace vorn::platform::sim
