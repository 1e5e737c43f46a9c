// Driver-specific interface requests (SIOCSDRVSPEC, SIOCGDRVSPEC): the vxlan driver's forwarding
// table and configuration are reached only this way. The caller fills the 40-byte ifdrv record
// (name, command, payload length, payload address); the payload is read and, for a get, written
// through that address.
//
// FreeBSD: an AF_INET datagram socket and ioctl(2). Linux (sim/drvspec_ioctl.cpp, in
// vorn-platform-sim): the same bytes decoded and acted on in the simulated host of
// VORN_HOSTSIM_ROOT: a root with its own network namespace changes the vxlan device's forwarding
// database in that namespace through rtnetlink; any other root keeps the table in the
// interface's record of its network state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace vorn::platform {

inline constexpr unsigned long kSiocSDrvSpec = 0x8028697BUL;
inline constexpr unsigned long kSiocGDrvSpec = 0xC028697BUL;

// Sizes of the records: ifdrv, and the vxlan payloads of the entry commands and of the
// configuration.
inline constexpr std::size_t kIfdrvSize = 40;
inline constexpr std::size_t kIfVxlanCmdSize = 76;
inline constexpr std::size_t kIfVxlanCfgSize = 84;

using IfdrvBytes = std::array<std::byte, kIfdrvSize>;

// The outcome of one request: empty on success, else the operating system's error.
std::error_code drvspec_ioctl(unsigned long request, IfdrvBytes& ifdrv);

}  // namespace vorn::platform
