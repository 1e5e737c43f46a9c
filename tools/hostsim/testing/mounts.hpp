// Test support: the mounts a test left below its directory, and their removal.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hostsim::testing {

// The mount points below `under` in this mount namespace, as /proc/self/mountinfo lists them.
inline std::vector<std::string> mounts_below(const std::filesystem::path& under) {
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

// Detaches every mount below `under`, the latest first (a mount over a mount goes before it), and
// answers what was there. A test's own mounts may have moved with what a tool moved (a destroyed
// dataset's directory goes to the stand-in's trash), so a tear-down looks, rather than unmounting
// the paths it mounted.
inline std::vector<std::string> unmount_below(const std::filesystem::path& under) {
  auto left = mounts_below(under);
  for (auto it = left.rbegin(); it != left.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  return left;
}

}  // namespace hostsim::testing
