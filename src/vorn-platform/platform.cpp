/*
 * Answers, for one of two hosts chosen at compile time, where tools, the syslog socket and the
 * resolver file are found. The FreeBSD answers are constants, while the other build reads its
 * environment variables afresh on each call, so a change to them shows at once. Raising the
 * descriptor limit is common to both builds.
 */
#include "vorn-platform/platform.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "vorn-base/error.hpp"

namespace vorn::platform {

#if defined(VORN_HOST_FREEBSD)

std::string tool_path(std::string_view path) { return std::string(path); }

void check_host() {}

std::string syslog_socket() { return "/var/run/log"; }

std::string host_resolv_conf() { return "/etc/resolv.conf"; }

bool host_has_network() { return true; }

#else

std::string tool_path(std::string_view path) {
  const char* prefix = std::getenv(kToolPrefixEnv);
  // A variable set to the empty string counts as unset.
  std::string out = prefix != nullptr && *prefix != '\0' ? prefix : VORN_DEFAULT_TOOL_PREFIX;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Plain appending keeps the prefix: joining with filesystem's / would drop it, since "/sbin/zfs"
  // is absolute.
  out += path;
  return out;
}

void check_host() {
  const char* root = std::getenv(kHostsimRootEnv);
  if (root == nullptr || *root == '\0') {
    throw Error(fmt::format(
        "this is a Linux build of vornd, which runs the FreeBSD tools through their stand-ins: "
        "set {} to a state directory prepared with `vorn-hostsim ctl init`",
        kHostsimRootEnv));
  }
  std::error_code ec;
  const auto seed = std::filesystem::path(root) / "host.json";
  // With the error code overload, a failed lookup ends in the same message instead of a filesystem
  // exception.
  if (!std::filesystem::is_regular_file(seed, ec)) {
    throw Error(fmt::format(
        "{}={} holds no host.json: prepare it with `vorn-hostsim ctl init` before starting vornd",
        kHostsimRootEnv, root));
  }
}

std::string syslog_socket() { return "/dev/log"; }

std::string host_resolv_conf() {
  const char* root = std::getenv(kHostsimRootEnv);
  if (root == nullptr || *root == '\0') return "VORN_HOSTSIM_ROOT-unset/etc/resolv.conf";
  return (std::filesystem::path(root) / "etc" / "resolv.conf").string();
}

bool host_has_network() {
  const char* root = std::getenv(kHostsimRootEnv);
  if (root == nullptr || *root == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(root) / "netns", ec);
}

#endif

std::uint64_t raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    // The change is made on a copy, so when setrlimit fails the returned value is still the limit
    // in force.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vorn::platform
