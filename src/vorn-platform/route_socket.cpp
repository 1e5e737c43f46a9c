// The routing socket, the table sysctl and interface names of FreeBSD, and the executable's path
// on either host; a simulated host's routing socket is sim/route_socket.cpp.
#include "vorn-platform/route_socket.hpp"

#if defined(VORN_HOST_FREEBSD)
#include <net/if.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vorn-base/unique_fd.hpp"
#else
#include <filesystem>
#endif

namespace vorn::platform {

#if defined(VORN_HOST_FREEBSD)

namespace {
// errno values belong to the generic category, so callers can compare the result with std::errc.
std::error_code route_os_error(int code) { return {code, std::generic_category()}; }
}  // namespace

namespace {

// Owns the descriptor; each call passes one buffer to the kernel and is not retried, so an
// interrupted call reaches the caller as EINTR.
class KernelRouteChannel final : public RouteChannel {
 public:
  explicit KernelRouteChannel(UniqueFd fd) : fd_(std::move(fd)) {}
  tl::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> msg) override {
    const ssize_t n = ::write(fd_.get(), msg.data(), msg.size());
    if (n < 0) return tl::unexpected(route_os_error(errno));
    return static_cast<std::size_t>(n);
  }
  tl::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) return tl::unexpected(route_os_error(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  UniqueFd fd_;
};

}  // namespace

tl::expected<std::unique_ptr<RouteChannel>, std::error_code> open_route_socket() {
  UniqueFd fd(::socket(PF_ROUTE, SOCK_RAW, 0));
  if (!fd) return tl::unexpected(route_os_error(errno));
  // Built as the concrete type, then converted to the interface pointer that callers hold.
  return std::unique_ptr<RouteChannel>(std::make_unique<KernelRouteChannel>(std::move(fd)));
}

int sysctl_mib(std::span<const int> mib, void* old, std::size_t* oldlen) {
  // The null new value makes this a read; the errno itself is returned instead of the call's -1.
  return ::sysctl(mib.data(), static_cast<unsigned>(mib.size()), old, oldlen, nullptr, 0) == 0
             ? 0
             : errno;
}

bool if_indextoname(unsigned index, std::array<char, 16>& name) {
  name.fill(0);
  // The leading :: picks the C library's function over this one of the same name, and 16 bytes is
  // the size it requires.
  return ::if_indextoname(index, name.data()) != nullptr;
}

tl::expected<std::string, std::error_code> current_exe() {
  // A pid of -1 asks about the calling process.
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  char path[1024];
  std::size_t len = sizeof path;
  if (::sysctl(mib, 4, path, &len, nullptr, 0) != 0) return tl::unexpected(route_os_error(errno));
  // The reported length counts the closing NUL: "/bin/sh" arrives as 8 bytes and is returned as 7
  // characters.
  return std::string(path, len > 0 && path[len - 1] == '\0' ? len - 1 : len);
}

#else

tl::expected<std::string, std::error_code> current_exe() {
  std::error_code ec;
  // The link is read, not resolved further, so Linux's " (deleted)" suffix stays in the result
  // when the running file has been unlinked.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(ec);
  return path.string();
}

#endif

}  // namespace vorn::platform
