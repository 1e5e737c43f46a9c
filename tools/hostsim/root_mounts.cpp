#include "root_mounts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "jail.hpp"
#include "tools.hpp"

namespace hostsim {

using vorn::UniqueFd;

namespace {

// The statx mask bit of the mount id no other mount is ever given (Linux 6.8).
#ifndef STATX_MNT_ID_UNIQUE
constexpr unsigned kStatxMntIdUnique = 0x00004000U;
#else
constexpr unsigned kStatxMntIdUnique = STATX_MNT_ID_UNIQUE;
#endif

std::runtime_error mount_failure(const std::string& what) {
  return std::runtime_error(errno_message(what));
}

std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

std::string link_text(int fd) {
  std::string text(4096, '\0');
  const auto n = ::readlinkat(fd, "", text.data(), text.size());
  if (n < 0) throw mount_failure("reading a link");
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// An O_PATH descriptor of `name` in the directory `dir`, the name itself when it is a link.
UniqueFd open_entry(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

void set_attrs(int tree, unsigned attrs, unsigned flags) {
  if (attrs == 0) return;
  mount_attr attr{};
  attr.attr_set = attrs;
  if (::syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | flags, &attr, sizeof attr) != 0) {
    throw mount_failure("setting mount attributes");
  }
}

}  // namespace

UniqueFd open_in_root(int root, const std::string& dest, MissingTarget missing) {
  // Every step opens one name in a directory held open, and ".." goes back to the directory held
  // before: a rename or a new link elsewhere cannot move the walk out of the root.
  std::vector<UniqueFd> walked;
  const auto here = [&] { return walked.empty() ? root : walked.back().get(); };
  const auto parts = path_components(dest);
  std::vector<std::string> pending(parts.rbegin(), parts.rend());  // the next one last
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == "..") {
      if (!walked.empty()) walked.pop_back();
      continue;
    }
    UniqueFd entry = open_entry(here(), part);
    if (!entry && errno == ENOENT && missing != MissingTarget::Refuse) {
      if (pending.empty() && missing == MissingTarget::File) {
        const int made = ::openat(here(), part.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (made >= 0) ::close(made);
      } else {
        ::mkdirat(here(), part.c_str(), 0755);
      }
      entry = open_entry(here(), part);
    }
    if (!entry) throw mount_failure(fmt::format("cannot make mount point {}", dest));
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) throw mount_failure(fmt::format("resolving {}", dest));
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) throw std::runtime_error(fmt::format("too many links in {}", dest));
      const std::string target = link_text(entry.get());
      if (!target.empty() && target[0] == '/') walked.clear();
      const auto link_parts = path_components(target);
      pending.insert(pending.end(), link_parts.rbegin(), link_parts.rend());
      continue;
    }
    if (!pending.empty() && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      throw mount_failure(fmt::format("resolving {}", dest));
    }
    walked.push_back(std::move(entry));
  }
  if (!walked.empty()) return std::move(walked.back());
  UniqueFd top(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) throw mount_failure("opening the root");
  return top;
}

UniqueFd bind_tree(const std::string& source, unsigned attrs) {
  UniqueFd tree(static_cast<int>(
      ::syscall(SYS_open_tree, AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
  if (!tree) throw mount_failure(fmt::format("binding {}", source));
  set_attrs(tree.get(), attrs, 0);
  return tree;
}

UniqueFd new_fs_tree(const char* type, const char* source,
                     const std::vector<std::pair<std::string, std::string>>& params,
                     unsigned attrs) {
  const UniqueFd context(static_cast<int>(::syscall(SYS_fsopen, type, FSOPEN_CLOEXEC)));
  if (!context) throw mount_failure(fmt::format("making a {} file system", type));
  const auto set = [&](const char* key, const char* value) {
    if (::syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_STRING, key, value, 0) != 0) {
      throw mount_failure(fmt::format("{} option {}={}", type, key, value));
    }
  };
  set("source", source);
  for (const auto& [key, value] : params) set(key.c_str(), value.c_str());
  if (::syscall(SYS_fsconfig, context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    throw mount_failure(fmt::format("making a {} file system", type));
  }
  UniqueFd tree(static_cast<int>(::syscall(SYS_fsmount, context.get(), FSMOUNT_CLOEXEC, attrs)));
  if (!tree) throw mount_failure(fmt::format("mounting a {} file system", type));
  return tree;
}

void attach_tree(int tree, int target, const std::string& what) {
  if (::syscall(SYS_move_mount, tree, "", target, "",
                MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
    throw mount_failure(fmt::format("mounting {} on {}", what, path_of_fd(target)));
  }
}

std::string path_of_fd(int fd) {
  std::string text(4096, '\0');
  const auto n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), text.data(), text.size());
  if (n < 0) return "?";
  text.resize(static_cast<std::size_t>(n));
  return text;
}

MountIds mount_ids_of(int fd) {
  MountIds out;
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &st) == 0 &&
      (st.stx_mask & STATX_MNT_ID) != 0) {
    out.listed = st.stx_mnt_id;
  }
  st = {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxMntIdUnique, &st) == 0 &&
      (st.stx_mask & kStatxMntIdUnique) != 0) {
    out.unique = st.stx_mnt_id;
  }
  return out;
}

