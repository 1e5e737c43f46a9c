// `vorn-hostsim ctl`: prepare, inspect and steer the simulated host.
#include <fmt/format.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "jail.hpp"
#include "net.hpp"
#include "pids_cgroup.hpp"
#include "root_mounts.hpp"
#include "tools.hpp"
#include "vorn-base/file.hpp"
#include "vorn-platform/sim/net_store.hpp"
#include "zfs_store.hpp"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: vorn-hostsim ctl init [--netns] | reset | reboot | exec [--hostname H] -- PROG\n"
    "         ARGS... | switch PATH | underlay SWITCH ADDR/LEN | sysctl NAME=VALUE\n"
    "       | sysctl unset NAME\n"
    "       | route default IF [GATEWAY] | route none | fault add TOOL [--args TEXT] [--times N]\n"
    "         [--exit N] [--stdout TEXT] [--stderr TEXT] [--delay-ms N] [--leak-mounts]\n"
    "       | fault clear\n"
    "       | dump [KIND] | log [--json] [--clear] | jails dying-ms N | pf on|off\n";

Outcome ctl_sysctl(const fs::path& root, const std::vector<std::string>& args) {
  StateLock lock(root);
  Json values = read_state(root, "sysctl", Json::object());
  if (args.size() == 3 && args[1] == "unset") {
    values.erase(args[2]);
  } else if (args.size() == 2 && args[1].find('=') != std::string::npos) {
    const auto eq = args[1].find('=');
    values[args[1].substr(0, eq)] = args[1].substr(eq + 1);
  } else {
    return fail(2, kUsage);
  }
  write_state(root, "sysctl", values);
  return ok();
}

Outcome ctl_route(const fs::path& root, const std::vector<std::string>& args) {
  Json def;
  if (args.size() == 2 && args[1] == "none") {
    def = nullptr;
  } else if ((args.size() == 3 || args.size() == 4) && args[1] == "default") {
    def = Json{{"interface", args[2]}, {"gateway", args.size() == 4 ? args[3] : "0.0.0.0"}};
  } else {
    return fail(2, kUsage);
  }
  StateLock lock(root);
  write_state(root, "routes", Json{{"default", def}});
  return ok();
}

Outcome ctl_fault(const fs::path& root, const std::vector<std::string>& args) {
  StateLock lock(root);
  if (args.size() == 2 && args[1] == "clear") {
    write_state(root, "faults", Json::array());
    return ok();
  }
  if (args.size() < 3 || args[1] != "add") return fail(2, kUsage);
  Json rule{{"tool", args[2]}};
  for (std::size_t i = 3; i < args.size(); i += 2) {
    if (args[i] == "--leak-mounts") {
      rule["leak_mounts"] = true;
      --i;
      continue;
    }
    if (i + 1 >= args.size()) return fail(2, kUsage);
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    try {
      if (key == "--args") {
        rule["args"] = value;
      } else if (key == "--times") {
        rule["times"] = std::stol(value);
      } else if (key == "--exit") {
        rule["exit"] = std::stoi(value);
      } else if (key == "--stdout") {
        rule["stdout"] = value;
      } else if (key == "--stderr") {
        rule["stderr"] = value;
      } else if (key == "--delay-ms") {
        rule["delay_ms"] = std::stol(value);
      } else {
        return fail(2, kUsage);
      }
    } catch (const std::exception&) {
      return fail(2, fmt::format("ctl fault: {} needs a number, got {}\n", key, value));
    }
  }
  Json faults = read_state(root, "faults", Json::array());
  faults.push_back(rule);
  write_state(root, "faults", faults);
  return ok();
}

// The zfs state as one document, under the lock.
Json zfs_document(const fs::path& root) {
  zfs_store::upgrade(root);
  return zfs_store::read_document(root);
}

