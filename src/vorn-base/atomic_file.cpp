#include "vorn-base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "vorn-base/unique_fd.hpp"

namespace vorn {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Writes of targets whose temporary paths collide ("node.key" and "node.crt" both use
// "node.tmp") must not interleave; a few striped locks keep that cheap.
std::mutex& lock_for(const std::filesystem::path& temp) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(temp.native()) % locks.size()];
}

}  // namespace

std::error_code sync_parent_directory(const std::filesystem::path& file) {
  const std::filesystem::path dir =
      file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return {errno, std::generic_category()};
  return {};
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

void write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                       const AtomicWriteOptions& options) {
  const std::filesystem::path temp = atomic_temp_path(target);
  const std::string& t = target.native();
  std::lock_guard guard(lock_for(temp));

  // Everything up to the rename happens on the temporary file; any failure removes it.
  try {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      throw Error::format("cannot write {}: creating the temporary file {} failed: {}", t,
                          temp.native(), errno_text(errno));
    }
    std::string_view rest = contents;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error::format("cannot write {}: writing {} failed: {}", t, temp.native(),
                            errno_text(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The mode is set before the flush so that the flush makes it durable with the data.
    if (::fchmod(fd.get(), options.mode) != 0) {
      throw Error::format("cannot write {}: setting the mode of {} failed: {}", t, temp.native(),
                          errno_text(errno));
    }
    if (::fsync(fd.get()) != 0) {
      throw Error::format("cannot write {}: flushing {} failed: {}", t, temp.native(),
                          errno_text(errno));
    }
    if (fd.close() != 0) {
      throw Error::format("cannot write {}: closing {} failed: {}", t, temp.native(),
                          errno_text(errno));
    }
    if (options.after_step) options.after_step(AtomicWriteStep::written);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throw Error::format("cannot write {}: renaming {} over it failed: {}", t, temp.native(),
                          errno_text(errno));
    }
  } catch (...) {
    // Remove the temporary file only if it is a regular file we may have created; a directory
    // or other object in its place is not ours to touch.
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(temp.c_str());
    throw;
  }

  if (const auto error = sync_parent_directory(target)) {
    throw Error::format("cannot write {}: flushing its directory failed: {}", t, error.message());
  }
  if (options.after_step) options.after_step(AtomicWriteStep::renamed);
}

}  // namespace vorn
