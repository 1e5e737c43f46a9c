// The platform precheck of a jail's creation: what an image needs of the host before its jail is
// made. Linux images cannot run an init system as their first process (jails have no PID
// namespace or cgroups), and need the Linux ABI layer loaded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/process/runner.hpp"
#include "vorn-runtime/oci.hpp"

namespace vorn::runtime {

// The sysctl arguments of the Linux ABI probe: "-n" "compat.linux.osrelease".
std::vector<std::string> args_probe();

// The part of `entrypoint` after its last "/" (empty when it ends in "/"); the whole text
// without one.
std::string_view entrypoint_basename(std::string_view entrypoint);

// Refuses what the platform cannot run: empty `args` (any platform), a Linux image whose first
// argument names init or systemd, a Linux image on a host without the Linux ABI layer (probed
// on every call). Throws RuntimeError EmptyEntrypoint, PidOne or LinuxulatorMissing.
boost::asio::awaitable<void> check_platform(CommandRunner& runner, std::string id,
                                            std::vector<std::string> args, JailPlatform platform);

}  // namespace vorn::runtime
