// The start-up steps of the daemon run through the real wrappers against the host stand-ins
// (real child processes of vorn-hostsim, real state files).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/hostinfo.hpp"
#include "vorn-platform/platform.hpp"
#include "vornd/node.hpp"
#include "vornd/storage_preflight.hpp"

namespace vorn::daemon::startup_hostsim_test {
namespace {

namespace fs = std::filesystem;
using logging::EventMatch;
using logging::Level;

const std::string kHostsim = VORN_TEST_HOSTSIM_BIN;
const std::string kPrefix = VORN_TEST_TOOL_PREFIX;

// Reads /proc/meminfo as key, value and unit triples. An entry without a unit would shift the
// triples, but MemTotal is the first entry, so the loop returns before that matters. Gives 0 when
// the file cannot be read.
std::uint64_t mem_total_kib() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t value = 0;
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") return value;
  }
  return 0;
}

// One simulated host per test, with the simulator's own root and the daemon's state directory side
// by side in a temporary directory. The paths are initialised in declaration order, so dir has to
// stay ahead of base, and base ahead of root and state.
struct HostsimFixture : ::testing::Test {
  vorn::testing::TempDir dir{"vornd-hostsim-test"};
  fs::path base = dir.path();
  fs::path root = base / "sim";
  fs::path state = base / "state";
  boost::asio::io_context io;
  logging::ScopedCapture capture;

  void SetUp() override {
    ::setenv(platform::kHostsimRootEnv, root.c_str(), 1);
    ::setenv(platform::kToolPrefixEnv, kPrefix.c_str(), 1);
    ASSERT_EQ(ctl({"init"}).exit_code, 0);
  }
  // The environment belongs to the whole test process, so it is cleared for the next test.
  // Unsetting a variable that a test has already unset is harmless.
  void TearDown() override {
    ::unsetenv(platform::kHostsimRootEnv);
    ::unsetenv(platform::kToolPrefixEnv);
  }

  CommandOutput run_program(const std::string& program, std::vector<std::string> args) {
    return SystemRunner().run_sync(CommandSpec(program, std::move(args)));
  }
  CommandOutput ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "ctl");
    return run_program(kHostsim, std::move(args));
  }
  // The prefix is joined as plain text, so path keeps its leading slash: "/sbin/zfs" becomes
  // kPrefix followed by "/sbin/zfs".
  CommandOutput tool(const std::string& path, std::vector<std::string> args) {
    return run_program(kPrefix + path, std::move(args));
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(ctl({"log"}).out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Drives one coroutine to its end before returning, so consecutive calls never overlap and the
  // simulator's command log has a fixed order.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io, std::move(task));
  }
  // Only the state directory is set. The root dataset comes from the configuration's default,
  // which the tests expect to be zroot/vorn.
  Config config_with_state(const std::string& state_dir) {
    ConfigFile file;
    file.state_dir = state_dir;
    return Config::from_file(file, "node1");
  }
  void create_root(const std::string& mountpoint) {
    ASSERT_EQ(
        tool("/sbin/zfs", {"create", "-o", "mountpoint=" + mountpoint, "zroot/vorn"}).exit_code, 0);
  }
  // Preflight, host facts, then the probes in node assembly's order.
  platform::hostinfo::HostInfo start_up(const Config& config) {
    // The results of the probes are dropped: tests judge them by the captured log events and the
    // simulator's command log. Only the host facts are returned.
    run(storage_preflight(Cli{}, config));
    auto info = run(platform::hostinfo::gather());
    run(host::install_devfs_ruleset(runtime::Devfs::system()));
    run(host::probe_ip_forwarding(platform::Sysctl::system()));
    run(host::probe_linux_emulation(platform::Sysctl::system()));
    run(host::probe_racct());
    run(host::egress_interface(config));
    return info;
  }
};

