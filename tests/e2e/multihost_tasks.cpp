/*
 * Joins the API's view of a service's running tasks with the jail table of the host each one
 * landed on, runs commands inside those tasks, and snapshots what a host holds for the overlay.
 * The lookup asks h1 for the service, the network and the tasks, and the waiting form repeats it
 * until its condition holds. The records it yields carry the namespace pin and the container name
 * that the two command helpers need. The snapshot stands apart from them and reads one host's
 * links, neighbours, dumps and state files.
 */
#include "multihost_tasks.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "vorn-platform/sim/jail_table.hpp"

namespace vorn::e2e {

namespace fs = std::filesystem;

namespace {

// Inside single quotes sh expands nothing. A quote in the text closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. Empty text becomes '' and still counts as
// one argument.
std::string quoted_for_sh(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The jail's name (the container's id on its host) and its network namespace pin from the
// host's jail table, found by the task's id (the jail's name) or by the jail number the task's
// status reports.
std::pair<std::string, fs::path> task_jail(const NetnsHost& host, const std::string& task_id,
                                           const std::string& jid) {
  const Json table = vorn::platform::sim::read_jail_table(host.root());
  // The empty pair is how the caller learns that no jail was found; it then leaves the task out.
  if (!table.is_object() || !table.contains("jails") || !table["jails"].is_object()) return {};
  for (const auto& [name, jail] : table["jails"].items()) {
    if (!jail.is_object()) continue;
    // dump() turns the number 7 into "7", which compares with the text from the task's status. A
    // jail without a number gives "", which can't match: host_tasks drops tasks with an empty jid
    // before it calls.
    const std::string number = jail.contains("jid") ? jail["jid"].dump() : "";
    if (name == task_id || number == jid) {
      return {name, jail.contains("net_pin") ? jail["net_pin"].get<std::string>() : ""};
    }
  }
  return {};
}

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

// A service or network that the API doesn't show yet gives an empty list, not an error, so a poll
// that starts early simply tries again.
std::vector<HostTask> host_tasks(MultiHost& mh, const std::string& service,
                                 const std::string& network) {
  std::vector<HostTask> out;
  const Json svc = mh.api("h1", "/services/" + service);
  if (!svc.is_object() || !svc.contains("ID")) return out;
  const std::string service_id = svc.value("ID", "");
  const Json net = mh.api("h1", "/networks/" + network);
  if (!net.is_object() || !net.contains("Id")) return out;
  const std::string network_id = net.value("Id", "");
  // Tasks name their node by id, so the name-to-id map is turned round here. An id that is not in
  // it gives an empty node below, and the task is dropped.
  std::map<std::string, std::string> host_of;
  for (const auto& [name, id] : mh.node_ids()) host_of[id] = name;
  const Json tasks = mh.api("h1", "/tasks");
  if (!tasks.is_array()) return out;
  for (const auto& task : tasks) {
    if (task.value("ServiceID", "") != service_id || task.value("DesiredState", "") != "running" ||
        task["Status"].value("State", "") != "running") {
      continue;
    }
    HostTask t;
    t.id = task.value("ID", "");
    t.node = host_of[task.value("NodeID", "")];
    const std::string jid =
        task["Status"].value("ContainerStatus", Json::object()).value("ContainerID", "");
    if (t.node.empty() || jid.empty()) continue;
    std::tie(t.container, t.net_pin) = task_jail(mh.host(t.node), t.id, jid);
    for (const auto& attachment : task.value("NetworksAttachments", Json::array())) {
      if (attachment["Network"].value("ID", "") != network_id) continue;
      for (const auto& a : attachment.value("Addresses", Json::array())) {
        const std::string text = a.get<std::string>();
        t.address = text.substr(0, text.find('/'));
      }
    }
    // A half-known task is left out instead of returned with gaps, so callers can use container,
    // pin and address unchecked, and wait_host_tasks doesn't count it yet.
    if (t.container.empty() || t.net_pin.empty() || t.address.empty()) continue;
    out.push_back(std::move(t));
  }
  // The API's order must not matter: with the id as tie-break, the same tasks come out in the same
  // order each time.
  std::sort(out.begin(), out.end(), [](const HostTask& a, const HostTask& b) {
    return std::tie(a.node, a.id) < std::tie(b.node, b.id);
  });
  return out;
}

std::vector<HostTask> wait_host_tasks(
    MultiHost& mh, const std::string& service, const std::string& network, std::size_t count,
    std::chrono::seconds limit, const std::function<bool(const std::vector<HostTask>&)>& done) {
  std::vector<HostTask> seen;
  // Each call of the predicate refills `seen`, so the list returned is the one last judged. `done`
  // is asked only once the count fits and may rely on that size; an empty `done` accepts any list
  // of that size.
  multihost_eventually(
      [&] {
        seen = host_tasks(mh, service, network);
        return seen.size() == count && (!done || done(seen));
      },
      limit);
  return seen;
}

// Two shells read the command: the outer one sees a single quoted word, and the inner one, already
// in the namespace, runs it with its pipes and variables. The redirection stands outside the
// quotes, so errors of nsenter itself land in the output too. A command that hangs is ended after
// 60 seconds.
std::pair<int, std::string> in_task_net(const HostTask& task, const std::string& command) {
  return sh("timeout 60 nsenter --net=" + task.net_pin.string() + " sh -c " +
            quoted_for_sh(command) + " 2>&1");
}

std::pair<int, std::string> busybox_in(MultiHost& mh, const HostTask& task,
                                       const std::string& applet_args) {
  return mh.docker(task.node, "exec " + task.container + " /bin/busybox " + applet_args);
}

std::map<std::string, std::vector<std::string>> overlay_footprint(MultiHost& mh,
                                                                  const std::string& name) {
  NetnsHost& host = mh.host(name);
  std::map<std::string, std::vector<std::string>> out;
  for (const char* kind : {"bridge", "vxlan", "veth"}) {
    for (const auto& line :
         output_lines(host.exec({"/usr/sbin/ip", "-o", "link", "show", "type", kind}).out)) {
      // "7: vorn0: <...": the name, without the peer after '@'.
      std::istringstream words(line);
      std::string number, link;
      words >> number >> link;
      // "vx1@if3:" and "vx1:" both become "vx1", so a peer's index can't make two snapshots
      // differ.
      link = link.substr(0, link.find_first_of("@:"));
      if (link != "em0") out["links"].push_back(std::string(kind) + " " + link);
    }
  }
  // Only the entries someone programmed: what the kernel learnt by itself ages out on its own.
  for (const auto& line :
       output_lines(host.exec({"/usr/sbin/ip", "neigh", "show", "nud", "permanent"}).out)) {
    std::istringstream words(line);
    std::string dst, dev, device;
    words >> dst >> dev >> device;
    if (device != "em0" && device != "lo") out["neighbours"].push_back(line);
  }
  // With exceptions turned off, text that is not JSON parses to a discarded value; is_object()
  // then fails and the section stays absent.
  const Json ipsec = Json::parse(host.ctl({"dump", "ipsec"}).out, nullptr, false);
  if (ipsec.is_object()) {
    for (const char* table : {"sad", "spd"}) {
      for (const auto& entry : ipsec.value(table, Json::array())) {
        // The addresses and SPI name an association; its key stays out of failure messages.
        Json shown = entry;
        shown.erase("key");
        out["ipsec"].push_back(std::string(table) + " " + shown.dump());
      }
    }
  }
  std::ifstream pf_file(host.root() / "pf.json");
  const Json pf = Json::parse(pf_file, nullptr, false);
  if (pf.is_object() && pf.contains("anchors")) {
    for (const auto& [anchor, body] : pf["anchors"].items()) {
      for (const auto& line : body.value("lines", Json::array())) {
        out["pf"].push_back(anchor + ": " + line.value("text", ""));
      }
      // items() refers to its object: the copy has to outlive the loop.
      const Json tables = body.value("tables", Json::object());
      for (const auto& [table, members] : tables.items()) {
        out["pf"].push_back(anchor + " <" + table + ">: " + members.dump());
      }
    }
  }
  std::error_code ec;
  // With `ec` given, a missing directory yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(mh.state(name) / "net", ec)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out["address plan"].push_back(entry.path().filename().string() + " " + text.str());
  }
  // Tools and directories list in no promised order, so sorting lets two snapshots be compared
  // with ==. A kind without entries has no key at all, not an empty list.
  for (auto& [kind, lines] : out) std::sort(lines.begin(), lines.end());
  return out;
}

}  // namespace vorn::e2e
