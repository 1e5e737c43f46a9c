// A simulated host's side of drvspec_ioctl.hpp: the vxlan requests decoded and acted on in the
// hostsim root, on the kernel's forwarding database of a root with its own network namespace or
// on the interface's record.
#include "vorn-platform/drvspec_ioctl.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "vorn-base/file.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-platform/sim/host_state.hpp"
#include "vorn-platform/sim/net_store.hpp"
#include "vorn-platform/sim/rtnetlink.hpp"
#include "vorn-platform/sim/vxlan_fdb.hpp"

namespace vorn::platform {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::error_code os_error(int code) { return {code, std::system_category()}; }

// The ifdrv record as the caller filled it.
struct DrvRequest {
  std::string name;
  std::uint64_t command = 0;
  std::uint64_t length = 0;
  std::byte* data = nullptr;
};

// Reads the record at fixed offsets: the name at 0, the command at 16, the length at 24 and the
// buffer's address at 32. The address is one in this process, so what get_config writes through it
// lands directly in the caller's buffer.
DrvRequest decode_ifdrv(const IfdrvBytes& ifdrv) {
  DrvRequest r;
  const char* name = reinterpret_cast<const char*>(ifdrv.data());
  // The bound of 16 covers a name that fills its field and has no closing NUL.
  r.name.assign(name, ::strnlen(name, 16));
  std::memcpy(&r.command, ifdrv.data() + 16, 8);
  std::memcpy(&r.length, ifdrv.data() + 24, 8);
  std::uint64_t address = 0;
  std::memcpy(&address, ifdrv.data() + 32, 8);
  r.data = reinterpret_cast<std::byte*>(static_cast<std::uintptr_t>(address));
  return r;
}

// These words serve only to build the line that fault rules are matched against; the commands are
// told apart by number elsewhere.
const char* command_word(std::uint64_t command) {
  switch (command) {
    case 0:
      return "GET_CONFIG";
    case 13:
      return "FTABLE_ENTRY_ADD";
    case 14:
      return "FTABLE_ENTRY_REM";
    case 15:
      return "FLUSH";
  }
  return "OTHER";
}

// The most a stand-in state file is read with.
constexpr std::size_t kSimFileBytes = 256 * 1024 * 1024;

Json read_sim_json(const fs::path& file, Json fallback) {
  const auto text = read_file(file, kSimFileBytes);
  if (!text) return fallback;
  // Parsing without exceptions yields a discarded value for bad text, so a broken file counts as a
  // missing one.
  Json value = Json::parse(*text, nullptr, false);
  return value.is_discarded() ? fallback : value;
}

// Staged and renamed, unflushed: the simulated host's state lives no longer than the machine's.
void write_sim_json(const fs::path& file, const Json& value) {
  const auto written =
      write_file(file, value.dump(2) + "\n", Durability::none, {.staging = file.string() + ".tmp"});
  if (!written)
    throw std::runtime_error("cannot write " + file.string() + ": " + written.error().message());
}

// A fault rule {"tool": "ioctl", "args": pattern, "times": n, "errno": code} of faults.json,
// matched against "ioctl <iface> <COMMAND>" and used up as the stand-ins use theirs.
std::optional<int> take_ioctl_fault(const fs::path& root, const DrvRequest& r) {
  Json faults = read_sim_json(root / "faults.json", Json::array());
  if (!faults.is_array()) return std::nullopt;
  // For example "ioctl vxlan0 FTABLE_ENTRY_ADD"; a rule's pattern may be any part of it, and an
  // empty pattern matches every call.
  const std::string line = fmt::format("ioctl {} {}", r.name, command_word(r.command));
  for (auto& rule : faults) {
    if (!rule.is_object() || rule.value("tool", "") != "ioctl" || !rule.contains("errno")) continue;
    const std::string pattern = rule.value("args", "");
    if (!pattern.empty() && line.find(pattern) == std::string::npos) continue;
    // A rule without a count has -1 and never runs out. One with 2 answers two calls, is stored as
    // 1 and then 0, and is passed over from then on. The count is safe from other holders of the
    // root lock because drvspec_ioctl has it while calling this.
    const long times = rule.value("times", -1L);
    if (times == 0) continue;
    if (times > 0) rule["times"] = times - 1;
    write_sim_json(root / "faults.json", faults);
    return rule["errno"].get<int>();
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ipv4_of(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Fills a FreeBSD sockaddr_in, which starts with a length byte and then a one-byte family, unlike
// the Linux struct. The port goes high byte first: 4789 is 0x12b5, stored as 0x12, 0xb5. Text that
// is no IPv4 address leaves the bytes untouched, which get_config has zeroed.
void put_sockaddr(std::byte* at, const std::string& addr, int port) {
  const auto v = ipv4_of(addr);
  if (!v) return;
  at[0] = std::byte{16};
  at[1] = std::byte{AF_INET};
  at[2] = std::byte(static_cast<unsigned>(port) >> 8);
  at[3] = std::byte(static_cast<unsigned>(port) & 0xff);
  for (int i = 0; i < 4; ++i) at[4 + i] = std::byte((*v >> (24 - 8 * i)) & 0xff);
}

template <typename T>
void put_value(std::byte* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// The text is compared as a string with the recorded addresses, so its form, lower case with two
// digits an octet, must match theirs.
std::string mac_text(const std::byte* at) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", std::to_integer<int>(at[0]),
                     std::to_integer<int>(at[1]), std::to_integer<int>(at[2]),
                     std::to_integer<int>(at[3]), std::to_integer<int>(at[4]),
                     std::to_integer<int>(at[5]));
}

// FreeBSD's defaults for what the simulation does not model.
constexpr std::uint32_t kSimFtableMax = 2000, kSimFtableTimeout = 1200;
constexpr std::uint16_t kSimPortMin = 49152, kSimPortMax = 65535;
constexpr std::uint8_t kSimTtl = 64;

std::error_code get_config(const Json& iface, const std::string& name, const std::string& netns,
                           const DrvRequest& r) {
  // Must come before the buffer is touched, since the memset below writes the full structure
  // whatever length the caller gave.
  if (r.length != kIfVxlanCfgSize) return os_error(EINVAL);
  const Json& vx = iface["vxlan"];
  std::byte* cfg = r.data;
  std::memset(cfg, 0, kIfVxlanCfgSize);
  put_value<std::uint32_t>(cfg + 0, vx.value("vni", 0u));
  put_sockaddr(cfg + 4, vx.value("local", ""), vx.value("local_port", 4789));
  put_sockaddr(cfg + 32, vx.value("remote", ""), vx.value("remote_port", 4789));
  // The number of entries now in the table, counted from the same source that change_table alters.
  put_value<std::uint32_t>(cfg + 64,
                           static_cast<std::uint32_t>(sim::vxlan_fdb(iface, name, netns).size()));
  put_value<std::uint32_t>(cfg + 68, kSimFtableMax);
  put_value<std::uint32_t>(cfg + 72, kSimFtableTimeout);
  put_value<std::uint16_t>(cfg + 76, kSimPortMin);
  put_value<std::uint16_t>(cfg + 78, kSimPortMax);
  cfg[80] = std::byte{vx.value("learn", true) ? std::uint8_t{1} : std::uint8_t{0}};
  cfg[81] = std::byte{kSimTtl};
  return {};
}

// Adds, removes or flushes entries; `changed` tells the caller to store the record. A table in
// the kernel is changed entry by entry as the driver does, the kernel telling whether the entry
// is there (EEXIST, ENOENT), so a change costs the same in a table of any size.
std::error_code change_table(Json& iface, const std::string& name, const std::string& netns,
                             const DrvRequest& r, bool& changed) {
  if (r.length != kIfVxlanCmdSize) return os_error(EINVAL);
  const std::byte* cmd = r.data;
  const bool kernel = sim::fdb_in_kernel(iface, netns);
  const std::string mac = mac_text(cmd + 22);
  // Looks the address up in the table's rows. Only the record branches call it; with a kernel
  // table the kernel itself answers.
  auto recorded = [&] {
    const auto rows = sim::vxlan_fdb(iface, name, netns);
    return std::find_if(rows.begin(), rows.end(),
                        [&](const sim::FdbRow& row) { return row.mac == mac; }) != rows.end();
  };
  if (r.command == 13) {
    // An interface with no remote of its own has no address family to match an entry against, so
    // an add is refused.
    if (iface["vxlan"].value("remote", "").empty()) return os_error(EAFNOSUPPORT);
    // The entry's socket address starts at 32; the family is its second byte, after the length.
    if (cmd[32 + 1] != std::byte{AF_INET}) return os_error(EAFNOSUPPORT);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(cmd[36 + i]);
    if (v == 0 || v == 0xffffffffu || (v >> 28) == 0xe) return os_error(EINVAL);
    const std::string remote =
        fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    if (kernel) {
      // Success is returned unless this throws; drvspec_ioctl turns a std::system_error into the
      // returned code.
      rtnl::with_socket(netns, [&](rtnl::Socket& s) { s.create_fdb(name, mac, remote); });
      return {};
    }
    // The MAC alone is the key, so a second entry for it is refused even with another remote.
    if (recorded()) return os_error(EEXIST);
    iface["fdb"].push_back(Json{{"mac", mac}, {"remote", remote}});
    changed = true;
    return {};
  }
  if (r.command == 14) {
    if (kernel) {
      rtnl::with_socket(netns, [&](rtnl::Socket& s) { s.remove_fdb(name, mac); });
      return {};
    }
    if (!recorded()) return os_error(ENOENT);
    Json kept = Json::array();
    for (const auto& row : iface["fdb"])
      if (row.value("mac", "") != mac) kept.push_back(row);
    iface["fdb"] = kept;
    changed = true;
    return {};
  }
  // FLUSH: with learning off every entry is static; only "all" removes them.
  std::uint32_t flags = 0;
  std::memcpy(&flags, cmd, sizeof flags);
  // Without the "all" bit the flush succeeds and leaves the table as it is.
  if ((flags & 1) == 0) return {};
  if (kernel) {
    // The rows are listed first and then deleted one by one by MAC and remote over a single
    // socket.
    const auto rows = sim::vxlan_fdb(iface, name, netns);
    rtnl::with_socket(netns, [&](rtnl::Socket& s) {
      for (const auto& row : rows) s.del_fdb(name, row.mac, row.remote);
    });
  } else {
    iface["fdb"] = Json::array();
    changed = true;
  }
  return {};
}

}  // namespace

// Checks run in a fixed order: the root, the interface, its family, a fault rule, and only then
// the request and command. The answer is an error code in every handled case, as from the real
// call.
std::error_code drvspec_ioctl(unsigned long request, IfdrvBytes& ifdrv) {
  const DrvRequest r = decode_ifdrv(ifdrv);
  const char* root_env = std::getenv(kHostsimRootEnv);
  if (root_env == nullptr || *root_env == '\0') return os_error(ENXIO);
  const fs::path root(root_env);
  // Declared outside the try block so that the lock lasts until return, covering the record's
  // read, change and write as one step.
  std::optional<sim::RootLock> lock;
  std::optional<Json> record;
  try {
    lock.emplace(root);
    record = sim::read_net_iface(root, "host", r.name);
  } catch (const std::exception&) {
    return os_error(EIO);
  }
  if (!record) return os_error(ENXIO);
  Json iface = std::move(*record);
  if (iface.value("family", "") != "vxlan") return os_error(EINVAL);
  // Taken after the interface checks, so a call on a missing or non-vxlan interface does not use
  // up a rule.
  if (const auto code = take_ioctl_fault(root, r)) return os_error(*code);
  const fs::path pin = root / "netns";
  std::error_code ec;
  // An empty string means the root has no network namespace.
  const std::string netns = fs::exists(pin, ec) ? pin.string() : std::string();
  try {
    if (r.command == 0) {
      if (request != kSiocGDrvSpec) return os_error(EINVAL);
      return get_config(iface, r.name, netns, r);
    }
    // Changes are accepted only through the set request, as the configuration is only through the
    // get request.
    if (request != kSiocSDrvSpec || (r.command != 13 && r.command != 14 && r.command != 15))
      return os_error(EINVAL);
    bool changed = false;
    const auto result = change_table(iface, r.name, netns, r, changed);
    // The flag is set only by a successful change to the record; refused calls and kernel tables
    // write nothing here.
    if (changed) sim::write_net_iface(root, "host", r.name, iface);
    return result;
  } catch (const std::system_error& e) {
    return e.code();
  }
}

}  // namespace vorn::platform