TEST_F(HostsimFixture, StartUpRunsExactlyTheExpectedCommandsInOrder) {
  create_root(state.string());
  // Drops the zfs create that create_root has just run; otherwise it would lead the log and break
  // the exact comparison below.
  ASSERT_EQ(ctl({"log", "--clear"}).exit_code, 0);
  const Config config = config_with_state(state.string());
  const auto info = start_up(config);
  // /proc/meminfo counts in KiB and physmem_bytes in bytes: 16000 KiB would have to show up as
  // 16384000.
  EXPECT_EQ(info.physmem_bytes, mem_total_kib() * 1024);
  EXPECT_EQ(info.os_release, "14.1-RELEASE");

  std::vector<std::string> want{
      "/sbin/zfs list -H -o name zroot/vorn",
      "/sbin/zfs get -H -p -o value mountpoint zroot/vorn",
  };
  // The root dataset has no children yet, so each child costs a list that finds nothing and then a
  // create. With the two root queries above this makes 12 of the 24 expected lines.
  for (std::string child : {"raft", "images", "layers", "containers", "volumes"}) {
    want.push_back("/sbin/zfs list -H -o name zroot/vorn/" + child);
    want.push_back("/sbin/zfs create zroot/vorn/" + child);
  }
  // The remaining 12 lines: two host facts, one show of the missing ruleset with the five adds
  // that fill it, and four probes in the order start_up calls them.
  for (std::string line :
       {"/sbin/sysctl -n hw.physmem", "/sbin/sysctl -n kern.osrelease",
        "/sbin/devfs rule -s 5000 show", "/sbin/devfs rule -s 5000 add include 1",
        "/sbin/devfs rule -s 5000 add include 2", "/sbin/devfs rule -s 5000 add include 3",
        "/sbin/devfs rule -s 5000 add path shm unhide",
        "/sbin/devfs rule -s 5000 add path shm/* unhide", "/sbin/sysctl -n net.inet.ip.forwarding",
        "/sbin/sysctl -n compat.linux.osrelease", "/sbin/sysctl -n kern.racct.enable",
        "/sbin/route -n get default"}) {
    want.emplace_back(line);
  }
  // Whole vectors are compared, so an extra, missing or reordered command fails the test.
  EXPECT_EQ(log_lines(), want);
  for (std::string child : {"raft", "images", "layers", "containers", "volumes"}) {
    EXPECT_TRUE(fs::is_directory(state / child)) << child;
  }
  EXPECT_TRUE(capture.contains({.level = Level::info,
                                .message = "Vorn devfs ruleset ready",
                                .fields = {{"outcome", "Installed"}}}));
  // racct is off in a fresh simulated host.
  EXPECT_TRUE(capture.contains({.level = Level::warn, .message_contains = "kern.racct.enable=0"}));

  // A second pass finds everything in place.
  capture.clear();
  // The captured events and the simulator's command log are separate records. Both are emptied, so
  // that the checks below see the second pass alone.
  ASSERT_EQ(ctl({"log", "--clear"}).exit_code, 0);
  start_up(config);
  EXPECT_TRUE(capture.contains({.level = Level::info,
                                .message = "Vorn devfs ruleset ready",
                                .fields = {{"outcome", "AlreadyCurrent"}}}));
  // The spaces around the verbs match them as whole words. Reads such as list and show may repeat
  // on a second pass; changes may not.
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find(" add "), std::string::npos) << line;
    EXPECT_EQ(line.find(" create "), std::string::npos) << line;
  }
}

