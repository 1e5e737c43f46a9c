// mount -p and umount: the FreeBSD view of the real mounts the stand-ins made (mounts.json),
// as long as the kernel still lists them, and a zfs row for every mounted dataset.
#include <fmt/format.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tools.hpp"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

// Mount points in mountinfo are octal-escaped (blank \040, tab \011, line feed \012, \ \134).
std::string unescape_mountinfo(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        text.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// FreeBSD's fstab columns: a field shorter than its column is padded with TABs to the column's
// end, a longer one is followed by a single blank.
std::string padded(const std::string& field, std::size_t width) {
  if (field.size() >= width) return field + " ";
  const std::size_t tabs = (width - field.size() + 7) / 8;
  return field + std::string(tabs == 0 ? 1 : tabs, '\t');
}

std::string fstab_line(const std::string& special, const std::string& path,
                       const std::string& fstype, const std::string& options) {
  return padded(special, 24) + padded(path, 24) + padded(fstype, 8) + padded(options, 16) + "0 0\n";
}

}  // namespace

std::set<std::string> kernel_mount_points() {
  std::ifstream in("/proc/self/mountinfo");
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (fields >> id >> parent >> dev >> root >> point) out.insert(unescape_mountinfo(point));
  }
  return out;
}

Outcome run_mount(const fs::path& root, const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-p"}) return unsupported("mount", args);
  StateLock lock(root);
  const Json zfs = read_state(root, "zfs", Json{{"datasets", Json::object()}});
  const Json mounts = read_state(root, "mounts", Json::array());
  std::string out;
  const Json& datasets = zfs.value("datasets", Json::object());
  for (const auto& [name, dataset] : datasets.items()) {
    const std::string mountpoint = mountpoint_of(datasets, name);
    if (is_path_mountpoint(mountpoint)) out += fstab_line(name, mountpoint, "zfs", "rw,nfsv4acls");
  }
  const auto present = kernel_mount_points();
  for (const auto& m : mounts) {
    const std::string path = m.value("path", "");
    if (!present.contains(path)) continue;
    out += fstab_line(m.value("source", ""), path, m.value("fstype", ""), m.value("options", ""));
  }
  return ok(out);
}

Outcome run_umount(const fs::path& root, const std::vector<std::string>& args) {
  bool force = false;
  std::string path;
  if (args.size() == 2 && args[0] == "-f") {
    force = true;
    path = args[1];
  } else if (args.size() == 1 && !args[0].empty() && args[0][0] != '-') {
    path = args[0];
  } else {
    return unsupported("umount", args);
  }
  if (::umount2(path.c_str(), force ? (MNT_FORCE | MNT_DETACH) : 0) != 0) {
    return fail(1, fmt::format("umount: unmount of {} failed: {}\n", path, std::strerror(errno)));
  }
  StateLock lock(root);
  Json mounts = read_state(root, "mounts", Json::array());
  // The record goes once nothing is mounted there any more (a stacked mount keeps its own).
  if (!kernel_mount_points().contains(path)) {
    Json kept = Json::array();
    for (const auto& m : mounts) {
      if (m.value("path", "") != path) kept.push_back(m);
    }
    write_state(root, "mounts", kept);
  }
  return ok();
}

// jls -d -h name dying: every jail, a deleted one DYING for dying_ms after its deletion.
Outcome run_jls(const fs::path& root, const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-d", "-h", "name", "dying"})
    return unsupported("jls", args);
  StateLock lock(root);
  Json jails = read_state(root, "jails", Json{{"next_jid", 1}, {"jails", Json::object()}});
  const long dying_ms = jails.value("dying_ms", 500L);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string out = "name dying\n";
  bool expired = false;
  Json kept = Json::object();
  for (const auto& [name, jail] : jails["jails"].items()) {
    const bool dying = jail.value("state", "ACTIVE") == "DYING";
    if (dying && now - jail.value("dying_since_ms", 0L) >= dying_ms) {
      expired = true;
      continue;
    }
    kept[name] = jail;
    out += fmt::format("{} {}\n", name, dying ? "true" : "false");
  }
  if (expired) {
    jails["jails"] = kept;
    write_state(root, "jails", jails);
  }
  return ok(out);
}

}  // namespace hostsim