Outcome ctl_dump(const fs::path& root, const std::vector<std::string>& args) {
  // The network, the jail table and the zfs state are a file a record, read as one version under
  // the lock; every other kind is one file, replaced whole, which reads as one version without it.
  if (args.size() == 2 && (args[1] == "net" || args[1] == "jails" || args[1] == "zfs")) {
    StateLock lock(root);
    const Json kind = args[1] == "net"     ? sim::read_net_document(root)
                      : args[1] == "jails" ? sim::read_jail_table(root)
                                           : zfs_document(root);
    return ok(kind.dump(2) + "\n");
  }
  if (args.size() == 2) {
    return ok(read_state(root, args[1], nullptr).dump(2) + "\n");
  }
  StateLock lock(root);
  Json all = Json::object();
  for (const char* kind : {"host", "sysctl", "routes", "devfs", "zfs", "faults"}) {
    all[kind] =
        std::string_view(kind) == "zfs" ? zfs_document(root) : read_state(root, kind, nullptr);
  }
  return ok(all.dump(2) + "\n");
}

// Removes `path` and what lies below it, but nothing at or below a mount point: files reached
// through a jail's bind mount are the host's own. A directory on another device than its parent
// is a mount point too, whatever /proc lists (a path spelt through a link, say).
void remove_on_this_side(const fs::path& path, const std::set<std::string>& mount_points,
                         dev_t parent_dev) {
  if (mount_points.contains(path.string())) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (st.st_dev != parent_dev) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      remove_on_this_side(entry.path(), mount_points, st.st_dev);
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes what lies below `dir` (`dir` itself stays), on this side of every mount point.
void wipe_below(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const auto mount_points = kernel_mount_points();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    remove_on_this_side(entry.path(), mount_points, st.st_dev);
  }
}

// Ends every jail (SIGKILL to its init ends its whole pid namespace, and with it every detached
// exec's process) and detaches every mount the stand-ins recorded, deepest first. Answers the
// containers' state directories (R/ID) of the jails it ended.
std::vector<fs::path> end_jails_and_mounts(const fs::path& root) {
  StateLock lock(root);
  const Json jails = sim::read_jail_table(root);
  std::vector<std::string> paths;
  std::vector<fs::path> state_dirs;
  const Json table = jails.value("jails", Json::object());
  for (const auto& [name, jail] : table.items()) {
    const pid_t init = jail.value("init_pid", 0);
    const auto start = jail.value("init_start", std::uint64_t{0});
    if (init > 0 && process_alive(init, start)) {
      std::error_code ec;
      const auto pid_ns = fs::read_symlink(fmt::format("/proc/{}/ns/pid", init), ec);
      ::kill(init, SIGKILL);
      for (int i = 0; i < 500 && process_alive(init, start); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The kernel ends the rest of the namespace after its init, not with it.
      for (int i = 0; i < 500 && !ec && !pids_in_namespace(pid_ns).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (jail.contains("pids_cgroup")) pids::remove(jail["pids_cgroup"].get<std::string>());
    if (jail.contains("net_pin")) paths.push_back(jail["net_pin"].get<std::string>());
    if (jail.value("state", "") == "ACTIVE" && jail.contains("state_dir")) {
      state_dirs.emplace_back(jail["state_dir"].get<std::string>());
    }
  }
  const Json mounts = sim::read_mount_records(root);
  detach_recorded_mounts(std::vector<Json>(mounts.begin(), mounts.end()));
  detach_deepest_first(std::move(paths));
  sim::replace_mount_records(root, Json::array());
  return state_dirs;
}

// The container half of a reboot: no jail, mount, process, rctl rule or devfs ruleset survives
// it; the datasets, the sysctl tunables and ocijail's --root directories do, so the daemon finds
// its containers stopped and adopts them at start-up. Jail numbers start again at 1.
void reboot_containers(const fs::path& root) {
  end_jails_and_mounts(root);
  StateLock lock(root);
  const Json jails = sim::read_jail_settings(root);
  Json fresh{{"next_jid", 1}, {"jails", Json::object()}};
  if (jails.contains("dying_ms")) fresh["dying_ms"] = jails["dying_ms"];
  sim::replace_jail_table(root, fresh);
  write_state(root, "rctl", Json::array());
  write_state(root, "devfs", Json{{"rulesets", Json::object()}});
  for (const char* dir : {"exits", "jails"}) {
    wipe_below(root / dir);
    std::error_code ec;
    fs::remove(root / dir, ec);
  }
}

Outcome ctl_jails(const fs::path& root, const std::vector<std::string>& args) {
  if (args.size() != 3 || args[1] != "dying-ms") return fail(2, kUsage);
  long ms = 0;
  try {
    ms = std::stol(args[2]);
  } catch (const std::exception&) {
    return fail(2, fmt::format("ctl jails: dying-ms needs a number, got {}\n", args[2]));
  }
  StateLock lock(root);
  Json settings = sim::read_jail_settings(root);
  settings["dying_ms"] = ms;
  sim::StateChange change(root);
  sim::stage_jail_settings(change, settings);
  change.commit();
  return ok();
}

// `pf off` makes the host one without pf loaded: every pfctl run fails as on such a host.
Outcome ctl_pf(const fs::path& root, const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) return fail(2, kUsage);
  StateLock lock(root);
  Json state = read_state(root, "pf", Json{{"enabled", true}, {"anchors", Json::object()}});
  state["enabled"] = args[1] == "on";
  write_state(root, "pf", state);
  return ok();
}

Outcome ctl_log(const fs::path& root, const std::vector<std::string>& args) {
  bool json = false;
  bool clear = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--clear") {
      clear = true;
    } else {
      return fail(2, kUsage);
    }
  }
  StateLock lock(root);
  if (clear) {
    (void)vorn::write_file(root / "commands.log", "", vorn::Durability::none);
    return ok();
  }
  std::ifstream in(root / "commands.log");
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (json) {
      out += line + "\n";
      continue;
    }
    const Json entry = Json::parse(line);
    out += render(entry["tool"].get<std::string>(), entry["args"].get<std::vector<std::string>>()) +
           "\n";
  }
  return ok(out);
}

}  // namespace

