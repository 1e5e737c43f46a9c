// pfctl: anchors with their rule lines and tables with their members, kept in pf.json. Only the
// argument forms and rule lines the daemon's pf wrapper produces are known (a table declaration
// may list its members, "table <T> persist { a, b }", which a load sets); any other rule line is
// a syntax error and loads nothing, as pfctl refuses a whole ruleset for one bad line.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>

#include "net.hpp"
#include "tools.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-platform/sim/net.hpp"
#include "vorn-platform/sim/rtnetlink.hpp"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

// The rule lines the daemon loads that carry a translation or a clamp, with their parts captured
// for the nftables mirror. Interface names may hold a hyphen, as the overlay's bridges and VTEPs
// ("vorn-br4096", "vorn-vx4096") do.
struct PfLineForms {
  // 1 egress, 2 subnet, 3 egress again
  std::regex nat{
      R"(nat on ([A-Za-z0-9_.-]+) inet from ([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+/[0-9]+) to any -> \(([A-Za-z0-9_.-]+)\))"};
  // A redirect of what is addressed to one of the host's own addresses: 1 protocol, 2 published
  // port, 3 table, 4 target port.
  std::regex rdr{
      R"(rdr pass inet proto (tcp|udp) from any to \(self\) port ([0-9]+) -> <([A-Za-z0-9_]+)> port ([0-9]+) round-robin)"};
  // What no redirect takes: 1 protocol, 2 an address or a list of them in braces, 3 the port.
  std::regex no_rdr{
      R"(no rdr inet proto (tcp|udp) from any to ([0-9.]+|\{ [0-9., ]+ \}) port ([0-9]+))"};
  // 1 protocol, 2 table, 3 target port, 4 source address
  std::regex mesh_nat{
      R"(nat pass inet proto (tcp|udp) from any to <([A-Za-z0-9_]+)> port ([0-9]+) -> ([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+))"};
  // 1 interface, 2 subnet, 3 maximum segment size
  std::regex scrub{
      R"(match out on ([A-Za-z0-9_.-]+) inet proto tcp from any to ([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+/[0-9]+) scrub \(max-mss ([0-9]+)\))"};
  // The isolation anchor's filter lines: 1 "pass" or "block drop", 2 "in" or "out", 3 an
  // interface or an interface group (a group's name never ends in a digit), 4 and 5 the source
  // and the destination: "any", an address or a network, or a list of them in braces.
  std::regex filter{
      R"((pass|block drop) (in|out) quick on ([A-Za-z0-9_.-]+) inet from (any|[0-9./]+|\{ [0-9./, ]+ \}) to (any|[0-9./]+|\{ [0-9./, ]+ \}))"};
  // A bridge member port's layer 2 filter: 1 the port, 2 the MAC it was given, 3 its address.
  std::regex ether_pass{
      R"(ether pass in quick on ([A-Za-z0-9_.-]+) from ([0-9a-f]{2}(?::[0-9a-f]{2}){5}) l3 from ([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+) to any)"};
  // 1 the port.
  std::regex ether_block{R"(ether block in quick on ([A-Za-z0-9_.-]+))"};
  // The overlay guard's VXLAN lines: 1 the interface, 2 the port or the range of ports.
  std::regex guard_block_in{
      R"(block in log quick on ([A-Za-z0-9_.-]+) proto udp from any to any port ([0-9]+(?::[0-9]+)?))"};
  std::regex guard_block_out{
      R"(block out log quick on ([A-Za-z0-9_.-]+) proto udp from any to any port ([0-9]+(?::[0-9]+)?))"};
  // 1 the interface, 2 the source ("any", an address or a list of them in braces), 3 the port or
  // the range.
  std::regex guard_pass_in{
      R"(pass in quick on ([A-Za-z0-9_.-]+) proto udp from (any|[0-9.]+|\{ [0-9., ]+ \}) to any port ([0-9]+(?::[0-9]+)?) no state)"};
};

const PfLineForms& pf_forms() {
  static const PfLineForms forms;
  return forms;
}

