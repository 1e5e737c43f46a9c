// Test helper: loopback ports that nothing else on this machine is handed while a test uses them.
//
// Picking a port by binding port 0 and closing the socket leaves it free for anyone until the
// test's server binds it: a running daemon, another test or an outgoing connection may take it
// first. Here each reserved port stays bound by a socket of this process for as long as the
// process lives. The socket was bound without SO_REUSEADDR (so the bind was exclusive: no other
// socket held the port), then marked SO_REUSEADDR and never listens: a server of the test that
// binds with SO_REUSEADDR (asio's acceptors, gRPC, Go's and openssl's listeners do) takes the port
// over, while a bind without it, another reservation and the kernel's choice of a port for port 0
// or an outgoing connection all pass it by.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace vorn::testing {

namespace free_ports_detail {

// A TCP socket bound exclusively to every address's `port` (0: a port the kernel picks), then
// opened to a server's SO_REUSEADDR bind; -1 when the port is taken. Every address, not only
// 127.0.0.1: a socket bound to another address (a client bound to 127.0.0.6 to be told apart by
// its source, say) would otherwise be handed the port and then refuse a server's bind of
// 0.0.0.0:`port`.
inline int hold_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const int on = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a server could bind 127.0.0.1:`port` now, as our listeners bind (with SO_REUSEADDR):
// false while something listens there.
inline bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace free_ports_detail

// The first of `count` consecutive loopback ports held for this process until it exits (see
// above), or 0 when none could be found.
inline std::uint16_t reserve_ports(unsigned count = 1) {
  namespace d = free_ports_detail;
  static std::mutex mutex;
  static std::vector<int> held;  // the holding sockets, kept open for the life of the process
  const std::lock_guard lock(mutex);
  if (count == 0) return 0;
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::vector<int> sockets{d::hold_port(0)};
    const std::uint16_t first = sockets[0] < 0 ? 0 : d::port_of(sockets[0]);
    bool ok = first != 0 && first + count - 1 <= 65535;
    for (unsigned i = 1; i < count && ok; ++i) {
      const int fd = d::hold_port(static_cast<std::uint16_t>(first + i));
      if (fd >= 0) sockets.push_back(fd);
      ok = fd >= 0;
    }
    if (ok) {
      held.insert(held.end(), sockets.begin(), sockets.end());
      return first;
    }
    for (const int fd : sockets) {
      if (fd >= 0) ::close(fd);
    }
  }
  return 0;
}

// A UDP port that is free on `address` (an IPv4 loopback address) when answered, or 0. Nothing
// holds it: a second UDP socket on the same port would share its datagrams with the server, so
// the server must bind it at once. For servers that cannot bind port 0 themselves.
inline std::uint16_t free_udp_port(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  std::uint16_t port = 0;
  if (::inet_pton(AF_INET, address, &addr.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    port = free_ports_detail::port_of(fd);
  }
  ::close(fd);
  return port;
}

}  // namespace vorn::testing
