// The two jail system calls the ARP helper child needs: finding a jail by name and attaching the
// calling process to it. On Linux (sim/jail_calls.cpp, in vorn-platform-sim) the jail table is
// the hostsim root's (a record a jail), and attaching enters the jail's pinned network namespace
// and registers the process with the jail, so that deleting the jail kills it as FreeBSD would.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace vorn::platform {

// The jid of the jail named `name`: ENOENT when there is none, EINVAL for a name with a NUL.
tl::expected<int, std::error_code> jail_id_by_name(std::string_view name);

// Moves the calling process into jail `jid`: EINVAL for an unknown or dying jail.
std::error_code jail_attach(int jid);

// The jid the process attached to, if it did (the stand-ins answer for that jail's stack).
std::optional<int> attached_jail();

}  // namespace vorn::platform
