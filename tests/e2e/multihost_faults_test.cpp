// Faults on the three-host set-up: a worker's daemon killed and restarted adopts its tasks'
// links and addresses instead of making them again; a manager's killed and restarted after its
// tasks moved resyncs its overlay without a failure; a host cut from the switch is marked down
// and its task comes back on another host under the same name; and removing the service and its
// networks leaves nothing of the overlay on any host.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>

#include "multihost.hpp"
#include "multihost_tasks.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class MultiHostFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = MultiHost::unavailable(); !why.empty()) GTEST_SKIP() << why;
    mh_.emplace("vorn-mh-faults");
    ASSERT_EQ(mh_->form_cluster(), "");
  }
  void TearDown() override { mh_.reset(); }

  void create(const std::string& args) {
    const auto [status, out] = mh_->docker("h1", args);
    ASSERT_EQ(status, 0) << args << ": " << out;
  }

  // The node's state as the manager sees it ("ready", "down", ...).
  std::string node_state(const std::string& hostname) {
    for (const auto& node : mh_->api("h1", "/nodes")) {
      if (node["Description"].value("Hostname", "") == hostname) {
        return node["Status"].value("State", "");
      }
    }
    return "";
  }

  // The task's file fetched from `from`'s container, once it answers (within 90 s).
  std::string fetch(const HostTask& from, const std::string& where) {
    std::string fetched;
    multihost_eventually(
        [&] {
          fetched = busybox_in(*mh_, from,
                               "timeout 10 /bin/busybox wget -q -O - http://" + where + "/" +
                                   image::testing::kWhiteoutUpper)
                        .second;
          return fetched == image::testing::kWhiteoutUpperText;
        },
        90s);
    return fetched;
  }

  // The addresses `nslookup name` answers in `from`'s container.
  std::set<std::string> resolved(const HostTask& from, const std::string& name) {
    const std::string answer = busybox_in(*mh_, from, "nslookup " + name).second;
    std::set<std::string> out;
    const auto named = answer.find("Name:");
    if (named == std::string::npos) return out;
    static const std::regex address(R"(Address(?: \d+)?:\s*([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+))");
    const std::string rest = answer.substr(named);
    for (std::sregex_iterator it(rest.begin(), rest.end(), address), end; it != end; ++it) {
      out.insert((*it)[1]);
    }
    return out;
  }

  std::optional<MultiHost> mh_;
};

std::set<std::string> faults_addresses(const std::vector<HostTask>& tasks) {
  std::set<std::string> out;
  for (const auto& t : tasks) out.insert(t.address);
  return out;
}

