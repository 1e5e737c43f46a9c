// The stand-ins: each takes its arguments (without the program) and answers an Outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tool_state.hpp"

namespace hostsim {

Outcome run_sysctl(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_devfs(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_route(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_zfs(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_mount(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_umount(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_jls(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_rctl(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_ocijail(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_pfctl(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_setkey(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_pkg(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_chflags(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_ctl(const std::vector<std::string>& args);
// sysctl with the vxlan clone units' nodes (-N net.link.vxlan, -n net.link.vxlan.U.*).
Outcome run_sysctl_with_vxlan(const std::filesystem::path& root,
                              const std::vector<std::string>& args);
// `kldload [-n] MODULE`: records the module in kld.json.
Outcome run_kldload(const std::filesystem::path& root, const std::vector<std::string>& args);

// The mount points the kernel lists in /proc/self/mountinfo.
std::set<std::string> kernel_mount_points();

// One line of /proc/self/mountinfo, its paths unescaped.
struct KernelMount {
  std::uint64_t id = 0;  // the mount id
  std::string device;    // major:minor
  std::string root;      // the path inside the device's file system that is mounted
  std::string point;
  std::string options;
  std::string fstype;
  std::string source;
};
// The mounts of this process's namespace, as /proc/self/mountinfo lists them.
std::vector<KernelMount> kernel_mounts();

// humanize_number(3) as rctl -h calls it: six bytes, autoscaled by 1024, one decimal below 10.
std::string humanize_number(std::int64_t number);

// A zfs mountpoint value that names a directory (not none, legacy or -).
bool is_path_mountpoint(const std::string& mountpoint);
// A dataset's effective mountpoint: its own, else its parent's followed by "/" and the leaf.
std::string mountpoint_of(const Json& datasets, const std::string& name);

}  // namespace hostsim
