// The seam to the host operating system.
//
// On FreeBSD every outside tool runs from its system path. On a Linux build (VORN_HOST=sim) the
// same paths are looked up under the directory of the host stand-ins, so that the daemon's own
// argument builders, parsers and failure classifiers run unchanged against `vorn-hostsim`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::platform {

// Environment variable naming the stand-ins' tool directory (Linux builds only).
inline constexpr const char* kToolPrefixEnv = "VORN_TOOL_PREFIX";
// Environment variable naming the stand-ins' state directory (Linux builds only).
inline constexpr const char* kHostsimRootEnv = "VORN_HOSTSIM_ROOT";

// The path to run for the tool at the FreeBSD path `path` ("/sbin/zfs"). FreeBSD: `path`
// unchanged. Linux: `$VORN_TOOL_PREFIX` (default: the build's hostsim/root) followed by `path`.
std::string tool_path(std::string_view path);

// Throws vorn::Error when this host cannot run the daemon's tools. FreeBSD: never. Linux: unless
// VORN_HOSTSIM_ROOT names a directory initialised by `vorn-hostsim ctl init` (it holds host.json);
// Debian's own sysctl, mount or route would otherwise act on the real host.
void check_host();

// The Unix datagram socket of the local syslog daemon: "/var/run/log" on FreeBSD, "/dev/log" on
// Linux.
std::string syslog_socket();

// The host's resolver configuration: "/etc/resolv.conf" on FreeBSD. Linux:
// `$VORN_HOSTSIM_ROOT/etc/resolv.conf` (`vorn-hostsim ctl init` writes it empty), never the build
// machine's own resolver; without VORN_HOSTSIM_ROOT a relative path that names no file.
std::string host_resolv_conf();

// Whether containers on this host get real network links. FreeBSD: always. Linux: when the
// simulated host of VORN_HOSTSIM_ROOT has a network namespace of its own (`vorn-hostsim ctl init
// --netns`); a plain root keeps its network in state files only, so containers have no network.
bool host_has_network();

// Raises this process's soft limit on open descriptors to its hard limit (the default soft limit
// is far below what a daemon serving many connections needs) and returns the soft limit in force
// afterwards. A limit that cannot be raised is left as it is.
std::uint64_t raise_open_file_limit() noexcept;

}  // namespace vorn::platform
