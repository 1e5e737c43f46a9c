// The write watch: one descriptor that the host makes readable when any of many watched files is
// written, so that a reader of growing files (the agent's log time index) wakes on a write and
// costs nothing while the files stay as they are.
//
// Linux: inotify, one watch (IN_MODIFY) per file; the same file added twice shares its watch,
// which stays until the last of its adds is removed. FreeBSD: kqueue, a read-only descriptor per
// watched file with EVFILT_VNODE (NOTE_WRITE | NOTE_EXTEND).
//
// Not synchronised: one owner calls it (under its own lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/unique_fd.hpp"

namespace vorn::platform {

class WriteWatchError : public Error {
 public:
  // "cannot set up the write watch: inotify_init1(2) failed: EMFILE: Too many open files"
  static WriteWatchError setup(const char* call, int error);
  // "cannot watch /a/b for writes: inotify_add_watch(2) failed: ENOSPC: No space left on device"
  static WriteWatchError add(const std::filesystem::path& path, const char* call, int error);
  // "cannot read the write watch: read(2) failed: EBADF: Bad file descriptor"
  static WriteWatchError read(const char* call, int error);

  // The system error number.
  int error_number() const noexcept { return errno_; }

 private:
  WriteWatchError(int error, std::string message) : Error(std::move(message)), errno_(error) {}
  int errno_;
};

class WriteWatch {
 public:
  // A watched file, as add answered it.
  using Key = std::int64_t;

  // What take found.
  struct Written {
    // The keys of the files written since the last take, each once.
    std::vector<Key> keys;
    // The host lost count (its queue of events overflowed): any watched file may have been
    // written.
    bool all = false;
  };

  // Throws WriteWatchError.
  WriteWatch();
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;
  ~WriteWatch();

  // Watches the existing file `path` for writes. Throws WriteWatchError.
  Key add(const std::filesystem::path& path);
  // Stops one add's watch of the file; a key not watched is ignored.
  void remove(Key key) noexcept;
  // Readable while written files wait to be taken; never read by the caller.
  int fd() const noexcept { return queue_.get(); }
  // What was written since the last take, without waiting. Throws WriteWatchError.
  Written take();

 private:
  // One watch: how many adds it stands for, and on FreeBSD the file's own descriptor (its key,
  // closed with its one add); on Linux the key is the inotify watch descriptor.
  struct Watched {
    int adds = 0;
    UniqueFd file;
  };

  UniqueFd queue_;
  std::map<Key, Watched> adds_;
};

}  // namespace vorn::platform