TEST_F(MultiHostFaults, AWorkersDaemonKilledAndRestartedAdoptsItsTasksLinksAndAddresses) {
  create("network create -d overlay app");
  create("service create -d --endpoint-mode dnsrr --mode global --network app --name peer " +
         mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  const auto tasks = wait_host_tasks(*mh_, "peer", "app", 3);
  ASSERT_EQ(tasks.size(), 3U) << mh_->docker("h1", "service ps peer").second << mh_->diagnostics();
  const HostTask& near = tasks[0];
  const HostTask worker = tasks[1];
  ASSERT_EQ(near.node, "h1");
  ASSERT_EQ(worker.node, "h2");
  ASSERT_EQ(fetch(near, worker.address), image::testing::kWhiteoutUpperText) << mh_->diagnostics();

  const std::string jail_links = "ip -br link show; ip -br -4 addr show";
  const auto jail_before = in_task_net(worker, jail_links);
  ASSERT_EQ(jail_before.first, 0) << jail_before.second;
  const auto host_before = mh_->host("h2").exec({"/usr/sbin/ip", "-br", "link", "show"}).out;
  ASSERT_EQ(mh_->host("h2").ctl({"log", "--clear"}).exit_code, 0);

  mh_->signal("h2", SIGKILL);
  ASSERT_EQ(mh_->wait_exit("h2", 60s), 128 + SIGKILL);
  ASSERT_TRUE(mh_->start("h2")) << mh_->diagnostics();

  // The same task, in the same container, runs on h2 again as the manager sees it.
  const auto after = wait_host_tasks(*mh_, "peer", "app", 3, 240s, [&](const auto& seen) {
    return std::any_of(seen.begin(), seen.end(), [&](const HostTask& t) {
      return t.id == worker.id && t.container == worker.container;
    });
  });
  ASSERT_EQ(after.size(), 3U) << mh_->docker("h1", "service ps peer").second << mh_->diagnostics();
  // The new run has taken the container over and swept the overlay before anything is compared.
  EXPECT_TRUE(mh_->wait_for("h2", "re-armed exit watch on adopted container",
                            {{"task_id", worker.id}}, 120s))
      << mh_->diagnostics();
  EXPECT_TRUE(mh_->wait_for("h2", "overlay startup sweep complete", {}, 120s))
      << mh_->diagnostics();
  EXPECT_TRUE(multihost_eventually([&] { return node_state("h2") == "ready"; }, 120s))
      << mh_->docker("h1", "node ls").second;
  // The data plane answers again across the hosts, both ways.
  EXPECT_EQ(fetch(near, worker.address), image::testing::kWhiteoutUpperText) << mh_->diagnostics();
  EXPECT_EQ(fetch(worker, near.address), image::testing::kWhiteoutUpperText) << mh_->diagnostics();

  // Adopted, not made again: no epair was created, and the links and addresses are the ones
  // the jail and the host had before.
  const std::string commands = mh_->host("h2").ctl({"log"}).out;
  EXPECT_EQ(commands.find("epair create"), std::string::npos) << commands;
  EXPECT_NE(commands.find("ifconfig"), std::string::npos)
      << "the restart ran no tool: " << commands;
  EXPECT_EQ(in_task_net(worker, jail_links).second, jail_before.second);
  EXPECT_EQ(mh_->host("h2").exec({"/usr/sbin/ip", "-br", "link", "show"}).out, host_before);
}

TEST_F(MultiHostFaults, AHostCutFromTheSwitchIsMarkedDownAndItsTaskIsReachedByNameElsewhere) {
  create("network create -d overlay app");
  create("service create -d --endpoint-mode dnsrr --network app --replicas 3 --name web " +
         mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  create(
      "service create -d --endpoint-mode dnsrr --network app --constraint node.hostname==h1 --name "
      "cli " +
      mh_->image() + " sleep 1d");
  const auto before = wait_host_tasks(*mh_, "web", "app", 3);
  ASSERT_EQ(before.size(), 3U) << mh_->diagnostics();
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const HostTask& t) {
    return t.node == "h3";
  })) << mh_->docker("h1", "service ps web").second;
  const auto cli = wait_host_tasks(*mh_, "cli", "app", 1);
  ASSERT_EQ(cli.size(), 1U) << mh_->diagnostics();
  std::set<std::string> answered;
  ASSERT_TRUE(multihost_eventually(
      [&] { return (answered = resolved(cli[0], "web")) == faults_addresses(before); }, 90s))
      << ::testing::PrintToString(answered);

  // The switch drops every IPv4 packet to or from h3: the host is cut, its daemon runs on.
  const auto [cut, cut_out] = mh_->cut_at_switch("192.0.2.13");
  ASSERT_EQ(cut, 0) << cut_out;

  EXPECT_TRUE(multihost_eventually([&] { return node_state("h3") == "down"; }, 180s))
      << mh_->docker("h1", "node ls").second << mh_->diagnostics();
  // Its task runs again on h1 or h2, and the name answers exactly the running tasks.
  const auto moved = wait_host_tasks(*mh_, "web", "app", 3, 240s, [](const auto& seen) {
    return std::none_of(seen.begin(), seen.end(), [](const HostTask& t) { return t.node == "h3"; });
  });
  ASSERT_EQ(moved.size(), 3U) << mh_->docker("h1", "service ps web").second << mh_->diagnostics();
  EXPECT_TRUE(multihost_eventually(
      [&] { return (answered = resolved(cli[0], "web")) == faults_addresses(moved); }, 120s))
      << ::testing::PrintToString(answered) << " want "
      << ::testing::PrintToString(faults_addresses(moved));
  for (const auto& task : moved) {
    EXPECT_EQ(fetch(cli[0], task.address), image::testing::kWhiteoutUpperText) << task.node;
  }
  EXPECT_EQ(fetch(cli[0], "web"), image::testing::kWhiteoutUpperText);
}

