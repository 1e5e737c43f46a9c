// mount -p, umount and jls driven through the daemon's own wrappers, over the mounts and jails
// the ocijail stand-in really made; and `ctl reset` over a running jail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tools/hostsim/testing/jail_fixture.hpp"
#include "vorn-platform/sim/mount_records.hpp"
#include "vorn-runtime/jails.hpp"

namespace hostsim::mounts_test {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::JailFixture;
using testing::mounts_below;
using testing::running_in_namespace;
using vorn::runtime::BundleMount;
using vorn::runtime::JailState;
using vorn::runtime::MountEntry;
using vorn::runtime::MountKind;

using Mounts = JailFixture;

// The slash added to the prefix keeps a sibling such as c10 out of the entries for c1 and leaves
// out a mount on the directory itself. Entries stay in the order of the listing, which the
// comparison in the listing test depends on.
std::vector<MountEntry> entries_below(const std::vector<MountEntry>& all, const fs::path& under) {
  std::vector<MountEntry> out;
  for (const auto& e : all) {
    if (e.mountpoint.rfind(under.string() + "/", 0) == 0) out.push_back(e);
  }
  return out;
}

TEST_F(Mounts, ListingShowsTheJailsFileSystemsInTheirFreeBsdForm) {
  const fs::path host_conf = base / "app.conf";
  std::ofstream(host_conf) << "key=1\n";
  auto s = spec({"sleep", "1000"});
  s.mounts = {{host_conf.string(), "/etc/app.conf", {"ro"}, MountKind::Nullfs},
              {"tmpfs", "/ro", {"ro", "size=1m"}, MountKind::Tmpfs}};
  // The image's etc is a link to "/": the bind must land inside the root file system.
  ASSERT_EQ(run_program(testing::kRootfsScript, {rootfs_of("c1").string()}).exit_code, 0);
  fs::remove_all(rootfs_of("c1") / "etc");
  // The link is absolute, so a mount that followed it from outside the jail would land on the
  // machine's own /app.conf. Resolved inside the root file system, /etc/app.conf becomes app.conf
  // directly under it, which is the path expected below.
  fs::create_symlink("/", rootfs_of("c1") / "etc");
  create("c1", s);
  run(runtime->start("c1"));

  const auto all = run(runtime->mounts().list());
  const auto mine = entries_below(all, rootfs_of("c1"));
  const fs::path r = rootfs_of("c1");
  // Vectors compare in order, so this also pins the sequence: run_mount prints recorded mounts in
  // the order of their records, and the two from the spec come last. Options such as size=1m
  // appear because they come from the record; a mount without one would show only rw or ro.
  const std::vector<MountEntry> want{
      {"linprocfs", (r / "proc").string(), "linprocfs", "rw"},
      {"linsysfs", (r / "sys").string(), "linsysfs", "ro"},
      {"devfs", (r / "dev").string(), "devfs", "rw,ruleset=5000"},
      {"fdescfs", (r / "dev/fd").string(), "fdescfs", "rw"},
      {"tmpfs", (r / "dev/shm").string(), "tmpfs", "rw,mode=1777"},
      {"tmpfs", (r / "tmp").string(), "tmpfs", "rw,mode=1777"},
      {host_conf.string(), (r / "app.conf").string(), "nullfs", "ro"},
      {"tmpfs", (r / "ro").string(), "tmpfs", "ro,size=1m"},
  };
  EXPECT_EQ(mine, want);
  EXPECT_FALSE(fs::exists("/app.conf"));
  // Dataset rows come from the zfs state and not from the kernel's mount table, and zroot is not
  // below the jail's root, so the search goes over the whole listing.
  bool zroot = false;
  for (const auto& e : all) zroot = zroot || (e.special == "zroot" && e.fstype == "zfs");
  EXPECT_TRUE(zroot);

  vorn::runtime::ProcessSpec process;
  process.cwd = "/";
  process.args = {"cat", "/etc/app.conf"};
  EXPECT_EQ(run(runtime->exec("c1", process, logs("cat"))), 0);
  EXPECT_EQ(file_text(base / "cat.out"), "key=1\n");
  // The same command is run on both tmpfs mounts: it must fail on /ro and succeed on /tmp, so the
  // failure comes from the ro option and not from a touch that cannot run in the jail.
  process.args = {"touch", "/ro/x"};
  EXPECT_NE(run(runtime->exec("c1", process, logs("touch"))), 0);
  process.args = {"touch", "/tmp/x"};
  EXPECT_EQ(run(runtime->exec("c1", process, logs("touch"))), 0);
}

TEST_F(Mounts, UmountDetachesAndDropsTheRecord) {
  create("c1", spec({"sleep", "1000"}));
  const std::string tmp = (rootfs_of("c1") / "tmp").string();
  // Counts in the stored records, not in the output of mount -p, which skips a record whose path
  // is no longer mounted and so would hide one that umount left behind.
  const auto recorded_at = [&](const std::string& path) {
    const auto records = vorn::platform::sim::read_mount_records(sim);
    return std::count_if(records.begin(), records.end(),
                         [&](const auto& r) { return r.value("path", "") == path; });
  };
  // The jail was created but never started, so the mounts and their records already exist after
  // create. Exactly one record also means a single umount leaves nothing stacked at the path, the
  // condition for dropping it.
  ASSERT_EQ(recorded_at(tmp), 1);
  ASSERT_EQ(tool("/sbin/umount", {tmp}).exit_code, 0);
  EXPECT_EQ(recorded_at(tmp), 0);
  EXPECT_GT(vorn::platform::sim::read_owner_mounts(sim, "c1").size(), 0U) << "the others stay";
  // With the mount gone, umount2 fails with EINVAL, whose text is the one looked for. run_umount
  // returns 1 at that point, before it takes the lock or reads the records.
  const auto again = tool("/sbin/umount", {tmp});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("Invalid argument"), std::string::npos) << again.err;
  // A lone argument that starts with a dash is not taken as a path, so it ends as unsupported
  // usage with 2, apart from the 1 of a failed unmount.
  EXPECT_EQ(tool("/sbin/umount", {"-x"}).exit_code, 2);
}