// What a flush removes: `-F nat` the translation rules, `-F rules` the filter rules; table
// declarations stay (tables are flushed on their own).
std::string pf_line_class(const std::string& line) {
  const PfLineForms& f = pf_forms();
  static const std::regex table(R"(table <[A-Za-z0-9_]+> persist)");
  if (line.empty()) return "blank";
  if (std::regex_match(line, table)) return "table";
  if (std::regex_match(line, f.rdr) || std::regex_match(line, f.no_rdr) ||
      std::regex_match(line, f.mesh_nat)) {
    return "nat";
  }
  if (std::smatch m; std::regex_match(line, m, f.nat) && m[1] == m[3]) return "nat";
  if (std::regex_match(line, f.ether_pass) || std::regex_match(line, f.ether_block)) {
    return "ethernet";
  }
  if (std::regex_match(line, f.scrub) || std::regex_match(line, f.filter) ||
      std::regex_match(line, f.guard_block_in) || std::regex_match(line, f.guard_block_out) ||
      std::regex_match(line, f.guard_pass_in)) {
    return "rules";
  }
  return {};
}

struct PfParsed {
  Json lines = Json::array();     // [{class, text}]
  Json members = Json::object();  // table -> its members, for declarations that list them
  std::string errors;
};

struct ListedTable {
  std::string declaration;  // "table <T> persist"
  std::string name;
  Json members;
};

// "table <T> persist { a, b }": the declaration without its list, and the members listed.
std::optional<ListedTable> table_with_members(const std::string& line) {
  // Read by hand: a regular expression recurses once per member of a long list.
  static const std::string kOpen = " persist { ", kClose = " }";
  if (!line.starts_with("table <") || !line.ends_with(kClose)) return std::nullopt;
  const auto name_end = line.find('>');
  if (name_end == std::string::npos || line.compare(name_end + 1, kOpen.size(), kOpen) != 0) {
    return std::nullopt;
  }
  ListedTable out{line.substr(0, name_end + 1) + " persist", line.substr(7, name_end - 7),
                  Json::array()};
  static const std::regex address(R"([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)");
  const std::string list = line.substr(name_end + 1 + kOpen.size(),
                                       line.size() - name_end - 1 - kOpen.size() - kClose.size());
  std::size_t at = 0;
  while (at <= list.size()) {
    auto stop = list.find(", ", at);
    if (stop == std::string::npos) stop = list.size();
    const std::string member = list.substr(at, stop - at);
    if (!std::regex_match(member, address)) return std::nullopt;
    out.members.push_back(member);
    at = stop + 2;
  }
  return out;
}

PfParsed parse_pf_ruleset(const std::string& text) {
  PfParsed parsed;
  std::size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    ++number;
    if (auto listed = table_with_members(line)) {
      parsed.members[listed->name] = std::move(listed->members);
      line = std::move(listed->declaration);
    }
    const std::string kind = pf_line_class(line);
    if (kind.empty()) {
      parsed.errors += fmt::format("stdin:{}: syntax error\n", number);
    } else {
      parsed.lines.push_back(Json{{"class", kind}, {"text", line}});
    }
    start = end + 1;
  }
  return parsed;
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// The table names a ruleset declares.
std::vector<std::string> declared_tables(const Json& lines) {
  static const std::regex table(R"(table <([A-Za-z0-9_]+)> persist)");
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::smatch m;
    const std::string text = line["text"].get<std::string>();
    if (std::regex_match(text, m, table)) out.push_back(m[1]);
  }
  return out;
}

Json& anchor_of(Json& state, const std::string& anchor) {
  Json& a = state["anchors"][anchor];
  if (!a.is_object()) a = Json{{"lines", Json::array()}, {"tables", Json::object()}};
  return a;
}

std::optional<Outcome> mirror_to_nftables(const fs::path& root, const Json& state);
std::optional<Outcome> mirror_anchor_to_nftables(const fs::path& root, const Json& state,
                                                 const std::string& anchor, bool mirrored_before);
std::optional<Outcome> mirror_table_to_nftables(const fs::path& root, const Json& state,
                                                const std::string& anchor,
                                                const std::string& table);

