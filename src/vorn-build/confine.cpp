/*
 * Resolves paths one component at a time from an open root directory, and copies or deletes trees
 * through calls relative to open directories. The walk in open_dir carries the rest: open_parent
 * uses it for all but the final name, and lstat_in and remove_all_in act on the directory and name
 * that it yields. The copy functions do no such resolving; they expect a destination descriptor
 * that is already open, and recurse through copy_at and copy_children. Errors travel as
 * std::system_error carrying the errno value and a path, except in lstat_in, which turns them into
 * an empty result.
 */
#include "vorn-build/confine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <system_error>
#include <vector>

#include "vorn-base/file.hpp"
#include "vorn-base/unique_fd.hpp"

namespace vorn::build::confine {

namespace {

[[noreturn]] void fail_errno(int err, const std::string& what) {
  throw std::system_error(err, std::system_category(), what);
}
// Reads errno on entry, so it has to follow the failed call directly; a library call in between
// may overwrite the value.
[[noreturn]] void fail_errno(const std::string& what) { fail_errno(errno, what); }

// Empty parts vanish, so "/a//b/" gives a and b, and "" or "/" gives nothing. "." and ".." are
// kept, since their meaning depends on where the walk stands.
std::deque<std::string> path_components(std::string_view path) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string read_link(int dir, const std::string& name, const std::string& what) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) fail_errno(what);
    // readlinkat cuts a long target without an error and adds no terminator. A result that fills
    // the buffer may be cut, so a target of exactly 256 bytes is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// O_NOFOLLOW makes this fail if the name has become a link since the caller examined it.
int open_child_dir(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct DirClose {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

std::vector<std::string> names_in(int dir, const std::string& what) {
  // Opens the directory afresh instead of duplicating the descriptor: a duplicate would share its
  // read position with the caller's.
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail_errno(what);
  std::unique_ptr<DIR, DirClose> d(::fdopendir(fd.get()));
  if (!d) fail_errno(what);
  fd.release();  // the directory stream owns it now
  // The whole list is gathered before returning, so callers can delete or create entries without
  // disturbing a running directory read.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) fail_errno(what);
      return names;
    }
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

// Works depth first, because a directory can only be removed once it is empty. A link is unlinked
// itself and its target stays. A name that is already gone counts as removed.
void remove_tree_at(int dir, const std::string& name, const std::string& what) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail_errno(what);
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd child(open_child_dir(dir, name));
    if (child.get() < 0) fail_errno(what);
    for (const auto& n : names_in(child.get(), what)) {
      remove_tree_at(child.get(), n, what + "/" + n);
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) fail_errno(what);
  } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    fail_errno(what);
  }
}

