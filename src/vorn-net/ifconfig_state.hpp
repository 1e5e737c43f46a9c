// Reading what /sbin/ifconfig prints: the state of one interface, its description, the members
// of an interface group, its IPv4 addresses and the names of a new epair. Pure functions over the
// tool's standard output; what they cannot read they leave out, except the first line of an
// interface's state and an epair's name, whose complaints are returned as reason texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-core/net.hpp"

namespace vorn::net {

struct IfaceState {
  std::string name;
  std::uint32_t flag_bits = 0;
  std::vector<std::string> flags;  // names between the angle brackets, in output order
  std::uint32_t mtu = 0;
  std::optional<core::MacAddr> ether;
  std::vector<core::Ipv4Addr> inet;
  std::vector<std::string> members;
  std::vector<std::string> groups;
  std::optional<std::string> description;

  bool is_up() const;
  bool is_running() const;
  bool in_group(std::string_view group) const;
  // "8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>".
  std::string rendered_flags() const;
  friend bool operator==(const IfaceState&, const IfaceState&) = default;
};

// The two ends of an epair: "epairNa" and "epairNb".
struct EpairPair {
  std::string a;
  std::string b;
  friend bool operator==(const EpairPair&, const EpairPair&) = default;
};

// The state of the interface whose output this is; a reason text when the first line
// ("<iface>: flags=<hex><NAMES> ... mtu N") cannot be read.
tl::expected<IfaceState, std::string> parse_iface_state(std::string_view out);
// The rest of the first "description: " line, as printed.
std::optional<std::string> parse_description(std::string_view out);
// The trimmed, non-empty lines of a group listing ("-g").
std::vector<std::string> parse_group_list(std::string_view out);
// The addresses of the "inet " lines whose first token is a dotted quad.
std::vector<core::Ipv4Addr> parse_inet_addresses(std::string_view out);
// The names of the epair that "epair create" printed, or a reason text.
tl::expected<EpairPair, std::string> parse_epair_create(std::string_view out);

}  // namespace vorn::net