Outcome pf_table(Json& state, const fs::path& root, const std::vector<std::string>& args) {
  // -a A -t T -T VERB [IP...]
  const std::string& anchor = args[1];
  const std::string& table = args[3];
  const std::string& verb = args[5];
  Json& tables = anchor_of(state, anchor)["tables"];
  if (verb == "replace") {
    Json members = Json::array();
    for (std::size_t i = 6; i < args.size(); ++i) members.push_back(args[i]);
    tables[table] = members;
  } else if (verb == "flush" && args.size() == 6) {
    if (tables.contains(table)) tables[table] = Json::array();
  } else if (verb == "kill" && args.size() == 6) {
    if (!tables.contains(table)) return fail(1, "pfctl: Table does not exist.\n");
    tables.erase(table);
    // A killed table is gone with its persist declaration: flushing the anchor's rules keeps the
    // declaration, and nothing else would ever take it out.
    Json& lines = anchor_of(state, anchor)["lines"];
    const std::string declaration = fmt::format("table <{}> persist", table);
    Json kept = Json::array();
    for (const auto& line : lines) {
      if (line["class"] != "table" || line["text"] != declaration) kept.push_back(line);
    }
    lines = kept;
  } else if (verb == "show" && args.size() == 6) {
    if (!tables.contains(table)) return fail(1, "pfctl: Table does not exist.\n");
    std::string out;
    for (const auto& member : tables[table]) out += "   " + member.get<std::string>() + "\n";
    return ok(out);
  } else {
    return unsupported("pfctl", args);
  }
  write_state(root, "pf", state);
  if (auto failed = mirror_table_to_nftables(root, state, anchor, table)) return *failed;
  return ok();
}

// The members of a table of `anchor`, as nft set elements ("10.88.0.2, 10.88.0.3").
std::string nft_members(const Json& anchor, const std::string& table) {
  std::string out;
  if (!anchor.contains("tables") || !anchor["tables"].contains(table)) return out;
  for (const auto& member : anchor["tables"][table]) {
    if (!out.empty()) out += ", ";
    out += member.get<std::string>();
  }
  return out;
}

std::string nft_pool_chain(const std::string& table) { return "pool_" + table; }

// A pool's DNAT to its members in turn (`rdr` captures), or nothing while it has none.
std::string nft_pool_rule(const std::smatch& rdr, const Json& members) {
  if (!members.is_array() || members.empty()) return {};
  std::string map;
  for (std::size_t i = 0; i < members.size(); ++i) {
    map += fmt::format("{}{} : {}", i ? ", " : "", i, members[i].get<std::string>());
  }
  return fmt::format("    {} dport {} dnat to numgen inc mod {} map {{ {} }} : {}\n", rdr[1].str(),
                     rdr[2].str(), members.size(), map, rdr[4].str());
}

// A filter line's address part as an nft match on `field` ("ip saddr"), nothing for "any".
std::string nft_addresses(const std::string& field, const std::string& spec) {
  if (spec == "any") return {};
  return fmt::format(" {} {}", field, spec);
}

// A filter line of vorn/isolate as an nft rule (1-5 as the filter form captures): an interface
// group is the number its members' links carry.
std::string nft_filter_rule(const std::smatch& m) {
  const std::string where = m[3].str();
  const bool in = m[2] == "in";
  const std::string on = std::isdigit(static_cast<unsigned char>(where.back()))
                             ? fmt::format("{} \"{}\"", in ? "iifname" : "oifname", where)
                             : fmt::format("meta {} {}", in ? "iifgroup" : "oifgroup",
                                           vorn::platform::sim::link_group_number(where));
  return fmt::format("    {}{}{} {}\n", on, nft_addresses("ip saddr", m[4].str()),
                     nft_addresses("ip daddr", m[5].str()), m[1] == "pass" ? "accept" : "drop");
}

// pf's range of ports "4790:4999" as nft's "4790-4999"; a single port as it is.
std::string nft_ports(std::string ports) {
  std::replace(ports.begin(), ports.end(), ':', '-');
  return ports;
}

