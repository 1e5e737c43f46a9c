// The jail's processes. A jail here is a set of Linux namespaces: a shim (a session of its own,
// every inherited descriptor above 2 closed) unshares the pid, UTS and IPC namespaces (and the
// network one for a vnet jail) and forks the jail init, pid 1 of the jail. The init mounts the
// bundle's file systems in the daemon's mount namespace, so `mount -p` and the sweeps see them,
// forks the container process, reaps every process of the jail and records how the container
// process ended. It lives until the jail is deleted: a jail outlives its main process.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "jail.hpp"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void shim_exit(int code) { ::_exit(code); }

std::string errno_message(const std::string& what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

void write_text(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// One line from `fd` (without its line feed); empty at end of file.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    const auto n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

// Closes every descriptor above 2 except `keep` (-1: none).
void close_inherited(int keep) {
  if (keep < 0) {
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    return;
  }
  if (keep > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
}

// A container process starts with the signal state of a fresh jail process.
void default_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
}

// The host pid of the calling process, read through the host's /proc (whose pid namespace is
// the host's, whatever namespace the caller is in).
pid_t host_pid_of_self() {
  char buf[32] = {};
  const auto n = ::readlink("/proc/self", buf, sizeof buf - 1);
  if (n <= 0) return -1;
  return static_cast<pid_t>(std::stol(std::string(buf, static_cast<std::size_t>(n))));
}

void write_exit_record(const fs::path& root, pid_t pid, std::uint64_t start, int status) {
  Json record = Json::object();
  if (WIFEXITED(status)) {
    record["code"] = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    record["signal"] = WTERMSIG(status);
  }
  std::error_code ec;
  fs::create_directories(root / "exits", ec);
  const fs::path target = exit_record_path(root, pid, start);
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << record.dump() << '\n';
  }
  fs::rename(tmp, target, ec);
}

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// `dest` (an absolute path inside the container) as a host path below `rootfs`, each symbolic
// link followed as if `rootfs` were "/"; components that do not exist yet are kept as named.
fs::path resolve_in_rootfs(const fs::path& rootfs, const std::string& dest) {
  const auto parts = split_components(dest);
  std::vector<std::string> pending(parts.rbegin(), parts.rend());
  // `pending` holds the components still to walk, the next one last.
  std::vector<std::string> done;
  int links = 0;
  bool missing = false;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    if (missing) continue;
    fs::path here = rootfs;
    for (const auto& d : done) here /= d;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > 40) throw std::runtime_error(fmt::format("too many links in {}", dest));
    char target[4096];
    const auto n = ::readlink(here.c_str(), target, sizeof target - 1);
    if (n < 0) throw std::runtime_error(errno_message("readlink " + here.string()));
    const std::string link(target, static_cast<std::size_t>(n));
    done.pop_back();
    if (!link.empty() && link[0] == '/') done.clear();
    const auto link_parts = split_components(link);
    pending.insert(pending.end(), link_parts.rbegin(), link_parts.rend());
  }
  fs::path out = rootfs;
  for (const auto& d : done) out /= d;
  return out;
}

std::vector<std::string> options_of(const Json& mount) {
  std::vector<std::string> out;
  if (mount.contains("options")) {
    for (const auto& o : mount.at("options")) out.push_back(o.get<std::string>());
  }
  return out;
}

bool has_option(const std::vector<std::string>& options, const std::string& name) {
  return std::find(options.begin(), options.end(), name) != options.end();
}

void make_node(const fs::path& dir, const char* name, unsigned major, unsigned minor) {
  const fs::path path = dir / name;
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) {
    throw std::runtime_error(errno_message("mknod " + path.string()));
  }
  ::chmod(path.c_str(), 0666);
}

void sys_mount(const std::string& source, const fs::path& target, const char* type,
               unsigned long flags, const std::string& data) {
  if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
      0) {
    throw std::runtime_error(
        errno_message(fmt::format("mounting {} on {}", source, target.string())));
  }
}

