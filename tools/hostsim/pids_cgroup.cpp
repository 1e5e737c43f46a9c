/*
 * Keeps a jail's process limit in the kernel's pids cgroup, working through plain file writes
 * below the controller's mount. jail_cgroup only computes a path and creates nothing; hold_jail
 * makes that directory, sets the limit and moves the processes in. The other calls take the same
 * path, so a caller can store it and later lift the limit, join or remove the directory. No state
 * is kept here between calls.
 */
#include "pids_cgroup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jail.hpp"
#include "vorn-base/unique_fd.hpp"

namespace hostsim::pids {

namespace fs = std::filesystem;

namespace {

constexpr const char* kParent = "vorn-hostsim";

struct Controller {
  fs::path root;
  bool v2 = false;
};

bool has_word(const std::string& list, char separator, const std::string& word) {
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, separator);) {
    if (item == word) return true;
  }
  return false;
}

// The pids controller's mount: a cgroup v1 hierarchy mounted with "pids", else the cgroup2
// tree when its root offers the pids controller.
std::optional<Controller> controller() {
  std::ifstream in("/proc/self/mountinfo");
  std::optional<fs::path> unified;
  for (std::string line; std::getline(in, line);) {
    // The fields before " - " vary in number, so the type and options can only be found by
    // splitting there first.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream left(line.substr(0, dash));
    std::istringstream right(line.substr(dash + 3));
    std::string id, parent, dev, root, point, type, source, options;
    left >> id >> parent >> dev >> root >> point;
    right >> type >> source >> options;
    // A v1 pids hierarchy wins at once, while a cgroup2 mount is only remembered, since a v1 line
    // may still follow it.
    if (type == "cgroup" && has_word(options, ',', "pids")) return Controller{point, false};
    if (type == "cgroup2" && !unified) unified = point;
  }
  if (!unified) return std::nullopt;
  std::ifstream controllers(*unified / "cgroup.controllers");
  std::string offered;
  // If the file cannot be read, the line stays empty and the answer is no controller.
  std::getline(controllers, offered);
  if (!has_word(offered, ' ', "pids")) return std::nullopt;
  return Controller{*unified, true};
}

void write_text(const fs::path& file, const std::string& text) {
  const vorn::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error(errno_message(fmt::format("writing {} to {}", text, file.string())));
  }
}

}  // namespace

// Init 412 with start time 98000 gives <mount>/vorn-hostsim/412-98000; the start time tells a
// reused pid apart.
std::optional<fs::path> jail_cgroup(pid_t init, std::uint64_t init_start) {
  const auto found = controller();
  if (!found) return std::nullopt;
  return found->root / kParent / fmt::format("{}-{}", init, init_start);
}

void hold_jail(const fs::path& cgroup, pid_t init, std::int64_t count) {
  std::error_code ec;
  fs::create_directories(cgroup, ec);
  if (ec) {
    throw std::runtime_error(
        fmt::format("cannot make the pids cgroup {}: {}", cgroup.string(), ec.message()));
  }
  // A cgroup v2 tree hands the controller down level by level.
  if (!fs::exists(cgroup / "pids.max")) {
    // Top down: a level can enable only what its own parent has passed to it, and pids.max appears
    // in the cgroup once its parent enables pids.
    for (const fs::path& level : {cgroup.parent_path().parent_path(), cgroup.parent_path()}) {
      write_text(level / "cgroup.subtree_control", "+pids");
    }
  }
  // One more for the init: a count of 20 writes 21. Set before the moves, so that a process moved
  // in is limited from its first fork there.
  write_text(cgroup / "pids.max", std::to_string(count + 1));
  std::error_code link_error;
  const auto pid_ns = fs::read_symlink(fmt::format("/proc/{}/ns/pid", init), link_error);
  if (link_error) throw std::runtime_error("the jail's init is gone");
  // Twice: a process forked while the first pass moved its parent may have been left behind.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<pid_t> members = pids_in_namespace(pid_ns);
    members.push_back(init);
    for (const pid_t pid : members) {
      // The kernel takes one pid per write here.
      const vorn::UniqueFd fd(::open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      const std::string text = std::to_string(pid);
      if (!fd) throw std::runtime_error(errno_message("opening cgroup.procs"));
      // A process that ended meanwhile (ESRCH) needs no limit.
      if (::write(fd.get(), text.data(), text.size()) < 0 && errno != ESRCH) {
        throw std::runtime_error(
            errno_message(fmt::format("moving {} into its jail's cgroup", pid)));
      }
    }
  }
}

void lift(const fs::path& cgroup) {
  // A cgroup that is already gone has no pids.max and is passed over.
  if (fs::exists(cgroup / "pids.max")) write_text(cgroup / "pids.max", "max");
}

// The kernel reads pid 0 as the writing process itself.
void join(const fs::path& cgroup) { write_text(cgroup / "cgroup.procs", "0"); }

void remove(const fs::path& cgroup) {
  // The last processes leave it as they are reaped, a moment after the jail's end.
  for (int i = 0; i < 100; ++i) {
    // EBUSY means processes remain, so it tries again, 100 times 10 ms apart, about a second in
    // all.
    if (::rmdir(cgroup.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace hostsim::pids