TEST_F(MultiHostFaults, RemovingTheServiceAndItsNetworksLeavesNothingOnAnyHost) {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> baseline;
  for (const auto& name : mh_->names()) baseline[name] = overlay_footprint(*mh_, name);

  // A plain and an encrypted network, so the guard and the associations have to go as well.
  create("network create -d overlay app");
  create("network create -d overlay --opt encrypted sealed");
  create(
      "service create -d --endpoint-mode dnsrr --network app --network sealed --replicas 3 --name "
      "web " +
      mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  const auto tasks = wait_host_tasks(*mh_, "web", "app", 3);
  ASSERT_EQ(tasks.size(), 3U) << mh_->diagnostics();
  for (const auto& task : tasks) {
    // What the test compares sees the overlay while it is there.
    EXPECT_TRUE(multihost_eventually(
        [&] {
          const auto now = overlay_footprint(*mh_, task.node);
          return now.contains("links") && now.contains("ipsec") && now.contains("pf") &&
                 now != baseline[task.node];
        },
        120s))
        << task.node;
  }

  create("service rm web");
  ASSERT_TRUE(multihost_eventually([&] { return host_tasks(*mh_, "web", "app").empty(); }, 120s));
  // The networks go once their last task has let go of them on every node.
  for (const char* network : {"app", "sealed"}) {
    std::string out;
    EXPECT_TRUE(multihost_eventually(
        [&] {
          int status = 0;
          std::tie(status, out) = mh_->docker("h1", std::string("network rm ") + network);
          return status == 0;
        },
        120s))
        << network << ": " << out;
  }
  for (const auto& name : mh_->names()) {
    std::map<std::string, std::vector<std::string>> now;
    EXPECT_TRUE(multihost_eventually(
        [&] { return (now = overlay_footprint(*mh_, name)) == baseline[name]; }, 180s))
        << name << " left " << ::testing::PrintToString(now) << "\nhad "
        << ::testing::PrintToString(baseline[name]) << mh_->diagnostics();
  }
}

// A manager's daemon killed while it runs tasks: the cluster marks it down and runs its tasks
// elsewhere; started again, it takes those tasks down and off their networks, and from then on
// its overlay resyncs (every 10 s here, several passes watched) stay clean: no stopped task is
// recorded again, so nothing is programmed into jails that no longer run.
class MultiHostManagerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = MultiHost::unavailable(); !why.empty()) GTEST_SKIP() << why;
    mh_.emplace("vorn-mh-mrestart");
    // The restarted host shows each of its resync passes.
    mh_->set_daemon_options("h3", {"VORN_OVERLAY_RESYNC_SECS=10"},
                            {"--log-level", "info,vornd::overlay=debug"});
    ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  }
  void TearDown() override { mh_.reset(); }

  std::string node_state(const std::string& hostname) {
    for (const auto& node : mh_->api("h1", "/nodes")) {
      if (node["Description"].value("Hostname", "") == hostname) {
        return node["Status"].value("State", "");
      }
    }
    return "";
  }
  std::size_t count(const std::string& name, const std::string& message) const {
    std::size_t n = 0;
    for (const auto& event : mh_->events(name)) {
      n += json_text(event, {"fields", "message"}) == message;
    }
    return n;
  }

  std::optional<MultiHost> mh_;
};

TEST_F(MultiHostManagerRestart, AKilledManagerRestartedAfterItsTasksMovedResyncsCleanly) {
  ASSERT_EQ(mh_->docker("h1", "network create -d overlay app").first, 0);
  const auto [made, made_out] =
      mh_->docker("h1",
                  "service create -d --endpoint-mode dnsrr --network app -p 8080:80 --replicas 6 "
                  "--name web " +
                      mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(made, 0) << made_out;
  const auto before = wait_host_tasks(*mh_, "web", "app", 6, 240s, [](const auto& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const HostTask& t) { return t.node == "h3"; });
  });
  ASSERT_EQ(before.size(), 6U) << mh_->docker("h1", "service ps web").second << mh_->diagnostics();

  mh_->signal("h3", SIGKILL);
  ASSERT_EQ(mh_->wait_exit("h3", 60s), 128 + SIGKILL);
  EXPECT_TRUE(multihost_eventually([&] { return node_state("h3") == "down"; }, 180s))
      << mh_->docker("h1", "node ls").second << mh_->diagnostics();
  const auto moved = wait_host_tasks(*mh_, "web", "app", 6, 240s, [](const auto& seen) {
    return std::none_of(seen.begin(), seen.end(), [](const HostTask& t) { return t.node == "h3"; });
  });
  ASSERT_EQ(moved.size(), 6U) << mh_->docker("h1", "service ps web").second << mh_->diagnostics();

  ASSERT_TRUE(mh_->start("h3")) << mh_->diagnostics();
  EXPECT_TRUE(mh_->wait_for("h3", "overlay startup sweep complete", {}, 120s))
      << mh_->diagnostics();
  EXPECT_TRUE(multihost_eventually([&] { return node_state("h3") == "ready"; }, 120s))
      << mh_->docker("h1", "node ls").second;
  // The restarted agent stops its old tasks, which the managers then see ended.
  const std::string h3 = mh_->node_ids()["h3"];
  ASSERT_FALSE(h3.empty());
  EXPECT_TRUE(multihost_eventually(
      [&] {
        const Json tasks = mh_->api("h1", "/tasks");
        if (!tasks.is_array()) return false;
        return std::none_of(tasks.begin(), tasks.end(), [&](const Json& task) {
          return json_text(task, {"NodeID"}) == h3 &&
                 json_text(task, {"Status", "State"}) == "running";
        });
      },
      120s))
      << mh_->docker("h1", "service ps web").second << mh_->diagnostics();

  // Several resync passes, none of them failing anywhere on the host's overlay.
  const std::size_t passes = count("h3", "periodic overlay resync pass complete");
  EXPECT_TRUE(multihost_eventually(
      [&] { return count("h3", "periodic overlay resync pass complete") >= passes + 6; }, 130s))
      << mh_->diagnostics();
  std::vector<std::string> faults;
  for (const auto& event : mh_->events("h3")) {
    const std::string message = json_text(event, {"fields", "message"});
    // The responder's rebind on a restarted node is its own matter (see the responder's
    // supervisor): this test is about the resync of the overlay's tables.
    if (message.starts_with("cannot bind the overlay DNS responder")) continue;
    if (event.value("level", "") == "ERROR" ||
        message.find("partially programmed") != std::string::npos ||
        message == "periodic overlay resync failed; retrying next interval") {
      faults.push_back(event.dump());
    }
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace vorn::e2e
