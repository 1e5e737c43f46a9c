// One node's overlay data plane driven from a JSON description, for tests and benchmarks that run
// it inside a simulated host (`vorn-hostsim ctl exec -- vorn-overlay-node DESCRIPTION`): it
// ensures the network's VTEP, its bridge and one interface per listed task (and takes away the
// interfaces of tasks no longer listed), then reconciles the VTEP's forwarding table and the
// jails' ARP tables with the listed endpoints. It prints what the pass changed as one JSON
// object and exits 0, 1 when the pass reported failures, 2 when the description is unusable.
// Run as `vorn-overlay-node __jail-arp` it is the ARP helper child, as the daemon is.
//
// The description:
//   {"network": "blue", "vni": 42, "subnet": "10.0.9.0/24", "gateway": "10.0.9.2", "mtu": 1450,
//    "local_vtep": "192.0.2.2", "default_remote": "192.0.2.254",
//    "tasks": [{"id": "t1", "jail": "c1", "address": "10.0.9.5"}],
//    "remotes": [{"address": "10.0.9.6", "vtep": "192.0.2.3"}]}
// The node's address plan lives in "state_dir" (default: <hostsim root>/overlay-node). With
// "program": false the pass stops after the interfaces, so a test can see the network before any
// entry exists.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/error.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/dataplane/ftable.hpp"
#include "vorn-overlay/dataplane/program.hpp"
#include "vorn-overlay/dataplane/vxlan.hpp"
#include "vorn-platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
namespace ov = vorn::overlay;
using Json = nlohmann::json;
using vorn::core::Ipv4Addr;

// A description that cannot be used: exit 2 with its reason.
struct BadDescription : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing key and a value of the wrong type share one message, and text that does not parse gets
// another. contains() comes first because operator[] on a const Json must not be given an absent
// key. It is also false for a non-object, so a bare number in "tasks" ends as a BadDescription
// too.
Ipv4Addr node_addr(const Json& doc, const char* key) {
  if (!doc.contains(key) || !doc[key].is_string()) {
    throw BadDescription(std::string("\"") + key + "\" must be an IPv4 address");
  }
  const auto addr = Ipv4Addr::parse(doc[key].get<std::string>());
  if (!addr) throw BadDescription(std::string("\"") + key + "\" is not an IPv4 address");
  return *addr;
}

// is_number_unsigned() holds for integers written without a minus sign, so "42" in quotes, -1 and
// 1.5 are refused here instead of being converted.
std::uint32_t node_number(const Json& doc, const char* key) {
  if (!doc.contains(key) || !doc[key].is_number_unsigned()) {
    throw BadDescription(std::string("\"") + key + "\" must be a non-negative number");
  }
  return doc[key].get<std::uint32_t>();
}

std::string node_text(const Json& doc, const char* key) {
  if (!doc.contains(key) || !doc[key].is_string() || doc[key].get<std::string>().empty()) {
    throw BadDescription(std::string("\"") + key + "\" must be a non-empty string");
  }
  return doc[key].get<std::string>();
}

// The id names the task's interface in the manager's records, while the jail is what the ARP
// bindings are keyed by, so the two need not be equal.
struct NodeTask {
  std::string id;
  std::string jail;
  Ipv4Addr address;
};

struct NodeDescription {
  // No pass sees these initial values: read_description assigns the whole segment or throws.
  vorn::net::OverlaySegment segment{"",         "", "", *vorn::core::Ipv4Cidr::parse("0.0.0.0/0"),
                                    Ipv4Addr{}, 0};
  std::uint32_t vni = 0;
  ov::VtepSpec vtep;
  std::vector<NodeTask> tasks;
  std::vector<ov::program::RemoteEndpoint> remotes;
  fs::path state_dir;
  bool program = true;
};

