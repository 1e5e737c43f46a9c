// Test fixture: a fresh hostsim state directory, a busybox root file system and the daemon's own
// jail runtime over the ocijail stand-in. Tear-down deletes every container left, and detaches
// any mount still below the fixture's directory, so no test leaves a process or mount behind; a
// run that ended without its tear-down is cleaned up by the next one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mounts.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-platform/exit_watch.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/runtime.hpp"

namespace hostsim::testing {

namespace fs = std::filesystem;

inline const std::string kHostsim = VORN_TEST_HOSTSIM_BIN;
inline const std::string kPrefix = VORN_TEST_TOOL_PREFIX;
inline const std::string kRootfsScript = VORN_TEST_ROOTFS_SCRIPT;

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fixture directory's owner record: the pid of the test process that made it.
// The processes of pid namespace `pid_ns` ("pid:[N]") that still run. An ended process may
// wait a while for its reaper (a killed jail init's is this machine's pid 1): it is left out.
inline std::vector<std::string> running_in_namespace(const std::string& pid_ns) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "ns/pid", ec).string() != pid_ns) continue;
    const std::string stat = file_text(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;  // reaped meanwhile
    if (stat[paren + 2] != 'Z') out.push_back(name);
  }
  return out;
}

// The pid namespace of process `pid`, held open: the kernel gives a namespace's number to a new
// one as soon as the old one is freed, so a test that looks for what is left of a deleted jail's
// namespace by its number ("pid:[N]") holds it, or it may find a jail another test made since.
struct HeldPidNamespace {
  vorn::UniqueFd fd;
  std::string link;
  explicit HeldPidNamespace(pid_t pid)
      : fd(::open(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC)),
        link(fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get())).string()) {}
};

inline constexpr const char* kFixtureOwnerFile = "owner";
inline constexpr const char* kFixturePrefix = "vorn-hostsim-jail";

inline bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Whether `dir` was left by a test process that ended without its tear-down (killed, crashed):
// its owner is gone, or it never wrote one and is older than a minute (a fixture that is still
// starting writes its owner right after making the directory).
inline bool fixture_abandoned(const fs::path& dir) {
  std::ifstream in(dir / kFixtureOwnerFile);
  pid_t owner = 0;
  if (in >> owner) return !process_alive(owner);
  std::error_code ec;
  const auto written = fs::last_write_time(dir, ec);
  return !ec && fs::file_time_type::clock::now() - written > std::chrono::minutes(1);
}

