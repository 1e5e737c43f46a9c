// ocijail: containers as jails of Linux namespaces. The state of container ID lives in R/ID
// (R the --root directory): state.lock (held while a command changes or reads the container),
// state.json, start.fifo, on which the container process waits for `start`, and the marker
// "started". How a container ended is the exit record its jail init wrote.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <linux/mount.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>
#include <utility>

#include "jail.hpp"
#include "net.hpp"
#include "pids_cgroup.hpp"
#include "tools.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/unique_fd.hpp"

namespace hostsim {

using vorn::UniqueFd;

namespace fs = std::filesystem;

namespace {

constexpr const char* kOcijailUsage =
    "usage: ocijail --root R create -b BUNDLE --pid-file FILE [--console-socket S] ID\n"
    "       | start ID | state ID | kill ID SIGNAL | delete [--force] ID\n"
    "       | exec --process FILE [--detach] [--pid-file FILE] ID | list -f json\n";

Outcome usage() { return fail(2, kOcijailUsage); }

Outcome ocijail_error(const std::string& text) { return fail(1, "ocijail: " + text + "\n"); }

// "<RFC 3339 UTC stamp>: container ID is not in "STATE" state".
Outcome not_in_state(const std::string& id, const char* wanted) {
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  return fail(1, fmt::format("{:%Y-%m-%dT%H:%M:%S}Z: container {} is not in \"{}\" state\n", utc,
                             id, wanted));
}

bool valid_id(const std::string& id) {
  if (id.empty() || id[0] == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The flock on R/ID/state.lock; `error` tells why it could not be had.
class ContainerLock {
 public:
  explicit ContainerLock(const fs::path& dir) {
    const fs::path path = dir / "state.lock";
    fd_.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd_) {
      error_ = fmt::format("opening state lock: {}: {}", path.string(), std::strerror(errno));
      return;
    }
    take();
  }
  // The lock of a container being created: the file appears under its name already held, so a
  // command that opens it in the meantime waits for the create instead of reading no state.
  static std::unique_ptr<ContainerLock> create(const fs::path& dir) {
    auto lock = std::unique_ptr<ContainerLock>(new ContainerLock());
    const fs::path fresh = dir / "state.lock.new";
    lock->fd_.reset(::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!lock->fd_) {
      lock->error_ = fmt::format("{}: {}", fresh.string(), std::strerror(errno));
      return lock;
    }
    lock->take();
    if (::rename(fresh.c_str(), (dir / "state.lock").c_str()) != 0) {
      lock->error_ = fmt::format("{}: {}", fresh.string(), std::strerror(errno));
    }
    return lock;
  }
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;
  const std::string& error() const { return error_; }

 private:
  ContainerLock() = default;
  void take() {
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  UniqueFd fd_;
  std::string error_;
};

Json read_json_file(const fs::path& path) {
  const auto text = vorn::read_file(path, 64 * 1024 * 1024);
  if (!text) throw std::runtime_error(fmt::format("{}: {}", path.string(), text.error().message()));
  return Json::parse(*text);
}

// Staged and renamed, unflushed: a reader sees the whole state or none; the simulated host does
// not outlive a power loss.
void write_json_file(const fs::path& path, const Json& value) {
  const auto written = vorn::write_file(path, value.dump() + "\n", vorn::Durability::none,
                                        {.staging = path.string() + ".tmp"});
  if (!written) throw std::runtime_error(written.error().message());
}

const char* status_of(const fs::path& root, const fs::path& dir, const Json& state) {
  const pid_t pid = state.at("pid").get<pid_t>();
  const auto start = state.at("start").get<std::uint64_t>();
  if (fs::exists(exit_record_path(root, pid, start)) || !process_alive(pid, start)) {
    return "stopped";
  }
  return fs::exists(dir / "started") ? "running" : "created";
}

// The jail's record in the jail table ({jid, state, root, state_dir, init_pid, init_start,
// net_pin, dying_since_ms, helpers}), with the next jid, in one change.
int register_jail(const fs::path& root, const std::string& id, const fs::path& rootfs,
                  const fs::path& state_dir) {
  StateLock lock(root);
  Json settings = sim::read_jail_settings(root);
  const int jid = settings.value("next_jid", 1);
  settings["next_jid"] = jid + 1;
  sim::StateChange change(root);
  sim::stage_jail_settings(change, settings);
  sim::stage_jail(change, id,
                  Json{{"jid", jid},
                       {"state", "ACTIVE"},
                       {"root", rootfs.string()},
                       {"state_dir", state_dir.string()}});
  change.commit();
  return jid;
}

// The jail's init and its start time, so `ctl reset` can end every jail.
void set_jail_init(const fs::path& root, const std::string& id, const Launched& launched,
                   std::uint64_t init_start) {
  StateLock lock(root);
  auto jail = sim::read_jail(root, id);
  if (!jail) return;
  (*jail)["init_pid"] = launched.init_pid;
  (*jail)["init_start"] = init_start;
  if (launched.net_pin) (*jail)["net_pin"] = *launched.net_pin;
  sim::StateChange change(root);
  sim::stage_jail(change, id, jail);
  change.commit();
}

// The jail `id` marked DYING (as from now), or with `remove` dropped; under the state lock.
void change_jail(const fs::path& root, const std::string& id, bool remove) {
  sim::StateChange change(root);
  if (remove) {
    sim::stage_jail(change, id, std::nullopt);
  } else if (auto jail = sim::read_jail(root, id)) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    (*jail)["state"] = "DYING";
    (*jail)["dying_since_ms"] = now;
    sim::stage_jail(change, id, jail);
  }
  change.commit();
}

void set_jail_dying(const fs::path& root, const std::string& id, bool remove) {
  StateLock lock(root);
  change_jail(root, id, remove);
}

bool devfs_ruleset_exists(const fs::path& root, const std::string& number) {
  StateLock lock(root);
  const Json devfs = read_state(root, "devfs", Json{{"rulesets", Json::object()}});
  return devfs.value("rulesets", Json::object()).contains(number);
}

// The devfs rulesets the configuration's mounts name, so a missing one refuses the create
// before anything is mounted.
std::vector<std::string> rulesets_named(const Json& config) {
  std::vector<std::string> out;
  for (const auto& mount : config.value("mounts", Json::array())) {
    if (mount.value("type", "") != "devfs") continue;
    for (const auto& o : mount.value("options", Json::array())) {
      const std::string option = o.get<std::string>();
      if (option.rfind("ruleset=", 0) == 0) out.push_back(option.substr(8));
    }
  }
  return out;
}

void write_pid_file(const fs::path& path, pid_t pid) {
  (void)vorn::write_file(path, std::to_string(pid), vorn::Durability::none);
}

Outcome cmd_create(const fs::path& root, const fs::path& R, const std::vector<std::string>& args) {
  std::string bundle, pid_file, id;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-b" || args[i] == "--bundle") && i + 1 < args.size()) {
      bundle = args[++i];
    } else if (args[i] == "--pid-file" && i + 1 < args.size()) {
      pid_file = args[++i];
    } else if (args[i] == "--console-socket" && i + 1 < args.size()) {
      return ocijail_error("--console-socket: terminals are not supported here");
    } else if (i + 1 == args.size() && args[i][0] != '-') {
      id = args[i];
    } else {
      return usage();
    }
  }
  if (bundle.empty() || id.empty()) return usage();
  if (!valid_id(id)) return ocijail_error(fmt::format("invalid container ID {}", Json(id).dump()));
  Json config;
  try {
    config = read_json_file(fs::path(bundle) / "config.json");
  } catch (const std::exception& e) {
    return ocijail_error(fmt::format("reading the bundle configuration: {}", e.what()));
  }
  const fs::path dir = R / id;
  std::error_code ec;
  fs::create_directories(R, ec);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return ocijail_error(fmt::format("container {} exists", id));
    return ocijail_error(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  const auto lock = ContainerLock::create(dir);
  auto abandon = [&](const std::string& text) {
    fs::remove_all(dir, ec);
    return ocijail_error(text);
  };
  if (!lock->error().empty()) return abandon(lock->error());
  for (const auto& ruleset : rulesets_named(config)) {
    if (!devfs_ruleset_exists(root, ruleset)) {
      return abandon(fmt::format(
          "devfs ruleset {} does not exist: the jail cannot mount /dev (run `devfs rule -s {} "
          "add ...` first)",
          ruleset, ruleset));
    }
  }
  if (::mkfifo((dir / "start.fifo").c_str(), 0600) != 0) {
    return abandon(fmt::format("mkfifo: {}", std::strerror(errno)));
  }
  fs::path rootfs = config.value("root", Json::object()).value("path", "");
  if (rootfs.is_relative()) rootfs = fs::path(bundle) / rootfs;
  JailLaunch launch;
  launch.root = root;
  launch.state_dir = dir;
  launch.bundle = bundle;
  launch.id = id;
  launch.config = config;
  launch.vnet =
      config.value("annotations", Json::object()).value("org.freebsd.jail.vnet", "") == "new";
  launch.jid = register_jail(root, id, rootfs, dir);
  Launched launched;
  try {
    launched = launch_jail(launch);
  } catch (const std::exception& e) {
    set_jail_dying(root, id, true);
    return abandon(e.what());
  }
  const std::uint64_t init_start = start_time_of(launched.init_pid).value_or(0);
  set_jail_init(root, id, launched, init_start);
  Json annotations = config.value("annotations", Json::object());
  annotations["org.freebsd.jail.jid"] = std::to_string(launch.jid);
  const Json state{{"id", id},
                   {"bundle", bundle},
                   {"pid", launched.pid},
                   {"start", launched.start},
                   {"init_pid", launched.init_pid},
                   {"init_start", init_start},
                   {"jid", launch.jid},
                   {"rootfs", rootfs.string()},
                   {"net_pin", launched.net_pin ? Json(*launched.net_pin) : Json(nullptr)},
                   {"annotations", annotations}};
  write_json_file(dir / "state.json", state);
  if (!pid_file.empty()) write_pid_file(pid_file, launched.pid);
  return ok();
}

// The container named by the last argument: its directory, held lock and state, or the failure.
struct Opened {
  fs::path dir;
  std::unique_ptr<ContainerLock> lock;
  Json state;
  std::optional<Outcome> failure;
};

Opened open_container(const fs::path& R, const std::string& id) {
  Opened out;
  out.dir = R / id;
  if (!valid_id(id)) {
    out.failure = ocijail_error(fmt::format("invalid container ID {}", Json(id).dump()));
    return out;
  }
  out.lock = std::make_unique<ContainerLock>(out.dir);
  if (!out.lock->error().empty()) {
    out.failure = ocijail_error(out.lock->error());
    return out;
  }
  // A create that gave up removed the directory while this command waited for its lock.
  if (!fs::exists(out.dir / "state.json")) {
    out.failure = ocijail_error(fmt::format(
        "opening state lock: {}: {}", (out.dir / "state.lock").string(), std::strerror(ENOENT)));
    return out;
  }
  try {
    out.state = read_json_file(out.dir / "state.json");
  } catch (const std::exception& e) {
    out.failure = ocijail_error(fmt::format("reading the state: {}", e.what()));
  }
  return out;
}

Json state_json(const fs::path& root, const Opened& c) {
  const char* status = status_of(root, c.dir, c.state);
  return Json{{"ociVersion", "1.0.2"},
              {"id", c.state.at("id")},
              {"status", status},
              {"pid", c.state.at("pid")},
              {"bundle", c.state.at("bundle")},
              {"annotations", c.state.at("annotations")}};
}

Outcome cmd_start(const fs::path& root, const fs::path& R, const std::string& id) {
  auto c = open_container(R, id);
  if (c.failure) return *c.failure;
  if (std::string(status_of(root, c.dir, c.state)) != "created") return not_in_state(id, "created");
  (void)vorn::write_file(c.dir / "started", "", vorn::Durability::none);
  const UniqueFd fd(::open((c.dir / "start.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return ocijail_error(fmt::format("container {}: its process is gone", id));
  const char go = '1';
  if (::write(fd.get(), &go, 1) != 1) {
    return ocijail_error(fmt::format("container {}: start: {}", id, std::strerror(errno)));
  }
  return ok();
}

// The Linux number of a FreeBSD signal number: the callers speak FreeBSD's numbering.
int host_signal(int freebsd) {
  switch (freebsd) {
    case 10:
      return SIGBUS;
    case 12:
      return SIGSYS;
    case 16:
      return SIGURG;
    case 17:
      return SIGSTOP;
    case 18:
      return SIGTSTP;
    case 19:
      return SIGCONT;
    case 20:
      return SIGCHLD;
    case 23:
      return SIGIO;
    case 30:
      return SIGUSR1;
    case 31:
      return SIGUSR2;
    default:
      return freebsd;
  }
}

Outcome cmd_kill(const fs::path& root, const fs::path& R, const std::string& id,
                 const std::string& signal_text) {
  int sig = 0;
  try {
    std::size_t used = 0;
    sig = std::stoi(signal_text, &used);
    if (used != signal_text.size()) return usage();
  } catch (const std::exception&) {
    return usage();
  }
  auto c = open_container(R, id);
  if (c.failure) return *c.failure;
  // A stopped container has nothing left to signal.
  if (std::string(status_of(root, c.dir, c.state)) == "stopped") return ok();
  if (::kill(c.state.at("pid").get<pid_t>(), host_signal(sig)) != 0) {
    return ocijail_error(fmt::format("kill: {}", std::strerror(errno)));
  }
  return ok();
}

// Waits until `done` holds, at most five seconds. A killed process is mostly gone within a
// millisecond or two: the pause starts at 1 ms and doubles up to 10 ms, so a delete does not
// sleep a whole 10 ms for what ended right after the first look.
template <typename Done>
void await_condition(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto pause = std::chrono::milliseconds(1);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, std::chrono::milliseconds(10));
  }
}

// Waits until process `pid` (started at `start`) is gone, at most a few seconds.
void await_gone(pid_t pid, std::uint64_t start) {
  await_condition([&] { return !process_alive(pid, start); });
}

// Waits until no process is left in the pid namespace `pid_ns`, at most a few seconds. Empty
// twice, a few milliseconds apart: on a loaded machine a process of the namespace was once still
// listed after a first look found none. Each look reads every process of the host, so this is
// only the way out when the quick one (below) cannot be had or found something left.
void await_namespace_empty(const fs::path& pid_ns) {
  await_condition([&] {
    if (!pids_in_namespace(pid_ns).empty()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pids_in_namespace(pid_ns).empty();
  });
}

// A descriptor of the process `pid` while it is the one that began at `start`, or none.
std::optional<UniqueFd> open_process(pid_t pid, std::uint64_t start) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Checked once the descriptor is open: it names whatever held the pid then.
  if (fd.get() < 0 || !process_alive(pid, start)) return std::nullopt;
  return fd;
}

// Waits until the process of `pidfd` has ended (its descriptor reads ready), at most five
// seconds.
void await_end(const UniqueFd& pidfd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{pidfd.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

std::optional<UniqueFd> open_namespace_proc(const fs::path& pid_ns_link) {
  const UniqueFd ns(::open(pid_ns_link.c_str(), O_RDONLY | O_CLOEXEC));
  if (ns.get() < 0) return std::nullopt;
  const UniqueFd context(static_cast<int>(::syscall(SYS_fsopen, "proc", FSOPEN_CLOEXEC)));
  if (context.get() < 0 ||
      ::syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_FD, "pidns", nullptr, ns.get()) != 0 ||
      ::syscall(SYS_fsconfig, context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    return std::nullopt;
  }
  const UniqueFd mount(static_cast<int>(::syscall(SYS_fsmount, context.get(), FSMOUNT_CLOEXEC, 0)));
  if (mount.get() < 0) return std::nullopt;
  UniqueFd dir(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  return dir;
}

namespace {

// Whether the namespace's proc directory `proc` lists a process other than its init (pid 1
// there, whose end the caller saw: it stays listed until its parent reaps it).
bool lists_a_process(const UniqueFd& proc) {
  DIR* dir = ::fdopendir(::dup(proc.get()));
  if (dir == nullptr) return true;
  ::rewinddir(dir);
  bool any = false;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name != '\0' && std::strspn(name, "0123456789") == std::strlen(name) &&
        std::strcmp(name, "1") != 0) {
      any = true;
      break;
    }
  }
  ::closedir(dir);
  return any;
}

// Ends every process of the jail whose init is `init` (begun at `init_start`) and waits for
// their end. SIGKILL to the init ends its pid namespace: the kernel kills every other process
// in it, forbids new ones, and lets the init end only once every one of them is gone, so the
// init's descriptor reading ready is the namespace's end. One look at the namespace afterwards
// (at a /proc of its own where the kernel makes one) confirms it; should it find anything, what is
// left is killed and waited for the slow way, from the host's process list.
void end_jail_processes(pid_t init, std::uint64_t init_start) {
  auto pidfd = open_process(init, init_start);
  if (!pidfd) {
    // No descriptor to be had (out of them, say) for an init that still runs: the slow way.
    if (!process_alive(init, init_start)) return;
    std::error_code ec;
    const auto pid_ns = fs::read_symlink(fmt::format("/proc/{}/ns/pid", init), ec);
    ::kill(init, SIGKILL);
    await_gone(init, init_start);
    if (!ec) await_namespace_empty(pid_ns);
    return;
  }
  const std::string ns_link = fmt::format("/proc/{}/ns/pid", init);
  std::error_code ec;
  const auto pid_ns = fs::read_symlink(ns_link, ec);
  const auto jail_proc = ec ? std::nullopt : open_namespace_proc(ns_link);
  if (::syscall(SYS_pidfd_send_signal, pidfd->get(), SIGKILL, nullptr, 0) != 0) {
    ::kill(init, SIGKILL);
  }
  await_end(*pidfd);
  if (ec) return;
  const bool left = jail_proc ? lists_a_process(*jail_proc) : !pids_in_namespace(pid_ns).empty();
  if (!left) return;
  for (const pid_t pid : pids_in_namespace(pid_ns)) ::kill(pid, SIGKILL);
  await_namespace_empty(pid_ns);
}

// Processes that attached themselves to the jail from outside (the daemon's ARP helper) are not
// in its pid namespace; a jail's removal ends them too, as it does on FreeBSD.
void kill_attached_helpers(const fs::path& root, const std::string& id) {
  const Json jail = sim::read_jail(root, id).value_or(Json::object());
  for (const auto& helper : jail.value("helpers", Json::array())) {
    const pid_t pid = helper.value("pid", 0);
    const auto start = helper.value("start", std::uint64_t{0});
    if (pid > 0 && process_alive(pid, start)) ::kill(pid, SIGKILL);
  }
}

Outcome cmd_delete(const fs::path& root, const fs::path& R, const std::vector<std::string>& args) {
  bool force = false;
  std::string id;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force" || args[i] == "-f") {
      force = true;
    } else if (i + 1 == args.size()) {
      id = args[i];
    } else {
      return usage();
    }
  }
  if (id.empty()) return usage();
  auto c = open_container(R, id);
  if (c.failure) return *c.failure;
  if (!force && std::string(status_of(root, c.dir, c.state)) != "stopped") {
    return not_in_state(id, "stopped");
  }
  // The init is only the one this container started while its start time still matches: once
  // it is gone (a reboot, say) its pid may belong to anything.
  const pid_t init = c.state.value("init_pid", 0);
  if (init > 0) end_jail_processes(init, c.state.value("init_start", std::uint64_t{0}));
  // The jail's process limit goes with its processes.
  std::optional<std::string> cgroup;
  {
    StateLock lock(root);
    if (const auto jail = sim::read_jail(root, id); jail && jail->contains("pids_cgroup")) {
      cgroup = (*jail)["pids_cgroup"].get<std::string>();
    }
  }
  if (cgroup) pids::remove(*cgroup);
  const auto pid = c.state.at("pid").get<pid_t>();
  await_gone(pid, c.state.at("start").get<std::uint64_t>());
  const auto fault = active_fault();
  const bool leak = fault && fault->value("leak_mounts", false);
  auto detached = leak ? std::multiset<std::string>{} : detach_owned_mounts(root, id);
  // The rest changes the state files under one hold of the lock.
  net::return_jail_interfaces(root, c.state.value("jid", 0), [&] {
    kill_attached_helpers(root, id);
    if (!leak) drop_owned_mount_records(root, id, std::move(detached));
    if (c.state.contains("net_pin") && c.state["net_pin"].is_string()) {
      ::umount2(c.state["net_pin"].get<std::string>().c_str(), MNT_DETACH);
    }
    change_jail(root, id, false);
  });
  c.lock.reset();
  std::error_code ec;
  fs::remove_all(c.dir, ec);
  return ok();
}

Outcome cmd_state(const fs::path& root, const fs::path& R, const std::string& id) {
  auto c = open_container(R, id);
  if (c.failure) return *c.failure;
  return ok(state_json(root, c).dump(2) + "\n");
}

Outcome cmd_list(const fs::path& root, const fs::path& R) {
  if (!fs::is_directory(R)) {
    return ocijail_error(fmt::format("directory_iterator::directory_iterator: {}: {}", R.string(),
                                     std::strerror(ENOENT)));
  }
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator(R)) {
    if (entry.is_directory()) ids.push_back(entry.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  Json list = Json::array();
  for (const auto& id : ids) {
    auto c = open_container(R, id);
    if (c.failure) continue;  // deleted meanwhile, or still being created
    const Json s = state_json(root, c);
    list.push_back(
        Json{{"id", s["id"]}, {"bundle", s["bundle"]}, {"pid", s["pid"]}, {"status", s["status"]}});
  }
  return ok((list.empty() ? Json(nullptr) : list).dump() + "\n");
}

Outcome cmd_exec(const fs::path& root, const fs::path& R, const std::vector<std::string>& args) {
  std::string process_file, pid_file, id;
  bool detach = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--process" && i + 1 < args.size()) {
      process_file = args[++i];
    } else if (args[i] == "--pid-file" && i + 1 < args.size()) {
      pid_file = args[++i];
    } else if (args[i] == "--detach" || args[i] == "-d") {
      detach = true;
    } else if (i + 1 == args.size() && args[i][0] != '-') {
      id = args[i];
    } else {
      return usage();
    }
  }
  if (process_file.empty() || id.empty()) return usage();
  Json process;
  try {
    process = read_json_file(process_file);
    // A whole OCI process object from another writer carries the record under "process".
    if (process.contains("process") && process["process"].is_object()) {
      process = process["process"];
    }
  } catch (const std::exception& e) {
    return ocijail_error(fmt::format("reading the process: {}", e.what()));
  }
  pid_t pid = 0;
  bool vnet = false;
  // The jail's process limit holds its execs too.
  std::optional<fs::path> cgroup;
  {
    StateLock lock(root);
    if (const auto jail = sim::read_jail(root, id); jail && jail->contains("pids_cgroup")) {
      cgroup = (*jail)["pids_cgroup"].get<std::string>();
    }
  }
  {
    auto c = open_container(R, id);
    if (c.failure) return *c.failure;
    if (std::string(status_of(root, c.dir, c.state)) != "running") {
      return not_in_state(id, "running");
    }
    pid = c.state.at("pid").get<pid_t>();
    vnet = c.state.contains("net_pin") && c.state["net_pin"].is_string();
  }
  try {
    if (detach) {
      const pid_t child = exec_in_jail_detached(root, pid, process, vnet, cgroup);
      if (!pid_file.empty()) write_pid_file(pid_file, child);
      return ok();
    }
    const int status = exec_in_jail(root, pid, process, vnet, cgroup);
    if (WIFSIGNALED(status)) {
      // The caller sees the process's own end.
      ::signal(WTERMSIG(status), SIG_DFL);
      ::kill(::getpid(), WTERMSIG(status));
    }
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 1, {}, {}};
  } catch (const std::exception& e) {
    return ocijail_error(e.what());
  }
}

}  // namespace

Outcome run_ocijail(const fs::path& root, const std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != "--root") return usage();
  const fs::path R = args[1];
  const std::string& verb = args[2];
  const std::vector<std::string> rest(args.begin() + 3, args.end());
  if (verb == "create") return cmd_create(root, R, rest);
  if (verb == "start" && rest.size() == 1) return cmd_start(root, R, rest[0]);
  if (verb == "state" && rest.size() == 1) return cmd_state(root, R, rest[0]);
  if (verb == "kill" && rest.size() == 2) return cmd_kill(root, R, rest[0], rest[1]);
  if (verb == "kill" && rest.size() == 1) return cmd_kill(root, R, rest[0], "15");
  if (verb == "delete") return cmd_delete(root, R, rest);
  if (verb == "exec") return cmd_exec(root, R, rest);
  if (verb == "list" && rest == std::vector<std::string>{"-f", "json"}) return cmd_list(root, R);
  return usage();
}

}  // namespace hostsim