TEST_F(HostsimFixture, ProbesReportWhatTheSimulatedHostLacks) {
  create_root(state.string());
  ASSERT_EQ(ctl({"sysctl", "unset", "compat.linux.osrelease"}).exit_code, 0);
  // The fault hits a command in the middle of the ruleset installation and is spent after one
  // match, so the other devfs commands run normally.
  ASSERT_EQ(ctl({"fault", "add", "devfs", "--args", "add include 2", "--times", "1", "--exit", "1",
                 "--stderr", "devfs: ioctl DEVFSIO_RADD: Operation not permitted\n"})
                .exit_code,
            0);
  ASSERT_EQ(ctl({"route", "none"}).exit_code, 0);
  // Three things are wrong at once, yet this call has to return: an exception from a probe would
  // end the test here, before the log checks.
  start_up(config_with_state(state.string()));
  const auto linux = capture.matching({.message = "linuxulator not available; only freebsd/* "
                                                  "images can run (kldload linux)"});
  // Asserted rather than expected, because linux[0] is read next.
  ASSERT_EQ(linux.size(), 1U);
  EXPECT_EQ(linux[0].level, Level::info);
  EXPECT_NE(linux[0].field_text("reason")->find("unknown oid"), std::string::npos);
  // The logged command carries the tool prefix, as that is the path really run. The injected
  // stderr ends in a newline, which the quoted text in the event no longer has.
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message = "could not install the Vorn devfs ruleset; jails will fail "
                                      "to mount /dev (vornd must run as root)",
                           .fields = {{"error", "`" + kPrefix +
                                                    "/sbin/devfs rule -s 5000 add include 2` "
                                                    "failed with exit code 1; stderr: \"devfs: "
                                                    "ioctl DEVFSIO_RADD: Operation not "
                                                    "permitted\""}}}),
            1U);
  EXPECT_TRUE(capture.contains(
      {.level = Level::warn, .message_contains = "no default route on this host"}));
}

// Takes the root dataset through four states against the preflight: missing, mounted at the state
// directory, mounted elsewhere, and without a mountpoint. The steps build on each other, so their
// order matters.
TEST_F(HostsimFixture, PreflightNamesTheMissingRootAndThenCompletesTheLayout) {
  const Config config = config_with_state(state.string());
  try {
    run(storage_preflight(Cli{}, config));
    FAIL() << "preflight passed without a root dataset";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "storage preflight failed");
    const auto chain = error_chain(e);
    // The chain lists the outer message first and its cause second; the size is asserted before
    // index 1 is used.
    ASSERT_EQ(chain.size(), 2U);
    EXPECT_EQ(chain[1],
              "ZFS root dataset 'zroot/vorn' does not exist; create it with: zfs create "
              "-o mountpoint=" +
                  state.string() + " zroot/vorn");
  }
  EXPECT_TRUE(capture.contains({.level = Level::error, .message = "storage preflight failed"}));
  // The operator runs the printed command.
  create_root(state.string());
  capture.clear();
  // The configured path has a trailing slash that the dataset's mountpoint lacks. The zero
  // warnings expected below show that the two still count as the same path.
  run(storage_preflight(Cli{}, config_with_state(state.string() + "/")));
  for (std::string child : {"raft", "images", "layers", "containers", "volumes"}) {
    EXPECT_TRUE(fs::is_directory(state / child)) << child;
  }
  EXPECT_EQ(capture.count({.level = Level::warn}), 0U);
  // Elsewhere: the warning.
  run(storage_preflight(Cli{}, config_with_state((base / "other").string())));
  // A differing mountpoint is only warned about: the call above returned without throwing. The
  // capture was last cleared before the matching run, which added no warning, so the count is
  // exactly one.
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "zfs root dataset mountpoint differs from configured "
                                      "state_dir"}),
            1U);
  // No usable mountpoint.
  ASSERT_EQ(tool("/sbin/zfs", {"set", "mountpoint=none", "zroot/vorn"}).exit_code, 0);
  try {
    run(storage_preflight(Cli{}, config));
    FAIL() << "preflight passed with mountpoint=none";
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e).at(1),
              "dataset 'zroot/vorn' has no usable mountpoint (mountpoint=none, from `/sbin/zfs "
              "get -H -p -o value mountpoint zroot/vorn`); set one with: zfs set "
              "mountpoint=<path> zroot/vorn");
  }
  // --skip-zfs-check runs no zfs at all.
  ASSERT_EQ(ctl({"log", "--clear"}).exit_code, 0);
  // The dataset still has mountpoint=none, which made the previous call throw, so returning
  // normally here shows that the check was bypassed.
  Cli skip;
  skip.skip_zfs_check = true;
  run(storage_preflight(skip, config));
  EXPECT_TRUE(log_lines().empty());
}