// Fields are checked in the order they are read and the first unusable one throws, so a
// description with several mistakes reports one reason. Nothing on the host is touched here.
NodeDescription read_description(const Json& doc) {
  if (!doc.is_object()) throw BadDescription("the description must be a JSON object");
  NodeDescription d;
  d.vni = node_number(doc, "vni");
  const auto subnet = vorn::core::Ipv4Cidr::parse(node_text(doc, "subnet"));
  if (!subnet) throw BadDescription("\"subnet\" is not an IPv4 prefix");
  // The interface names come from the VNI, which is why it is read first: 42 gives the bridge
  // "vorn-br42" and the VTEP "vorn-vx42". Later passes find the same interfaces again by these
  // names.
  d.segment =
      vorn::net::OverlaySegment{node_text(doc, "network"),  "vorn-br" + std::to_string(d.vni),
                                ov::vtep_iface_name(d.vni), *subnet,
                                node_addr(doc, "gateway"),  node_number(doc, "mtu")};
  d.vtep.vni = d.vni;
  d.vtep.local = node_addr(doc, "local_vtep");
  d.vtep.default_remote = node_addr(doc, "default_remote");
  // The tunnel interface and the segment share one MTU, so a description cannot set them apart.
  d.vtep.mtu = d.segment.mtu;
  // An absent "tasks" counts as an empty list, which is a usable description: node_pass then wants
  // no task interface on this network.
  for (const auto& t : doc.value("tasks", Json::array())) {
    d.tasks.push_back({node_text(t, "id"), node_text(t, "jail"), node_addr(t, "address")});
  }
  for (const auto& r : doc.value("remotes", Json::array())) {
    d.remotes.push_back({node_addr(r, "address"), node_addr(r, "vtep")});
  }
  if (doc.contains("program")) {
    if (!doc["program"].is_boolean()) throw BadDescription("\"program\" must be true or false");
    d.program = doc["program"].get<bool>();
  }
  if (doc.contains("state_dir")) {
    // An empty "state_dir" is refused by node_text; it does not fall back to the environment.
    d.state_dir = node_text(doc, "state_dir");
  } else {
    const char* root = std::getenv(vorn::platform::kHostsimRootEnv);
    // An empty variable counts as unset, since joining an empty root would give the relative path
    // "overlay-node" and put the state in the current directory.
    if (root == nullptr || *root == '\0') {
      throw BadDescription("no \"state_dir\" and no hostsim root in the environment");
    }
    d.state_dir = fs::path(root) / "overlay-node";
  }
  return d;
}

Json node_fdb_json(const std::vector<ov::program::FdbEntry>& entries) {
  // Starting from an array makes an empty list print as [] and not null. The rows are [MAC, VTEP]
  // pairs.
  Json out = Json::array();
  for (const auto& e : entries) out.push_back({e.mac.to_string(), e.vtep.to_string()});
  return out;
}

Json node_arp_json(const std::vector<ov::program::ArpBinding>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back({e.jail, e.address.to_string(), e.mac.to_string()});
  return out;
}

Json node_removed_json(const std::vector<ov::program::ArpRemoval>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back({e.jail, e.address.to_string()});
  return out;
}

Json node_macs_json(const std::vector<vorn::core::MacAddr>& macs) {
  Json out = Json::array();
  for (const auto& m : macs) out.push_back(m.to_string());
  return out;
}

// main reads "failures" from this object to choose the exit status, so that key has to stay in
// step with it.
Json applied_json(const ov::program::Applied& a) {
  return Json{{"summary", a.summary()},
              {"fdb_added", node_fdb_json(a.fdb_added)},
              {"fdb_repointed", node_fdb_json(a.fdb_repointed)},
              {"fdb_removed", node_macs_json(a.fdb_removed)},
              {"fdb_absent", node_macs_json(a.fdb_absent)},
              {"arp_added", node_arp_json(a.arp_added)},
              {"arp_removed", node_removed_json(a.arp_removed)},
              {"arp_absent", node_removed_json(a.arp_absent)},
              {"failures", a.failures},
              {"flushed", a.flushed}};
}

// The VTEP as the overlay manager makes it: created, sized, marked and up when missing, and in
// any case RUNNING.
boost::asio::awaitable<bool> ensure_node_vtep(const ov::Vxlan& vx, const NodeDescription& d) {
  bool created = false;
  // An existing VTEP skips this whole block, so a changed MTU or network name in the description
  // is not applied to it here.
  if (!co_await vx.exists(d.segment.vtep)) {
    co_await vx.ensure_module();
    const auto made = co_await vx.create_vtep(d.vtep, d.segment.vtep);
    co_await vx.set_mtu(made.first, d.segment.mtu);
    co_await vx.set_descr(made.first, ov::vtep_descr(vx.group(), d.segment.network));
    co_await vx.up(made.first);
    created = true;
  }
  co_await vx.verify_running(d.segment.vtep);
  co_return created;
}

