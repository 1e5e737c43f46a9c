// The FreeBSD side of jail_calls.hpp; a simulated host's is sim/jail_calls.cpp.
#include "vorn-platform/jail_calls.hpp"

#if defined(VORN_HOST_FREEBSD)

#include <sys/jail.h>
#include <sys/uio.h>

#include <cerrno>

namespace vorn::platform {

namespace {
// Empty until an attach succeeds; a failed jail_attach leaves it as it was.
std::optional<int> g_attached;
std::error_code jail_os_error(int code) { return {code, std::generic_category()}; }
}  // namespace

std::optional<int> attached_jail() { return g_attached; }

tl::expected<int, std::error_code> jail_id_by_name(std::string_view name) {
  // The kernel reads the name as a C string, so "a\0b" would look up "a".
  if (name.find('\0') != std::string_view::npos) return tl::unexpected(jail_os_error(EINVAL));
  std::string key = "name";
  std::string value(name);
  // Parameters go as name and value pairs, and each size counts the closing NUL: "web" is passed
  // as 4 bytes.
  iovec iov[2] = {{key.data(), key.size() + 1}, {value.data(), value.size() + 1}};
  const int jid = ::jail_get(iov, 2, 0);
  if (jid < 0) return tl::unexpected(jail_os_error(errno));
  return jid;
}

std::error_code jail_attach(int jid) {
  // The leading :: reaches the system call; without it this function would call itself.
  if (::jail_attach(jid) != 0) return jail_os_error(errno);
  g_attached = jid;
  return {};
}

}  // namespace vorn::platform

#endif
