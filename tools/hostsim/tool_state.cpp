#include "tool_state.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "vorn-base/file.hpp"
#include "zfs_store.hpp"

namespace hostsim {

namespace fs = std::filesystem;

Outcome ok(std::string out) { return Outcome{0, std::move(out), {}}; }

Outcome fail(int exit, std::string err) { return Outcome{exit, {}, std::move(err)}; }

Outcome unsupported(const std::string& tool, const std::vector<std::string>& args) {
  return fail(
      2, fmt::format("{}: unsupported arguments (vorn-hostsim): {}\n", tool, render(tool, args)));
}

fs::path state_root() {
  const char* root = std::getenv("VORN_HOSTSIM_ROOT");
  // An empty value counts as unset: it would make an empty path, and the state files would then
  // land relative to the working directory.
  if (root == nullptr || *root == '\0') {
    throw std::runtime_error(
        "VORN_HOSTSIM_ROOT is not set: this is a host stand-in; point VORN_HOSTSIM_ROOT at a "
        "state directory and run `vorn-hostsim ctl init`");
  }
  return fs::path(root);
}

Json read_state(const fs::path& root, const std::string& name, Json fallback) {
  return vorn::platform::sim::read_root_file_strict(root, name, std::move(fallback));
}

void write_state(const fs::path& root, const std::string& name, const Json& value) {
  vorn::platform::sim::write_root_file(root, name, value);
}

std::optional<Json> take_fault(const fs::path& root, const std::string& tool,
                               const std::vector<std::string>& args) {
  return vorn::platform::sim::take_fault(root, tool, render(tool, args));
}

std::string render(const std::string& program, const std::vector<std::string>& args) {
  return vorn::platform::sim::render_command(program, args);
}

namespace {

// A host table from procfs, empty when it cannot be read.
std::string read_file(const fs::path& path) {
  // Callers cannot tell an unreadable table from an empty one: mem_total_kib then throws,
  // real_default_route gives null and init_state takes forwarding as "0".
  return vorn::read_file(path, 1024 * 1024).value_or(std::string());
}

std::uint64_t mem_total_kib() {
  std::istringstream in(read_file("/proc/meminfo"));
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  // Reads three words a time, which fits lines with a unit. MemTotal stands at the top of the
  // table, so the lines without a unit further down, which would shift the words, are not reached.
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") return value;
  }
  throw std::runtime_error("MemTotal not found in /proc/meminfo");
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The real default route from /proc/net/route: interface and gateway, or null.
Json real_default_route() {
  std::istringstream in(read_file("/proc/net/route"));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    // The table prints the address as a little-endian word, so the low byte is the first part:
    // 0102A8C0 gives 192, 168, 2, 1.
    const auto gw = static_cast<std::uint32_t>(std::stoul(gateway, nullptr, 16));
    const std::string gw_text = fmt::format("{}.{}.{}.{}", gw & 0xff, (gw >> 8) & 0xff,
                                            (gw >> 16) & 0xff, (gw >> 24) & 0xff);
    return Json{{"interface", iface}, {"gateway", gw_text}};
  }
  return nullptr;
}

}  // namespace

void init_state(const fs::path& root) {
  fs::create_directories(root);
  struct utsname uts {};
  ::uname(&uts);
  const std::uint64_t mem_kib = mem_total_kib();
  const std::string forwarding = trim(read_file("/proc/sys/net/ipv4/ip_forward"));
  const Json host{
      {"mem_total_kib", mem_kib},
      {"uname_release", uts.release},
      {"os_release", "14.1-RELEASE"},
      {"forwarding", forwarding.empty() ? "0" : forwarding},
      {"racct", "0"},
  };
  // Taken after the host's values are read, so a missing MemTotal throws before any state file is
  // touched.
  StateLock lock(root);
  // Values are stored as strings because run_sysctl reads them back as strings. The memory size
  // turns from KiB into bytes: 2048 becomes "2097152".
  write_state(root, "sysctl",
              Json{{"hw.physmem", std::to_string(mem_kib * 1024)},
                   {"kern.osrelease", "14.1-RELEASE"},
                   {"net.inet.ip.forwarding", host["forwarding"]},
                   {"compat.linux.osrelease", uts.release},
                   {"kern.racct.enable", "0"},
                   // What the overlay's cleartext guard reads; FreeBSD's default.
                   {"net.enc.in.ipsec_filter_mask", "1"}});
  write_state(root, "routes", Json{{"default", real_default_route()}});
  write_state(root, "devfs", Json{{"rulesets", Json::object()}});
  // Drops every dataset and snapshot record already there. The pool gets a mountpoint of its own
  // because mountpoint_of would otherwise answer "/zroot", and datasets inheriting from it would
  // be created outside the state directory.
  zfs_store::replace_document(
      root, Json{{"datasets", Json{{"zroot", Json{{"mountpoint", (root / "zroot").string()}}}}}});
  write_state(root, "faults", Json::array());
  fs::create_directories(root / "zroot");
  fs::create_directories(root / "etc");
  // No host resolver by default, and no command run yet.
  (void)vorn::write_file(root / "etc" / "resolv.conf", "", vorn::Durability::none);
  (void)vorn::write_file(root / "commands.log", "", vorn::Durability::none);
  // host.json last: its presence marks an initialised directory.
  write_state(root, "host", host);
}

}  // namespace hostsim
