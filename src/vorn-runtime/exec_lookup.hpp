// Whether a container's program is in its root file system, looked up from the host before the
// jail is made: a program that is not there fails the create with the reason, where it would
// otherwise fail only once the container's process has started, as an exit code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::runtime {

// What a lookup in a root file system found.
enum class Lookup {
  Found,
  // A component of the path is not there, or is not a directory where one is needed.
  Absent,
  // Not decided from the host: the root is unreadable, the path leads into a mount made only
  // when the jail is, a link loop, or any other error.
  Unknown,
};

// Looks `path` (absolute, as the container names it) up under `root`, following symbolic links
// as the container would see them (an absolute target starts again at `root`, ".." never leaves
// it). A path that is, or leads through, one of `mount_points` is Unknown.
Lookup lookup_in_root(const std::filesystem::path& root, std::string_view path,
                      const std::vector<std::string>& mount_points);

// The program `program` of a process with environment `env` and working directory `cwd`: a name
// without "/" is searched in the environment's PATH (the usual directories without one), as the
// container's exec does. Absent only when every place it could be is Absent.
Lookup lookup_program(const std::filesystem::path& root, std::string_view program,
                      const std::vector<std::string>& env, std::string_view cwd,
                      const std::vector<std::string>& mount_points);

}  // namespace vorn::runtime
