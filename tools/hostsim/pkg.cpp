// pkg and chflags for the image builder. `pkg install` unpacks <state>/pkgrepo/NAME.tar into the
// root directory with Debian's tar and leaves the repository catalogue and the package cache
// behind, as the real tool does; chflags only checks its arguments (Linux has no such flags).
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tools.hpp"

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
  std::ofstream(dir / name) << text;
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
  for (const auto& name : names) {
    const int rc = untar_into(root / "pkgrepo" / (name + ".tar"), rootdir);
    if (rc != 0) return fail(1, fmt::format("pkg: failed to extract {} (tar: {})\n", name, rc));
  }
  leave_file(rootdir / "var/db/pkg/repos", "FreeBSD", "catalogue of " + args[1].substr(4) + "\n");
  leave_file(rootdir / "var/cache/pkg", "packages.txt", "cached\n");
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