Outcome run_ctl(const std::vector<std::string>& args) {
  if (args.empty()) return fail(2, kUsage);
  const fs::path root = state_root();
  const std::string& verb = args[0];
  if (verb == "switch") return ctl_switch(args);
  if (verb == "init" && args.size() == 2 && args[1] == "--netns") return ctl_netns_init(root);
  if (verb == "init" && args.size() == 1) {
    if (fs::exists(root / "host.json")) return ok();
    init_state(root);
    return ok();
  }
  if (verb == "reset" && args.size() == 1) {
    const Json kept_net = net::keep_over_reset(root);
    if (fs::exists(root / "host.json")) {
      for (const auto& dir : end_jails_and_mounts(root)) {
        wipe_below(dir);
        std::error_code ec;
        fs::remove(dir, ec);
      }
    }
    wipe_below(root);
    init_state(root);
    net::restore_after_reset(root, kept_net);
    return ok();
  }
  if (verb == "reboot" && args.size() == 1) {
    if (!fs::exists(root / "host.json")) {
      return fail(1, fmt::format("{} is not initialised: run `vorn-hostsim ctl init` first\n",
                                 root.string()));
    }
    const auto pf_failed = net::drop_for_reboot(root);
    reboot_containers(root);
    return pf_failed ? *pf_failed : ok();
  }
  if (!fs::exists(root / "host.json")) {
    return fail(1, fmt::format("{} is not initialised: run `vorn-hostsim ctl init` first\n",
                               root.string()));
  }
  if (verb == "sysctl") return ctl_sysctl(root, args);
  if (verb == "route") return ctl_route(root, args);
  if (verb == "fault") return ctl_fault(root, args);
  if (verb == "dump" && args.size() <= 2) return ctl_dump(root, args);
  if (verb == "log") return ctl_log(root, args);
  if (verb == "jails") return ctl_jails(root, args);
  if (verb == "pf") return ctl_pf(root, args);
  if (verb == "exec") return ctl_exec(root, args);
  if (verb == "underlay") return ctl_underlay(root, args);
  return fail(2, kUsage);
}

}  // namespace hostsim
