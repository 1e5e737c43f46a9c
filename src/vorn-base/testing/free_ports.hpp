// Test helper: loopback ports that no other test process on this machine is handed.
//
// Picking a port by binding port 0 and closing it races twice: the kernel hands the same port to
// the next outgoing connection of any process (port 0 draws from the ephemeral range), and a test
// binary running beside us may pick it too. Ports here come from below the ephemeral range, and
// each is held by an advisory lock file for as long as this process lives, so parallel test
// processes never share one.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace vorn::testing {

namespace free_ports_detail {

// The lowest port the kernel hands out for port 0 and outgoing connections.
inline unsigned ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (range >> low && low > 1024) return low;
  return 32768;
}

inline bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as our listeners bind
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Locks "<dir>/<port>" without waiting; the descriptor (kept open) is the reservation.
inline int lock_port(const std::string& dir, std::uint16_t port) {
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace free_ports_detail

// The first of `count` consecutive loopback ports reserved for this process until it exits, or 0
// when none could be found.
inline std::uint16_t reserve_ports(unsigned count = 1) {
  namespace d = free_ports_detail;
  static std::mutex mutex;
  static std::vector<int> held;  // lock descriptors, kept open for the life of the process
  const std::lock_guard lock(mutex);

  const std::string dir = "/tmp/vorn-test-ports-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  constexpr unsigned kLow = 10000;
  const unsigned high = d::ephemeral_low();  // exclusive
  if (count == 0 || high <= kLow + count) return 0;
  const unsigned span = high - kLow - count;
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto first = static_cast<std::uint16_t>(kLow + pick() % span);
    std::vector<int> locks;
    bool ok = true;
    for (unsigned i = 0; i < count && ok; ++i) {
      const auto port = static_cast<std::uint16_t>(first + i);
      const int fd = d::lock_port(dir, port);
      if (fd >= 0) locks.push_back(fd);
      ok = fd >= 0 && d::bindable(port);
    }
    if (ok) {
      held.insert(held.end(), locks.begin(), locks.end());
      return first;
    }
    for (const int fd : locks) ::close(fd);
  }
  return 0;
}

}  // namespace vorn::testing