// Linux here has no ESP in the form the daemon writes, so the simulated host tells IPsec's traffic
// by its SAD and SPD: a frame came through IPsec when its sender holds a security association,
// and leaves through it when an outbound policy covers its destination and port. The two sets
// name them for the guard's chains.
std::string nft_ipsec_sets(const Json& ipsec) {
  std::set<std::string> peers, out;
  for (const auto& sa : ipsec.value("sad", Json::array())) peers.insert(sa.value("src", ""));
  for (const auto& sp : ipsec.value("spd", Json::array())) {
    const std::string port = sp.value("dst_port", "");
    if (sp.value("dir", "") != "out" || sp.value("proto", "") != "udp" || port == "any") continue;
    out.insert(fmt::format("{} . {}", sp.value("dst", ""), port));
  }
  peers.erase("");
  const auto elements = [](const std::set<std::string>& items) {
    std::string list;
    for (const auto& item : items) list += (list.empty() ? "" : ", ") + item;
    return items.empty() ? std::string() : fmt::format("    elements = {{ {} }}\n", list);
  };
  return fmt::format(
      "  set ipsec_peers {{\n    type ipv4_addr\n{}  }}\n"
      "  set ipsec_out {{\n    type ipv4_addr . inet_service\n{}  }}\n",
      elements(peers), elements(out));
}

// vorn/guard as filters on the VXLAN the host takes in and sends out. What pf passes on enc0
// (what IPsec delivered) comes first: pf sees those frames on enc0, never on the underlay, so no
// underlay line can take them first. Empty without guard lines.
std::string nft_guard(const Json& lines, const Json& ipsec) {
  const PfLineForms& f = pf_forms();
  std::string through_ipsec, in, out;
  if (!lines.is_array()) return {};
  for (const auto& line : lines) {
    const std::string text = line["text"].get<std::string>();
    std::smatch m;
    if (std::regex_match(text, m, f.guard_block_in)) {
      in += fmt::format("    iifname \"{}\" udp dport {} drop\n", m[1].str(), nft_ports(m[2]));
    } else if (std::regex_match(text, m, f.guard_pass_in) && m[1] == "enc0") {
      // A protected frame reaches the host on the underlay, as its peer sent it.
      through_ipsec +=
          fmt::format("    udp dport {} ip saddr @ipsec_peers accept\n", nft_ports(m[3]));
    } else if (std::regex_match(text, m, f.guard_pass_in)) {
      in += fmt::format("    iifname \"{}\"{} udp dport {} accept\n", m[1].str(),
                        nft_addresses("ip saddr", m[2].str()), nft_ports(m[3]));
    } else if (std::regex_match(text, m, f.guard_block_out)) {
      // IPsec runs before pf's output hook: what a policy covers meets pf as ESP.
      out += fmt::format(
          "    oifname \"{}\" udp dport {} ip daddr . udp dport @ipsec_out accept\n"
          "    oifname \"{}\" udp dport {} drop\n",
          m[1].str(), nft_ports(m[2]), m[1].str(), nft_ports(m[2]));
    }
  }
  if (through_ipsec.empty() && in.empty() && out.empty()) return {};
  return nft_ipsec_sets(ipsec) +
         fmt::format(
             "  chain guard_in {{\n    type filter hook input priority filter; policy accept;\n"
             "{}{}  }}\n"
             "  chain guard_out {{\n    type filter hook output priority filter; policy accept;\n"
             "{}  }}\n",
             through_ipsec, in, out);
}

constexpr std::string_view kPortAnchorPrefix = "vorn/port-";

bool port_anchor(const std::string& name) { return name.starts_with(kPortAnchorPrefix); }