// Every process whose command line names something below `dir`: the stand-in's shims of the
// containers of an abandoned fixture.
inline std::vector<pid_t> processes_naming(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = file_text(entry.path() / "cmdline");
    if (cmdline.find(dir.string() + "/") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

struct JailFixture : ::testing::Test {
  // Made once the sweep has run: a folder without its owner file yet would look abandoned.
  std::optional<vorn::testing::TempDir> base_dir;
  fs::path base;
  fs::path sim;
  fs::path ocijail_root;
  vorn::Runtime rt{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<vorn::runtime::OcijailRuntime> runtime;

  void SetUp() override {
    sweep_abandoned_fixtures();
    base = base_dir.emplace(kFixturePrefix).path();
    std::ofstream(base / kFixtureOwnerFile) << ::getpid() << "\n";
    sim = base / "sim";
    ocijail_root = base / "ocijail";
    ::setenv(vorn::platform::kHostsimRootEnv, sim.c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, kPrefix.c_str(), 1);
    ASSERT_EQ(ctl({"init"}).exit_code, 0);
    ASSERT_EQ(tool("/sbin/devfs", {"rule", "-s", "5000", "add", "include", "1"}).exit_code, 0);
    runtime.emplace(vorn::runtime::OcijailRuntime::system(ocijail_root, base / "scratch"));
  }

  void TearDown() override {
    auto left = release(base);
    EXPECT_EQ(left, std::vector<std::string>{});
    ::unsetenv(vorn::platform::kHostsimRootEnv);
    ::unsetenv(vorn::platform::kToolPrefixEnv);
  }

  // A run that was killed or crashed never reached its tear-down, and its containers and mounts
  // would stay on the machine for good: the next run releases them.
  void sweep_abandoned_fixtures() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(std::string(kFixturePrefix) + "-", 0) != 0 || !entry.is_directory()) continue;
      if (!fixture_abandoned(entry.path())) continue;
      ::setenv(vorn::platform::kHostsimRootEnv, (entry.path() / "sim").c_str(), 1);
      ::setenv(vorn::platform::kToolPrefixEnv, kPrefix.c_str(), 1);
      release(entry.path());
    }
    ::unsetenv(vorn::platform::kHostsimRootEnv);
  }

  // Deletes every container of the fixture directory `dir` (the stand-in's state named by the
  // environment), ends what is left of their shims, detaches every mount below `dir` and removes
  // it. Answers the mounts that were still there once the containers were deleted.
  std::vector<std::string> release(const fs::path& dir) {
    const fs::path root = dir / "ocijail";
    const auto listed =
        tool("/usr/local/bin/ocijail", {"--root", root.string(), "list", "-f", "json"});
    if (listed.success()) {
      const auto list = nlohmann::json::parse(listed.out);
      if (list.is_array()) {
        for (const auto& entry : list) {
          tool("/usr/local/bin/ocijail",
               {"--root", root.string(), "delete", "--force", entry.at("id").get<std::string>()});
        }
      }
    }
    for (const pid_t pid : processes_naming(dir)) ::kill(pid, SIGKILL);
    auto left = unmount_below(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return left;
  }

  vorn::CommandOutput run_program(const std::string& program, std::vector<std::string> args) {
    return vorn::SystemRunner().run_sync(vorn::CommandSpec(program, std::move(args)));
  }
  vorn::CommandOutput ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "ctl");
    return run_program(kHostsim, std::move(args));
  }
  vorn::CommandOutput tool(const std::string& path, std::vector<std::string> args) {
    return run_program(kPrefix + path, std::move(args));
  }
  // ocijail with this fixture's --root.
  vorn::CommandOutput ocijail(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", ocijail_root.string()});
    return tool("/usr/local/bin/ocijail", std::move(args));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_on(rt, std::move(task));
  }

  // A log file opened for reading and writing, so a failure's text can be read back.
  static vorn::UniqueFd open_log(const fs::path& path) {
    return vorn::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  vorn::runtime::CreateStdio logs(const std::string& name) {
    vorn::runtime::CreateStdio stdio;
    stdio.stdin_fd = vorn::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    stdio.stdout_fd = open_log(base / (name + ".out"));
    stdio.stderr_fd = open_log(base / (name + ".err"));
    return stdio;
  }

  vorn::runtime::BundleSpec spec(std::vector<std::string> args) {
    vorn::runtime::BundleSpec s;
    s.args = std::move(args);
    s.env = {"PATH=/bin:/sbin"};
    s.cwd = "/";
    s.platform = vorn::runtime::JailPlatform::Linux;
    return s;
  }

  // Each container gets its own bundle directory (its config.json) and root file system.
  fs::path bundle_of(const std::string& id) { return base / ("bundle-" + id); }
  fs::path rootfs_of(const std::string& id) { return bundle_of(id) / "rootfs"; }
  std::int32_t create(const std::string& id, vorn::runtime::BundleSpec s) {
    fs::create_directories(bundle_of(id));
    if (!fs::exists(rootfs_of(id))) {
      EXPECT_EQ(run_program(kRootfsScript, {rootfs_of(id).string()}).exit_code, 0);
    }
    s.rootfs = rootfs_of(id);
    return run(runtime->create(id, bundle_of(id), std::move(s), std::nullopt, logs(id)));
  }

  // The exit watch of `pid`, armed: the daemon arms it while the process still runs, so a test
  // does too. Returns once this process holds a pidfd for `pid`.
  std::future<vorn::platform::ExitStatus> watch(std::int32_t pid) {
    auto future = boost::asio::co_spawn(rt.executor(), vorn::platform::wait_for_exit(pid),
                                        boost::asio::use_future);
    for (int i = 0; i < 1000 && !holds_pidfd(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return future;
  }
  static bool holds_pidfd(std::int32_t pid) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:[pidfd]") continue;
      const std::string info = file_text(fs::path("/proc/self/fdinfo") / entry.path().filename());
      if (info.find("\nPid:\t" + std::to_string(pid) + "\n") != std::string::npos) return true;
    }
    return false;
  }

  // Waits (without a time assertion: the limit only ends a hung test) until `path` holds
  // `text`.
  static bool wait_for_text(const fs::path& path, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (file_text(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace hostsim::testing