// Mounts one OCI mount and answers its record in FreeBSD form.
Json mount_one(const fs::path& rootfs, const fs::path& bundle, const Json& mount,
               const std::string& owner) {
  const std::string type = mount.value("type", "");
  std::string source = mount.value("source", "");
  const auto options = options_of(mount);
  const bool ro = has_option(options, "ro");
  const fs::path target = resolve_in_rootfs(rootfs, mount.value("destination", ""));
  if (type == "nullfs" && !source.empty() && source[0] != '/') source = (bundle / source).string();
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    if (type == "nullfs" && !fs::is_directory(source, ec)) {
      fs::create_directories(target.parent_path(), ec);
      std::ofstream(target).close();
    } else {
      fs::create_directories(target, ec);
    }
    if (!fs::exists(target)) {
      throw std::runtime_error(fmt::format("cannot make mount point {}", target.string()));
    }
  }
  std::string fstab_source = type;
  std::vector<std::string> fstab_options{ro ? "ro" : "rw"};
  if (type == "nullfs") {
    sys_mount(source, target, nullptr, MS_BIND, "");
    if (ro) sys_mount("none", target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, "");
    fstab_source = source;
  } else if (type == "tmpfs") {
    std::string data;
    for (const auto& o : options) {
      if (o.rfind("mode=", 0) == 0 || o.rfind("size=", 0) == 0) {
        data += (data.empty() ? "" : ",") + o;
        fstab_options.push_back(o);
      }
    }
    sys_mount("tmpfs", target, "tmpfs", ro ? MS_RDONLY : 0, data);
  } else if (type == "linprocfs") {
    sys_mount("proc", target, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
  } else if (type == "linsysfs") {
    sys_mount("sysfs", target, "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    fstab_options = {"ro"};
  } else if (type == "devfs") {
    sys_mount("devfs", target, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755");
    make_node(target, "null", 1, 3);
    make_node(target, "zero", 1, 5);
    make_node(target, "full", 1, 7);
    make_node(target, "random", 1, 8);
    make_node(target, "urandom", 1, 9);
    make_node(target, "tty", 5, 0);
    fs::create_directories(target / "shm");
    ::chmod((target / "shm").c_str(), 01777);
    for (const auto& o : options) {
      if (o.rfind("ruleset=", 0) == 0) fstab_options.push_back(o);
    }
  } else if (type == "fdescfs") {
    sys_mount("fdescfs", target, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755");
    for (int fd = 0; fd <= 2; ++fd) {
      const fs::path link = target / std::to_string(fd);
      if (::symlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link.c_str()) != 0) {
        throw std::runtime_error(errno_message("symlink " + link.string()));
      }
    }
  } else {
    throw std::runtime_error(fmt::format("unsupported mount type {}", Json(type).dump()));
  }
  std::string joined;
  for (const auto& o : fstab_options) joined += (joined.empty() ? "" : ",") + o;
  return Json{{"source", fstab_source},
              {"path", target.string()},
              {"fstype", type},
              {"options", joined},
              {"owner", owner}};
}

void record_mounts(const fs::path& root, const Json& records) {
  StateLock lock(root);
  Json all = read_state(root, "mounts", Json::array());
  for (const auto& r : records) all.push_back(r);
  write_state(root, "mounts", all);
}

void bring_loopback_up() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) throw std::runtime_error(errno_message("socket"));
  struct ifreq req {};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFFLAGS, &req) != 0 ||
      (req.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(sock, SIOCSIFFLAGS, &req) != 0)) {
    const std::string err = errno_message("bringing lo up");
    ::close(sock);
    throw std::runtime_error(err);
  }
  ::close(sock);
}

std::string env_path(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) return e.substr(5);
  }
  return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

