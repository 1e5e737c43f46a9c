// Test support: loopback ports for a daemon under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vorn::daemon::testing {

// A loopback port whose next port is free too (the cluster port and the bootstrap port above it),
// or 0 when none was found in 100 attempts.
inline std::uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in next = addr;
    next.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    const bool free =
        port < 65535 && ::bind(b, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
    ::close(a);
    ::close(b);
    if (free) return port;
  }
  return 0;
}

}  // namespace vorn::daemon::testing
