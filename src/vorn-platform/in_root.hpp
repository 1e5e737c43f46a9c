// Opening a path inside a directory tree as if that directory were the file-system root: the
// files a daemon writes into a container's root file system must stay inside it, whatever
// symbolic links the image put there. Every component is opened without following links; a link
// is read and its target walked in its place (an absolute target from the tree's root, ".." never
// above it), at most 40 links per resolution, as the kernel allows.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vorn::platform {

inline constexpr int kMaxSymlinks = 40;

// Opens `relative` (a path inside `root`; a leading "/" also counts from `root`) with `flags`
// (O_NOFOLLOW and O_CLOEXEC are added) and `mode` for a file it creates. Answers the open
// descriptor, which the caller closes. Throws std::system_error (ELOOP after 40 links).
int open_in_root(const std::filesystem::path& root, const std::filesystem::path& relative,
                 int flags, mode_t mode);

// Creates `relative` and its missing ancestors inside `root` (bits 0777 before the umask); an
// existing directory is fine. Throws std::system_error.
void create_directories_in_root(const std::filesystem::path& root,
                                const std::filesystem::path& relative);

}  // namespace vorn::platform
