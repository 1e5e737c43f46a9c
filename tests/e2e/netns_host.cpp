/*
 * Builds and tears down simulated hosts by running the hostsim program with a root directory in
 * its environment, and runs programs or test code inside them. A base directory comes first, then
 * the switch, then the hosts, because a host's underlay step takes the switch's pin. Calls into a
 * host are wrapped layer by layer: a tool becomes an exec, an exec a ctl, and a ctl a command with
 * the environment set. Namespaces are held by mounts below the base, so each clean-up detaches
 * mounts before it removes files.
 */
#include "netns_host.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace vorn::e2e {

namespace fs = std::filesystem;

namespace {

const std::string kNetnsHostsim = VORN_TEST_HOSTSIM_BIN;
const std::string kNetnsPrefix = VORN_TEST_TOOL_PREFIX;

// `argv` must not be empty: its first element is the program, the rest its arguments.
CommandOutput netns_run(std::vector<std::string> argv) {
  const std::string program = argv.front();
  argv.erase(argv.begin());
  return SystemRunner().run_sync(CommandSpec(program, std::move(argv)));
}

void expect_ok(const CommandOutput& out, const std::string& what) {
  if (!out.success()) throw std::runtime_error(what + " failed: " + out.err);
}

}  // namespace

// Being root is not enough, since a container's root may lack the capability; making a throwaway
// namespace settles it.
bool can_make_netns() {
  if (::geteuid() != 0) return false;
  return netns_run({"/usr/bin/unshare", "--net", "true"}).success();
}

namespace {

bool owner_alive(const fs::path& base) {
  std::ifstream in(base / "owner");
  pid_t pid = 0;
  if (!(in >> pid)) {
    // No owner written: a base of a run that stopped right after making it, or one being made now.
    std::error_code ec;
    // The directory's own age decides here. If it can't be read, the base counts as abandoned and
    // may be swept.
    const auto made = fs::last_write_time(base, ec);
    return !ec && fs::file_time_type::clock::now() - made < std::chrono::minutes(10);
  }
  // Signal 0 sends nothing and only checks that the process exists. EPERM also means alive: the
  // process is there but belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

// Every mount point strictly below `base`, deepest first.
std::vector<std::string> mounts_below(const fs::path& base) {
  // The trailing slash leaves out `base` itself and siblings that share its beginning: "/tmp/x-a/"
  // doesn't match "/tmp/x-ab/switch".
  const std::string prefix = base.string() + "/";
  std::vector<std::string> out;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    if (point.starts_with(prefix)) out.push_back(point);
  }
  // A path below another is longer than it, so sorting by length puts nested mounts before the
  // ones that hold them.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

fs::path netns_test_base(const std::string& prefix) {
  const fs::path temp = fs::temp_directory_path();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    const fs::path dir = entry.path();
    if (!dir.filename().string().starts_with(prefix + "-") || !entry.is_directory(ec)) continue;
    // Test runs may overlap on one machine, so a base whose owner still lives is left alone.
    if (owner_alive(dir)) continue;
    // A run that was killed left its simulated hosts' jails running: each host's reset ends
    // their processes and mounts, then whatever else is mounted below goes.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Depth 0 is an entry directly in the base, so "node-a/host.json" has depth 1. The limit
      // keeps the walk out of the deep trees below a host's root.
      if (it.depth() > 3) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->path().filename() != "host.json") continue;
      netns_run({"/usr/bin/env", "VORN_HOSTSIM_ROOT=" + it->path().parent_path().string(),
                 "VORN_TOOL_PREFIX=" + kNetnsPrefix, kNetnsHostsim, "ctl", "reset"});
    }
    // This has to come before remove_all: a file that is a mount point can't be unlinked, and a
    // mounted tree would be walked into and emptied.
    for (const auto& point : mounts_below(dir)) ::umount2(point.c_str(), MNT_DETACH);
    fs::remove_all(dir, ec);
  }
  std::string tmpl = (temp / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X's in place, so `tmpl` is the real path from here
  // on.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  }
  std::ofstream(fs::path(tmpl) / "owner") << ::getpid() << '\n';
  return tmpl;
}

