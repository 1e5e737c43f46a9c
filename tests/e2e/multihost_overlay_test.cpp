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
  std::vector<MultiHost::Task> running_tasks(const std::string& service, const std::string& network,
                                             std::size_t count) {
    auto tasks = mh_->running_tasks(service, network, count);
    EXPECT_EQ(tasks.size(), count)
        << mh_->docker("h1", "service ps " + service).second << mh_->diagnostics();
    return tasks;
  }
  std::pair<int, std::string> in_task(const MultiHost::Task& task, const std::string& args) {
    return mh_->in_task(task, args);
  }
  std::string get_in_task(const MultiHost::Task& task, const std::string& host,
                          const std::string& path) {
    return mh_->http_get_in_task(task, host, path);
  }

  std::optional<MultiHost> mh_;
};

TEST_F(MultiHostOverlay, ThreeHostsFormOneClusterOverTheSwitch) {
  const auto nodes = mh_->api("h1", "/nodes");
  std::set<std::string> hostnames;
  for (const auto& node : nodes) {
    const std::string hostname = json_text(node, {"Description", "Hostname"});
    hostnames.insert(hostname);
    // Each node is seen at its own host's address: the workers' sessions come from their em0,
    // the manager advertises its own.
    const std::string ip = "192.0.2.1" + hostname.substr(hostname.empty() ? 0 : 1);
    const std::string seen = node.contains("ManagerStatus")
                                 ? json_text(node, {"ManagerStatus", "Addr"})
                                 : json_text(node, {"Status", "Addr"});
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

TEST_F(MultiHostOverlay, TasksOnTwoHostsFindEachOtherByNameOverTheOverlay) {
  auto [status, out] = mh_->docker("h1", "network create -d overlay ov");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = mh_->docker("h1",
                                      "service create -d --endpoint-mode dnsrr --network ov "
                                      "--replicas 2 --replicas-max-per-node 1 --name web " +
                                          mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(status, 0) << out;
  const auto tasks = running_tasks("web", "ov", 2);
  ASSERT_EQ(tasks.size(), 2U);
  ASSERT_NE(tasks[0].node, tasks[1].node);

  // The name answers both tasks' addresses.
  std::string answer;
  const bool both = multihost_eventually(
      [&] {
        answer = in_task(tasks[0], "nslookup web").second;
        return answer.find(tasks[0].address) != std::string::npos &&
               answer.find(tasks[1].address) != std::string::npos;
      },
      90s);
  EXPECT_TRUE(both) << answer << mh_->diagnostics();

  // The other host's task serves a file of its image over the tunnel.
  std::string fetched;
  const bool reached = multihost_eventually(
      [&] {
        fetched = get_in_task(tasks[0], tasks[1].address,
                              std::string("/") + image::testing::kWhiteoutUpper);
        return fetched == image::testing::kWhiteoutUpperText;
      },
      90s);
  EXPECT_TRUE(reached) << fetched << mh_->diagnostics();
}

// A task's name answers on its own node from the moment the managers show it running: the first
// lookup from another task there, made at once, succeeds.
TEST_F(MultiHostOverlay, ARunningTasksNameResolvesOnItsNodeAtTheFirstLookup) {
  auto [status, out] = mh_->docker("h1", "network create -d overlay ov");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = mh_->docker("h1",
                                      "service create -d --endpoint-mode dnsrr --network ov "
                                      "--constraint node.hostname==h2 --name cli " +
                                          mh_->image() + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const auto cli = running_tasks("cli", "ov", 1);
  ASSERT_EQ(cli.size(), 1U);
  // The client's own resolver answers before the new task starts.
  ASSERT_TRUE(multihost_eventually([&] { return in_task(cli[0], "nslookup cli").first == 0; }, 90s))
      << mh_->diagnostics();

  std::tie(status, out) = mh_->docker("h1",
                                      "service create -d --endpoint-mode dnsrr --network ov "
                                      "--constraint node.hostname==h2 --name web " +
                                          mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(status, 0) << out;
  std::string name;
  const bool shown = multihost_eventually(
      [&] {
        for (const auto& task : mh_->api("h1", "/tasks")) {
          if (json_text(task, {"Name"}).rfind("web.", 0) == 0 &&
              json_text(task, {"Status", "State"}) == "running") {
            name = json_text(task, {"Name"});
            return true;
          }
        }
        return false;
      },
      240s);
  ASSERT_TRUE(shown) << mh_->docker("h1", "service ps web").second << mh_->diagnostics();
  const auto [found, answer] = in_task(cli[0], "nslookup " + name);
  const auto web = running_tasks("web", "ov", 1);
  ASSERT_EQ(web.size(), 1U);
  EXPECT_EQ(found, 0) << name << ": " << answer;
  EXPECT_NE(answer.find(web[0].address), std::string::npos) << name << ": " << answer;
}

// Round-robin DNS on one overlay network: three web tasks spread over the three hosts and a
// `cli` task (created through python3-docker) find them by name, each reached in turn; a service
// on another network stays unknown to them, and an outside name goes to the host's resolver.
TEST_F(MultiHostOverlay, RoundRobinNamesReachEveryTaskOnlyOnTheirOwnNetwork) {
  for (const char* network : {"app", "other"}) {
    const auto [status, out] =
        mh_->docker("h1", std::string("network create -d overlay ") + network);
    ASSERT_EQ(status, 0) << out;
  }
  auto [status, out] =
      mh_->docker("h1",
                  "service create -d --endpoint-mode dnsrr --network app --replicas 3 "
                  "--replicas-max-per-node 1 --name web " +
                      mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      mh_->docker("h1", "service create -d --endpoint-mode dnsrr --network other --name hidden " +
                            mh_->image() + " /bin/busybox sleep 1d");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      mh_->python("h1",
                  "spec = docker.types.EndpointSpec(mode='dnsrr')\n"
                  "s = client.services.create('" +
                      mh_->image() +
                      "', ['/bin/busybox', 'sleep', '1d'], name='cli', networks=['app'], "
                      "endpoint_spec=spec)\nprint(s.id)\n");
  ASSERT_EQ(status, 0) << out;

  const auto web = running_tasks("web", "app", 3);
  ASSERT_EQ(web.size(), 3U);
  EXPECT_EQ((std::set<std::string>{web[0].node, web[1].node, web[2].node}),
            (std::set<std::string>{"h1", "h2", "h3"}));
  const auto cli = running_tasks("cli", "app", 1);
  const auto hidden = running_tasks("hidden", "other", 1);
  ASSERT_EQ(cli.size(), 1U);
  ASSERT_EQ(hidden.size(), 1U);
  // Each web task serves its own address, so a reply names the task that gave it.
  for (const auto& task : web) {
    const auto [wrote, text] = in_task(task, "sh -c 'echo " + task.address + " > /who'");
    ASSERT_EQ(wrote, 0) << text;
  }

  // The lookup through python3-docker's exec lists the three addresses.
  std::string answer;
  const bool listed = multihost_eventually(
      [&] {
        answer = mh_->python(cli[0].node, "r = client.containers.get('" + cli[0].container +
                                              "').exec_run(['/bin/busybox', 'nslookup', "
                                              "'web'])\nprint(r.output.decode())\n")
                     .second;
        return std::all_of(web.begin(), web.end(), [&](const MultiHost::Task& t) {
          return answer.find(t.address) != std::string::npos;
        });
      },
      90s);
  EXPECT_TRUE(listed) << answer << mh_->diagnostics();

  std::set<std::string> reached;
  std::string last;
  for (int i = 0; i < 60 && reached.size() < 3; ++i) {
    last = get_in_task(cli[0], "web", "/who");
    if (!last.empty()) reached.insert(last.substr(0, last.find('\n')));
  }
  EXPECT_EQ(reached, (std::set<std::string>{web[0].address, web[1].address, web[2].address}))
      << last;

  // Another network's service is not answered here, though its own tasks know it.
  const auto [looked_up, other] = in_task(cli[0], "nslookup hidden");
  EXPECT_EQ(other.find(hidden[0].address), std::string::npos) << other;
  EXPECT_NE(looked_up, 0) << other;
  std::string self;
  const bool known = multihost_eventually(
      [&] {
        self = in_task(hidden[0], "nslookup hidden").second;
        return self.find(hidden[0].address) != std::string::npos;
      },
      60s);
  EXPECT_TRUE(known) << self;

  // A name outside the cluster comes from the simulated host's resolver (asked again, as a
  // client's resolver does, when a loaded machine lets one attempt time out).
  const std::string outside = std::string("www.") + MultiHost::kOutsideDomain;
  std::string text;
  const bool answered = multihost_eventually(
      [&] {
        const auto [forwarded, said] = in_task(cli[0], "nslookup " + outside + " 2>&1");
        text = said;
        const auto name_at = text.find(outside);
        return name_at != std::string::npos &&
               text.find(MultiHost::kOutsideAddress, name_at) != std::string::npos;
      },
      30s);
  EXPECT_TRUE(answered) << text << mh_->diagnostics();
}

}  // namespace
}  // namespace vorn::e2e