// The chain of the table "bridge vorn" that holds the filter of the port anchor `name`.
std::string nft_port_chain(const std::string& name) {
  std::string chain = "port_";
  for (char c : name.substr(kPortAnchorPrefix.size())) {
    chain += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return chain;
}

// A port anchor's lines as the rules of its chain (each rule on its own line, without the
// chain's indentation).
std::vector<std::string> nft_port_rules(const Json& anchor) {
  const PfLineForms& f = pf_forms();
  std::vector<std::string> rules;
  if (!anchor.is_object() || !anchor.contains("lines")) return rules;
  for (const auto& line : anchor["lines"]) {
    const std::string text = line["text"].get<std::string>();
    std::smatch m;
    if (std::regex_match(text, m, f.ether_pass)) {
      rules.push_back(fmt::format("iifname \"{}\" ether saddr {} ip saddr {} accept", m[1].str(),
                                  m[2].str(), m[3].str()));
      rules.push_back(
          fmt::format("iifname \"{}\" ether saddr {} ether type != {{ ip, ip6 }} accept",
                      m[1].str(), m[2].str()));
    } else if (std::regex_match(text, m, f.ether_block)) {
      rules.push_back(fmt::format("iifname \"{}\" drop", m[1].str()));
    }
  }
  return rules;
}

// The member ports' filters (the anchors "vorn/port-*") on every frame a bridge takes in from a
// port, whether it forwards it or hands it to the host: a chain of its own per anchor, jumped to
// from the base chain, so that a change of one port's filter rewrites that chain alone
// (nft_port_script). pf looks into IPv4 only: a frame of the port's MAC that is neither IPv4 nor
// IPv6 (ARP) passes, IPv4 passes from the port's address. An emptied anchor keeps its empty chain.
std::string nft_ports_chain(const Json& anchors) {
  std::string jumps, chains;
  if (!anchors.is_object()) return {};
  for (const auto& [name, anchor] : anchors.items()) {
    if (!port_anchor(name) || !anchor.is_object()) continue;
    const std::string chain = nft_port_chain(name);
    jumps += fmt::format("    jump {}\n", chain);
    std::string rules;
    for (const auto& rule : nft_port_rules(anchor)) rules += "    " + rule + "\n";
    chains += fmt::format("  chain {} {{\n{}  }}\n", chain, rules);
  }
  if (jumps.empty()) return {};
  return "  chain ports {\n    type filter hook prerouting priority filter; policy accept;\n" +
         jumps + "  }\n" + chains;
}

// The changes that bring the mirror up to date after the port anchor `name`, which the last
// mirror already had a chain for, was loaded or flushed: its chain's rules replaced.
std::string nft_port_script(const Json& state, const std::string& name) {
  const std::string chain = nft_port_chain(name);
  std::string script = fmt::format("flush chain bridge vorn {}\n", chain);
  for (const auto& rule : nft_port_rules(state["anchors"][name])) {
    script += fmt::format("add rule bridge vorn {} {}\n", chain, rule);
  }
  return script;
}

// vorn/nat and vorn/rdr as one nftables table "ip vorn": the NAT rule as masquerade on the
// egress, each rdr pool a DNAT of what is addressed to the host to its table's members in turn (a
// `no rdr` an exception before them), `nat pass` as SNAT and the scrub as
// an MSS clamp; vorn/isolate as filters on what the host routes (after the connections it already
// passed and the published ports it redirected, as pf's state and `rdr pass` let them through)
// and, in the table "bridge vorn", on what a bridge forwards between its ports, with the member
// ports' filters (nft_ports_chain); vorn/guard as
// filters on the VXLAN the host takes and sends (nft_guard, over the simulated IPsec state
// `ipsec`). Replaced whole on every change, in one transaction.
std::string nft_script(const Json& state, const Json& ipsec) {
  const PfLineForms& f = pf_forms();
  std::string pre, post, forward, pools;
  // Everything is read in place: a copy of a table list per line made a push to one of 1,000
  // pools quadratic.
  static const Json kNone = Json::object();
  const auto member_of = [](const Json& object, const std::string& key) -> const Json& {
    if (!object.is_object()) return kNone;
    const auto it = object.find(key);
    return it == object.end() ? kNone : *it;
  };
  const Json& anchors = member_of(state, "anchors");
  std::string filters;
  if (const Json& lines = member_of(member_of(anchors, "vorn/isolate"), "lines");
      lines.is_array()) {
    for (const auto& line : lines) {
      const std::string text = line["text"].get<std::string>();
      if (std::smatch m; std::regex_match(text, m, f.filter)) filters += nft_filter_rule(m);
    }
  }
  for (const char* name : {"vorn/nat", "vorn/rdr"}) {
    const Json& anchor = member_of(anchors, name);
    const Json& lines = member_of(anchor, "lines");
    if (!lines.is_array()) continue;
    const Json& tables = member_of(anchor, "tables");
    for (const auto& line : lines) {
      const std::string text = line["text"].get<std::string>();
      std::smatch m;
      if (std::regex_match(text, m, f.nat)) {
        post += fmt::format("    oifname \"{}\" ip saddr {} masquerade\n", m[1].str(), m[2].str());
      } else if (std::regex_match(text, m, f.no_rdr)) {
        pre +=
            fmt::format("    ip daddr {} {} dport {} accept\n", m[2].str(), m[1].str(), m[3].str());
      } else if (std::regex_match(text, m, f.rdr)) {
        // "(self)" is every address of the host, as the kernel has them when the packet comes.
        // Each pool's translation sits in a chain of its own, so that a table push rewrites
        // that chain only.
        pre += fmt::format("    fib daddr type local {} dport {} jump {}\n", m[1].str(), m[2].str(),
                           nft_pool_chain(m[3].str()));
        pools += fmt::format("  chain {} {{\n{}  }}\n", nft_pool_chain(m[3].str()),
                             nft_pool_rule(m, member_of(tables, m[3].str())));
      } else if (std::regex_match(text, m, f.mesh_nat)) {
        const std::string members = nft_members(anchor, m[2].str());
        if (members.empty()) continue;
        post += fmt::format("    ip daddr {{ {} }} {} dport {} snat to {}\n", members, m[1].str(),
                            m[3].str(), m[4].str());
      } else if (std::regex_match(text, m, f.scrub)) {
        forward += fmt::format(
            "    oifname \"{}\" ip daddr {} tcp flags syn tcp option maxseg size > {} tcp option "
            "maxseg size set {}\n",
            m[1].str(), m[2].str(), m[3].str(), m[3].str());
      }
    }
  }
  const std::string guard = nft_guard(member_of(member_of(anchors, "vorn/guard"), "lines"), ipsec);
  const std::string isolate =
      filters.empty() ? std::string()
                      : "  chain isolate {\n    type filter hook forward priority filter; policy "
                        "accept;\n    ct state established,related accept\n    ct status dnat "
                        "accept\n" +
                            filters + "  }\n";
  return fmt::format(
      "table ip vorn\n"
      "delete table ip vorn\n"
      "table ip vorn {{\n"
      "  chain prerouting {{\n    type nat hook prerouting priority dstnat; policy accept;\n{}  "
      "}}\n"
      "  chain postrouting {{\n    type nat hook postrouting priority srcnat; policy accept;\n{}  "
      "}}\n"
      "  chain forward {{\n    type filter hook forward priority mangle; policy accept;\n{}  }}\n"
      "{}{}{}}}\n"
      "table bridge vorn\n"
      "delete table bridge vorn\n"
      "table bridge vorn {{\n"
      "  chain forward {{\n    type filter hook forward priority filter; policy accept;\n{}  }}\n"
      "{}}}\n",
      pre, post, forward, isolate, guard, pools, filters, nft_ports_chain(anchors));
}

// The changes that bring the mirror up to date after a push to `table` of `anchor`: its pools'
// chains rewritten, nothing when no mirrored line uses it, none when a line other than a pool
// uses it (the whole table is then written again).
std::optional<std::string> nft_table_script(const Json& state, const std::string& anchor,
                                            const std::string& table) {
  if (anchor != "vorn/nat" && anchor != "vorn/rdr") return std::string();
  const auto& anchors = state["anchors"];
  if (!anchors.contains(anchor)) return std::string();
  const Json& lines = anchors[anchor]["lines"];
  const Json& tables = anchors[anchor]["tables"];
  const std::string chain = nft_pool_chain(table);
  std::string rules;
  bool used = false;
  for (const auto& line : lines) {
    const std::string text = line["text"].get<std::string>();
    if (line["class"] == "table" || text.find("<" + table + ">") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_match(text, m, pf_forms().rdr)) return std::nullopt;
    used = true;
    std::string rule = nft_pool_rule(m, tables.contains(table) ? tables[table] : Json());
    if (!rule.empty()) rules += fmt::format("add rule ip vorn {} {}", chain, rule.substr(4));
  }
  if (!used) return std::string();
  return fmt::format("flush chain ip vorn {}\n{}", chain, rules);
}

// The runs bring the nft mirror up to date in the order of their changes to the state: a run
// takes its turn at the mirror (a lock of its own) before it lets go of the state lock, and keeps
// it until it ends. pfctl lets go of the state lock once it has its turn, so that the other tools
// do not wait for nft with it (each nft run reads the root's whole ruleset).
class MirrorTurn {
 public:
  explicit MirrorTurn(const fs::path& root)
      : fd_(::open((root / ".nft.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open the nft lock");
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
    }
  }

 private:
  vorn::UniqueFd fd_;
};

std::optional<MirrorTurn>& mirror_turn() {
  static std::optional<MirrorTurn> turn;
  return turn;
}

// The state lock of the pfctl run, which its first nft run lets go of once it has its turn.
std::optional<StateLock>*& pfctl_state_lock() {
  static std::optional<StateLock>* held = nullptr;
  return held;
}

// Runs `script` through nft inside the root's namespace; its exit status.
int run_nft(const fs::path& root, const std::string& script) {
  if (!mirror_turn()) mirror_turn().emplace(root);
  if (pfctl_state_lock() != nullptr) pfctl_state_lock()->reset();
  vorn::platform::rtnl::NamespaceGuard inside(netns_pin(root).string());
  FILE* nft = ::popen("/usr/sbin/nft -f - 2>&1", "w");
  if (nft == nullptr) return -1;
  std::fwrite(script.data(), 1, script.size(), nft);
  return ::pclose(nft);
}

// In real mode, makes the root's namespace carry what the anchors now say. A failure is pfctl's.
std::optional<Outcome> mirror_to_nftables(const fs::path& root, const Json& state) {
  if (!has_netns(root)) return std::nullopt;
  const std::string script = nft_script(
      state, read_state(root, "ipsec", Json{{"sad", Json::array()}, {"spd", Json::array()}}));
  const int status = run_nft(root, script);
  if (status == -1) return fail(1, "pfctl: cannot start nft for the real back end\n");
  if (status != 0) {
    return fail(
        1, fmt::format("pfctl: nft refused the mirrored ruleset (status {}):\n{}", status, script));
  }
  return std::nullopt;
}

// A change of a port anchor that the mirror has a chain for already rewrites that chain alone (a
// whole mirror per port took every port's rules through nft again, a run longer the more jails
// there are); any other anchor's change writes the whole mirror, as does a port chain nft refuses.
std::optional<Outcome> mirror_anchor_to_nftables(const fs::path& root, const Json& state,
                                                 const std::string& anchor, bool mirrored_before) {
  if (!has_netns(root)) return std::nullopt;
  if (port_anchor(anchor) && mirrored_before &&
      run_nft(root, nft_port_script(state, anchor)) == 0) {
    return std::nullopt;
  }
  return mirror_to_nftables(root, state);
}

// A table push changes only the pools that use the table; the whole mirror is written when that
// cannot be done (a non-pool line uses it, or its chain is not there yet).
std::optional<Outcome> mirror_table_to_nftables(const fs::path& root, const Json& state,
                                                const std::string& anchor,
                                                const std::string& table) {
  if (!has_netns(root)) return std::nullopt;
  const auto script = nft_table_script(state, anchor, table);
  if (script && script->empty()) return std::nullopt;
  if (script && run_nft(root, *script) == 0) return std::nullopt;
  return mirror_to_nftables(root, state);
}

}  // namespace

