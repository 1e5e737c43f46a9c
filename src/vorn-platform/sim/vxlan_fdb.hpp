// The forwarding tables of the simulated host's vxlan interfaces, shared by the Linux side of
// drvspec_ioctl (which changes them) and the sysctl stand-in (which dumps them): in a root with
// its own network namespace the vxlan device's own forwarding database, else the "fdb" list of
// the interface's record.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorn::platform::sim {

// One static entry: the MAC in lower case, the remote VTEP's address.
struct FdbRow {
  std::string mac;
  std::string remote;
  friend bool operator==(const FdbRow&, const FdbRow&) = default;
};

// Whether an interface record is a vxlan whose table lives in the kernel: the root
// has a namespace (`netns` non-empty) and the device was made there.
bool fdb_in_kernel(const nlohmann::json& iface, const std::string& netns);

// The static entries of the vxlan interface `name`: from the device's forwarding database in
// `netns` (the all-zero default-remote entry and entries the bridge learned are not entries of
// this table) or from the record. Throws std::system_error when the kernel refuses the dump.
std::vector<FdbRow> vxlan_fdb(const nlohmann::json& iface, const std::string& name,
                              const std::string& netns);

// The dump as FreeBSD's sysctl prints it: one 50-byte row per entry ("S 0x02", the MAC in upper
// case, the address right-aligned in 15 columns, an eight-digit expiry), whole rows only, cut
// where the one-page buffer of 4096 bytes is full.
std::string render_ftable_dump(const std::vector<FdbRow>& rows);

// What `sysctl -N net.link.vxlan` lists for the clone units, and whether `name` is one of the
// nodes of those units, with the value `sysctl -n` prints for it (without the line feed).
struct VxlanUnit {
  std::uint32_t unit = 0;
  std::string iface;
};
std::vector<std::string> vxlan_node_names(const std::vector<VxlanUnit>& units);
// The vxlan interfaces of the host stack of a network document, by unit.
std::vector<VxlanUnit> vxlan_units(const nlohmann::json& net);

}  // namespace vorn::platform::sim
