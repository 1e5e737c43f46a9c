/*
 * Takes a non-blocking exclusive flock on a file in the state directory and keeps the descriptor
 * open for the object's life. The file's text only names the holder for the error message; the
 * lock itself does the excluding.
 */
#include "vornd/state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "vorn-base/error.hpp"

namespace vorn::daemon {

namespace {

// Trims the line end, so "4711\n" gives "4711"; an empty or unreadable file gives "unknown".
std::string read_holder(int fd) {
  char buffer[32] = {};
  const auto n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown" : text;
}

}  // namespace

StateLock::StateLock(const std::filesystem::path& state_dir) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  const auto path = state_dir / kStateLockFile;
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_) {
    throw Error(fmt::format("cannot lock the state directory {}", state_dir.string()))
        .with_cause(std::make_exception_ptr(std::system_error(errno, std::generic_category())));
  }
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the calls in read_holder and the close may overwrite errno.
    const int err = errno;
    const std::string holder = read_holder(fd_.get());
    fd_.reset();
    if (err == EWOULDBLOCK) {
      throw Error(
          fmt::format("another vornd (pid {}) is running on the state directory {}; stop it first",
                      holder, state_dir.string()));
    }
    throw Error(fmt::format("cannot lock the state directory {}", state_dir.string()))
        .with_cause(std::make_exception_ptr(std::system_error(err, std::generic_category())));
  }
  // Written only under the lock, so a start that loses cannot replace the holder's pid. A failed
  // write is tolerated.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) == 0) {
    [[maybe_unused]] const auto n = ::pwrite(fd_.get(), pid.data(), pid.size(), 0);
  }
}

}  // namespace vorn::daemon