// The description is held by reference across suspensions, so the caller must keep it alive until
// the coroutine ends; main does so by blocking on the future. Steps run from the outside in: VTEP,
// segment, task interfaces, then the tables that need those interfaces.
boost::asio::awaitable<Json> node_pass(const NodeDescription& d) {
  Json report = Json::object();
  const ov::Vxlan vx = ov::Vxlan::system("vorn");
  report["vtep"] = d.segment.vtep;
  report["created_vtep"] = co_await ensure_node_vtep(vx, d);

  fs::create_directories(d.state_dir);
  auto manager = vorn::net::NetworkManager::open(
      vorn::net::NetworkManagerConfig{.network_name = "vorn",
                                      .bridge = "vorn0",
                                      .group = "vorn",
                                      .ipam_dir = d.state_dir,
                                      .egress_if = std::nullopt,
                                      .pf_mode = vorn::net::PfMode::Disabled,
                                      .pool = *vorn::net::parse_subnet("10.88.0.0/16")});
  co_await manager->ensure_overlay_segment(d.segment);

  // The task interfaces: those of tasks no longer listed go, listed ones are made once.
  vorn::net::OverlayWanted wanted;
  // operator[] creates the network's entry even when no task is listed, so the sweep gets this
  // network with an empty set instead of no mention of it.
  auto& wanted_tasks = wanted[d.segment.network];
  for (const auto& t : d.tasks) wanted_tasks.insert(t.id);
  const auto swept = co_await manager->sweep_overlay(wanted);
  report["detached"] = swept.destroyed_epairs;
  std::set<std::string> present;
  // What is already attached is read back from the host, because each run is a new process with no
  // memory of the last. The listing can hold other kinds and networks, hence the filter on both.
  for (const auto& iface : co_await manager->list_owned()) {
    if (iface.kind.type == vorn::net::OwnedKind::Type::OverlayTask &&
        iface.kind.network == d.segment.network) {
      present.insert(iface.kind.task_id);
    }
  }
  Json attached = Json::array();
  for (const auto& t : d.tasks) {
    // The id alone decides. A repeated pass with the same tasks therefore attaches nothing and
    // reports "attached" as [].
    if (present.contains(t.id)) continue;
    const auto epair = co_await manager->attach_task_overlay(
        d.segment, vorn::net::OverlayAttach::make(t.id, t.jail, t.address));
    attached.push_back({t.id, epair.epair_a, epair.epair_b});
  }
  report["attached"] = attached;
  // This early report has no "unit" or "applied" key, and main takes the missing "applied" as
  // success.
  if (!d.program) co_return report;

  // The helper is this same executable, started again with the child argument that main tests for
  // first.
  auto helper = ov::arphelper::ArpHelper::from_current_exe();
  if (!helper) {
    throw std::system_error(helper.error(), "cannot resolve this program's path for the helper");
  }
  auto ftable = std::make_shared<ov::Ftable>();
  auto reader = std::make_shared<ov::FtableReader>(ov::FtableReader::system());
  const ov::program::Programmer programmer(
      ftable, reader, std::make_shared<ov::arphelper::ArpHelper>(std::move(*helper)));
  // Locals carry the jail, not the task id. With two locals and two remotes, a first pass adds 2
  // forwarding entries, one per remote, and 2 x 3 = 6 ARP entries, as each jail learns the three
  // other endpoints.
  ov::program::DesiredOverlay desired;
  desired.iface = d.segment.vtep;
  for (const auto& t : d.tasks) desired.locals.push_back({t.jail, t.address});
  desired.remotes = d.remotes;
  desired.local_vtep = d.vtep.local;
  desired.subnet = d.segment.subnet;
  // The unit is looked up from the VTEP's name, so this has to follow ensure_node_vtep.
  const std::uint32_t unit = co_await reader->resolve_unit(*ftable, d.segment.vtep);
  report["unit"] = unit;
  report["applied"] = applied_json(co_await programmer.reconcile(desired, unit));
  co_return report;
}

// Empty input comes back as an empty string, which Json::parse then refuses, so main still exits
// 2.
std::string node_file_text(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    std::ostringstream in;
    in << std::cin.rdbuf();
    return in.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BadDescription(std::string("cannot read ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  // This test must precede the description handling, or the helper's argument would be opened as a
  // file name. It also returns before the runtime starts its threads.
  if (argc == 2 && std::string_view(argv[1]) == ov::arphelper::kChildArg) {
    return ov::arphelper::child_main();
  }
  if (argc != 2) {
    std::fputs("usage: vorn-overlay-node DESCRIPTION.json|-\n", stderr);
    return 2;
  }
  NodeDescription description;
  try {
    description = read_description(Json::parse(node_file_text(argv[1])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn-overlay-node: %s\n", e.what());
    return 2;
  }
  vorn::Runtime rt(vorn::Runtime::Options{.worker_threads = 1, .blocking_threads = 2});
  try {
    auto done =
        boost::asio::co_spawn(rt.executor(), node_pass(description), boost::asio::use_future);
    // get() blocks this thread while the runtime's worker runs the pass, and rethrows what the
    // coroutine threw. In that case no JSON is printed.
    const Json report = done.get();
    std::cout << report.dump() << "\n";
    // The condition groups as (no "applied" or no failures) ? 0 : 1. The contains() test has to
    // stay first, because report is const and "applied" may be absent.
    return !report.contains("applied") || report["applied"]["failures"].empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::string text;
    // The parts are joined with ": " and the first gets no separator, so "a" and "b" print as "a:
    // b".
    for (const auto& part : vorn::error_chain(e)) text += (text.empty() ? "" : ": ") + part;
    std::fprintf(stderr, "vorn-overlay-node: %s\n", text.c_str());
    return 1;
  }
}
