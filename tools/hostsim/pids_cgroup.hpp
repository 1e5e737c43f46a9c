// A jail's process limit on Linux (what rctl's maxproc does on FreeBSD): a pids cgroup of the
// jail's own holds every process of the jail, the container's and each exec's, and the kernel
// refuses a fork past its pids.max. The cgroup is named after the jail's init and its start
// time, so two simulated hosts on one machine never share one, and it goes with the jail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace hostsim::pids {

// The directory of the cgroup of the jail whose init is `init`, begun at `init_start`, below
// the machine's pids controller; none on a machine whose pids controller cannot be written
// (no pids hierarchy, or a cgroup v2 tree that does not delegate pids).
std::optional<std::filesystem::path> jail_cgroup(pid_t init, std::uint64_t init_start);

// Makes the cgroup `cgroup`, lets it hold `count` processes of the jail (and its init, which a
// FreeBSD jail does not have), and moves every process of the pid namespace of `init` into it.
// Throws std::runtime_error.
void hold_jail(const std::filesystem::path& cgroup, pid_t init, std::int64_t count);
// Lifts the cgroup's limit (its processes stay in it).
void lift(const std::filesystem::path& cgroup);
// Moves the calling process into `cgroup` (an exec joining its jail). Throws std::runtime_error.
void join(const std::filesystem::path& cgroup);
// Removes the cgroup once the jail's processes are gone; a failure is left alone.
void remove(const std::filesystem::path& cgroup);

}  // namespace hostsim::pids
