#include "vorn-base/testing/free_ports.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace vorn::testing {
namespace {

// A TCP socket on 127.0.0.1:`port`, with or without SO_REUSEADDR; -1 when the bind fails.
int bound(std::uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A reserved port stays held: a bind without SO_REUSEADDR (anything but a server taking the
// reservation over) and the kernel's choice of a free port pass it by, while a server binding
// as ours do gets it and listens.
TEST(ReservedPorts, AreHeldUntilAServerTakesThemOver) {
  const std::uint16_t first = reserve_ports(2);
  ASSERT_NE(first, 0);
  for (const std::uint16_t port : {first, static_cast<std::uint16_t>(first + 1)}) {
    EXPECT_EQ(bound(port, false), -1) << port;
  }
  std::set<std::uint16_t> picked;
  for (int i = 0; i < 200; ++i) {
    const int fd = bound(0, false);
    ASSERT_GE(fd, 0);
    picked.insert(free_ports_detail::port_of(fd));
    ::close(fd);
  }
  EXPECT_FALSE(picked.contains(first));
  EXPECT_FALSE(picked.contains(static_cast<std::uint16_t>(first + 1)));
  EXPECT_NE(reserve_ports(), first);

  const int server = bound(first, true);
  ASSERT_GE(server, 0);
  EXPECT_EQ(::listen(server, 4), 0);
  EXPECT_FALSE(free_ports_detail::bindable(first));  // listening: nobody else gets it now
  ::close(server);
  EXPECT_TRUE(free_ports_detail::bindable(first));
}

}  // namespace
}  // namespace vorn::testing