// In the jail's root: working directory, groups, ids and environment of the OCI process
// record, then execve of args[0] on the process's own PATH. 127 when the program is missing.
[[noreturn]] void exec_process(const Json& process) {
  default_signals();
  std::vector<std::string> args;
  for (const auto& a : process.value("args", Json::array())) args.push_back(a.get<std::string>());
  std::vector<std::string> env;
  for (const auto& e : process.value("env", Json::array())) env.push_back(e.get<std::string>());
  if (args.empty()) {
    write_text(2, "ocijail: exec: the process has no arguments\n");
    shim_exit(127);
  }
  const std::string cwd = process.value("cwd", "/");
  if (::chdir(cwd.empty() ? "/" : cwd.c_str()) != 0) {
    write_text(2, fmt::format("ocijail: {}\n", errno_message("chdir " + cwd)));
    shim_exit(1);
  }
  if (process.contains("user")) {
    const Json& user = process.at("user");
    std::vector<gid_t> groups;
    for (const auto& g : user.value("additionalGids", Json::array())) {
      groups.push_back(g.get<gid_t>());
    }
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.value("gid", 0U)) != 0 ||
        ::setuid(user.value("uid", 0U)) != 0) {
      write_text(2, fmt::format("ocijail: {}\n", errno_message("setting the user")));
      shim_exit(1);
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (args[0].find('/') != std::string::npos) {
    ::execve(args[0].c_str(), argv.data(), envp.data());
  } else {
    std::stringstream dirs(env_path(env));
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + args[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        ::execve(candidate.c_str(), argv.data(), envp.data());
      }
    }
    errno = ENOENT;
  }
  write_text(2, fmt::format("ocijail: exec: {}\n", errno_message(args[0])));
  shim_exit(127);
}

// The container process: a slave copy of the mount namespace, the host pid reported, a wait
// for `start`, then the jail's root as "/" and the configured process.
[[noreturn]] void run_container(const JailLaunch& launch, const fs::path& rootfs, int report) {
  try {
    if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error(errno_message("unshare"));
    sys_mount("none", "/", nullptr, MS_REC | MS_SLAVE, "");
    // Opened before the report, so `start` always finds a reader.
    const fs::path fifo = launch.state_dir / "start.fifo";
    const int start_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (start_fd < 0) throw std::runtime_error(errno_message("opening " + fifo.string()));
    const pid_t self = host_pid_of_self();
    const auto start = start_time_of(self);
    write_text(report, fmt::format("ok {} {}\n", self, start.value_or(0)));
    ::close(report);
    struct pollfd wait_start {
      start_fd, POLLIN, 0
    };
    while (::poll(&wait_start, 1, -1) < 0 && errno == EINTR) {
    }
    char byte = 0;
    if (::read(start_fd, &byte, 1) != 1) shim_exit(1);  // start never came
    ::close(start_fd);
    sys_mount(rootfs.string(), rootfs, nullptr, MS_BIND | MS_REC, "");
    if (launch.config.value("root", Json::object()).value("readonly", false)) {
      sys_mount("none", rootfs, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, "");
    }
    if (::chdir(rootfs.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
        ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) {
      throw std::runtime_error(errno_message("entering the root file system"));
    }
  } catch (const std::exception& e) {
    write_text(report, fmt::format("error {}\n", e.what()));
    write_text(2, fmt::format("ocijail: {}\n", e.what()));
    shim_exit(1);
  }
  exec_process(launch.config.value("process", Json::object()));
}

// pid 1 of the jail.
[[noreturn]] void run_init(const JailLaunch& launch, int report) {
  fs::path rootfs = launch.config.value("root", Json::object()).value("path", "");
  if (rootfs.is_relative()) rootfs = launch.bundle / rootfs;
  Json records = Json::array();
  std::optional<std::string> net_pin;
  pid_t child = 0;
  std::string child_report;
  try {
    if (launch.config.contains("hostname")) {
      const std::string name = launch.config.at("hostname").get<std::string>();
      if (::sethostname(name.data(), name.size()) != 0) {
        throw std::runtime_error(errno_message("sethostname"));
      }
    }
    if (launch.vnet) {
      bring_loopback_up();
      const fs::path pin = launch.root / "jails" / std::to_string(launch.jid) / "net";
      fs::create_directories(pin.parent_path());
      std::ofstream(pin).close();
      sys_mount("/proc/self/ns/net", pin, nullptr, MS_BIND, "");
      net_pin = pin.string();
    }
    if (!fs::is_directory(rootfs)) {
      throw std::runtime_error(
          fmt::format("root file system {} is not a directory", rootfs.string()));
    }
    for (const auto& mount : launch.config.value("mounts", Json::array())) {
      records.push_back(mount_one(rootfs, launch.bundle, mount, launch.id));
    }
    record_mounts(launch.root, records);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error(errno_message("pipe"));
    child = ::fork();
    if (child < 0) throw std::runtime_error(errno_message("fork"));
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::close(report);
      run_container(launch, rootfs, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    child_report = read_line(pipe_fds[0]);
    ::close(pipe_fds[0]);
    if (child_report.rfind("ok ", 0) != 0) {
      throw std::runtime_error(child_report.empty() ? "the container process ended at once"
                                                    : child_report.substr(6));
    }
  } catch (const std::exception& e) {
    if (child > 0) ::kill(child, SIGKILL);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      ::umount2(it->at("path").get<std::string>().c_str(), MNT_DETACH);
    }
    unmount_owned(launch.root, launch.id);
    if (net_pin) ::umount2(net_pin->c_str(), MNT_DETACH);
    write_text(report, fmt::format("error {}\n", e.what()));
    shim_exit(1);
  }
  std::istringstream fields(child_report.substr(3));
  pid_t host_pid = 0;
  std::uint64_t start = 0;
  fields >> host_pid >> start;
  write_text(report, fmt::format("ok {} {} {} {}\n", host_pid, start, host_pid_of_self(),
                                 net_pin.value_or("-")));
  ::close(report);
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done == child) write_exit_record(launch.root, host_pid, start, status);
    if (done < 0 && errno == ECHILD) ::pause();
  }
}

