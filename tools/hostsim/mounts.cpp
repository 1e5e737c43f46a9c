// mount -p and umount: the FreeBSD view of the real mounts below the simulated host's roots
// (those the stand-ins made as they recorded them in mounts.d/, any other as FreeBSD would show
// it), and a zfs row for every mounted dataset.
#include <fmt/format.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tools.hpp"
#include "zfs_store.hpp"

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

namespace {

bool strictly_under(const std::string& path, const std::string& dir) {
  const std::string prefix = dir.empty() || dir.back() != '/' ? dir + "/" : dir;
  return path.size() > prefix.size() && path.rfind(prefix, 0) == 0;
}

// A mount nothing recorded, in its FreeBSD form: a bind of a directory shows as nullfs of the
// path it binds (found through the mount of the whole file system it comes from), anything else
// as its own type and source; the options keep only rw or ro.
std::string foreign_line(const KernelMount& m, const std::vector<KernelMount>& all) {
  const std::string access = m.options.rfind("ro", 0) == 0 ? "ro" : "rw";
  if (m.root != "/") {
    for (const auto& whole : all) {
      if (whole.device == m.device && whole.root == "/") {
        const std::string from =
            (fs::path(whole.point) / fs::path(m.root).relative_path()).lexically_normal().string();
        return fstab_line(from, m.point, "nullfs", access);
      }
    }
    return fstab_line(m.source + ":" + m.root, m.point, "nullfs", access);
  }
  return fstab_line(m.source, m.point, m.fstype, access);
}

}  // namespace

std::vector<KernelMount> kernel_mounts() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<KernelMount> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    KernelMount m;
    std::string parent, word;
    if (!(fields >> m.id >> parent >> m.device >> m.root >> m.point >> m.options)) continue;
    // Optional fields up to the separator, then the type and the source.
    while (fields >> word && word != "-") {
    }
    fields >> m.fstype >> m.source;
    m.root = unescape_mountinfo(m.root);
    m.point = unescape_mountinfo(m.point);
    m.source = unescape_mountinfo(m.source);
    out.push_back(std::move(m));
  }
  return out;
}

std::set<std::string> kernel_mount_points() {
  std::set<std::string> out;
  for (auto& m : kernel_mounts()) out.insert(std::move(m.point));
  return out;
}

// Every mount below the simulated host's roots (the state directory and the mountpoints set on
// datasets, which the others inherit from), as FreeBSD's `mount -p` lists every mount of the host:
// those the stand-ins made in the form they recorded, any other one in the form it would have
// there.
Outcome run_mount(const fs::path& root, const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-p"}) return unsupported("mount", args);
  // No lock: each file is replaced whole, so it reads as one version, and the kernel's mount
  // table, which decides what is listed, changes under no lock of ours anyway. Only a root an
  // older build made, whose zfs state is still one document, is converted under the lock first.
  if (zfs_store::has_old_document(root)) {
    StateLock lock(root);
    zfs_store::upgrade(root);
  }
  const Json zfs = zfs_store::read_document(root);
  const Json mounts = sim::read_mount_records(root);
  std::string out;
  const Json& datasets = zfs["datasets"];
  std::vector<std::string> roots{root.lexically_normal().string()};
  for (const auto& [name, dataset] : datasets.items()) {
    // A dataset whose parent a destroy took away while the records were read goes with it.
    std::string mountpoint;
    try {
      mountpoint = mountpoint_of(datasets, name);
    } catch (const Json::out_of_range&) {
      continue;
    }
    if (!is_path_mountpoint(mountpoint)) continue;
    out += fstab_line(name, mountpoint, "zfs", "rw,nfsv4acls");
    if (dataset.contains("mountpoint")) roots.push_back(mountpoint);
  }
  const auto kernel = kernel_mounts();
  std::set<std::string> present;
  for (const auto& m : kernel) present.insert(m.point);
  std::set<std::string> recorded;
  for (const auto& m : mounts) {
    const std::string path = m.value("path", "");
    if (!present.contains(path)) continue;
    recorded.insert(path);
    out += fstab_line(m.value("source", ""), path, m.value("fstype", ""), m.value("options", ""));
  }
  for (const auto& m : kernel) {
    if (recorded.contains(m.point)) continue;
    const bool below = std::any_of(roots.begin(), roots.end(), [&](const std::string& dir) {
      return strictly_under(m.point, dir);
    });
    if (below) out += foreign_line(m, kernel);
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
  // A link planted where the mount point was since it was listed is not followed.
  if (::umount2(path.c_str(), (force ? (MNT_FORCE | MNT_DETACH) : 0) | UMOUNT_NOFOLLOW) != 0) {
    return fail(1, fmt::format("umount: unmount of {} failed: {}\n", path, std::strerror(errno)));
  }
  StateLock lock(root);
  // The record goes once nothing is mounted there any more (a stacked mount keeps its own).
  if (!kernel_mount_points().contains(path)) {
    const Json mounts = sim::read_mount_records(root);
    Json kept = Json::array();
    for (const auto& m : mounts) {
      if (m.value("path", "") != path) kept.push_back(m);
    }
    if (kept.size() != mounts.size()) sim::replace_mount_records(root, kept);
  }
  return ok();
}

// jls -d -h name dying: every jail, a deleted one DYING for dying_ms after its deletion.
Outcome run_jls(const fs::path& root, const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-d", "-h", "name", "dying"})
    return unsupported("jls", args);
  StateLock lock(root);
  const Json before = sim::read_jail_table(root);
  Json jails = before;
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
    sim::write_jail_table(root, before, jails);
  }
  return ok(out);
}

}  // namespace hostsim