namespace {

// The global controls of procfs: read-only in a jail. The sysctls, the magic keys, interrupt
// routing, bus devices, and the file systems' own tunables.
constexpr const char* kProcReadOnly[] = {"sys", "sysrq-trigger", "irq", "bus", "fs"};
// What procfs shows of the whole host: covered. Kernel memory, log and symbol pages, the
// kernel's keys and their owners (every key a process of the same uid may view), timers and the
// scheduler's internals, the kernel's allocators, symbols and physical memory map (which tell an
// exploit where the kernel lies), and the host's firmware and disks.
constexpr const char* kProcMasked[] = {
    "kcore",         "kmsg",       "keys",       "key-users",   "timer_list", "sched_debug",
    "latency_stats", "kpagecount", "kpageflags", "kpagecgroup", "slabinfo",   "vmallocinfo",
    "iomem",         "kallsyms",   "acpi",       "scsi",
};

}  // namespace

void confine_procfs(int proc) {
  struct statfs fs {};
  if (::fstatfs(proc, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
    throw std::runtime_error(fmt::format("{} is not a procfs", path_of_fd(proc)));
  }
  for (const char* name : kProcReadOnly) {
    const UniqueFd entry = open_entry(proc, name);
    if (!entry) continue;  // not in this kernel
    UniqueFd tree(static_cast<int>(
        ::syscall(SYS_open_tree, entry.get(), "",
                  OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE)));
    if (!tree) throw mount_failure(fmt::format("binding /proc/{}", name));
    set_attrs(tree.get(),
              MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC,
              AT_RECURSIVE);
    attach_tree(tree.get(), entry.get(), fmt::format("/proc/{}", name));
  }
  // One private file system lends an empty file and an empty directory to every cover.
  const UniqueFd empty = new_fs_tree("tmpfs", "proc-mask", {{"mode", "555"}, {"size", "4k"}}, 0);
  const int file = ::openat(empty.get(), "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (file < 0) throw mount_failure("making the cover of procfs");
  ::close(file);
  if (::mkdirat(empty.get(), "dir", 0555) != 0) throw mount_failure("making the cover of procfs");
  for (const char* name : kProcMasked) {
    const UniqueFd entry = open_entry(proc, name);
    if (!entry) continue;
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) throw mount_failure(fmt::format("/proc/{}", name));
    UniqueFd tree(
        static_cast<int>(::syscall(SYS_open_tree, empty.get(), S_ISDIR(st.st_mode) ? "dir" : "file",
                                   OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
    if (!tree) throw mount_failure(fmt::format("covering /proc/{}", name));
    set_attrs(tree.get(),
              MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, 0);
    attach_tree(tree.get(), entry.get(), fmt::format("/proc/{}", name));
  }
}

namespace {

// The mount table of this process's namespace: mount id -> mount point.
std::map<std::uint64_t, std::string> mount_points_by_id() {
  std::map<std::uint64_t, std::string> out;
  for (auto& m : kernel_mounts()) out[m.id] = std::move(m.point);
  return out;
}

// Detaches the mount `record` names if `point` leads to it now, the path walked without
// following any link (the table's paths have none, so a link on the way was planted since) and
// the mount checked by its ids before it is detached through the descriptor. False when it is
// worth looking again: the path was changed meanwhile, or another mount covers this one (a
// number that now belongs to another mount is done with: that mount is not this jail's).
bool detach_at(const Json& record, const std::string& point) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;  // magic links too
  const UniqueFd fd(
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, point.c_str(), &how, sizeof how)));
  if (!fd) return false;
  const MountIds ids = mount_ids_of(fd.get());
  const auto unique = record.value("mnt_unique", std::uint64_t{0});
  if (ids.listed != record.value("mnt_id", std::uint64_t{0})) return false;
  if (unique != 0 && ids.unique != unique) return true;
  return ::umount2(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), MNT_DETACH) == 0;
}

std::size_t depth_of(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

void detach_recorded_mounts(std::vector<Json> records) {
  // The latest first among mounts at the same depth: a mount over a mount goes before it.
  std::reverse(records.begin(), records.end());
  std::vector<std::string> by_path;
  std::vector<Json> by_id;
  for (auto& r : records) {
    if (r.contains("mnt_id")) {
      by_id.push_back(std::move(r));
    } else {
      by_path.push_back(r.value("path", ""));
    }
  }
  // A process of another jail that shares a volume may rename a mount point while this looks:
  // what did not match is looked for again, a few times.
  for (int round = 0; round < 200 && !by_id.empty(); ++round) {
    const auto table = mount_points_by_id();
    std::vector<std::pair<std::string, Json>> present;
    for (auto& r : by_id) {
      const auto it = table.find(r.value("mnt_id", std::uint64_t{0}));
      if (it != table.end()) present.emplace_back(it->second, std::move(r));
    }
    std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
      return depth_of(a.first) > depth_of(b.first);
    });
    by_id.clear();
    for (auto& [point, r] : present) {
      if (!detach_at(r, point)) by_id.push_back(std::move(r));
    }
    if (!by_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  detach_deepest_first(std::move(by_path));
}

}  // namespace hostsim