// Forks a shim in a session of its own that reports on a pipe: in the shim `fd` is the write
// end, in the caller the read end. Answers fork's result.
pid_t fork_reporting_shim(int& fd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(errno_message("pipe"));
  const pid_t shim = ::fork();
  if (shim < 0) throw std::runtime_error(errno_message("fork"));
  ::close(report[shim == 0 ? 0 : 1]);
  fd = report[shim == 0 ? 1 : 0];
  if (shim == 0) ::setsid();
  return shim;
}

}  // namespace

std::optional<std::uint64_t> start_time_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i < 22; ++i) rest >> field;
  std::uint64_t start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

namespace {

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 'X' once the process is gone.
char proc_stat_state(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return 'X';
  return text[paren + 2];
}

}  // namespace

bool process_alive(pid_t pid, std::uint64_t start) {
  const char state = proc_stat_state(pid);
  if (state == 'Z' || state == 'X') return false;
  return start_time_of(pid) == start;
}

fs::path exit_record_path(const fs::path& root, pid_t pid, std::uint64_t start) {
  return root / "exits" / fmt::format("{}-{}.json", pid, start);
}

void unmount_owned(const fs::path& root, const std::string& owner) {
  StateLock lock(root);
  Json all = read_state(root, "mounts", Json::array());
  Json kept = Json::array();
  std::vector<std::string> paths;
  for (const auto& r : all) {
    if (r.value("owner", "") == owner) {
      paths.push_back(r.value("path", ""));
    } else {
      kept.push_back(r);
    }
  }
  detach_deepest_first(std::move(paths));
  write_state(root, "mounts", kept);
}

void detach_deepest_first(std::vector<std::string> paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& p : paths) ::umount2(p.c_str(), MNT_DETACH);
}

std::vector<pid_t> pids_in_namespace(const fs::path& pid_ns) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "ns/pid", link_ec) != pid_ns || link_ec) continue;
    // A zombie keeps its namespace until its parent reaps it; a killed jail init is reparented
    // to this machine's pid 1, which may reap only every few seconds. It runs nothing any more.
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (proc_stat_state(pid) == 'Z') continue;
    out.push_back(pid);
  }
  return out;
}

