// The vxlan nodes of sysctl (the clone units' forwarding tables, rendered from the simulated
// stack: the kernel's forwarding database in a root with its own namespace, its record otherwise)
// and kldload, which records the modules it was asked for.
#include <fmt/format.h>

#include <algorithm>

#include "net.hpp"
#include "tools.hpp"
#include "vorn-platform/sim/net_store.hpp"
#include "vorn-platform/sim/vxlan_fdb.hpp"

namespace hostsim {

namespace fs = std::filesystem;
namespace sim = vorn::platform::sim;

namespace {

// The closing dot keeps the bare "net.link.vxlan" from matching, and cutting the prefix off leaves
// the unit number or a plain leaf in front.
constexpr std::string_view kVxlanNode = "net.link.vxlan.";

Outcome vxlan_unknown_oid(const std::string& name) {
  return fail(1, fmt::format("sysctl: unknown oid '{}'\n", name));
}

// `sysctl -n net.link.vxlan.U.<leaf>`.
Outcome vxlan_node_value(const fs::path& root, const std::string& name) {
  StateLock lock(root);
  const Json net = sim::read_host_vxlans(root);
  const auto units = sim::vxlan_units(net);
  const auto names = sim::vxlan_node_names(units);
  // Only names that "-N" would list get past this point. The number parsing and the unchecked use
  // of `it` below rely on that.
  if (std::find(names.begin(), names.end(), name) == names.end()) return vxlan_unknown_oid(name);
  // "net.link.vxlan.3.ftable.count" leaves "3.ftable.count", which splits at its first dot into
  // unit 3 and the leaf "ftable.count"; the leaf keeps its own dot.
  const std::string rest = name.substr(kVxlanNode.size());
  const auto dot = rest.find('.');
  if (dot == std::string::npos) return ok("0\n");  // legacy_port, reuse_port
  const auto unit = static_cast<std::uint32_t>(std::stoul(rest.substr(0, dot)));
  const std::string leaf = rest.substr(dot + 1);
  const auto it = std::find_if(units.begin(), units.end(),
                               [&](const sim::VxlanUnit& u) { return u.unit == unit; });
  const Json& iface = net["stacks"]["host"]["ifaces"][it->iface];
  const std::string netns = has_netns(root) ? netns_pin(root).string() : std::string();
  // The dump and the count are both taken from these rows, read under the lock.
  const auto rows = sim::vxlan_fdb(iface, it->iface, netns);
  if (leaf == "ftable.dump") return ok(sim::render_ftable_dump(rows) + "\n");
  if (leaf == "ftable.count") return ok(fmt::format("{}\n", rows.size()));
  if (leaf == "ftable.max") return ok("2000\n");
  if (leaf == "ftable.timeout") return ok("1200\n");
  // The listed leaves not named above read as 0.
  return ok("0\n");
}

}  // namespace

Outcome run_sysctl_with_vxlan(const fs::path& root, const std::vector<std::string>& args) {
  if (args == std::vector<std::string>{"-N", "net.link.vxlan"}) {
    StateLock lock(root);
    std::string out;
    for (const auto& name : sim::vxlan_node_names(sim::vxlan_units(sim::read_host_vxlans(root))))
      out += name + "\n";
    return ok(out);
  }
  // No lock is held here because vxlan_node_value takes it itself. Setting a vxlan node does not
  // match this form and goes to run_sysctl, which knows only the names in sysctl.json.
  if (args.size() == 2 && args[0] == "-n" && args[1].starts_with(kVxlanNode)) {
    return vxlan_node_value(root, args[1]);
  }
  return run_sysctl(root, args);
}

Outcome run_kldload(const fs::path& root, const std::vector<std::string>& args) {
  const bool quiet_if_loaded = !args.empty() && args[0] == "-n";
  // With "-n" there must be two arguments, otherwise one, so "-n" alone is unsupported. An empty
  // list fails the size test before back() is reached.
  if (args.size() != (quiet_if_loaded ? 2U : 1U) || args.back().empty() || args.back()[0] == '-') {
    return unsupported("kldload", args);
  }
  const std::string& module = args.back();
  StateLock lock(root);
  Json state = read_state(root, "kld", Json{{"modules", Json::array()}});
  // A reference into `state`, so the push_back below is part of what write_state stores.
  Json& modules = state["modules"];
  if (std::find(modules.begin(), modules.end(), module) != modules.end()) {
    // A repeated load with "-n" succeeds without writing; without it the same load exits 1. Either
    // way the module stays listed once.
    if (quiet_if_loaded) return ok();
    return fail(
        1, fmt::format("kldload: can't load {}: module already loaded or in kernel\n", module));
  }
  modules.push_back(module);
  write_state(root, "kld", state);
  return ok();
}

}  // namespace hostsim
