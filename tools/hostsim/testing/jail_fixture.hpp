// Test fixture: a fresh hostsim state directory, a busybox root file system and the daemon's own
// jail runtime over the ocijail stand-in. Tear-down deletes every container left, and detaches
// any mount still below the fixture's directory, so no test leaves a process or mount behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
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

// The mount points below `under` in this mount namespace, as /proc/self/mountinfo lists them.
inline std::vector<std::string> mounts_below(const fs::path& under) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point.rfind(under.string() + "/", 0) == 0) out.push_back(point);
  }
  return out;
}

struct JailFixture : ::testing::Test {
  fs::path base;
  fs::path sim;
  fs::path ocijail_root;
  vorn::Runtime rt{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<vorn::runtime::OcijailRuntime> runtime;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-hostsim-jail-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    sim = base / "sim";
    ocijail_root = base / "ocijail";
    ::setenv(vorn::platform::kHostsimRootEnv, sim.c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, kPrefix.c_str(), 1);
    ASSERT_EQ(ctl({"init"}).exit_code, 0);
    ASSERT_EQ(tool("/sbin/devfs", {"rule", "-s", "5000", "add", "include", "1"}).exit_code, 0);
    runtime.emplace(vorn::runtime::OcijailRuntime::system(ocijail_root, base / "scratch"));
  }

  void TearDown() override {
    const auto listed =
        tool("/usr/local/bin/ocijail", {"--root", ocijail_root.string(), "list", "-f", "json"});
    if (listed.success()) {
      const auto list = nlohmann::json::parse(listed.out);
      if (list.is_array()) {
        for (const auto& entry : list) {
          ocijail({"delete", "--force", entry.at("id").get<std::string>()});
        }
      }
    }
    auto left = mounts_below(base);
    EXPECT_EQ(left, std::vector<std::string>{});
    for (auto it = left.rbegin(); it != left.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    ::unsetenv(vorn::platform::kHostsimRootEnv);
    ::unsetenv(vorn::platform::kToolPrefixEnv);
    std::error_code ec;
    fs::remove_all(base, ec);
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
  static vorn::runtime::UniqueFd open_log(const fs::path& path) {
    return vorn::runtime::UniqueFd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  vorn::runtime::CreateStdio logs(const std::string& name) {
    vorn::runtime::CreateStdio stdio;
    stdio.stdin_fd = vorn::runtime::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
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
