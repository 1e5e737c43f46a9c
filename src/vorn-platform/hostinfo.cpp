/*
 * Gathers the host facts by awaiting two sysctl reads, whose failure ends the gathering, and then
 * making two local lookups that fall back to a default value instead.
 */
#include "vorn-platform/hostinfo.hpp"

#include <sys/utsname.h>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::platform::hostinfo {

std::string hostname() {
  struct utsname uts {};
  if (::uname(&uts) != 0) return {};
  return to_valid_utf8(uts.nodename);
}

std::uint64_t ncpu() {
  const std::size_t n = cpu_count();
  return n == 0 ? 1 : n;
}

boost::asio::awaitable<HostInfo> gather(const Sysctl& sysctl) {
  HostInfo info;
  try {
    info.physmem_bytes = co_await sysctl.get_u64("hw.physmem");
  } catch (const Error&) {
    // Thrown inside the handler, where current_exception still yields the sysctl error to keep as
    // the cause.
    throw Error("failed to determine physical memory").with_cause(std::current_exception());
  }
  try {
    info.os_release = co_await sysctl.get("kern.osrelease");
  } catch (const Error&) {
    throw Error("failed to determine OS release").with_cause(std::current_exception());
  }
  info.hostname = hostname();
  info.ncpu = ncpu();
  co_return info;
}

// The inner coroutine holds its argument by reference; awaiting it within this expression keeps
// even a temporary alive until it finishes.
boost::asio::awaitable<HostInfo> gather() { co_return co_await gather(Sysctl::system()); }

}  // namespace vorn::platform::hostinfo
