// The jail's processes. A jail here is a set of Linux namespaces: a shim (a session of its own,
// every inherited descriptor above 2 closed) unshares the pid, UTS and IPC namespaces (and the
// network one for a vnet jail) and forks the jail init, pid 1 of the jail. The init mounts the
// bundle's file systems in the daemon's mount namespace, so `mount -p` and the sweeps see them
// (each through descriptors inside the root, root_mounts.hpp), then enters a mount namespace of
// the jail's own and pivots into the jail's root, so nothing seen from inside (/proc/1/root,
// /proc/1/cwd, its command line) leads to the host; there it makes procfs's global controls
// read-only. It forks the container process, keeps only a jail root's powers, becomes
// undumpable, reaps every process of the jail and, when the container process ends, kills every
// other process of the jail before the end is told. Every process the jail runs (the container's
// and each exec's) is under the jail's system call filter (no key store, no user namespace). The
// shim stays outside on the host: it writes the exit records, which the init, inside its root,
// cannot reach. The init lives until the jail is deleted: a jail outlives its main process, its
// processes do not.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/mount.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

#include "jail.hpp"
#include "pids_cgroup.hpp"
#include "root_mounts.hpp"
#include "vorn-base/file.hpp"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void shim_exit(int code) { ::_exit(code); }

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

// The text of a small /proc file; empty when it cannot be read (the process is gone, or is
// being reaped while it is read: ESRCH).
std::string proc_text(const std::string& path) {
  return vorn::read_file(path, 1024 * 1024).value_or(std::string());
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
  // Staged and renamed, unflushed: a reader sees the whole record or none; the simulated host
  // does not outlive a power loss.
  (void)vorn::write_file(target, record.dump() + "\n", vorn::Durability::none,
                         {.staging = target.string() + ".tmp"});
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

void sys_mount(const std::string& source, const fs::path& target, const char* type,
               unsigned long flags, const std::string& data) {
  if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
      0) {
    throw std::runtime_error(
        errno_message(fmt::format("mounting {} on {}", source, target.string())));
  }
}

// A device node of the jail's /dev, made in the detached tree `dev` before it is attached.
void make_node(int dev, const char* name, unsigned major, unsigned minor) {
  if (::mknodat(dev, name, S_IFCHR | 0666, makedev(major, minor)) != 0 ||
      ::fchmodat(dev, name, 0666, 0) != 0) {
    throw std::runtime_error(errno_message(fmt::format("mknod /dev/{}", name)));
  }
}

