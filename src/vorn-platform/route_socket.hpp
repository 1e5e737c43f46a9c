// The kernel interfaces of the link-layer table: a PF_ROUTE socket, the sysctl that dumps the
// table, and interface names by index. On FreeBSD these are the system calls. On Linux they are
// answered by an in-process stand-in (sim/route_socket.cpp, in vorn-platform-sim) that speaks
// the same byte layouts (route_layout.hpp) from the simulated network of the current stack: the
// attached jail's, or the host's.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

namespace vorn::platform {

// A raw routing socket: whole messages in, whole messages out.
class RouteChannel {
 public:
  virtual ~RouteChannel() = default;
  // Bytes written, or the OS error.
  virtual tl::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> msg) = 0;
  // Bytes of the next message read into `buffer` (cut to its size), or the OS error.
  virtual tl::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) = 0;
};

// socket(PF_ROUTE, SOCK_RAW, 0).
tl::expected<std::unique_ptr<RouteChannel>, std::error_code> open_route_socket();

// sysctl(2) by MIB: with `old` null, `*oldlen` receives the size; otherwise reads at most
// `*oldlen` bytes and sets it to the length read. Answers 0 or the errno.
int sysctl_mib(std::span<const int> mib, void* old, std::size_t* oldlen);

// if_indextoname(3) into `name` (16 bytes, zeroed first); false when the index has no name.
bool if_indextoname(unsigned index, std::array<char, 16>& name);

// The path of the running executable.
tl::expected<std::string, std::error_code> current_exe();

}  // namespace vorn::platform
