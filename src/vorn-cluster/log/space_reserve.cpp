/*
 * Manages a filler file that holds disk space back for the log. Each operation takes the mutex and
 * works on two flags: whether the file is there, and whether it was given up earlier. The second
 * flag separates a file system that lost its reserve, where writes are refused until there is
 * room, from one that never had any.
 */
#include "vorn-cluster/log/space_reserve.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-cluster/log/log_store.hpp"

namespace vorn::cluster {

namespace {

constexpr std::string_view kTarget = kLogStoreTarget;

// Continues after short writes and interrupted calls. A result of zero counts as failure, since
// retrying it could loop forever.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SpaceReserve::SpaceReserve(std::string dir)
    : dir_(std::move(dir)), file_(dir_ + "/" + std::string(kFileName)) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  // Only a file of exactly kBytes counts as the reserve.
  present_ = !ec && size == kBytes;
  // A file cut short (a crash while it was written) is made again whole.
  if (!ec && !present_) std::filesystem::remove(file_, ec);
  keep();
}

std::optional<std::uint64_t> SpaceReserve::free_bytes() const {
  struct statvfs fs {};
  if (::statvfs(dir_.c_str(), &fs) != 0) return std::nullopt;
  // Counts the blocks open to unprivileged users, in units of the fragment size.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool SpaceReserve::make_file() {
  UniqueFd fd(::open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  // Bytes that no compressing file system can shrink: the room must be real.
  std::vector<std::uint8_t> block(64 * 1024);
  // The generator needs a nonzero start: shifts and xors would keep zero at zero. Its state runs
  // on between blocks, so they differ.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  bool ok = true;
  // 2 MiB in blocks of 64 KiB takes 32 passes and ends exactly on kBytes, the size the constructor
  // checks for.
  for (std::uint64_t written = 0; ok && written < kBytes; written += block.size()) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    ok = write_all(fd.get(), block.data(), block.size());
  }
  // Not flushed: the room is taken once written, and a reserve a crash lost is made again.
  ok = fd.close() == 0 && ok;
  if (!ok) ::unlink(file_.c_str());
  return ok;
}

void SpaceReserve::keep() {
  std::lock_guard lock(mutex_);
  if (present_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return;
  // Set before the checks below, so a failed attempt also waits for kRecheck.
  next_check_ = now + kRecheck;
  const auto free = free_bytes();
  if (!free || *free < kBytes + kHeadroom) return;
  if (!make_file()) return;
  present_ = true;
  if (given_up_) {
    given_up_ = false;
    VORN_INFO(kTarget)
        .field("path", file_)
        .message("the raft log's file system has room again; its reserve is kept again");
  }
}

bool SpaceReserve::give_up() {
  std::lock_guard lock(mutex_);
  if (!present_) return false;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  present_ = false;
  given_up_ = true;
  next_check_ = std::chrono::steady_clock::now() + kRecheck;
  VORN_WARN(kTarget)
      .field("path", file_)
      .field("bytes", kBytes)
      .message(
          "the raft log's file system is full: its reserve is given up so that the writes that "
          "free space commit; other writes are refused until there is room again");
  return true;
}

std::optional<std::string> SpaceReserve::shortage() const {
  std::lock_guard lock(mutex_);
  if (!present_ && !given_up_) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (now >= free_seen_at_ + kFreshness) {
    free_seen_ = free_bytes();
    free_seen_at_ = now;
  }
  if (!free_seen_) return std::nullopt;
  // With the reserve in place 1 MiB free is enough; once given up, 10 MiB are needed. At 5 MiB
  // free the answer therefore depends on the flag.
  if (*free_seen_ >= (present_ ? kLowWater : kBytes + kHeadroom)) return std::nullopt;
  return fmt::format(
      "No space left on device: the file system of {} is full, and the room kept there is left "
      "to the writes that free space (removing or stopping containers and services)",
      dir_);
}

}  // namespace vorn::cluster
