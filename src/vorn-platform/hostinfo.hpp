// The host facts read once at start: host name, OS release, CPU count and physical memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "vorn-platform/sysctl.hpp"

namespace vorn::platform::hostinfo {

struct HostInfo {
  std::string hostname;
  std::string os_release;
  std::uint64_t ncpu = 0;
  std::uint64_t physmem_bytes = 0;
};

// The node name uname reports, invalid UTF-8 replaced; never fails.
std::string hostname();
// The CPUs this process may run on; 1 when that cannot be told.
std::uint64_t ncpu();

// hw.physmem, then kern.osrelease, then the host name and CPU count. Throws vorn::Error "failed
// to determine physical memory" or "failed to determine OS release" over the sysctl error.
boost::asio::awaitable<HostInfo> gather(const Sysctl& sysctl);
// With Sysctl::system().
boost::asio::awaitable<HostInfo> gather();

}  // namespace vorn::platform::hostinfo
