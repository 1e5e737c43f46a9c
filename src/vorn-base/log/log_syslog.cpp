#include "vorn-base/log/log_syslog.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace vorn::logging {
namespace {

constexpr int kSyslogPriority = 29;  // facility daemon (3) * 8 + severity notice (5)
constexpr std::string_view kProgram = "vornd";

void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A new unbound datagram socket connected to `path`; empty with errno set when it cannot be had.
UniqueFd connect_socket(const std::string& path) noexcept {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

// One send cycle: retries a congested socket until `window` has passed since it began. The
// send never blocks, so a stalled syslog daemon costs at most the window.
int send_cycle(int fd, const std::string& datagram, std::chrono::milliseconds window) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (int attempt = 1;; ++attempt) {
    if (::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS) return err;
    if (std::chrono::steady_clock::now() >= deadline) return err;
    if (attempt <= 7) {
      ::sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
}

}  // namespace

SyslogWriter::SyslogWriter(std::string socket_path, int fallback_fd,
                           std::chrono::milliseconds retry_window)
    : line_prefix_(fmt::format("<{}>{}[{}]: ", kSyslogPriority, kProgram, ::getpid())),
      socket_path_(std::move(socket_path)),
      fallback_fd_(fallback_fd),
      retry_window_(retry_window) {}

int SyslogWriter::send_line(const std::string& datagram) noexcept {
  std::lock_guard lock(mutex_);
  // A kept socket that fails is replaced once by a fresh one (the syslog daemon may have been
  // restarted); a fresh one that fails is dropped, and the next line tries again.
  for (int round = 0; round < 2; ++round) {
    UniqueFd fd = std::move(connection_);
    const bool kept = static_cast<bool>(fd);
    if (!kept) {
      fd = connect_socket(socket_path_);
      if (!fd) return errno;
    }
    const int err = send_cycle(fd.get(), datagram, retry_window_);
    if (err == 0) {
      connection_ = std::move(fd);
      return 0;
    }
    if (!kept) return err;  // a socket that failed is closed as its round ends
  }
  return EIO;  // not reached: the second round always uses a fresh socket
}

void SyslogWriter::write(std::string_view bytes) noexcept {
  try {
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find('\n', start);
      if (end == std::string_view::npos) end = bytes.size();
      std::string_view piece = bytes.substr(start, end - start);
      start = end + 1;
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (piece.empty()) continue;

      std::string datagram = line_prefix_;
      datagram.append(piece);
      const int err = send_line(datagram);
      if (err == 0) continue;

      if (!fallback_warned_.exchange(true)) {
        write_all(fallback_fd_,
                  fmt::format("vornd: cannot write the log to syslog on {}: {}. Falling back to "
                              "stderr, where daemon(8) -S may merge lines.\n",
                              socket_path_, std::strerror(err)));
      }
      std::string line(piece);
      line += '\n';
      write_all(fallback_fd_, line);
    }
  } catch (...) {
    // Out of memory: the rest of the event is lost; logging never fails its caller.
  }
}

}  // namespace vorn::logging