// Owner, then permission bits (a change of owner clears set-id bits), then times.
void keep_attributes(int dir, const std::string& name, const struct stat& st,
                     const std::string& what) {
  const bool link = S_ISLNK(st.st_mode);
  if (::fchownat(dir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    fail_errno(what);
  }
  // Links are left out because fchmodat without flags would change the link's target. The mask
  // 07777 keeps the set-id and sticky bits along with the permissions.
  if (!link && ::fchmodat(dir, name.c_str(), st.st_mode & 07777, 0) != 0) fail_errno(what);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(what);
}

void copy_bytes(FileReader& from, int to, const std::string& what) {
  for (;;) {
    // With a null offset, sendfile reads from the descriptor's own position and advances it, so
    // each round continues where the last one ended; 0 means end of file.
    const ssize_t n = ::sendfile(to, from.descriptor(), nullptr, 1 << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel or this pair of files does not support sendfile, so the plain read and write
      // loop below takes over.
      if (errno == EINVAL || errno == ENOSYS) break;
      fail_errno(what);
    }
    if (n == 0) return;
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto n = from.read(std::span(buf));
    if (!n) fail_errno(n.error().value(), what);
    if (*n == 0) return;
    if (const auto error = write_all(to, std::string_view(buf.data(), *n))) {
      fail_errno(error.value(), what);
    }
  }
}

void copy_at(int sdir, const std::string& sname, const std::string& spath, int ddir,
             const std::string& dname, const std::string& dpath);

// The descriptors decide what is read and written; the two path strings only serve error messages.
void copy_children(int sfd, const std::string& spath, int dfd, const std::string& dpath) {
  for (const auto& n : names_in(sfd, spath)) {
    copy_at(sfd, n, spath + "/" + n, dfd, n, dpath + "/" + n);
  }
}

void copy_at(int sdir, const std::string& sname, const std::string& spath, int ddir,
             const std::string& dname, const std::string& dpath) {
  struct stat st {};
  if (::fstatat(sdir, sname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(spath);
  struct stat existing {};
  // Any failure counts as absent here; a real problem with the destination shows up when the node
  // is created.
  const bool exists = ::fstatat(ddir, dname.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (S_ISDIR(st.st_mode)) {
    if (exists && !S_ISDIR(existing.st_mode)) {
      fail_errno(EEXIST, fmt::format("cannot overwrite non-directory '{}' with directory '{}'",
                                     dpath, spath));
    }
    // Private and writable by its owner while it is being filled; the source's mode comes at the
    // end. A directory that already exists is merged into.
    if (!exists && ::mkdirat(ddir, dname.c_str(), 0700) != 0) fail_errno(dpath);
    UniqueFd sfd(open_child_dir(sdir, sname));
    if (sfd.get() < 0) fail_errno(spath);
    UniqueFd dfd(open_child_dir(ddir, dname));
    if (dfd.get() < 0) fail_errno(dpath);
    copy_children(sfd.get(), spath, dfd.get(), dpath);
    // Comes after the children: creating entries changes the directory's modification time, and a
    // read-only mode set earlier could block them.
    keep_attributes(ddir, dname, st, dpath);
    return;
  }
  if (exists) {
    if (S_ISDIR(existing.st_mode)) {
      fail_errno(EISDIR, fmt::format("cannot overwrite directory '{}' with non-directory '{}'",
                                     dpath, spath));
    }
    // A file or link in the way is replaced, never written through.
    if (::unlinkat(ddir, dname.c_str(), 0) != 0) fail_errno(dpath);
  }
  // Regular files get their bytes and links their target text. The last branch makes fifos,
  // devices and sockets anew from the type bits, where the device number matters only for devices.
  if (S_ISREG(st.st_mode)) {
    auto in = FileReader::open_at(sdir, sname);
    if (!in) fail_errno(in.error().value(), spath);
    UniqueFd out(
        ::openat(ddir, dname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // O_EXCL makes the open fail if something took the name after the unlink, so no foreign file
    // is written into.
    if (out.get() < 0) fail_errno(dpath);
    copy_bytes(*in, out.get(), dpath);
  } else if (S_ISLNK(st.st_mode)) {
    const std::string target = read_link(sdir, sname, spath);
    if (::symlinkat(target.c_str(), ddir, dname.c_str()) != 0) fail_errno(dpath);
  } else if (::mknodat(ddir, dname.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
    fail_errno(dpath);
  }
  keep_attributes(ddir, dname, st, dpath);
}

// Splits a host path into its directory and final name for the *at calls.
std::pair<std::string, std::string> split_host(const std::string& path) {
  // Trailing slashes go first: "/a/b/" gives "/a" and "b", "/a" gives "/" and "a", and a bare "f"
  // gives "." and "f".
  std::string p = path;
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

}  // namespace

UniqueFd open_root(const std::string& rootfs) {
  // A link at the root path itself is followed by the host's rules; confinement begins below the
  // descriptor returned here.
  UniqueFd fd(::open(rootfs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail_errno(rootfs);
  return fd;
}

// Keeps a queue of components still to visit. For "a/l/b" where l links to "/c", the walk enters
// a, meets l, returns to the root and goes on with c and b. Were the target "../c", it would step
// out of a and reach the same place.
UniqueFd open_dir(int root, std::string_view rel, bool create) {
  std::deque<std::string> todo = path_components(rel);
  // The directories from the root down to the current one, so ".." can step back.
  std::vector<UniqueFd> chain;
  // A duplicate, so the caller keeps its own descriptor open and an empty path returns a separate
  // handle on the root.
  chain.emplace_back(::dup(root));
  if (chain.back().get() < 0) fail_errno(std::string(rel));
  int links = 0;
  const std::string what(rel);
  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      // At the root the step is dropped, just as ".." in "/" stays there.
      if (chain.size() > 1) chain.pop_back();
      continue;
    }
    const int cur = chain.back().get();
    struct stat st {};
    if (::fstatat(cur, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) fail_errno(what);
      // Another process may create the name first, so EEXIST is accepted; the second stat then
      // shows what is really there, and a link goes through the same resolution.
      if (::mkdirat(cur, c.c_str(), 0777) != 0 && errno != EEXIST) fail_errno(what);
      if (::fstatat(cur, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(what);
    }
    if (S_ISLNK(st.st_mode)) {
      // The count covers the whole path, not one component: 40 links pass and the 41st fails,
      // which also ends a link that points to itself.
      if (++links > kMaxLinks) fail_errno(ELOOP, what);
      const std::string target = read_link(cur, c, what);
      // An absolute target drops everything but the root. A relative one continues from the
      // directory holding the link, which is still last in the chain.
      if (target.starts_with('/')) chain.resize(1);
      auto parts = path_components(target);
      // The target's parts go in front of the remaining components, so they are resolved first and
      // under the same rules.
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) fail_errno(ENOTDIR, what);
    UniqueFd next(open_child_dir(cur, c));
    if (next.get() < 0) fail_errno(what);
    chain.push_back(std::move(next));
  }
  return std::move(chain.back());
}

Parent open_parent(int root, std::string_view rel, bool create) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const auto slash = rel.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // "a/b/" gives the directory a and the name b. A single name has the root as its parent, and "/"
  // leaves an empty name.
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  Parent p{open_dir(root, dir, create), std::move(name)};
  if (p.name == "." || p.name == "..") {
    // Such a final name is a directory step: resolve it and stand in for the root case.
    p.dir = open_dir(root, rel, create);
    // An empty name tells callers that dir itself is the node; for "a/." that is a, not just the
    // root.
    p.name.clear();
  }
  return p;
}

std::optional<struct stat> lstat_in(int root, std::string_view rel) {
  try {
    Parent p = open_parent(root, rel, false);
    struct stat st {};
    if (p.name.empty()) {
      if (::fstat(p.dir.get(), &st) != 0) return std::nullopt;
    } else if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
    return st;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void remove_all_in(int root, std::string_view rel) {
  Parent p;
  try {
    p = open_parent(root, rel, false);
  } catch (const std::system_error& e) {
    // A missing parent means the path is absent too. Other failures, such as a file in the middle
    // of the path, still reach the caller.
    if (e.code() == std::errc::no_such_file_or_directory) return;
    throw;
  }
  // With no final name there is nothing to unlink from a parent, so the root is refused with
  // EINVAL.
  if (p.name.empty()) fail_errno(EINVAL, std::string(rel));
  remove_tree_at(p.dir.get(), p.name, std::string(rel));
}

void copy_node(const std::string& source, int into, const std::string& name) {
  const auto [sdir, sname] = split_host(source);
  // Links in the source's parent path are followed, as it is a host path; the final name is not,
  // so a link there is copied as a link.
  UniqueFd sfd(::open(sdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sfd.get() < 0) fail_errno(sdir);
  copy_at(sfd.get(), sname, source, into, name, name);
}

void copy_contents(const std::string& source, int into) {
  UniqueFd sfd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sfd.get() < 0) fail_errno(source);
  struct stat st {};
  // Taken before the children are read, since listing the directory can change its access time.
  if (::fstat(sfd.get(), &st) != 0) fail_errno(source);
  copy_children(sfd.get(), source, into, ".");
  // Applied last, because the copied children change the directory's modification time; "."
  // addresses it through its own descriptor.
  keep_attributes(into, ".", st, ".");
}

}  // namespace vorn::build::confine