// Mounts one OCI mount inside the root `root` (a descriptor of the root file system) and answers
// its record in FreeBSD form, with the mount's ids. The target is found and the file system
// attached through descriptors, and each file system is made in full (read-only, populated)
// before it is attached, so no process sees it half made nor can move it elsewhere.
Json mount_one(int root, const fs::path& bundle, const Json& mount, const std::string& owner) {
  const std::string type = mount.value("type", "");
  std::string source = mount.value("source", "");
  const auto options = options_of(mount);
  const bool ro = has_option(options, "ro");
  if (type == "nullfs" && !source.empty() && source[0] != '/') source = (bundle / source).string();
  std::error_code ec;
  const bool file_target = type == "nullfs" && !fs::is_directory(source, ec);
  const vorn::UniqueFd target =
      open_in_root(root, mount.value("destination", ""),
                   file_target ? MissingTarget::File : MissingTarget::Directory);
  std::string fstab_source = type;
  std::vector<std::string> fstab_options{ro ? "ro" : "rw"};
  vorn::UniqueFd tree;
  if (type == "nullfs") {
    tree = bind_tree(source, ro ? MOUNT_ATTR_RDONLY : 0);
    fstab_source = source;
  } else if (type == "tmpfs") {
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& o : options) {
      if (o.rfind("mode=", 0) == 0 || o.rfind("size=", 0) == 0) {
        params.emplace_back(o.substr(0, 4), o.substr(5));
        fstab_options.push_back(o);
      }
    }
    tree = new_fs_tree("tmpfs", "tmpfs", params, ro ? MOUNT_ATTR_RDONLY : 0);
  } else if (type == "linprocfs") {
    tree =
        new_fs_tree("proc", "proc", {}, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  } else if (type == "linsysfs") {
    tree =
        new_fs_tree("sysfs", "sysfs", {},
                    MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
    fstab_options = {"ro"};
  } else if (type == "devfs") {
    tree = new_fs_tree("tmpfs", "devfs", {{"mode", "755"}}, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
    make_node(tree.get(), "null", 1, 3);
    make_node(tree.get(), "zero", 1, 5);
    make_node(tree.get(), "full", 1, 7);
    make_node(tree.get(), "random", 1, 8);
    make_node(tree.get(), "urandom", 1, 9);
    make_node(tree.get(), "tty", 5, 0);
    if (::mkdirat(tree.get(), "shm", 0755) != 0 || ::fchmodat(tree.get(), "shm", 01777, 0) != 0) {
      throw std::runtime_error(errno_message("mkdir /dev/shm"));
    }
    for (const auto& o : options) {
      if (o.rfind("ruleset=", 0) == 0) fstab_options.push_back(o);
    }
  } else if (type == "fdescfs") {
    tree =
        new_fs_tree("tmpfs", "fdescfs", {{"mode", "755"}}, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
      const std::string name = std::to_string(fd);
      if (::symlinkat(fmt::format("/proc/self/fd/{}", fd).c_str(), tree.get(), name.c_str()) != 0) {
        throw std::runtime_error(errno_message("symlink /dev/fd/" + name));
      }
    }
  } else {
    throw std::runtime_error(fmt::format("unsupported mount type {}", Json(type).dump()));
  }
  attach_tree(tree.get(), target.get(), type == "nullfs" ? source : type);
  // Where the mount is now: the walk may have followed links inside the root.
  const MountIds ids = mount_ids_of(tree.get());
  std::string joined;
  for (const auto& o : fstab_options) joined += (joined.empty() ? "" : ",") + o;
  Json record{{"source", fstab_source},
              {"path", path_of_fd(tree.get())},
              {"fstype", type},
              {"options", joined},
              {"owner", owner}};
  if (ids.listed != 0) record["mnt_id"] = ids.listed;
  if (ids.unique != 0) record["mnt_unique"] = ids.unique;
  return record;
}

void record_mounts(const fs::path& root, const std::string& owner, const Json& records) {
  StateLock lock(root);
  Json all = sim::read_owner_mounts(root, owner);
  for (const auto& r : records) all.push_back(r);
  sim::write_owner_mounts(root, owner, all);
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

// What a FreeBSD jail root may do, as Linux capabilities; a jail's processes keep these and no
// other. No mounts (sys_admin), modules, raw devices, clock, ptrace or device nodes, and the
// network only to configure a stack of the jail's own (vnet). setpcap lets a process drop from
// its bounding set, never add. Reading and searching any file of the jail comes with
// dac_override; dac_read_search is left out because on Linux it also grants open_by_handle_at,
// which opens any file of a file system by its handle, whatever the caller's root.
struct JailCapability {
  int cap;
  bool vnet_only;
};
constexpr JailCapability kJailRootCapabilities[] = {
    {CAP_CHOWN, false},      {CAP_DAC_OVERRIDE, false}, {CAP_FOWNER, false},
    {CAP_FSETID, false},     {CAP_KILL, false},         {CAP_SETGID, false},
    {CAP_SETUID, false},     {CAP_SETPCAP, false},      {CAP_NET_BIND_SERVICE, false},
    {CAP_SYS_CHROOT, false}, {CAP_AUDIT_WRITE, false},  {CAP_NET_ADMIN, true},
    {CAP_NET_RAW, true},
};

// Keeps only `mask` of the calling process's capabilities: bounding, permitted, effective; the
// inheritable and ambient sets empty, and no later exec gains any (set-id bits, file
// capabilities). Throws std::runtime_error.
void keep_only_capabilities(std::uint64_t mask) {
  for (int cap = 0; cap < 64; ++cap) {
    if ((mask & (std::uint64_t{1} << cap)) != 0) continue;
    // EINVAL: a number beyond the kernel's last capability.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      throw std::runtime_error(errno_message("dropping a capability"));
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    throw std::runtime_error(errno_message("clearing the ambient capabilities"));
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = static_cast<std::uint32_t>(mask);
  data[1].effective = data[1].permitted = static_cast<std::uint32_t>(mask >> 32);
  if (::syscall(SYS_capset, &header, data) != 0) {
    throw std::runtime_error(errno_message("setting the capabilities"));
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    throw std::runtime_error(errno_message("setting no_new_privs"));
  }
}

// Keeps the calling process from being traced or inspected (its memory, descriptors, root) by
// any process without the host's ptrace power, until its next execve. Throws std::runtime_error.
void make_undumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    throw std::runtime_error(errno_message("making the process not dumpable"));
  }
}

// In the jail's root: the working directory, a jail root's capabilities, the groups and ids of
// the OCI process record, a key store of its own and the system call filter. Throws
// std::runtime_error.
//
// Undumpable from the first step to the execve: once its capabilities are a jail root's, the
// process is a same-uid peer of the jail's own processes, which could otherwise trace it before
// its filter is in place and run it without one. The execve makes the program dumpable again,
// with the filter in place.
void confine_process(const Json& process, bool vnet) {
  make_undumpable();
  const std::string cwd = process.value("cwd", "/");
  if (::chdir(cwd.empty() ? "/" : cwd.c_str()) != 0) {
    throw std::runtime_error(errno_message("chdir " + cwd));
  }
  keep_only_capabilities(jail_capability_mask(vnet));
  if (process.contains("user")) {
    const Json& user = process.at("user");
    std::vector<gid_t> groups;
    for (const auto& g : user.value("additionalGids", Json::array())) {
      groups.push_back(g.get<gid_t>());
    }
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.value("gid", 0U)) != 0 ||
        ::setuid(user.value("uid", 0U)) != 0) {
      throw std::runtime_error(errno_message("setting the user"));
    }
    // A change of ids leaves the process as dumpable as fs.suid_dumpable says, which may be 1.
    make_undumpable();
  }
  // A key store of its own, which no other process searches (ENOSYS: a kernel without keys),
  // then no way to any other: the system call filter keeps the key calls and user namespaces
  // from every process of the jail.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    throw std::runtime_error(errno_message("making the session keyring"));
  }
  install_jail_syscall_filter();
}