Launched launch_jail(const JailLaunch& launch) {
  int report = -1;
  const pid_t shim = fork_reporting_shim(report);
  if (shim == 0) {
    close_inherited(report);
    int flags = CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWIPC;
    if (launch.vnet) flags |= CLONE_NEWNET;
    if (::unshare(flags) != 0) {
      write_text(report, fmt::format("error {}\n", errno_message("unshare")));
      shim_exit(1);
    }
    const pid_t init = ::fork();
    if (init < 0) {
      write_text(report, fmt::format("error {}\n", errno_message("fork")));
      shim_exit(1);
    }
    if (init == 0) run_init(launch, report);
    shim_exit(0);
  }
  int status = 0;
  while (::waitpid(shim, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string line = read_line(report);
  ::close(report);
  if (line.rfind("ok ", 0) != 0) {
    throw std::runtime_error(line.empty() ? "the jail init ended before reporting"
                                          : line.substr(6));
  }
  std::istringstream fields(line.substr(3));
  Launched out;
  std::string pin;
  fields >> out.pid >> out.start >> out.init_pid >> pin;
  if (pin != "-") out.net_pin = pin;
  return out;
}

namespace {

// Descriptors of the namespaces of `pid`, in the order they are entered.
std::vector<std::pair<int, int>> open_namespaces(pid_t pid) {
  std::vector<std::pair<int, int>> out;
  for (const auto& [name, type] : std::vector<std::pair<const char*, int>>{{"pid", CLONE_NEWPID},
                                                                           {"ipc", CLONE_NEWIPC},
                                                                           {"uts", CLONE_NEWUTS},
                                                                           {"net", CLONE_NEWNET},
                                                                           {"mnt", CLONE_NEWNS}}) {
    const int fd = ::open(fmt::format("/proc/{}/ns/{}", pid, name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      for (auto& [open_fd, t] : out) ::close(open_fd);
      throw std::runtime_error(errno_message(fmt::format("opening the {} namespace", name)));
    }
    out.emplace_back(fd, type);
  }
  return out;
}

// In a child of a process that has entered the jail's pid namespace: the other namespaces, then
// the process.
[[noreturn]] void enter_and_exec(const std::vector<std::pair<int, int>>& namespaces,
                                 const Json& process) {
  for (std::size_t i = 1; i < namespaces.size(); ++i) {
    if (::setns(namespaces[i].first, namespaces[i].second) != 0) {
      write_text(2, fmt::format("ocijail: {}\n", errno_message("setns")));
      shim_exit(1);
    }
  }
  exec_process(process);
}

}  // namespace

int exec_in_jail(const fs::path&, pid_t pid, const Json& process) {
  const auto namespaces = open_namespaces(pid);
  // Only the child belongs in the jail's pid namespace: every later child of ocijail (the leak
  // checker's tracer among them) stays in ours.
  const int own = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  if (own < 0 || ::setns(namespaces[0].first, CLONE_NEWPID) != 0) {
    throw std::runtime_error(errno_message("setns pid"));
  }
  const pid_t child = ::fork();
  ::setns(own, CLONE_NEWPID);
  ::close(own);
  if (child < 0) throw std::runtime_error(errno_message("fork"));
  if (child == 0) enter_and_exec(namespaces, process);
  for (auto& [fd, type] : namespaces) ::close(fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

pid_t exec_in_jail_detached(const fs::path& root, pid_t pid, const Json& process) {
  const auto namespaces = open_namespaces(pid);
  int report = -1;
  const pid_t shim = fork_reporting_shim(report);
  if (shim == 0) {
    if (::setns(namespaces[0].first, CLONE_NEWPID) != 0) {
      write_text(report, "error setns\n");
      shim_exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report);
      enter_and_exec(namespaces, process);
    }
    for (auto& [fd, type] : namespaces) ::close(fd);
    if (child < 0) {
      write_text(report, "error fork\n");
      shim_exit(1);
    }
    // Read while the child cannot be reaped yet: /proc keeps a zombie's start time.
    const auto start = start_time_of(child);
    write_text(report, fmt::format("ok {}\n", child));
    ::close(report);
    close_inherited(-1);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (start) write_exit_record(root, child, *start, status);
    shim_exit(0);
  }
  for (auto& [fd, type] : namespaces) ::close(fd);
  const std::string line = read_line(report);
  ::close(report);
  if (line.rfind("ok ", 0) != 0) throw std::runtime_error("the exec shim failed: " + line);
  return static_cast<pid_t>(std::stol(line.substr(3)));
}

}  // namespace hostsim
