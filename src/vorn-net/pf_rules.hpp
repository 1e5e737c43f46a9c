// The text of every pf rule vorn loads: the NAT rule of the node-local bridge network, the
// published-port redirects with their pool tables, the routing-mesh rules, the filter of each
// bridge member port and the guard that lets encrypted VXLAN in only through IPsec. Pure functions:
// the same input gives the same bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-core/endpoint.hpp"
#include "vorn-core/net.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::net {

// One task endpoint behind one published port.
struct PortPublish {
  std::uint16_t published_port = 0;
  core::Ipv4Addr address;
  std::uint16_t target_port = 0;
  core::PortProtocol protocol = core::PortProtocol::Tcp;
  friend bool operator==(const PortPublish&, const PortPublish&) = default;
};

// One pool: every endpoint serving the same published port, protocol and target port. Ordered
// by published port, protocol (tcp first), target port.
struct PoolKey {
  std::uint16_t published_port = 0;
  core::PortProtocol protocol = core::PortProtocol::Tcp;
  std::uint16_t target_port = 0;
  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
};

// Pools in rule order, each with its member addresses in ascending order.
using PoolSet = std::map<PoolKey, std::set<core::Ipv4Addr>>;

// Where routing-mesh traffic leaves the node.
struct MeshEgress {
  std::string interface;
  core::Ipv4Addr address;  // redirected connections are source-translated to it
  std::uint16_t mss = 0;   // TCP MSS clamped on `interface`
  core::Ipv4Cidr subnet;
};

// "vorn_p<published>_<proto>_<target>", e.g. vorn_p8080_tcp_80.
std::string table_name(const PoolKey& key);
// The pools of the publications; equal publications are one member.
PoolSet pool_publishes(const std::vector<PortPublish>& publishes);
// The port of the node's DNS responder, which listens on every gateway address of the node.
inline constexpr std::uint16_t kResponderPort = 53;

// Per pool: its persistent table and a round-robin rdr rule for what is addressed to one of the
// host's own addresses ("(self)", which pf keeps current as addresses come and go): a connection
// to the same port of any other address, a container's to the outside among them, is left alone.
// A pool on the responder's port leaves that port of each address in `responders` to the
// responder ("no rdr" first), so that no published DNS port takes a task's name lookups.
std::string rdr_rules(const PoolSet& pools, const std::set<core::Ipv4Addr>& responders = {});
// Per pool a nat rule to the mesh address, then the MSS clamp; empty without pools.
std::string mesh_rules(const MeshEgress& mesh, const PoolSet& pools);
std::string nat_rules(const core::Ipv4Cidr& subnet, std::string_view egress);

// The anchor of one bridge member port's filter, "vorn/port-<port>": one anchor a port, so that an
// attach and a detach load only their own, and what the kernel holds outlives the daemon.
std::string port_anchor(std::string_view port);
// A member port passes only the frames of the MAC it was given, and of those that carry IPv4
// only the ones from the address it was given (pf's layer 2 rules look into no ARP, IPv6 from the
// port is dropped); every other frame in on the port is blocked.
std::string port_rules(std::string_view port, core::MacAddr mac, core::Ipv4Addr address);
std::string guard_rules(std::string_view interface);

}  // namespace vorn::net
