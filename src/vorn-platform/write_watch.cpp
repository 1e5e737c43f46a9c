/*
 * Collects writes to many files behind one pollable descriptor, with a kqueue version for FreeBSD
 * and an inotify version for other hosts. add registers a file with the kernel and records its key
 * in adds_; take drains the kernel's queue without waiting and reports only keys still in that
 * map. Both versions sort the keys and remove duplicates, so several events for one file give one
 * key.
 */
#include "vorn-platform/write_watch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "vorn-platform/exit_watch.hpp"

#if defined(VORN_HOST_FREEBSD)
#include <sys/event.h>
#else
#include <sys/inotify.h>
#endif

namespace vorn::platform {

WriteWatchError WriteWatchError::setup(const char* call, int error) {
  return WriteWatchError(
      error, fmt::format("cannot set up the write watch: {} failed: {}", call, errno_text(error)));
}

WriteWatchError WriteWatchError::add(const std::filesystem::path& path, const char* call,
                                     int error) {
  return WriteWatchError(error, fmt::format("cannot watch {} for writes: {} failed: {}",
                                            path.string(), call, errno_text(error)));
}

WriteWatchError WriteWatchError::read(const char* call, int error) {
  return WriteWatchError(
      error, fmt::format("cannot read the write watch: {} failed: {}", call, errno_text(error)));
}

WriteWatch::~WriteWatch() = default;

#if defined(VORN_HOST_FREEBSD)

WriteWatch::WriteWatch() : queue_(::kqueue()) {
  if (!queue_) throw WriteWatchError::setup("kqueue(2)", errno);
  // kqueue descriptors are not inherited by children.
}

WriteWatch::Key WriteWatch::add(const std::filesystem::path& path) {
  // This descriptor identifies the file to kqueue and must stay open as long as the watch, so it
  // is moved into adds_ below.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw WriteWatchError::add(path, "open(2)", errno);
  struct kevent change;
  // EV_CLEAR resets the event once it is fetched; without it a file written once would be reported
  // by every later take.
  EV_SET(&change, static_cast<uintptr_t>(file.get()), EVFILT_VNODE, EV_ADD | EV_CLEAR,
         NOTE_WRITE | NOTE_EXTEND, 0, nullptr);
  if (::kevent(queue_.get(), &change, 1, nullptr, 0, nullptr) < 0) {
    throw WriteWatchError::add(path, "kevent(2)", errno);
  }
  // The key is the descriptor number, so adding one file twice gives two keys. A number freed by
  // remove can come back from a later add.
  const Key key = file.get();
  adds_[key] = Watched{1, std::move(file)};
  return key;
}

void WriteWatch::remove(Key key) noexcept {
  // Closing the file's descriptor takes its event off the queue.
  adds_.erase(key);
}

WriteWatch::Written WriteWatch::take() {
  Written out;
  std::array<struct kevent, 256> events;
  const timespec zero{0, 0};
  for (;;) {
    const int n =
        ::kevent(queue_.get(), nullptr, 0, events.data(), static_cast<int>(events.size()), &zero);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw WriteWatchError::read("kevent(2)", errno);
    }
    for (int i = 0; i < n; ++i) {
      const auto key = static_cast<Key>(events[i].ident);
      if ((events[i].flags & EV_ERROR) == 0 && adds_.contains(key)) out.keys.push_back(key);
    }
    // A full batch may have left more behind: 300 pending events arrive as 256, then 44, and the
    // short batch ends the loop.
    if (n < static_cast<int>(events.size())) break;
  }
  std::sort(out.keys.begin(), out.keys.end());
  out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
  return out;
}

#else  // Linux

WriteWatch::WriteWatch() : queue_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!queue_) throw WriteWatchError::setup("inotify_init1(2)", errno);
}

WriteWatch::Key WriteWatch::add(const std::filesystem::path& path) {
  // inotify answers the same watch descriptor for a file it already watches, so a second add
  // raises the count from 1 to 2 instead of making a new entry.
  const int wd = ::inotify_add_watch(queue_.get(), path.c_str(), IN_MODIFY);
  if (wd < 0) throw WriteWatchError::add(path, "inotify_add_watch(2)", errno);
  ++adds_[wd].adds;
  return wd;
}

void WriteWatch::remove(Key key) noexcept {
  const auto it = adds_.find(key);
  // The order matters: an unknown key returns before the iterator is used. With two adds, the
  // first remove takes the count to 1 and returns; the second reaches 0 and ends the watch.
  if (it == adds_.end() || --it->second.adds > 0) return;
  adds_.erase(it);
  // Fails harmlessly when the file is gone (its watch went with it).
  ::inotify_rm_watch(queue_.get(), static_cast<int>(key));
}

WriteWatch::Written WriteWatch::take() {
  Written out;
  // Aligned because the bytes are read in place as inotify_event records.
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(queue_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The descriptor is non-blocking, so this is the normal end: the queue is empty.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      throw WriteWatchError::read("read(2)", errno);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // An overflow record belongs to no watched file, so it sets the flag and adds no key.
      if (event->mask & IN_Q_OVERFLOW) out.all = true;
      // Events queued before a remove can still be read afterwards; the lookup drops them.
      if ((event->mask & IN_MODIFY) && adds_.contains(event->wd)) out.keys.push_back(event->wd);
      // Records vary in length: a fixed header, then len bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  std::sort(out.keys.begin(), out.keys.end());
  out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
  return out;
}

#endif

}  // namespace vorn::platform
