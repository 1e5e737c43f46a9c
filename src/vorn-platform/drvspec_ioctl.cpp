// The FreeBSD side of drvspec_ioctl.hpp; a simulated host's is sim/drvspec_ioctl.cpp.
#include "vorn-platform/drvspec_ioctl.hpp"

#if defined(VORN_HOST_FREEBSD)

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "vorn-base/unique_fd.hpp"

namespace vorn::platform {

std::error_code drvspec_ioctl(unsigned long request, IfdrvBytes& ifdrv) {
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd) return {errno, std::system_category()};
  if (::ioctl(fd.get(), request, ifdrv.data()) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace vorn::platform

#endif