// The OCI process record run in the jail: confined (above), its environment, then execve of
// args[0] on the process's own PATH. 127 when the program is missing.
[[noreturn]] void exec_process(const Json& process, bool vnet) {
  default_signals();
  std::vector<std::string> args;
  for (const auto& a : process.value("args", Json::array())) args.push_back(a.get<std::string>());
  std::vector<std::string> env;
  for (const auto& e : process.value("env", Json::array())) env.push_back(e.get<std::string>());
  if (args.empty()) {
    write_text(2, "ocijail: exec: the process has no arguments\n");
    shim_exit(127);
  }
  try {
    confine_process(process, vnet);
  } catch (const std::exception& e) {
    write_text(2, fmt::format("ocijail: {}\n", e.what()));
    shim_exit(1);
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
    // The reason is that of the program found and not run (too long an environment, a bad
    // format), or that there is none on the PATH.
    int reason = ENOENT;
    std::stringstream dirs(env_path(env));
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + args[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        ::execve(candidate.c_str(), argv.data(), envp.data());
        reason = errno;
      }
    }
    errno = reason;
  }
  write_text(2, fmt::format("ocijail: exec: {}\n", errno_message(args[0])));
  shim_exit(127);
}

// The host's /proc, opened before the init leaves the host's root: the container process reads
// its own host pid and start time through it. Closed before anything of the image runs.
struct HostProc {
  int fd = -1;
  pid_t self() const {
    char buf[32] = {};
    const auto n = ::readlinkat(fd, "self", buf, sizeof buf - 1);
    if (n <= 0) return -1;
    return static_cast<pid_t>(std::stol(std::string(buf, static_cast<std::size_t>(n))));
  }
  std::optional<std::uint64_t> start_of(pid_t pid) const {
    const int stat = ::openat(fd, fmt::format("{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (stat < 0) return std::nullopt;
    std::string text(1024, '\0');
    const auto n = ::read(stat, text.data(), text.size());
    ::close(stat);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return start_time_in_stat(text);
  }
};

// The container process: its host pid reported, a wait for `start`, then the configured process.
// It starts in the jail's root already (the init pivoted before forking it).
[[noreturn]] void run_container(const JailLaunch& launch, const HostProc& host, int start_fd,
                                int report) {
  const pid_t self = host.self();
  const auto start = host.start_of(self);
  ::close(host.fd);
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
  exec_process(launch.config.value("process", Json::object()), launch.vnet);
}

// The argument and environment areas of the calling process (fields 48 to 51 of its stat).
struct ArgArea {
  unsigned long arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
};

ArgArea arg_area_of_self() {
  const std::string text = proc_text("/proc/self/stat");
  ArgArea out;
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return out;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  for (int i = 3; i < 48; ++i) rest >> field;
  rest >> out.arg_start >> out.arg_end >> out.env_start >> out.env_end;
  if (!rest) return ArgArea{};
  return out;
}

// The init inherited ocijail's command line and environment, which name host paths: seen from
// inside it is a bare "jail-init" with an empty environment. The last byte of the argument area
// is left non-zero so the kernel shows the text up to its first NUL, without trailing NULs.
void become_jail_init(const ArgArea& area) {
  constexpr char kName[] = "jail-init";
  ::prctl(PR_SET_NAME, kName, 0, 0, 0);
  if (area.env_end > area.env_start) {
    std::memset(reinterpret_cast<void*>(area.env_start), 0, area.env_end - area.env_start);
  }
  if (area.arg_end <= area.arg_start + sizeof kName) return;
  auto* args = reinterpret_cast<char*>(area.arg_start);
  const std::size_t size = area.arg_end - area.arg_start;
  std::memset(args, 0, size);
  std::memcpy(args, kName, sizeof kName);
  args[size - 1] = ' ';
}

// A slave copy of the host's mount namespace whose root is the jail's root; the host's tree is
// detached, so no path of the namespace leads above the root. The jail's procfs mounts are then
// confined there, in the jail's namespace alone: the host's mount table never shows those mounts
// and they go with the namespace.
void enter_jail_root(const JailLaunch& launch, const fs::path& rootfs) {
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error(errno_message("unshare"));
  sys_mount("none", "/", nullptr, MS_REC | MS_SLAVE, "");
  sys_mount(rootfs.string(), rootfs, nullptr, MS_BIND | MS_REC, "");
  if (launch.config.value("root", Json::object()).value("readonly", false)) {
    sys_mount("none", rootfs, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, "");
  }
  if (::chdir(rootfs.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
      ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) {
    throw std::runtime_error(errno_message("entering the root file system"));
  }
  const vorn::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw std::runtime_error(errno_message("opening the root file system"));
  for (const auto& mount : launch.config.value("mounts", Json::array())) {
    if (mount.value("type", "") != "linprocfs") continue;
    confine_procfs(
        open_in_root(root.get(), mount.value("destination", ""), MissingTarget::Refuse).get());
  }
}

// pid 1 of the jail. `shim` is its socket to the shim outside: "ok HOSTPID START INITPID PIN" or
// "error TEXT" once, then "exit STATUS OTHERS" when the container process has ended (OTHERS 1
// when other processes of the jail had to be killed).
[[noreturn]] void run_init(const JailLaunch& launch, int shim) {
  fs::path rootfs = launch.config.value("root", Json::object()).value("path", "");
  if (rootfs.is_relative()) rootfs = launch.bundle / rootfs;
  Json records = Json::array();
  std::optional<std::string> net_pin;
  pid_t child = 0;
  bool inside = false;
  std::string child_report;
  HostProc host;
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
      (void)vorn::write_file(pin, "", vorn::Durability::none);
      sys_mount("/proc/self/ns/net", pin, nullptr, MS_BIND, "");
      net_pin = pin.string();
    }
    if (!fs::is_directory(rootfs)) {
      throw std::runtime_error(
          fmt::format("root file system {} is not a directory", rootfs.string()));
    }
    const vorn::UniqueFd root(::open(rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw std::runtime_error(errno_message("opening " + rootfs.string()));
    for (const auto& mount : launch.config.value("mounts", Json::array())) {
      records.push_back(mount_one(root.get(), launch.bundle, mount, launch.id));
    }
    record_mounts(launch.root, launch.id, records);
    // Opened before the report, so `start` always finds a reader.
    const fs::path fifo = launch.state_dir / "start.fifo";
    const int start_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (start_fd < 0) throw std::runtime_error(errno_message("opening " + fifo.string()));
    host.fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (host.fd < 0) throw std::runtime_error(errno_message("opening /proc"));
    const pid_t init_host_pid = host.self();
    const ArgArea area = arg_area_of_self();
    inside = true;
    enter_jail_root(launch, rootfs);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error(errno_message("pipe"));
    child = ::fork();
    if (child < 0) throw std::runtime_error(errno_message("fork"));
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::close(shim);
      run_container(launch, host, start_fd, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    ::close(start_fd);
    child_report = read_line(pipe_fds[0]);
    ::close(pipe_fds[0]);
    ::close(host.fd);
    host.fd = -1;
    if (child_report.rfind("ok ", 0) != 0) {
      throw std::runtime_error("the container process ended at once");
    }
    // Not dumpable before it is as powerless as the jail's processes: no process of the jail may
    // trace the init, take its descriptors (its socket to the shim, which tells the container's
    // end) or open its memory, executable or files. The init makes no more changes of its ids,
    // which could make it dumpable again.
    make_undumpable();
    keep_only_capabilities(jail_capability_mask(launch.vnet));
    become_jail_init(area);
    write_text(shim, fmt::format("ok {} {} {}\n", child_report.substr(3), init_host_pid,
                                 net_pin.value_or("-")));
  } catch (const std::exception& e) {
    if (child > 0) ::kill(child, SIGKILL);
    // Outside the jail's root the init undoes its own mounts; inside, the shim does.
    if (!inside) {
      detach_recorded_mounts(std::vector<Json>(records.begin(), records.end()));
      unmount_owned(launch.root, launch.id);
      if (net_pin) ::umount2(net_pin->c_str(), MNT_DETACH);
    }
    write_text(shim, fmt::format("error {}\n", e.what()));
    shim_exit(1);
  }
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done == child) {
      // The container's end is the end of every process of the jail. From pid 1 of the
      // namespace, kill(-1) reaches every other process in it; ESRCH: there was none.
      const bool others = ::kill(-1, SIGKILL) == 0;
      if (others) {
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
      }
      write_text(shim, fmt::format("exit {} {}\n", status, others ? 1 : 0));
    }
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

// Waits until the pid namespace of `init` holds no process but the init, at most two seconds:
// processes that entered the jail from outside (exec) are not the init's children, so it sends
// them SIGKILL but cannot wait for them.
void await_only_init(pid_t init) {
  std::error_code ec;
  const auto pid_ns = fs::read_symlink(fmt::format("/proc/{}/ns/pid", init), ec);
  if (ec) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto pids = pids_in_namespace(pid_ns);
    if (pids.empty() || (pids.size() == 1 && pids[0] == init)) return;
    ::usleep(1000);
  }
}

// The shim, on the host side of the jail: it passes the init's report on to ocijail, then
// writes the exit record of the container process once the init tells its end, and leaves with
// the init. After a failed start it removes what the init mounted.
[[noreturn]] void run_shim(const JailLaunch& launch, pid_t init, int from_init, int report) {
  // The container's streams are the init's and its children's, not the shim's.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  const std::string first = read_line(from_init);
  write_text(
      report,
      (first.empty() ? std::string("error the jail init ended before reporting") : first) + "\n");
  ::close(report);
  if (first.rfind("ok ", 0) != 0) {
    unmount_owned(launch.root, launch.id);
    if (launch.vnet) {
      const fs::path pin = launch.root / "jails" / std::to_string(launch.jid) / "net";
      ::umount2(pin.c_str(), MNT_DETACH);
    }
    ::kill(init, SIGKILL);
    while (::waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
    }
    shim_exit(1);
  }
  std::istringstream fields(first.substr(3));
  pid_t host_pid = 0;
  std::uint64_t start = 0;
  fields >> host_pid >> start;
  bool recorded = false;
  for (std::string line = read_line(from_init); !line.empty(); line = read_line(from_init)) {
    std::istringstream exit_fields(line);
    std::string word;
    int status = 0;
    int others = 0;
    if (recorded || !(exit_fields >> word >> status >> others) || word != "exit") continue;
    if (others != 0) await_only_init(init);
    write_exit_record(launch.root, host_pid, start, status);
    recorded = true;
  }
  while (::waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
  }
  shim_exit(0);
}

}  // namespace

std::string errno_message(const std::string& what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

std::optional<std::uint64_t> start_time_in_stat(const std::string& text) {
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i < 22; ++i) rest >> field;
  std::uint64_t start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

std::optional<std::uint64_t> start_time_of(pid_t pid) {
  return start_time_in_stat(proc_text(fmt::format("/proc/{}/stat", pid)));
}

std::uint64_t jail_capability_mask(bool vnet) {
  std::uint64_t mask = 0;
  for (const auto& c : kJailRootCapabilities) {
    if (!c.vnet_only || vnet) mask |= std::uint64_t{1} << c.cap;
  }
  return mask;
}

namespace {

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 'X' once the process is gone.
char proc_stat_state(pid_t pid) {
  const std::string text = proc_text(fmt::format("/proc/{}/stat", pid));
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

std::multiset<std::string> detach_owned_mounts(const fs::path& root, const std::string& owner) {
  // Detached before the lock is taken: every stand-in run waits for that lock, and only the
  // owner's own create or delete (which cannot run beside this one) adds records of `owner`.
  // The file is replaced whole, so a look without the lock reads one version of it.
  std::vector<Json> owned;
  std::multiset<std::string> detached;
  for (const auto& r : sim::read_owner_mounts(root, owner)) {
    owned.push_back(r);
    detached.insert(r.value("path", ""));
  }
  detach_recorded_mounts(std::move(owned));
  return detached;
}

void drop_owned_mount_records(const fs::path& root, const std::string& owner,
                              std::multiset<std::string> detached) {
  Json all = sim::read_owner_mounts(root, owner);
  std::vector<Json> late;
  bool dropped = false;
  for (auto& r : all) {
    dropped = true;
    const std::string path = r.value("path", "");
    if (const auto seen = detached.find(path); seen != detached.end()) {
      detached.erase(seen);
    } else {
      late.push_back(r);  // recorded since the first look (a create undoing itself)
    }
  }
  if (!dropped) return;
  detach_recorded_mounts(std::move(late));
  sim::write_owner_mounts(root, owner, Json::array());
}

void unmount_owned(const fs::path& root, const std::string& owner) {
  auto detached = detach_owned_mounts(root, owner);
  StateLock lock(root);
  drop_owned_mount_records(root, owner, std::move(detached));
}

void detach_deepest_first(std::vector<std::string> paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& p : paths) ::umount2(p.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

std::vector<pid_t> pids_in_namespace(const fs::path& pid_ns) {
  // Read with a descriptor of /proc and fixed buffers: a delete looks through every process of
  // the host several times, and each look is one readlink per process.
  std::vector<pid_t> out;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return out;
  DIR* dir = ::fdopendir(::dup(proc));
  if (dir == nullptr) {
    ::close(proc);
    return out;
  }
  const std::string& wanted = pid_ns.native();
  char link[64];
  char path[sizeof(dirent::d_name) + 8];
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    std::snprintf(path, sizeof path, "%s/ns/pid", name);
    const ssize_t n = ::readlinkat(proc, path, link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) != wanted.size() ||
        std::memcmp(link, wanted.data(), wanted.size()) != 0) {
      continue;
    }
    // A zombie keeps its namespace until its parent reaps it. It runs nothing any more.
    const pid_t pid = static_cast<pid_t>(std::atol(name));
    if (proc_stat_state(pid) == 'Z') continue;
    out.push_back(pid);
  }
  ::closedir(dir);
  ::close(proc);
  return out;
}

Launched launch_jail(const JailLaunch& launch) {
  int report = -1;
  const pid_t shim = fork_reporting_shim(report);
  if (shim == 0) {
    close_inherited(report);
    int to_init[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_init) != 0) {
      write_text(report, fmt::format("error {}\n", errno_message("socketpair")));
      shim_exit(1);
    }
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
    if (init == 0) {
      ::close(report);
      ::close(to_init[0]);
      run_init(launch, to_init[1]);
    }
    ::close(to_init[1]);
    run_shim(launch, init, to_init[0], report);
  }
  // The shim stays: it is the init's parent and writes the exit record. It is left to this
  // machine's init once ocijail ends.
  const std::string line = read_line(report);
  ::close(report);
  if (line.rfind("ok ", 0) != 0) {
    ::waitpid(shim, nullptr, 0);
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

// In a child of a process that has entered the jail's pid namespace: the jail's process limit,
// the other namespaces, then the process.
[[noreturn]] void enter_and_exec(const std::vector<std::pair<int, int>>& namespaces,
                                 const Json& process, bool vnet,
                                 const std::optional<fs::path>& cgroup) {
  if (cgroup) {
    try {
      pids::join(*cgroup);
    } catch (const std::exception& e) {
      write_text(2, fmt::format("ocijail: {}\n", e.what()));
      shim_exit(1);
    }
  }
  for (std::size_t i = 1; i < namespaces.size(); ++i) {
    if (::setns(namespaces[i].first, namespaces[i].second) != 0) {
      write_text(2, fmt::format("ocijail: {}\n", errno_message("setns")));
      shim_exit(1);
    }
  }
  exec_process(process, vnet);
}

}  // namespace

int exec_in_jail(const fs::path&, pid_t pid, const Json& process, bool vnet,
                 const std::optional<fs::path>& cgroup) {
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
  if (child == 0) enter_and_exec(namespaces, process, vnet, cgroup);
  for (auto& [fd, type] : namespaces) ::close(fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

pid_t exec_in_jail_detached(const fs::path& root, pid_t pid, const Json& process, bool vnet,
                            const std::optional<fs::path>& cgroup) {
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
      enter_and_exec(namespaces, process, vnet, cgroup);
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
