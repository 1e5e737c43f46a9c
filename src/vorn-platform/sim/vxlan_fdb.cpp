#include "vorn-platform/sim/vxlan_fdb.hpp"

#include <fmt/format.h>
#include <linux/neighbour.h>

#include <algorithm>
#include <cctype>

#include "vorn-platform/sim/rtnetlink.hpp"

namespace vorn::platform::sim {

namespace {
constexpr std::size_t kDumpPage = 4096;
constexpr std::string_view kAllZeroMac = "00:00:00:00:00:00";
}  // namespace

bool fdb_in_kernel(const nlohmann::json& iface, const std::string& netns) {
  return !netns.empty() && iface.value("kernel", true);
}

std::vector<FdbRow> vxlan_fdb(const nlohmann::json& iface, const std::string& name,
                              const std::string& netns) {
  std::vector<FdbRow> rows;
  if (!fdb_in_kernel(iface, netns)) {
    for (const auto& row : iface.value("fdb", nlohmann::json::array()))
      rows.push_back(FdbRow{row.value("mac", ""), row.value("remote", "")});
    return rows;
  }
  // The device's own static entries only: the bridge's learned ones (NTF_MASTER) belong to the
  // bridge, and the all-zero entry is the default remote that every Linux vxlan carries.
  std::vector<rtnl::FdbInfo> entries;
  rtnl::with_socket(netns, [&](rtnl::Socket& s) { entries = s.fdb(name); });
  for (const auto& entry : entries) {
    if ((entry.flags & NTF_SELF) == 0 || (entry.state & NUD_PERMANENT) == 0) continue;
    if (entry.mac == kAllZeroMac || entry.dst.empty()) continue;
    rows.push_back(FdbRow{entry.mac, entry.dst});
  }
  return rows;
}

std::string render_ftable_dump(const std::vector<FdbRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    std::string mac = row.mac;
    std::transform(mac.begin(), mac.end(), mac.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string line = fmt::format("S 0x{:02X} {} {:>15} {:08d}\n", 2, mac, row.remote, 0);
    // The driver writes into one page and stops silently when the next row does not fit.
    if (out.size() + line.size() > kDumpPage) break;
    out += line;
  }
  return out;
}

std::vector<VxlanUnit> vxlan_units(const nlohmann::json& net) {
  std::vector<VxlanUnit> units;
  if (!net.is_object() || !net.contains("stacks") || !net["stacks"].contains("host")) return units;
  const nlohmann::json ifaces = net["stacks"]["host"].value("ifaces", nlohmann::json::object());
  for (const auto& [name, iface] : ifaces.items()) {
    if (iface.value("family", "") != "vxlan") continue;
    units.push_back(VxlanUnit{iface.value("unit", 0u), name});
  }
  std::sort(units.begin(), units.end(),
            [](const VxlanUnit& a, const VxlanUnit& b) { return a.unit < b.unit; });
  return units;
}

std::vector<std::string> vxlan_node_names(const std::vector<VxlanUnit>& units) {
  std::vector<std::string> names{"net.link.vxlan.legacy_port", "net.link.vxlan.reuse_port"};
  for (const auto& u : units) {
    for (const char* leaf :
         {"ftable.count", "ftable.nspace", "ftable.max", "ftable.timeout", "ftable.dump",
          "stats.ftable_nospace", "stats.ftable_lock_upgrade_failed", "stats.txcsum", "stats.tso",
          "stats.rxcsum"})
      names.push_back(fmt::format("net.link.vxlan.{}.{}", u.unit, leaf));
  }
  return names;
}

}  // namespace vorn::platform::sim