// Eight processes create 100 datasets each at the same time, from p0-0 to p7-99. All 800 must be
// in the final state, which an unguarded read, change and write of shared state would not ensure.
TEST_F(HostsimFixture, ConcurrentCreatesAllLandAndTheStateStaysWhole) {
  create_root(state.string());
  constexpr int kProcs = 8;
  constexpr int kEach = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never runs the fixture's destructors, which would act
    // on the directory its siblings and parent still use.
    if (pid == 0) {
      const std::string zfs = kPrefix + "/sbin/zfs";
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "zroot/vorn/p" + std::to_string(p) + "-" + std::to_string(i);
        const pid_t c = ::fork();
        // Every create is a process of its own, as in real use. Its standard output is discarded,
        // and 127 marks an exec that failed, which the wait below counts as a failure.
        if (c == 0) {
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, 1);
          ::execl(zfs.c_str(), "zfs", "create", name.c_str(), nullptr);
          ::_exit(127);
        }
        int status = 0;
        ::waitpid(c, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // A child's failure counter lives in its own memory, so the parent learns of failures only
  // through the exit status.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Exit codes alone would not reveal an update overwritten by another process. The dump does: a
  // lost create is a missing name, and a torn state does not parse.
  const auto dump = ctl({"dump", "zfs"});
  ASSERT_EQ(dump.exit_code, 0);
  const auto zfs = nlohmann::json::parse(dump.out);
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "zroot/vorn/p" + std::to_string(p) + "-" + std::to_string(i);
      EXPECT_TRUE(zfs["datasets"].contains(name)) << name;
    }
  }
}

TEST_F(HostsimFixture, UnsupportedFormsLeaveTheStateAloneAndNoRootRefusesEverything) {
  // Taken before the refused commands, so that the textual comparison after them shows a change to
  // any part of the dumped state.
  const std::string before = ctl({"dump"}).out;
  struct Form {
    std::string tool;
    std::vector<std::string> args;
  };
  const Form forms[] = {
      {"/sbin/zfs", {"destroy", "-r", "zroot"}},
      {"/sbin/zfs", {"create", "-o", "compression=lz4", "zroot/x"}},
      {"/sbin/sysctl", {"-a"}},
      {"/sbin/devfs", {"ruleset", "5000"}},
      {"/sbin/route", {"add", "default", "10.0.0.1"}},
  };
  for (const auto& f : forms) {
    const auto out = tool(f.tool, f.args);
    // Exit code 2 with this message tells a refused form from a command that was understood but
    // failed, such as the injected fault with exit code 1 in an earlier test.
    EXPECT_EQ(out.exit_code, 2) << f.tool;
    EXPECT_NE(out.err.find("unsupported arguments"), std::string::npos) << out.err;
  }
  EXPECT_EQ(ctl({"dump"}).out, before);

  ::unsetenv(platform::kHostsimRootEnv);
  // All four tools get the same arguments, though these are a sysctl form. Each must still
  // complain about the variable, so the check for the root has to come before the arguments are
  // judged.
  for (const std::string t : {"/sbin/zfs", "/sbin/sysctl", "/sbin/devfs", "/sbin/route"}) {
    const auto out = tool(t, {"-n", "hw.physmem"});
    EXPECT_NE(out.exit_code, 0) << t;
    EXPECT_NE(out.err.find("VORN_HOSTSIM_ROOT"), std::string::npos) << out.err;
    EXPECT_TRUE(out.out.empty());
  }
}

}  // namespace
}  // namespace vorn::daemon::startup_hostsim_test
