// Services across three namespaced hosts, each with its own vornd, joined into one cluster by the
// stock docker CLI: the cluster forms over the switch, and tasks of a service on an overlay
// network find each other by name and talk across the hosts' VXLAN tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "multihost.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

// One running task of a service as the managers see it.
struct MhTask {
  std::string node;       // "h1".."h3"
  std::string container;  // the container's id on that host
  std::string address;    // the task's address on the named network, without its prefix
};

class MultiHostOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = MultiHost::unavailable(); !why.empty()) GTEST_SKIP() << why;
    mh_.emplace("vorn-mh-overlay");
    const std::string failed = mh_->form_cluster();
    ASSERT_EQ(failed, "");
  }
  void TearDown() override { mh_.reset(); }

  // The running tasks of `service` with their address on `network`, once there are `count`.
  std::vector<MhTask> running_tasks(const std::string& service, const std::string& network,
                                    std::size_t count) {
    std::map<std::string, std::string> host_of;
    for (const auto& [name, id] : mh_->node_ids()) host_of[id] = name;
    std::vector<MhTask> out;
    const auto seen = multihost_eventually(
        [&] {
          out.clear();
          for (const auto& task : mh_->api("h1", "/tasks")) {
            if (task["Status"].value("State", "") != "running" ||
                task.value("DesiredState", "") != "running") {
              continue;
            }
            if (task["Spec"].value("ContainerSpec", Json::object()).is_null()) continue;
            const std::string service_id = task.value("ServiceID", "");
            const Json svc = mh_->api("h1", "/services/" + service_id);
            if (!svc.is_object() || svc["Spec"].value("Name", "") != service) continue;
            MhTask t;
            t.node = host_of[task.value("NodeID", "")];
            t.container = task["Status"]["ContainerStatus"].value("ContainerID", "");
            for (const auto& attachment : task.value("NetworksAttachments", Json::array())) {
              if (attachment["Network"]["Spec"].value("Name", "") != network) continue;
              for (const auto& a : attachment.value("Addresses", Json::array())) {
                const std::string text = a.get<std::string>();
                t.address = text.substr(0, text.find('/'));
              }
            }
            if (t.node.empty() || t.container.empty() || t.address.empty()) continue;
            out.push_back(t);
          }
          return out.size() == count;
        },
        180s);
    EXPECT_TRUE(seen) << mh_->docker("h1", "service ps " + service).second << mh_->diagnostics();
    return out;
  }

  // A busybox applet run in the task's container on its own host.
  std::pair<int, std::string> in_task(const MhTask& task, const std::string& applet_args) {
    return mh_->docker(task.node, "exec " + task.container + " /bin/busybox " + applet_args);
  }

  std::optional<MultiHost> mh_;
};

TEST_F(MultiHostOverlay, ThreeHostsFormOneClusterOverTheSwitch) {
  const auto nodes = mh_->api("h1", "/nodes");
  std::set<std::string> hostnames;
  for (const auto& node : nodes) {
    const std::string hostname = node["Description"].value("Hostname", "");
    hostnames.insert(hostname);
    // Each node is seen at its own host's address: the workers' sessions come from their em0,
    // the manager advertises its own.
    const std::string ip = "192.0.2.1" + hostname.substr(hostname.empty() ? 0 : 1);
    const std::string seen = node.contains("ManagerStatus")
                                 ? node["ManagerStatus"].value("Addr", "")
                                 : node["Status"].value("Addr", "");
    EXPECT_EQ(seen.rfind(ip + ":", 0), 0U) << node.dump();
  }
  EXPECT_EQ(hostnames, (std::set<std::string>{"h1", "h2", "h3"})) << nodes.dump();
  // Every daemon knows itself as a different member of the one cluster.
  const auto ids = mh_->node_ids();
  std::set<std::string> distinct;
  for (const auto& [name, id] : ids) {
    EXPECT_FALSE(id.empty()) << name;
    distinct.insert(id);
  }
  EXPECT_EQ(distinct.size(), 3U);
}

}  // namespace
}  // namespace vorn::e2e
