// pkg and chflags for the image builder. `pkg install` unpacks <state>/pkgrepo/NAME.tar into the
// root directory and leaves the repository catalogue and the package cache behind, as the real
// tool does; chflags only checks its arguments (Linux has no such flags). The root is outside
// input (a base image): every path pkg writes is resolved inside it, so no link in it can lead a
// write to the host. Debian's tar unpacks into a fresh directory of pkg's own, and a child
// confined to the root (chroot) copies that tree in.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "tools.hpp"
#include "vorn-base/file.hpp"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

// Debian's tar -xpf <archive> -C <dir>; the exit status, or -1 when it could not run.
int untar_into(const fs::path& archive, const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execl("/bin/tar", "tar", "-xpf", archive.c_str(), "-C", dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void leave_file(const fs::path& dir, const std::string& name, const std::string& text) {
  fs::create_directories(dir);
  (void)vorn::write_file(dir / name, text, vorn::Durability::none);
}

[[noreturn]] void copy_failed(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Copies the entries of the directory `from` (a descriptor outside the root) to `to`, a path
// seen from inside the root the caller is confined to. An existing link or file at a name is
// replaced; an existing directory (or a link to one, resolved inside the root) is merged into.
void copy_tree_into(int from, const std::string& to) {
  const int listing = ::dup(from);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) copy_failed("reading the package");
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) copy_failed(name);
    const std::string dest = to + "/" + name;
    struct stat there {};
    const bool exists = ::lstat(dest.c_str(), &there) == 0;
    if (S_ISDIR(st.st_mode)) {
      struct stat target {};
      if (!(::stat(dest.c_str(), &target) == 0 && S_ISDIR(target.st_mode))) {
        if (exists) ::unlink(dest.c_str());
        if (::mkdir(dest.c_str(), st.st_mode & 07777) != 0) copy_failed("mkdir " + dest);
      }
      const int sub = ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) copy_failed(name);
      copy_tree_into(sub, dest);
      ::close(sub);
      ::chown(dest.c_str(), st.st_uid, st.st_gid);
      ::chmod(dest.c_str(), st.st_mode & 07777);
      continue;
    }
    if (exists && !S_ISDIR(there.st_mode)) ::unlink(dest.c_str());
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const auto n = ::readlinkat(from, name.c_str(), target.data(), target.size());
      if (n < 0) copy_failed(name);
      target.resize(static_cast<std::size_t>(n));
      if (::symlink(target.c_str(), dest.c_str()) != 0) copy_failed("symlink " + dest);
      ::lchown(dest.c_str(), st.st_uid, st.st_gid);
    } else if (S_ISREG(st.st_mode)) {
      const int in = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (in < 0) copy_failed(name);
      const int out =
          ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out < 0) copy_failed("creating " + dest);
      char buf[65536];
      for (;;) {
        const auto got = ::read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) copy_failed(name);
        if (got == 0) break;
        if (::write(out, buf, static_cast<std::size_t>(got)) != got) copy_failed(dest);
      }
      ::fchown(out, st.st_uid, st.st_gid);
      ::fchmod(out, st.st_mode & 07777);
      ::close(in);
      ::close(out);
    }
  }
}

// In a child confined to `rootdir`: the unpacked packages under `unpacked`, then the catalogue
// and the cache. Answers the error text, empty on success.
std::string install_confined(const fs::path& unpacked, const fs::path& rootdir,
                             const std::string& abi) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return std::strerror(errno);
  if (pid == 0) {
    ::close(report[0]);
    std::string error;
    try {
      const int from = ::open(unpacked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (from < 0) copy_failed(unpacked.string());
      if (::chroot(rootdir.c_str()) != 0 || ::chdir("/") != 0) copy_failed(rootdir.string());
      copy_tree_into(from, "");
      leave_file("/var/db/pkg/repos", "FreeBSD", "catalogue of " + abi + "\n");
      leave_file("/var/cache/pkg", "packages.txt", "cached\n");
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) (void)!::write(report[1], error.data(), error.size());
    ::_exit(error.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string error;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    error.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) error = "copy ended";
  return error;
}

}  // namespace

Outcome run_pkg(const fs::path& root, const std::vector<std::string>& args) {
  // pkg -o ABI=<abi> --rootdir <dir> install -y <name>...
  if (args.size() < 7 || args[0] != "-o" || !args[1].starts_with("ABI=") || args[1].size() == 4 ||
      args[2] != "--rootdir" || args[3].empty() || args[4] != "install" || args[5] != "-y") {
    return unsupported("pkg", args);
  }
  const fs::path rootdir = args[3];
  const std::vector<std::string> names(args.begin() + 6, args.end());
  for (const auto& name : names) {
    if (name.empty() || name.find('/') != std::string::npos ||
        !fs::is_regular_file(root / "pkgrepo" / (name + ".tar"))) {
      return fail(1, fmt::format("pkg: No packages available to install matching '{}' have "
                                 "been found in the repositories\n",
                                 name));
    }
  }
  std::string unpack_dir = (fs::temp_directory_path() / "vorn-pkg.XXXXXX").string();
  if (::mkdtemp(unpack_dir.data()) == nullptr) {
    return fail(1, fmt::format("pkg: {}: {}\n", unpack_dir, std::strerror(errno)));
  }
  std::string error;
  for (const auto& name : names) {
    const int rc = untar_into(root / "pkgrepo" / (name + ".tar"), unpack_dir);
    if (rc != 0) {
      error = fmt::format("failed to extract {} (tar: {})", name, rc);
      break;
    }
  }
  if (error.empty()) {
    error = install_confined(unpack_dir, rootdir, args[1].substr(4));
    if (!error.empty()) error = "installing into " + rootdir.string() + ": " + error;
  }
  std::error_code ec;
  fs::remove_all(unpack_dir, ec);
  if (!error.empty()) return fail(1, "pkg: " + error + "\n");
  std::string out;
  for (const auto& name : names) out += fmt::format("Installing {}...\n", name);
  return ok(out);
}

Outcome run_chflags(const fs::path&, const std::vector<std::string>& args) {
  if (args.size() != 3 || args[0] != "-R" || args[1] != "noschg" || args[2].empty()) {
    return unsupported("chflags", args);
  }
  if (!fs::exists(fs::symlink_status(args[2]))) {
    return fail(1, fmt::format("chflags: {}: No such file or directory\n", args[2]));
  }
  return ok();
}

}  // namespace hostsim
