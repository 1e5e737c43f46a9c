// The swarm flows of python3-docker (API 1.43) across the three namespaced hosts, all managers:
// overlay networks, a plain and an encrypted one, made through client.networks; a service with a
// published port made, scaled and updated through client.services; its tasks listed through
// service.tasks() and entered through exec_run on their own host, also by following a task's
// ContainerStatus to its container; everything removed through the same client. Nothing here goes
// through the docker CLI.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "multihost.hpp"
#include "multihost_tasks.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class MultiHostPython : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = MultiHost::unavailable(); !why.empty()) GTEST_SKIP() << why;
    mh_.emplace("vorn-mh-python");
    ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  }
  void TearDown() override { mh_.reset(); }

  // The script's last printed line parsed as JSON, or null when it failed or printed none.
  Json python_json(const std::string& host, const std::string& script) {
    const auto [status, out] = mh_->python(host, "import json\n" + script);
    if (status != 0) return Json();
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto last = text.rfind('\n');
    return Json::parse(last == std::string::npos ? text : text.substr(last + 1), nullptr, false);
  }

  std::optional<MultiHost> mh_;
};

std::string python_host_address(const std::string& host) { return "192.0.2.1" + host.substr(1); }

// A filter line with `address` taken out of its brace lists ("{ a, b }" becomes "b").
std::string without_address(std::string line, const std::string& address) {
  for (std::size_t open = line.find("{ "); open != std::string::npos;
       open = line.find("{ ", open + 1)) {
    const std::size_t close = line.find(" }", open);
    if (close == std::string::npos) break;
    std::vector<std::string> items;
    std::istringstream list(line.substr(open + 2, close - open - 2));
    for (std::string item; std::getline(list, item, ',');) {
      if (item.starts_with(' ')) item.erase(0, 1);
      if (item != address) items.push_back(item);
    }
    std::string joined;
    for (const auto& item : items) joined += (joined.empty() ? "" : ", ") + item;
    line.replace(open, close + 2 - open, items.size() == 1 ? joined : "{ " + joined + " }");
  }
  return line;
}

// The host's overlay footprint without what the managers' routing mesh keeps once a port has been
// published: the ingress segment (its links, as the daemon named them when it made them, and its
// isolation lines). What the service and its own networks leave stays in.
std::map<std::string, std::vector<std::string>> python_footprint(MultiHost& mh,
                                                                 const std::string& name) {
  std::set<std::string> mesh_links;
  for (const auto& event : mh.events(name)) {
    if (json_text(event, {"fields", "message"}) != "overlay segment ensured" ||
        json_text(event, {"span", "network"}) != "ingress") {
      continue;
    }
    mesh_links.insert("bridge " + json_text(event, {"span", "bridge"}));
    mesh_links.insert("vxlan " + json_text(event, {"span", "vtep"}));
  }
  auto footprint = overlay_footprint(mh, name);
  std::erase_if(footprint["links"], [&](const std::string& l) { return mesh_links.contains(l); });
  // With its bridge go its isolation lines and its subnet in the lists of the others'.
  const Json config = json_at(mh.api(name, "/networks/ingress"), {"IPAM", "Config"});
  const std::string subnet = config.is_array() && !config.empty() && config[0].is_object()
                                 ? config[0].value("Subnet", std::string())
                                 : std::string();
  std::vector<std::string> pf;
  for (std::string line : footprint["pf"]) {
    // The mesh's VTEP takes VXLAN from the other members of plain networks, as any plain
    // network's does: its guard lines stay with it.
    if (!mesh_links.empty() && line.starts_with("vorn/guard: ") &&
        line.find(" port 4789") != std::string::npos) {
      continue;
    }
    if (line.starts_with("vorn/isolate: ")) {
      if (std::any_of(mesh_links.begin(), mesh_links.end(), [&](const std::string& l) {
            return line.find(" on " + l.substr(l.find(' ') + 1) + " ") != std::string::npos;
          })) {
        continue;
      }
      if (!subnet.empty()) line = without_address(line, subnet);
    }
    pf.push_back(std::move(line));
  }
  std::sort(pf.begin(), pf.end());
  footprint["pf"] = std::move(pf);
  std::erase_if(footprint, [](const auto& kind) { return kind.second.empty(); });
  return footprint;
}