TEST_F(Mounts, DeleteSweepsWhatALeakyOcijailLeftDeepestFirst) {
  ASSERT_EQ(ctl({"fault", "add", "ocijail", "--args", "delete", "--leak-mounts"}).exit_code, 0);
  create("c1", spec({"sleep", "1000"}));
  run(runtime->start("c1"));
  const auto report = run(runtime->delete_jail("c1", rootfs_of("c1"), true));
  const fs::path r = rootfs_of("c1");
  // Both mounts inside dev must come before dev itself, since a file system with others mounted on
  // it is busy. The expected order is longest path first and equal lengths by name: dev/shm,
  // dev/fd, proc, then dev, sys and tmp.
  const std::vector<fs::path> want{r / "dev/shm", r / "dev/fd", r / "proc",
                                   r / "dev",     r / "sys",    r / "tmp"};
  EXPECT_EQ(report.leaked_mounts, want);
  EXPECT_EQ(mounts_below(base), std::vector<std::string>{});
}

TEST_F(Mounts, JlsShowsADeletedJailDyingForAWhile) {
  const auto jails = vorn::runtime::Jails::system();
  create("c1", spec({"sleep", "1000"}));
  EXPECT_EQ(run(jails.list()), (vorn::runtime::JailListing{{"c1", JailState::Active}}));
  // Set before the deletion: at the default of 500 ms the entry could expire between the two reads
  // below, while a minute keeps it in the table for both.
  ASSERT_EQ(ctl({"jails", "dying-ms", "60000"}).exit_code, 0);
  run(runtime->delete_jail("c1", rootfs_of("c1"), true));
  EXPECT_EQ(run(jails.list()), (vorn::runtime::JailListing{{"c1", JailState::Dying}}));
  EXPECT_EQ(tool("/usr/sbin/jls", {"-d", "-h", "name", "dying"}).out, "name dying\nc1 true\n");
  // An entry is dropped once its age is at least dying_ms, so with 0 even one deleted this very
  // millisecond is gone at the next listing.
  ASSERT_EQ(ctl({"jails", "dying-ms", "0"}).exit_code, 0);
  EXPECT_EQ(run(jails.list()), vorn::runtime::JailListing{});
}

TEST_F(Mounts, ResetEndsJailsAndKeepsFilesBehindBindMounts) {
  const fs::path host_dir = base / "host-data";
  fs::create_directories(host_dir);
  std::ofstream(host_dir / "keep.txt") << "precious\n";
  auto s = spec({"sleep", "1000"});
  s.mounts = {{host_dir.string(), "/data", {}, MountKind::Nullfs}};
  // The root file system lives inside the state directory, so the wipe walks through the bind.
  const fs::path inner = sim / "zroot" / "c1";
  ASSERT_EQ(run_program(testing::kRootfsScript, {inner.string()}).exit_code, 0);
  s.rootfs = inner;
  fs::create_directories(bundle_of("c1"));
  const auto pid = run(runtime->create("c1", bundle_of("c1"), s, std::nullopt, logs("c1")));
  run(runtime->start("c1"));
  const auto reset = ctl({"reset"});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  // Had the wipe gone through the bind while it was still mounted, it would have deleted this file
  // in the host's directory, so the mounts have to go before the files do.
  EXPECT_EQ(file_text(host_dir / "keep.txt"), "precious\n");
  EXPECT_EQ(mounts_below(base), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid) / "ns"));
  EXPECT_FALSE(fs::exists(inner));
  // The wipe takes the container's state under --root with it.
  EXPECT_FALSE(fs::exists(ocijail_root / "c1"));
}

