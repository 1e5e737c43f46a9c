/*
 * Groups published endpoints into pools and renders pf rules as text. pool_publishes builds the
 * sorted PoolSet that rdr_rules and mesh_rules walk, and both take table names from table_name, so
 * the nat rules refer to the tables the redirects declare. Rule texts end in a newline.
 */
#include "vorn-net/pf_rules.hpp"

#include <fmt/format.h>

namespace vorn::net {

// The pools' rules come out tcp before udp, in the protocol's own order.
static_assert(core::PortProtocol::Tcp < core::PortProtocol::Udp);

// The name holds the whole key, so different pools cannot share a table. It must keep the "vorn_p"
// prefix that is_owned_table tests.
std::string table_name(const PoolKey& key) {
  return fmt::format("vorn_p{}_{}_{}", key.published_port, core::to_string(key.protocol),
                     key.target_port);
}

PoolSet pool_publishes(const std::vector<PortPublish>& publishes) {
  PoolSet pools;
  for (const auto& p : publishes) {
    // The first publication of a key creates its pool; the set drops repeated addresses.
    pools[PoolKey{p.published_port, p.protocol, p.target_port}].insert(p.address);
  }
  return pools;
}

namespace {

// "a" for one address, "{ a, b }" for several.
std::string address_list(const std::set<core::Ipv4Addr>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out += ", ";
    out += address.to_string();
  }
  return addresses.size() == 1 ? out : fmt::format("{{ {} }}", out);
}

// The "no rdr" lines that keep the responder's port of `responders`, one per protocol a pool
// publishes on that port.
std::string responder_exceptions(const PoolSet& pools, const std::set<core::Ipv4Addr>& responders) {
  // An empty set would render as braces around nothing.
  if (responders.empty()) return {};
  // Several pools on the port with one protocol yield a single line, tcp before udp.
  std::set<core::PortProtocol> protocols;
  for (const auto& [key, _] : pools) {
    if (key.published_port == kResponderPort) protocols.insert(key.protocol);
  }
  std::string text;
  for (const auto protocol : protocols) {
    text += fmt::format("no rdr inet proto {} from any to {} port {}\n", core::to_string(protocol),
                        address_list(responders), kResponderPort);
  }
  return text;
}

}  // namespace

std::string rdr_rules(const PoolSet& pools, const std::set<core::Ipv4Addr>& responders) {
  // The exceptions come first: the first translation rule that matches decides.
  std::string text = responder_exceptions(pools, responders);
  for (const auto& [key, members] : pools) {
    const std::string table = table_name(key);
    // Declares the table without its members; PfCtl::replace_table can fill it without reloading
    // the rules.
    text += fmt::format("table <{}> persist\n", table);
    text += fmt::format(
        "rdr pass inet proto {} from any to (self) port {} -> <{}> port {} "
        "round-robin\n",
        core::to_string(key.protocol), key.published_port, table, key.target_port);
  }
  return text;
}

std::string mesh_rules(const MeshEgress& mesh, const PoolSet& pools) {
  // Without pools the MSS clamp is left out too.
  if (pools.empty()) return {};
  std::string text;
  for (const auto& [key, members] : pools) {
    // Matches the target port, since the destination has already been redirected: published 8080
    // to target 80 gives "port 80".
    text += fmt::format("nat pass inet proto {} from any to <{}> port {} -> {}\n",
                        core::to_string(key.protocol), table_name(key), key.target_port,
                        mesh.address.to_string());
  }
  text += fmt::format("match out on {} inet proto tcp from any to {} scrub (max-mss {})\n",
                      mesh.interface, mesh.subnet.to_string(), mesh.mss);
  return text;
}

std::string nat_rules(const core::Ipv4Cidr& subnet, std::string_view egress) {
  // The parentheses make pf follow the interface's current address.
  return fmt::format("nat on {} inet from {} to any -> ({})\n", egress, subnet.to_string(), egress);
}

std::string port_anchor(std::string_view port) { return fmt::format("vorn/port-{}", port); }

std::string port_rules(std::string_view port, core::MacAddr mac, core::Ipv4Addr address) {
  // "quick" ends evaluation at the first match, so the pass rule must precede the block.
  return fmt::format(
      "ether pass in quick on {} from {} l3 from {} to any\n"
      "ether block in quick on {}\n",
      port, mac.to_string(), address.to_string(), port);
}

std::string guard_rules(std::string_view interface) {
  // Packets decrypted by IPsec appear on enc0, so the same port range is passed there and blocked
  // on `interface`.
  return fmt::format(
      "block in log quick on {} proto udp from any to any port 4790:4999\n"
      "pass in quick on enc0 proto udp from any to any port 4790:4999 no state\n",
      interface);
}

}  // namespace vorn::net