TEST_F(MultiHostPython, ServicesAndNetworksMadeThroughPythonSpreadAnswerAndLeaveNothing) {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> baseline;
  for (const auto& name : mh_->names()) baseline[name] = python_footprint(*mh_, name);

  auto [status, out] = mh_->python("h1",
                                   "app = client.networks.create('app', driver='overlay')\n"
                                   "sealed = client.networks.create('sealed', driver='overlay', "
                                   "options={'encrypted': ''})\n"
                                   "print(app.id, sealed.id)\n");
  ASSERT_EQ(status, 0) << out;
  const Json sealed = mh_->api("h1", "/networks/sealed");
  EXPECT_EQ(json_text(sealed, {"Driver"}), "overlay") << sealed.dump();
  EXPECT_TRUE(json_at(sealed, {"Options"}).contains("encrypted")) << sealed.dump();

  std::tie(status, out) =
      mh_->python("h1",
                  "spec = docker.types.EndpointSpec(mode='dnsrr', ports={8080: 80})\n"
                  "s = client.services.create('" +
                      mh_->image() +
                      "', ['/bin/busybox', 'httpd', '-f', '-p', '80', '-h', '/'], name='web', "
                      "networks=['app', 'sealed'], endpoint_spec=spec, maxreplicas=1, "
                      "mode=docker.types.ServiceMode('replicated', replicas=1))\n"
                      "print(s.id)\n");
  ASSERT_EQ(status, 0) << out;
  // Scaled, then updated from the definition it now has: the update keeps the replicas, the port
  // and the networks and adds the label.
  const Json spec = python_json("h1",
                                "s = client.services.get('web')\n"
                                "s.scale(3)\n"
                                "s.reload()\n"
                                "s.update(labels={'tier': 'front'})\n"
                                "s.reload()\n"
                                "print(json.dumps(s.attrs['Spec']))\n");
  ASSERT_TRUE(spec.is_object()) << mh_->diagnostics();
  EXPECT_EQ(json_at(spec, {"Mode", "Replicated", "Replicas"}), 3) << spec.dump();
  EXPECT_EQ(json_text(spec, {"Labels", "tier"}), "front") << spec.dump();
  EXPECT_EQ(json_text(spec, {"EndpointSpec", "Mode"}), "dnsrr") << spec.dump();
  EXPECT_EQ(json_at(spec, {"EndpointSpec", "Ports"}).size(), 1U) << spec.dump();
  EXPECT_EQ(json_at(spec, {"TaskTemplate", "Networks"}).size(), 2U) << spec.dump();

  // service.tasks() shows three running tasks, one on each host.
  std::map<std::string, std::string> host_of;
  for (const auto& [name, id] : mh_->node_ids()) host_of[id] = name;
  std::set<std::string> spread;
  Json listed;
  const bool spread_out = multihost_eventually(
      [&] {
        listed = python_json("h1",
                             "print(json.dumps([[t['NodeID'], t['Status']['State'], "
                             "t['DesiredState']] for t in client.services.get('web').tasks()]))\n");
        spread.clear();
        std::size_t running = 0;
        for (const auto& task : listed.is_array() ? listed : Json::array()) {
          if (task[1] != "running" || task[2] != "running") continue;
          ++running;
          spread.insert(host_of[task[0].get<std::string>()]);
        }
        return running == 3 && spread.size() == 3;
      },
      240s);
  ASSERT_TRUE(spread_out) << listed.dump() << mh_->diagnostics();
  EXPECT_EQ(spread, (std::set<std::string>{"h1", "h2", "h3"}));

  const auto tasks = wait_host_tasks(*mh_, "web", "app", 3);
  ASSERT_EQ(tasks.size(), 3U) << mh_->diagnostics();

  // A task's status names its own container: python3-docker's containers.get of
  // Status.ContainerStatus.ContainerID on the task's host is that task's container, and exec_run
  // runs there. Its attachments carry each network's specification.
  for (const auto& task : tasks) {
    const Json followed = python_json(
        task.node,
        "t = client.api.inspect_task('" + task.id +
            "')\n"
            "c = client.containers.get(t['Status']['ContainerStatus']['ContainerID'])\n"
            "r = c.exec_run(['/bin/busybox', 'true'])\n"
            "print(json.dumps({'container': c.id, 'exit': r.exit_code, 'networks': sorted("
            "[a['Network']['Spec']['Name'], a['Network']['Spec']['DriverConfiguration']['Name']] "
            "for a in t['NetworksAttachments'])}))\n");
    ASSERT_TRUE(followed.is_object()) << task.node << " " << task.id << mh_->diagnostics();
    EXPECT_EQ(json_text(followed, {"container"}), task.container) << followed.dump();
    EXPECT_EQ(json_at(followed, {"exit"}), 0) << followed.dump();
    const Json& networks = json_at(followed, {"networks"});
    for (const char* name : {"app", "sealed"}) {
      EXPECT_NE(std::find(networks.begin(), networks.end(), Json::array({name, "overlay"})),
                networks.end())
          << name << ": " << followed.dump();
    }
  }

  // The name answers every task's address, asked through exec_run on the task's own host.
  for (const auto& task : tasks) {
    std::string answer;
    const bool all = multihost_eventually(
        [&] {
          answer = mh_->python(task.node, "r = client.containers.get('" + task.container +
                                              "').exec_run(['/bin/busybox', 'nslookup', 'web'])\n"
                                              "print(r.exit_code)\nprint(r.output.decode())\n")
                       .second;
          return std::all_of(tasks.begin(), tasks.end(), [&](const HostTask& t) {
            return answer.find(t.address) != std::string::npos;
          });
        },
        90s);
    EXPECT_TRUE(all) << task.node << ": " << answer << mh_->diagnostics();
  }

  // The published port answers from the outside on every manager.
  for (const auto& name : mh_->names()) {
    std::string served;
    multihost_eventually(
        [&] {
          served = mh_->from_switch("curl -s -m 3 http://" + mh_->host(name).address() + ":8080/" +
                                    image::testing::kWhiteoutUpper)
                       .second;
          return served == image::testing::kWhiteoutUpperText;
        },
        120s);
    EXPECT_EQ(served, image::testing::kWhiteoutUpperText) << name << mh_->diagnostics();
  }

  // The encrypted network: each host holds one association towards each peer and one from it.
  const auto paired = [&] {
    for (const auto& a : mh_->names()) {
      const Json ipsec = Json::parse(mh_->host(a).ctl({"dump", "ipsec"}).out, nullptr, false);
      if (!ipsec.is_object()) return false;
      const Json sad = ipsec.value("sad", Json::array());
      for (const auto& b : mh_->names()) {
        if (a == b) continue;
        const auto towards = [&](const std::string& src, const std::string& dst) {
          return std::count_if(sad.begin(), sad.end(), [&](const Json& sa) {
            return sa.value("src", "") == python_host_address(src) &&
                   sa.value("dst", "") == python_host_address(dst);
          });
        };
        if (towards(a, b) != 1 || towards(b, a) != 1) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(multihost_eventually(paired, 120s))
      << ::testing::PrintToString(overlay_footprint(*mh_, "h1")["ipsec"]) << mh_->diagnostics();

  // Removed through python, the service and its networks leave every host as it was.
  std::tie(status, out) = mh_->python("h1", "client.services.get('web').remove()\n");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(multihost_eventually([&] { return host_tasks(*mh_, "web", "app").empty(); }, 120s))
      << mh_->diagnostics();
  // A network goes once its last task has let go of it on every node.
  for (const char* network : {"app", "sealed"}) {
    EXPECT_TRUE(multihost_eventually(
        [&] {
          std::tie(status, out) =
              mh_->python("h1", std::string("client.networks.get('") + network + "').remove()\n");
          return status == 0;
        },
        120s))
        << network << ": " << out;
  }
  const Json left = mh_->api("h1", "/networks");
  for (const auto& network : left.is_array() ? left : Json::array()) {
    EXPECT_NE(json_text(network, {"Name"}), "app");
    EXPECT_NE(json_text(network, {"Name"}), "sealed");
  }
  for (const auto& name : mh_->names()) {
    std::map<std::string, std::vector<std::string>> now;
    EXPECT_TRUE(multihost_eventually(
        [&] { return (now = python_footprint(*mh_, name)) == baseline[name]; }, 180s))
        << name << " left " << ::testing::PrintToString(now) << "\nhad "
        << ::testing::PrintToString(baseline[name]) << mh_->diagnostics();
  }
}

}  // namespace
}  // namespace vorn::e2e
