// The process side of the ocijail stand-in: the shim and jail init that hold a container's
// namespaces, the container process itself, exec into a running jail, and the exit records the
// daemon's exit watch reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tool_state.hpp"
#include "vorn-base/unique_fd.hpp"

namespace hostsim {

// What starting a jail needs: the hostsim root, the container's state directory R/ID, its
// bundle configuration (the OCI config.json) and the jail's number.
struct JailLaunch {
  std::filesystem::path root;
  std::filesystem::path state_dir;
  std::filesystem::path bundle;
  std::string id;
  Json config;
  int jid = 0;
  bool vnet = false;
};

// The container process as the host sees it, and the jail init (pid 1 of the jail).
struct Launched {
  pid_t pid = 0;
  std::uint64_t start = 0;
  pid_t init_pid = 0;
  std::optional<std::string> net_pin;
};

// Starts the shim, which makes the jail's namespaces, mounts the configuration's file systems
// and forks the container process, left waiting on start.fifo. Throws std::runtime_error with
// the reason when the jail could not be made (nothing it mounted stays mounted then).
Launched launch_jail(const JailLaunch& launch);

// Runs the OCI process record `process` inside the jail whose container process is `pid` (with
// the powers of a jail root, `vnet`: of a jail with its own network stack); in the foreground
// answers the wait status; detached, answers the new process's host pid (a shim waits for it and
// writes its exit record). With `cgroup` (the jail's process limit) the process is held in it.
// Throws std::runtime_error.
int exec_in_jail(const std::filesystem::path& root, pid_t pid, const Json& process, bool vnet,
                 const std::optional<std::filesystem::path>& cgroup);
pid_t exec_in_jail_detached(const std::filesystem::path& root, pid_t pid, const Json& process,
                            bool vnet, const std::optional<std::filesystem::path>& cgroup);

// The Linux capabilities a jail's processes keep, as a mask of capability numbers; `vnet`: a
// jail with its own network stack, which its root may configure.
std::uint64_t jail_capability_mask(bool vnet);

// "`what`: the text of errno", for an error of a system call that just failed.
std::string errno_message(const std::string& what);

// Field 22 of /proc/PID/stat; none once the process is reaped.
std::optional<std::uint64_t> start_time_of(pid_t pid);
// The start time in the text of a stat file.
std::optional<std::uint64_t> start_time_in_stat(const std::string& text);
// True while `pid` is the live (not zombie) process that began at `start`.
bool process_alive(pid_t pid, std::uint64_t start);
// exits/<pid>-<start>.json below the hostsim root.
std::filesystem::path exit_record_path(const std::filesystem::path& root, pid_t pid,
                                       std::uint64_t start);

// Detaches every mount point of `paths`, deepest (longest) first: a mount below another must go
// before it. A link at the end of a path is not followed.
void detach_deepest_first(std::vector<std::string> paths);

// Keeps the calling process, and every process it makes, from the kernel's key store and from
// new user namespaces. Needs no_new_privs set. Throws std::runtime_error.
void install_jail_syscall_filter();

// A /proc of the pid namespace at `pid_ns_link` alone, mounted nowhere (a detached mount, so no
// mount table shows it): it lists the processes of that namespace and no other, so a look at it
// costs a few entries where the host's /proc has hundreds. None where the kernel cannot make one.
std::optional<vorn::UniqueFd> open_namespace_proc(const std::filesystem::path& pid_ns_link);

// The host pids of the processes in the pid namespace `pid_ns` (a /proc/PID/ns/pid link text).
std::vector<pid_t> pids_in_namespace(const std::filesystem::path& pid_ns);

// Mounts are recorded in mounts.d/OWNER.json as {source, path, fstype, options, owner}; this
// drops (and detaches) every record of `owner`, deepest first.
void unmount_owned(const std::filesystem::path& root, const std::string& owner);
// Its two halves, for a caller that makes more changes under the same hold of the state lock:
// the mounts of `owner` detached (without the lock), answering their paths; then, with the lock
// held, their records dropped (and any recorded since, detached).
std::multiset<std::string> detach_owned_mounts(const std::filesystem::path& root,
                                               const std::string& owner);
void drop_owned_mount_records(const std::filesystem::path& root, const std::string& owner,
                              std::multiset<std::string> detached);

}  // namespace hostsim