NetnsSwitch::NetnsSwitch(fs::path base) : pin_(std::move(base) / "switch") {
  fs::create_directories(pin_.parent_path());
  // ctl switch needs no root of its own, but the program wants the variable set.
  expect_ok(netns_run({"/usr/bin/env", "VORN_HOSTSIM_ROOT=" + pin_.parent_path().string(),
                       kNetnsHostsim, "ctl", "switch", pin_.string()}),
            "ctl switch");
}

NetnsSwitch::~NetnsSwitch() {
  ::umount2(pin_.c_str(), MNT_DETACH);
  // The pin is an ordinary file again once detached. Errors are swallowed, as a destructor must
  // not throw.
  std::error_code ec;
  fs::remove(pin_, ec);
}

// `root_` is declared first and so is built from `name` before `name` is moved from; reordering
// the members would break this.
NetnsHost::NetnsHost(const fs::path& base, std::string name, const NetnsSwitch& sw,
                     std::string address)
    : root_(base / name), name_(std::move(name)), address_(std::move(address)) {
  fs::create_directories(root_);
  // `init` makes the namespace that `underlay` then puts em0 into, so the order is fixed.
  expect_ok(ctl({"init", "--netns"}), "ctl init --netns");
  expect_ok(ctl({"underlay", sw.pin().string(), address_}), "ctl underlay");
}

NetnsHost::~NetnsHost() {
  ctl({"reset"});
  // Whatever is still mounted below the root goes, deepest first (the jails' namespaces before
  // the host's own). A point mounted twice, as a jail's namespace pinned again is, takes a pass
  // per layer.
  for (int pass = 0; pass < 8; ++pass) {
    const auto points = mounts_below(root_);
    if (points.empty()) break;
    for (const auto& point : points) ::umount2(point.c_str(), MNT_DETACH);
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string NetnsHost::address() const { return address_.substr(0, address_.find('/')); }

std::vector<std::string> NetnsHost::with_env(std::vector<std::string> args) const {
  args.insert(args.begin(), {"/usr/bin/env", "VORN_HOSTSIM_ROOT=" + root_.string(),
                             "VORN_TOOL_PREFIX=" + kNetnsPrefix, kNetnsHostsim});
  return args;
}

CommandOutput NetnsHost::ctl(std::vector<std::string> args) const {
  args.insert(args.begin(), "ctl");
  return netns_run(with_env(std::move(args)));
}

// exec({"/bin/hostname"}) on "node-a" becomes "ctl exec --hostname node-a -- /bin/hostname" behind
// the environment. The "--" keeps the program's own options from being read as ctl's.
CommandOutput NetnsHost::exec(std::vector<std::string> args) const {
  args.insert(args.begin(), {"exec", "--hostname", name_, "--"});
  return ctl(std::move(args));
}

CommandOutput NetnsHost::tool(const std::string& freebsd_path,
                              std::vector<std::string> args) const {
  args.insert(args.begin(), kNetnsPrefix + freebsd_path);
  return exec(std::move(args));
}

pid_t NetnsHost::spawn(std::vector<std::string> args, const fs::path& out,
                       const fs::path& err) const {
  args.insert(args.begin(), {"ctl", "exec", "--hostname", name_, "--"});
  // `argv` below only points into these strings, so they must live, unchanged, until posix_spawn
  // returns.
  const auto argv_text = with_env(std::move(args));
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error and doesn't set errno. It starts /usr/bin/env, so a program
  // missing further in shows up in the child's exit status and `err` file, not here.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn inside " + name_);
  return pid;
}

void NetnsHost::inside(const std::function<void()>& body) const {
  // setns moves only the calling thread, so a thread of its own leaves the rest of the process
  // where it was. An exception escaping that thread would end the process, so it is carried out
  // and thrown again after the join.
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      const int fd = ::open((root_ / "netns").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        throw std::system_error(errno, std::generic_category(), "enter " + name_);
      }
      ::close(fd);
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn::e2e
