/*
 * Checks the host seam by setting environment variables and the descriptor limit of the test
 * process itself, then calling the functions that read them. Each of those tests puts the old
 * values back, through a scoped object or a last setrlimit, so that later tests start from the
 * same state. The tests of the simulated host are built only off FreeBSD; the limit test runs on
 * either.
 */
#include "vorn-platform/platform.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "vorn-base/error.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::platform {
namespace {

#if !defined(VORN_HOST_FREEBSD)

// Sets or clears an environment variable for one test and restores it afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may not outlast the setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value clears the variable for the scope, which is how the tests reach the unset case.
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive the object; the
  // tests pass constants.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ToolPath, PrefixesTheFreeBsdPathWithTheStandInDirectory) {
  // The closing slash checks that the join does not yield "root//sbin/zfs".
  EnvVar prefix(kToolPrefixEnv, "/opt/sim/root/");
  EXPECT_EQ(tool_path("/sbin/zfs"), "/opt/sim/root/sbin/zfs");
}

TEST(ToolPath, DefaultsToTheBuildsStandInTree) {
  EnvVar prefix(kToolPrefixEnv, nullptr);
  EXPECT_EQ(tool_path("/sbin/sysctl"), std::string(VORN_TEST_DEFAULT_PREFIX) + "/sbin/sysctl");
}

TEST(CheckHost, RefusesWithoutTheStateDirectoryAndNamesTheFix) {
  EnvVar root(kHostsimRootEnv, nullptr);
  try {
    check_host();
    FAIL() << "check_host accepted a host without stand-in state";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("VORN_HOSTSIM_ROOT"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("vorn-hostsim ctl init"), std::string::npos) << e.message();
  }
}

TEST(CheckHost, RefusesADirectoryWithoutHostJsonAndAcceptsOneWithIt) {
  const vorn::testing::TempDir tmp("vorn-platform-test");
  const auto& dir = tmp.path();
  EnvVar root(kHostsimRootEnv, dir.c_str());
  EXPECT_THROW(check_host(), Error);
  // The temporary stream closes at the end of this statement, so the file exists before the next
  // check.
  std::ofstream(dir / "host.json") << "{}";
  EXPECT_NO_THROW(check_host());
}

TEST(HostResolvConf, IsTheStandInsFileNeverTheBuildMachines) {
  {
    EnvVar root(kHostsimRootEnv, "/tmp/sim-root");
    EXPECT_EQ(host_resolv_conf(), "/tmp/sim-root/etc/resolv.conf");
  }
  EnvVar unset(kHostsimRootEnv, nullptr);
  EXPECT_NE(host_resolv_conf(), "/etc/resolv.conf");
  EXPECT_FALSE(std::filesystem::exists(host_resolv_conf()));
}

TEST(SyslogSocket, IsTheLinuxLogSocket) { EXPECT_EQ(syslog_socket(), "/dev/log"); }

#endif

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The test lowers the soft limit to 64 and needs a higher hard limit to see it raised.
  ASSERT_GT(original.rlim_max, 64U);
  rlimit lowered = original;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), original.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  EXPECT_EQ(raise_open_file_limit(), original.rlim_max);  // already there: unchanged
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace vorn::platform
