// Mounts inside a jail's root that no process can race out of it. A mount target is found by a
// walk of descriptors from the root (never by a host path string another process could change
// between a check and the mount), a file system is made or bound as a detached tree, set up
// (read-only, populated) before anything can see it, and attached onto the descriptor the walk
// answered. A recorded mount is later found again by its mount id, wherever a rename moved it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tool_state.hpp"
#include "vorn-base/unique_fd.hpp"

namespace hostsim {

// What the walk makes of a missing last component.
enum class MissingTarget { Refuse, Directory, File };

// An O_PATH descriptor of `dest` inside the directory `root`: each symbolic link is followed as if
// `root` were "/", and ".." never leads above it. Missing components are made as directories
// (the last one as `missing` says). Throws std::runtime_error.
vorn::UniqueFd open_in_root(int root, const std::string& dest, MissingTarget missing);

// A detached copy of the directory or file `source` (a host path), with the mount attributes
// `attrs` (MOUNT_ATTR_*). Throws std::runtime_error.
vorn::UniqueFd bind_tree(const std::string& source, unsigned attrs);
// A detached new file system of `type`, named `source` in the mount table, with the string
// parameters `params` and the mount attributes `attrs`. Throws std::runtime_error.
vorn::UniqueFd new_fs_tree(const char* type, const char* source,
                           const std::vector<std::pair<std::string, std::string>>& params,
                           unsigned attrs);
// Attaches the detached tree `tree` onto the object `target` refers to; `what` names it in the
// error. Throws std::runtime_error.
void attach_tree(int tree, int target, const std::string& what);

// The path of what `fd` refers to, as this process's mount namespace shows it.
std::string path_of_fd(int fd);

// The mount `fd` lies on: the number the mount table lists (reused once it is gone) and, where
// the kernel has one, the number no other mount ever gets (0 otherwise).
struct MountIds {
  std::uint64_t listed = 0;
  std::uint64_t unique = 0;
};
MountIds mount_ids_of(int fd);

// In a jail's own mount namespace: the procfs at `proc` made unable to change or show what the
// whole host shares. The sysctls and other global controls are made read-only, the host-wide
// views (kernel memory and log, keys, timers, devices) covered by empty read-only file systems.
// Throws std::runtime_error.
void confine_procfs(int proc);

// Detaches the recorded mounts `records` ({path, mnt_id, mnt_unique}), deepest first, each found
// by its mount id where it is now; a mount that is already gone is skipped. Records without an
// id are detached by path, never following a link at the end of it.
void detach_recorded_mounts(std::vector<Json> records);

}  // namespace hostsim
