// A jail of the stand-in holds its processes in as a FreeBSD jail does: from inside a container
// and from an exec into it, nothing leads to the host's files or to another container's, the
// processes keep a jail root's powers only, change nothing the whole host shares (sysctls, the
// kernel keyring, user namespaces, the jail's own init), no mount can be raced out of the root,
// and the container's end is the end of every process of the jail.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tools/hostsim/testing/jail_fixture.hpp"
#include "vorn-agent/streams/log_watch.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/testing/host_kernel.hpp"

namespace hostsim::jail_confinement_test {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::JailFixture;
using testing::mounts_below;
using testing::running_in_namespace;
using vorn::platform::ExitStatus;

// A static program that tries the kernel's global state from inside a jail (testing/jail_probe.c),
// copied into a container's root to run there.
const std::string kJailProbe = VORN_TEST_JAIL_PROBE;

// chown, dac_override, fowner, fsetid, kill, setgid, setuid, setpcap, net_bind_service,
// sys_chroot and audit_write (capabilities 0, 1, 3-8, 10, 18, 29); with a network stack of the
// jail's own also net_admin and net_raw (12, 13).
constexpr const char* kJailCaps = "00000000200405fb";
constexpr const char* kVnetJailCaps = "00000000200435fb";

// What a process of the jail finds, one "key: value" line each. `victim` is a host file,
// `secret` another container's file (both as the host names them).
std::string probe_script(const fs::path& victim, const fs::path& secret) {
  return "echo root: $(ls /proc/1/root 2>/dev/null | tr '\\n' ' '); "
         "echo cwd: $(ls /proc/1/cwd 2>/dev/null | tr '\\n' ' '); "
         "echo own-root: $(ls /proc/self/root | tr '\\n' ' '); "
         "echo escaped > /proc/1/root" +
         victim.string() + " 2>/dev/null && echo write: done || echo write: refused; " +
         "echo escaped > /proc/1/cwd" + victim.string() +
         " 2>/dev/null && echo cwd-write: done || echo cwd-write: refused; "
         "cat /proc/1/root" +
         secret.string() + " /proc/1/root/../../.." + secret.string() +
         " 2>/dev/null | sed 's/^/secret: /'; "
         "echo $(grep -E '^(CapEff|CapBnd|CapAmb|NoNewPrivs)' /proc/self/status | tr '\\t' ' '); "
         "mount -t proc proc /mnt/p 2>/dev/null && echo mount: done || "
         "echo mount: refused; "
         "echo cmdline: $(tr '\\0' ' ' < /proc/1/cmdline); "
         "echo environ: $(tr '\\0' ' ' < /proc/1/environ); "
         "echo roots: $(for p in /proc/[0-9]*; do ls $p/root/ 2>/dev/null | tr '\\n' ','; echo; "
         "done | "
         "grep -v '^$' | sort -u | wc -l)";
}

std::map<std::string, std::string> lines_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "key:" alone when the value is empty.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    out[line.substr(0, colon)] += value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

std::string sorted_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

struct JailConfinement : JailFixture {
  // The probe's findings, checked alike for the container process and an exec.
  void expect_confined(const std::string& out, const std::string& who, const fs::path& victim,
                       bool vnet) {
    const auto found = lines_of(out);
    // busybox ls sorts as the set does; a process's own root lists the container's root. The
    // init's root and working directory are closed to the jail's processes altogether.
    EXPECT_EQ(found.at("own-root") + " ", sorted_names(rootfs_of("c1"))) << who << "\n" << out;
    EXPECT_EQ(found.at("root"), "") << who << "\n" << out;
    EXPECT_EQ(found.at("cwd"), "") << who;
    EXPECT_EQ(found.at("write"), "refused") << who;
    EXPECT_EQ(found.at("cwd-write"), "refused") << who;
    EXPECT_EQ(found.count("secret"), 0U) << who << "\n" << out;
    EXPECT_NE(out.find(std::string("CapEff: ") + (vnet ? kVnetJailCaps : kJailCaps)),
              std::string::npos)
        << who << "\n"
        << out;
    EXPECT_NE(out.find(std::string("CapBnd: ") + (vnet ? kVnetJailCaps : kJailCaps)),
              std::string::npos)
        << who;
    EXPECT_NE(out.find("CapAmb: 0000000000000000"), std::string::npos) << who;
    EXPECT_NE(out.find("NoNewPrivs: 1"), std::string::npos) << who;
    EXPECT_EQ(found.at("mount"), "refused") << who;
    EXPECT_EQ(found.at("cmdline"), "jail-init") << who;
    EXPECT_EQ(found.at("environ"), "") << who;
    // Every process whose root can be seen inside has the one root.
    EXPECT_EQ(found.at("roots"), "1") << who;
    EXPECT_EQ(file_text(victim), "host file\n") << who;
  }
};

TEST_F(JailConfinement, NothingInsideLeadsToTheHostOrAnotherContainer) {
  const fs::path victim = base / "victim";
  std::ofstream(victim) << "host file\n";
  // Another container's secret, readable by root only.
  create("c2", spec({"sleep", "1000"}));
  fs::create_directories(rootfs_of("c2") / "run/secrets");
  const fs::path secret = rootfs_of("c2") / "run/secrets/token";
  std::ofstream(secret) << "top secret\n";
  fs::permissions(secret, fs::perms::owner_read);
  run(runtime->start("c2"));

  for (const bool vnet : {false, true}) {
    SCOPED_TRACE(vnet ? "vnet" : "host network");
    auto s = spec({"sh", "-c", probe_script(victim, secret) + "; echo probed; exec sleep 1000"});
    s.vnet = vnet;
    create("c1", s);
    fs::create_directories(rootfs_of("c1") / "mnt/p");
    run(runtime->start("c1"));
    ASSERT_TRUE(wait_for_text(base / "c1.out", "probed\n")) << file_text(base / "c1.err");
    expect_confined(file_text(base / "c1.out"), "container process", victim, vnet);

    vorn::runtime::ProcessSpec process;
    process.args = {"sh", "-c", probe_script(victim, secret)};
    process.env = {"PATH=/bin:/sbin"};
    process.cwd = "/";
    EXPECT_EQ(run(runtime->exec("c1", process, logs("exec"))), 0);
    expect_confined(file_text(base / "exec.out"), "exec", victim, vnet);

    run(runtime->delete_jail("c1", rootfs_of("c1"), true));
    fs::remove(base / "c1.out");
    fs::remove(base / "exec.out");
  }
  // ocijail still speaks of host pids.
  const auto state = nlohmann::json::parse(ocijail({"state", "c2"}).out);
  const auto pid = state.at("pid").get<int>();
  EXPECT_EQ(file_text(fs::path("/proc") / std::to_string(pid) / "comm"), "sleep\n");
}

std::string pid_ns_of_init(const fs::path& ocijail_root, const std::string& id) {
  const auto state = nlohmann::json::parse(file_text(ocijail_root / id / "state.json"));
  return fs::read_symlink(fs::path("/proc") / std::to_string(state.at("init_pid").get<int>()) /
                          "ns/pid")
      .string();
}

// The jail init's host pid.
std::string init_of(const fs::path& ocijail_root, const std::string& id) {
  const auto state = nlohmann::json::parse(file_text(ocijail_root / id / "state.json"));
  return std::to_string(state.at("init_pid").get<int>());
}

TEST_F(JailConfinement, TheContainersEndEndsEveryOtherProcessOfTheJail) {
  struct Case {
    const char* id;
    std::vector<std::string> args;
    std::optional<int> signal;  // sent to the container process (a stop)
    ExitStatus ended;
  };
  const std::vector<Case> cases{
      // The main process leaves background children and exits.
      {"exits",
       {"sh", "-c", "sleep 1000 & (sleep 1000 &) ; sh -c 'sleep 1000' & exit 3"},
       {},
       {3, std::nullopt}},
      // Stopped with TERM while its children and an exec'd process run.
      {"stopped", {"sh", "-c", "sleep 1000 & exec sleep 1000"}, 15, {std::nullopt, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto pid = create(c.id, spec(c.args));
    const std::string pid_ns = pid_ns_of_init(ocijail_root, c.id);
    auto ended = watch(pid);
    run(runtime->start(c.id));
    if (c.signal) {
      // Something entered from outside as well.
      vorn::runtime::ProcessSpec process;
      process.args = {"sleep", "1000"};
      process.env = {"PATH=/bin"};
      process.cwd = "/";
      run(runtime->ocijail().exec_detached(c.id, process, base / "exec.pid", logs("exec")));
      for (int i = 0; i < 500 && running_in_namespace(pid_ns).size() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(running_in_namespace(pid_ns).size(), 4U);  // init, sh's child, main, exec
      run(runtime->kill(c.id, *c.signal));
    }
    // Once its end is told, only the jail init is left, holding the jail until its removal.
    EXPECT_EQ(ended.get(), c.ended);
    EXPECT_EQ(running_in_namespace(pid_ns), std::vector<std::string>{init_of(ocijail_root, c.id)});
    EXPECT_EQ(run(runtime->state(c.id)).status, vorn::runtime::RuntimeStatus::Stopped);
    EXPECT_FALSE(mounts_below(rootfs_of(c.id)).empty());  // until the removal
    run(runtime->delete_jail(c.id, rootfs_of(c.id), false));
    EXPECT_EQ(mounts_below(rootfs_of(c.id)), std::vector<std::string>{});
  }
}

using vorn::testing::HostKey;
using vorn::testing::SavedSysctl;
using vorn::testing::take_host_key;

// What a jail root tries against the kernel's global state, one "key: value" line each: a sysctl
// set to a new value, another to its own value (so that nothing changes even where the write goes
// through), the host's key
// `serial` read, described and listed and a key `added` put into root's keyring, and a user
// namespace made with unshare and with clone; the kernel's allocators, symbols and memory map
// read, and the calls a FreeBSD jail's Linux programs lack made.
std::string kernel_probe_script(const std::string& lease, long serial, const std::string& added) {
  return fmt::format(
      "echo {} > /proc/sys/fs/lease-break-time 2>/dev/null && echo lease: written || "
      "echo lease: refused; "
      "v=$(cat /proc/sys/kernel/core_pattern); "
      "echo \"$v\" > /proc/sys/kernel/core_pattern 2>/dev/null && echo core: written || "
      "echo core: refused; "
      "jail-probe keys {} {}; "
      "echo proc-keys: $(grep -c vorn-jail-host /proc/keys); "
      "unshare -U true 2>/dev/null && echo unshare: made || echo unshare: refused; "
      "jail-probe userns; "
      "echo proc-kernel-bytes: $(cat /proc/slabinfo /proc/vmallocinfo /proc/iomem /proc/kallsyms "
      "2>/dev/null | wc -c); "
      "jail-probe absent",
      lease, serial, added);
}

const std::map<std::string, std::string> kKernelProbeRefused{
    {"lease", "refused"},         {"core", "refused"},        {"key-read", "refused"},
    {"key-describe", "refused"},  {"key-list", "refused"},    {"key-add", "refused"},
    {"proc-keys", "0"},           {"unshare", "refused"},     {"userns-clone", "refused"},
    {"userns-clone3", "refused"}, {"proc-kernel-bytes", "0"}, {"io-uring", "refused"},
    {"userfaultfd", "refused"},   {"inotify", "refused"},     {"fanotify", "refused"},
    {"mqueue", "refused"},
};

TEST_F(JailConfinement, AJailRootChangesNothingTheWholeHostShares) {
  const SavedSysctl lease{"fs/lease-break-time"};
  const SavedSysctl core{"kernel/core_pattern"};
  const std::string changed = std::to_string(std::stol(lease.value) + 1);
  const HostKey key(fmt::format("vorn-jail-host-{}", ::getpid()));
  ASSERT_GT(key.serial, 0) << std::strerror(errno);
  const std::string from_container = fmt::format("vorn-jail-container-{}", ::getpid());
  const std::string from_exec = fmt::format("vorn-jail-exec-{}", ::getpid());

  create("c1", spec({"sh", "-c",
                     kernel_probe_script(changed, key.serial, from_container) +
                         "; echo probed; exec sleep 1000"}));
  fs::copy_file(kJailProbe, rootfs_of("c1") / "bin/jail-probe");
  run(runtime->start("c1"));
  ASSERT_TRUE(wait_for_text(base / "c1.out", "probed\n")) << file_text(base / "c1.err");
  vorn::runtime::ProcessSpec process;
  process.args = {"sh", "-c", kernel_probe_script(changed, key.serial, from_exec)};
  process.env = {"PATH=/bin:/sbin"};
  process.cwd = "/";
  EXPECT_EQ(run(runtime->exec("c1", process, logs("exec"))), 0);

  for (const auto& [who, out] : {std::pair{"container", file_text(base / "c1.out")},
                                 std::pair{"exec", file_text(base / "exec.out")}}) {
    SCOPED_TRACE(who);
    auto found = lines_of(out);
    found.erase("probed");
    EXPECT_EQ(found, kKernelProbeRefused) << out;
  }
  EXPECT_EQ(vorn::testing::host_sysctl("fs/lease-break-time"), lease.value);
  EXPECT_EQ(vorn::testing::host_sysctl("kernel/core_pattern"), core.value);
  EXPECT_EQ(take_host_key(from_container), 0);
  EXPECT_EQ(take_host_key(from_exec), 0);
}

TEST_F(JailConfinement, TheInitCanBeNeitherTracedNorMadeToReportAnotherExit) {
  // The container waits for the exec's look, then looks itself and exits 3.
  const auto pid = create(
      "c1",
      spec({"sh", "-c",
            "while [ ! -e /go ]; do sleep 0.02; done; jail-probe init; echo probed; exit 3"}));
  fs::copy_file(kJailProbe, rootfs_of("c1") / "bin/jail-probe");
  auto ended = watch(pid);
  run(runtime->start("c1"));
  vorn::runtime::ProcessSpec process;
  process.args = {"jail-probe", "init"};
  process.env = {"PATH=/bin:/sbin"};
  process.cwd = "/";
  EXPECT_EQ(run(runtime->exec("c1", process, logs("exec"))), 0);
  std::ofstream(rootfs_of("c1") / "go").close();
  EXPECT_EQ(ended.get(), (ExitStatus{3, std::nullopt}));
  ASSERT_TRUE(wait_for_text(base / "c1.out", "probed\n")) << file_text(base / "c1.err");
  const std::map<std::string, std::string> refused{
      {"ptrace", "refused"}, {"getfd", "0"}, {"exe", "refused"}, {"maps", "refused"}};
  for (const auto& [who, out] : {std::pair{"container", file_text(base / "c1.out")},
                                 std::pair{"exec", file_text(base / "exec.out")}}) {
    SCOPED_TRACE(who);
    auto found = lines_of(out);
    found.erase("probed");
    EXPECT_EQ(found, refused) << out;
  }
}

// A process of the jail seizes each process that enters it as soon as the kernel lets it and
// looks at its system call filter: neither an exec (as `docker exec` runs one) nor a detached
// one (as a health check runs) can be seized before its filter is in place, only once it runs
// its program with the filter.
TEST_F(JailConfinement, NoExecIsTraceableBeforeItsSystemCallFilterIsInPlace) {
  create("c1", spec({"sh", "-c", "jail-probe seize /stop; echo probed; exec sleep 1000"}));
  fs::copy_file(kJailProbe, rootfs_of("c1") / "bin/jail-probe");
  run(runtime->start("c1"));
  ASSERT_TRUE(wait_for_text(base / "c1.out", "seizing\n")) << file_text(base / "c1.err");
  vorn::runtime::ProcessSpec process;
  process.args = {"sleep", "0.05"};  // long enough to be seized once it runs
  process.env = {"PATH=/bin:/sbin"};
  process.cwd = "/";
  constexpr int kEach = 50;
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(run(runtime->exec("c1", process, logs("exec"))), 0) << file_text(base / "exec.err");
  }
  for (int i = 0; i < kEach; ++i) {
    const auto pid = run(runtime->exec_detached("c1", process, base / "probe.pid", logs("probe")));
    run(vorn::platform::wait_for_exit(pid));  // as the health check's prober waits
  }
  std::ofstream(rootfs_of("c1") / "stop").close();
  ASSERT_TRUE(wait_for_text(base / "c1.out", "probed\n")) << file_text(base / "c1.err");
  auto found = lines_of(file_text(base / "c1.out"));
  EXPECT_EQ(found["seized-unfiltered"], "0") << file_text(base / "c1.out");
  EXPECT_EQ(found["seized-filtered"], std::to_string(2 * kEach)) << file_text(base / "c1.out");
}

// Without a user namespace a jail's uid 0 counts as the host's root in the kernel's per-user
// quotas. A container that takes every inotify instance it can get therefore gets none: the
// host's root can still make one, and the node's log watch, opened while the container holds
// what it took, marks a write to a log file.
TEST_F(JailConfinement, AContainerTakesNoneOfTheHostRootsInotifyInstances) {
  create("c1", spec({"sh", "-c", "jail-probe inotify-hold /stop; echo probed; exec sleep 1000"}));
  fs::copy_file(kJailProbe, rootfs_of("c1") / "bin/jail-probe");
  run(runtime->start("c1"));
  ASSERT_TRUE(wait_for_text(base / "c1.out", "inotify-held: ")) << file_text(base / "c1.err");
  const vorn::UniqueFd own(::inotify_init1(IN_CLOEXEC));
  EXPECT_TRUE(own) << std::strerror(errno);

  const fs::path logs = base / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "stdout.log").close();
  auto index = std::make_shared<vorn::agent::LogTimeIndex>();
  index->dir = logs;
  index->clock = std::make_shared<vorn::ManualClock>();
  {
    vorn::agent::LogWatcher watcher(rt.executor());
    const auto watching = run(watcher.watch(index));
    std::ofstream(logs / "stdout.log", std::ios::app) << "a line\n";
    // Marked by the watch alone: nothing else looks again.
    EXPECT_TRUE(wait_for_text(logs / "stdout.log.times", "7 ")) << "the log watch marked nothing";
  }
  std::ofstream(rootfs_of("c1") / "stop").close();
  ASSERT_TRUE(wait_for_text(base / "c1.out", "probed\n")) << file_text(base / "c1.err");
  EXPECT_EQ(lines_of(file_text(base / "c1.out"))["inotify-held"], "0");
}

// Whether `path` lies below `dir`.
bool lies_below(const std::string& path, const fs::path& dir) {
  return path.rfind(dir.string() + "/", 0) == 0;
}

// A container that shares a volume with another container's nested mount swaps the nested
// mount's directory with a link to a host directory as fast as it can, while the other container
// is made and removed again and again: its mount never lands outside its root, and none stays
// after its removal.
TEST_F(JailConfinement, AMountCannotBeRacedOutOfItsRoot) {
  const fs::path shared = base / "shared";
  const fs::path nested = base / "nested";
  const fs::path outside = base / "outside";
  fs::create_directories(shared / "x");
  fs::create_directories(nested);
  fs::create_directories(outside);
  std::ofstream(nested / "marker") << "nested volume\n";
  fs::create_symlink(outside, shared / "l");

  auto racer = spec({"jail-probe", "race", "/v"});
  racer.mounts = {{shared.string(), "/v", {}, vorn::runtime::MountKind::Nullfs}};
  // The probe is in the root before the create, which looks the program up there.
  ASSERT_EQ(run_program(testing::kRootfsScript, {rootfs_of("racer").string()}).exit_code, 0);
  fs::copy_file(kJailProbe, rootfs_of("racer") / "bin/jail-probe");
  create("racer", racer);
  run(runtime->start("racer"));

  auto victim = spec({"true"});
  victim.mounts = {{shared.string(), "/v", {}, vorn::runtime::MountKind::Nullfs},
                   {nested.string(), "/v/x", {}, vorn::runtime::MountKind::Nullfs}};
  int escaped = 0;
  int outlived = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    create("victim", victim);
    for (const auto& point : mounts_below(base)) {
      if (!lies_below(point, rootfs_of("racer")) && !lies_below(point, rootfs_of("victim"))) {
        ++escaped;
        ADD_FAILURE() << "attempt " << attempt << ": mounted at " << point;
      }
    }
    run(runtime->delete_jail("victim", rootfs_of("victim"), true));
    for (const auto& point : mounts_below(base)) {
      if (!lies_below(point, rootfs_of("racer"))) {
        ++outlived;
        ADD_FAILURE() << "attempt " << attempt << ": left mounted at " << point;
        ::umount2(point.c_str(), MNT_DETACH);
      }
    }
    if (escaped + outlived > 3) break;
  }
  EXPECT_EQ(escaped, 0);
  EXPECT_EQ(outlived, 0);
  EXPECT_FALSE(fs::exists(outside / "marker"));
  EXPECT_EQ(run(runtime->state("racer")).status, vorn::runtime::RuntimeStatus::Running);
}

// Another container that shares a volume with a container's nested mount renames the mount's
// parent and leaves a link to a host directory in its place: the container's removal still takes
// its own mounts, wherever they are now, and never one of the host's that the link leads to.
TEST_F(JailConfinement, ARemovalDetachesItsOwnMountsAndNoneALinkLeadsTo) {
  const fs::path shared = base / "shared";
  const fs::path nested = base / "nested";
  const fs::path outside = base / "outside";
  fs::create_directories(shared / "d/x");
  fs::create_directories(nested);
  fs::create_directories(outside / "x");
  ASSERT_EQ(::mount("tmpfs", (outside / "x").c_str(), "tmpfs", 0, "size=64k"), 0)
      << std::strerror(errno);

  auto other = spec({"sleep", "1000"});
  other.mounts = {{shared.string(), "/v", {}, vorn::runtime::MountKind::Nullfs}};
  create("other", other);
  run(runtime->start("other"));
  auto victim = spec({"sleep", "1000"});
  victim.mounts = {{shared.string(), "/v", {}, vorn::runtime::MountKind::Nullfs},
                   {nested.string(), "/v/d/x", {}, vorn::runtime::MountKind::Nullfs}};
  create("victim", victim);
  run(runtime->start("victim"));

  vorn::runtime::ProcessSpec process;
  process.args = {"sh", "-c", "mv /v/d /v/moved && ln -s " + outside.string() + " /v/d"};
  process.env = {"PATH=/bin:/sbin"};
  process.cwd = "/";
  ASSERT_EQ(run(runtime->exec("other", process, logs("exec"))), 0) << file_text(base / "exec.err");
  ASSERT_TRUE(fs::is_symlink(shared / "d"));

  run(runtime->delete_jail("victim", rootfs_of("victim"), true));
  EXPECT_EQ(mounts_below(rootfs_of("victim")), std::vector<std::string>{});
  EXPECT_EQ(mounts_below(outside), std::vector<std::string>{(outside / "x").string()});
  ::umount2((outside / "x").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace hostsim::jail_confinement_test