namespace net {

std::optional<Outcome> mirror_guard_again(const fs::path& root) {
  if (!has_netns(root)) return std::nullopt;
  const Json state = read_state(root, "pf", Json{{"enabled", true}, {"anchors", Json::object()}});
  const Json& anchors = state.value("anchors", Json::object());
  if (!anchors.contains("vorn/guard") ||
      anchors["vorn/guard"].value("lines", Json::array()).empty()) {
    return std::nullopt;
  }
  auto failed = mirror_to_nftables(root, state);
  mirror_turn().reset();
  return failed;
}

std::optional<Outcome> clear_pf_for_reboot(const fs::path& root) {
  StateLock lock(root);
  Json state = read_state(root, "pf", Json{{"enabled", true}, {"anchors", Json::object()}});
  state["anchors"] = Json::object();
  write_state(root, "pf", state);
  auto failed = mirror_to_nftables(root, state);
  mirror_turn().reset();
  return failed;
}

}  // namespace net

Outcome run_pfctl(const fs::path& root, const std::vector<std::string>& args) {
  const bool loads = args.size() == 4 && args[0] == "-a" && args[2] == "-f" && args[3] == "-";
  const bool checks = args == std::vector<std::string>{"-nf", "-"};
  // The ruleset is read before the lock is taken: the writer may be slow.
  const std::string input = loads || checks ? read_stdin() : std::string();
  std::optional<StateLock> lock(std::in_place, root);
  // The state is changed before any nft run, which lets go of the lock (run_nft); the turn at the
  // mirror is given back as the run ends.
  struct Held {
    explicit Held(std::optional<StateLock>& lock) { pfctl_state_lock() = &lock; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      pfctl_state_lock() = nullptr;
      mirror_turn().reset();
    }
  } held(lock);
  Json state = read_state(root, "pf", Json{{"enabled", true}, {"anchors", Json::object()}});
  if (!state.value("enabled", true)) {
    return fail(1, "pfctl: /dev/pf: No such file or directory\n");
  }
  if (loads || checks) {
    const PfParsed parsed = parse_pf_ruleset(input);
    if (!parsed.errors.empty()) return fail(1, parsed.errors);
    if (checks) return ok();
    const bool mirrored_before = state["anchors"].contains(args[1]);
    Json& anchor = anchor_of(state, args[1]);
    anchor["lines"] = parsed.lines;
    for (const auto& table : declared_tables(parsed.lines)) {
      if (parsed.members.contains(table)) {
        anchor["tables"][table] = parsed.members[table];
      } else if (!anchor["tables"].contains(table)) {
        anchor["tables"][table] = Json::array();
      }
    }
    write_state(root, "pf", state);
    if (auto failed = mirror_anchor_to_nftables(root, state, args[1], mirrored_before)) {
      return *failed;
    }
    return ok();
  }
  if (args.size() == 4 && args[0] == "-a" && args[2] == "-F" &&
      (args[3] == "nat" || args[3] == "rules")) {
    const bool mirrored_before = state["anchors"].contains(args[1]);
    Json& anchor = anchor_of(state, args[1]);
    Json kept = Json::array();
    for (const auto& line : anchor["lines"]) {
      const std::string kind = line["class"].get<std::string>();
      if (kind != args[3] && kind != "blank") kept.push_back(line);
    }
    anchor["lines"] = kept;
    write_state(root, "pf", state);
    if (auto failed = mirror_anchor_to_nftables(root, state, args[1], mirrored_before)) {
      return *failed;
    }
    return ok();
  }
  if (args.size() >= 6 && args[0] == "-a" && args[2] == "-t" && args[4] == "-T") {
    return pf_table(state, root, args);
  }
  // Test-only: an anchor's rule lines as they were loaded.
  if (args.size() == 4 && args[0] == "-a" && args[2] == "-s" && args[3] == "rules") {
    const Json anchors = state["anchors"];
    std::string out;
    if (anchors.contains(args[1])) {
      for (const auto& line : anchors[args[1]]["lines"]) {
        out += line["text"].get<std::string>() + "\n";
      }
    }
    return ok(out);
  }
  return unsupported("pfctl", args);
}

}  // namespace hostsim
