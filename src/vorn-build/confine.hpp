// Work under a stage root as if the root were "/": every symbolic link met on the way is
// resolved inside the root (an absolute target restarts at the root, ".." stops there), and the
// last component of a path is never followed. A base image is outside input, and a link in it
// must never turn a build step into a write on the build host.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/unique_fd.hpp"

namespace vorn::build::confine {

// Links followed while resolving one path before it fails with ELOOP.
inline constexpr int kMaxLinks = 40;

// The root directory itself. Throws std::system_error.
UniqueFd open_root(const std::string& rootfs);

// The directory `rel` inside the root, every component resolved in the root (links included);
// with `create`, missing directories are made (mode 0777 before the umask). Throws
// std::system_error (ENOTDIR, ELOOP, ENOENT...).
UniqueFd open_dir(int root, std::string_view rel, bool create);

// The resolved parent directory of `rel` and its final name (empty when `rel` names the root).
struct Parent {
  UniqueFd dir;
  std::string name;
};
Parent open_parent(int root, std::string_view rel, bool create);

// The metadata of `rel` itself (a final link is not followed); nothing when it is absent or
// cannot be reached.
std::optional<struct stat> lstat_in(int root, std::string_view rel);

// Removes `rel` and everything under it, without following any link; absent is no error.
void remove_all_in(int root, std::string_view rel);

// Copies the file or tree `source` (a host path outside any stage root) into the directory
// `into` under `name`, as `cp -Rp` would copy it but never through a link at the destination:
// contents, permission bits, owners and times kept, links copied as links, fifos, devices and
// sockets made anew, directories merged; an existing file or link at the destination is
// replaced, a directory onto a non-directory (or the reverse) fails.
void copy_node(const std::string& source, int into, const std::string& name);
// Copies the contents of the directory `source` into the directory `into` and gives `into`
// the source directory's owner, permission bits and times (what `cp -Rp source/. into` does).
void copy_contents(const std::string& source, int into);

}  // namespace vorn::build::confine
