// Test helper: state the whole host shares (root's user keyring, sysctls) that a confinement test
// tries to reach from inside a jail, and puts back however the test ends.
#pragma once

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn::testing {

// A key of root's user keyring on the host, dropped again at the end of the test.
struct HostKey {
  long serial;
  explicit HostKey(const std::string& name)
      : serial(::syscall(SYS_add_key, "user", name.c_str(), "host secret", 11,
                         static_cast<long>(KEY_SPEC_USER_KEYRING))) {}
  ~HostKey() {
    if (serial > 0) ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, serial);
  }
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;
};

// The key `name` in root's user keyring as the host sees it; none: 0. A key found is dropped, so
// that a failed run leaves nothing behind.
inline long take_host_key(const std::string& name) {
  const long found = ::syscall(SYS_keyctl, KEYCTL_SEARCH, static_cast<long>(KEY_SPEC_USER_KEYRING),
                               "user", name.c_str(), 0L);
  if (found > 0) ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, found);
  return found > 0 ? found : 0;
}

// The host's value of sysctl `name` ("fs/lease-break-time"), without its line feed.
inline std::string host_sysctl(const char* name) {
  std::ifstream in(std::filesystem::path("/proc/sys") / name);
  std::ostringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// A host sysctl's value, put back at the end of the test when a jail managed to change it.
struct SavedSysctl {
  const char* name;
  std::string value = host_sysctl(name);
  ~SavedSysctl() {
    if (host_sysctl(name) != value) {
      std::ofstream(std::filesystem::path("/proc/sys") / name) << value << "\n";
    }
  }
};

}  // namespace vorn::testing