TEST_F(Mounts, RebootEndsJailsButKeepsDatasetsAndTheContainersState) {
  ASSERT_EQ(ctl({"sysctl", "kern.racct.enable=1"}).exit_code, 0);
  ASSERT_EQ(tool("/sbin/zfs", {"create", "zroot/keep"}).exit_code, 0);
  std::ofstream(sim / "zroot/keep/data") << "kept\n";
  const fs::path host_dir = base / "host-data";
  fs::create_directories(host_dir);
  std::ofstream(host_dir / "keep.txt") << "precious\n";
  // The shell leaves one sleep in the background and waits on another, so the check of the pid
  // namespace after the reboot covers children as well as the jail's first process.
  auto s = spec({"sh", "-c", "sleep 1000 & sleep 1000"});
  s.mounts = {{host_dir.string(), "/data", {}, MountKind::Nullfs}};
  const auto pid = create("c1", s);
  run(runtime->start("c1"));
  const testing::HeldPidNamespace held(pid);  // its number names no later jail's namespace
  const std::string& pid_ns = held.link;
  ASSERT_EQ(tool("/usr/bin/rctl", {"-a", "jail:c1:memoryuse:deny=1048576"}).exit_code, 0);

  const auto reboot = ctl({"reboot"});
  ASSERT_EQ(reboot.exit_code, 0) << reboot.err;
  EXPECT_EQ(mounts_below(base), std::vector<std::string>{});
  EXPECT_EQ(running_in_namespace(pid_ns), std::vector<std::string>{});
  EXPECT_EQ(file_text(host_dir / "keep.txt"), "precious\n");
  // Kept: the datasets, the tunables (rctl still answers) and the container's state.
  EXPECT_EQ(tool("/sbin/zfs", {"list", "-H", "-o", "name", "zroot/keep"}).out, "zroot/keep\n");
  EXPECT_EQ(file_text(sim / "zroot/keep/data"), "kept\n");
  // Exit code and output test different things: 0 shows that the racct tunable outlived the
  // reboot, the empty output that the memory rule set above did not.
  const auto rules = tool("/usr/bin/rctl", {});
  EXPECT_EQ(rules.exit_code, 0) << rules.err;
  EXPECT_EQ(rules.out, "");
  EXPECT_EQ(tool("/sbin/devfs", {"rule", "-s", "5000", "show"}).out, "");
  // Only the header is left: the reboot takes the jail out of the table at once, with no dying
  // entry as after a deletion.
  EXPECT_EQ(tool("/usr/sbin/jls", {"-d", "-h", "name", "dying"}).out, "name dying\n");
  const auto listed = run(runtime->reconcile_list());
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].id, "c1");
  EXPECT_EQ(listed[0].status, vorn::runtime::RuntimeStatus::Stopped);

  // Adoption: the stopped container goes, and the next jail is number 1 again.
  const auto report = run(runtime->delete_jail("c1", rootfs_of("c1"), false));
  EXPECT_EQ(report.leaked_mounts, std::vector<fs::path>{});
  // The reboot emptied ruleset 5000, the one the jail's devfs is mounted with, so it gets a rule
  // again before the next jail is created.
  ASSERT_EQ(tool("/sbin/devfs", {"rule", "-s", "5000", "add", "include", "1"}).exit_code, 0);
  create("c1", spec({"sleep", "1000"}));
  EXPECT_EQ(run(runtime->state("c1")).jid(), 1);
}

TEST_F(Mounts, DeleteAfterARebootSignalsNoProcessThatReusedTheInitsPid) {
  create("c1", spec({"sleep", "1000"}));
  ASSERT_EQ(ctl({"reboot"}).exit_code, 0);
  // Point the stale state at a live process of ours, as if its pid had been handed out again.
  const fs::path state_file = ocijail_root / "c1" / "state.json";
  auto state = nlohmann::json::parse(file_text(state_file));
  const pid_t bystander = ::fork();
  ASSERT_GE(bystander, 0);
  // The child must never return into the test runner, or the remaining tests would run twice. It
  // sleeps until a signal comes and leaves through _exit, which skips the exit handlers and
  // buffers copied from the parent.
  if (bystander == 0) {
    ::pause();
    ::_exit(0);
  }
  state["init_pid"] = bystander;
  std::ofstream(state_file) << state.dump();
  EXPECT_EQ(ocijail({"delete", "c1"}).exit_code, 0);
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not changed state; had the delete killed it,
  // its pid would come back instead.
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0);  // still running
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &status, 0);
}

}  // namespace
}  // namespace hostsim::mounts_test
