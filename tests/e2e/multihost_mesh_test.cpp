// The routing mesh across faults of the whole three-manager cluster: a restart of every daemon at
// once keeps each host's published port answering (a host with no task of the service keeps the
// ingress network's bridge through its start-up), and after a partition heals, the healed host's
// port pool holds only the addresses of the tasks that run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "multihost.hpp"
#include "multihost_tasks.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class MultiHostMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = MultiHost::unavailable(); !why.empty()) GTEST_SKIP() << why;
    mh_.emplace("vorn-mh-mesh");
    ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  }
  void TearDown() override { mh_.reset(); }

  void create(const std::string& args) {
    const auto [status, out] = mh_->docker("h1", args);
    ASSERT_EQ(status, 0) << args << ": " << out;
  }
  // GET of the test file from the switch at the host's port 8080.
  std::string fetch_from_switch(const std::string& name) {
    return mh_
        ->from_switch("curl -s -m 3 http://" + mh_->host(name).address() + ":8080/" +
                      image::testing::kWhiteoutUpper)
        .second;
  }
  bool answers_everywhere(std::chrono::seconds limit) { return answers_on(mh_->names(), limit); }
  bool answers_on(const std::vector<std::string>& names, std::chrono::seconds limit) {
    return multihost_eventually(
        [&] {
          for (const auto& name : names) {
            if (fetch_from_switch(name) != image::testing::kWhiteoutUpperText) return false;
          }
          return true;
        },
        limit);
  }
  // The members of the host's pool for published port 8080 to target port 80, as applied there.
  std::set<std::string> pool_members(const std::string& name) {
    const auto shown = mh_->host(name).tool(
        "/sbin/pfctl", {"-a", "vorn/rdr", "-t", "vorn_p8080_tcp_80", "-T", "show"});
    std::set<std::string> out;
    std::istringstream lines(shown.out);
    for (std::string member; lines >> member;) out.insert(member);
    return out;
  }
  // A host other than h1 that does not lead, as h1 sees it (h1's lookups then stay current);
  // empty when h1 names no leader within a minute.
  std::string follower_other_than_h1() {
    std::string leader;
    multihost_eventually(
        [&] {
          const Json nodes = mh_->api("h1", "/nodes");
          if (!nodes.is_array()) return false;
          for (const auto& node : nodes) {
            if (node.contains("ManagerStatus") && node["ManagerStatus"].value("Leader", false))
              leader = json_text(node, {"ID"});
          }
          return !leader.empty();
        },
        60s);
    if (leader.empty()) return "";
    const auto ids = mh_->node_ids();
    return ids.at("h2") != leader ? "h2" : "h3";
  }
  std::set<std::string> ingress_addresses(const std::vector<MultiHost::Task>& tasks) {
    std::set<std::string> out;
    for (const auto& task : tasks) out.insert(task.address);
    return out;
  }

  std::optional<MultiHost> mh_;
};

// Every daemon stopped and started again together: from the first start on, each host's port
// answers every request of a client polling all three.
TEST_F(MultiHostMesh, AWholeClusterRestartKeepsEveryHostsPublishedPortAnswering) {
  create(
      "service create -d --endpoint-mode dnsrr --replicas 1 --constraint node.hostname==h1 "
      "-p 8080:80 --name web " +
      mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(mh_->running_tasks("web", "ingress", 1).size(), 1U)
      << mh_->docker("h1", "service ps --no-trunc web").second << mh_->diagnostics();
  ASSERT_TRUE(answers_everywhere(120s)) << mh_->diagnostics();

  for (const auto& name : mh_->names()) mh_->signal(name, SIGTERM);
  for (const auto& name : mh_->names()) ASSERT_EQ(mh_->wait_exit(name, 90s), 0) << name;
  // The kernel's state outlives the daemons: the port answers with every daemon down.
  ASSERT_TRUE(answers_everywhere(30s));

  const std::filesystem::path log = mh_->base() / "probe.log";
  // The shell's $(...) drops the text's final line feed.
  std::string expected = image::testing::kWhiteoutUpperText;
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  std::string hosts;
  for (const auto& name : mh_->names()) hosts += " " + mh_->host(name).address();
  const pid_t probe = mh_->spawn_on_switch(
      {"/bin/sh", "-c",
       "while :; do for a in" + hosts + "; do if [ \"$(curl -s -m 2 http://$a:8080/" +
           image::testing::kWhiteoutUpper + ")\" = '" + expected +
           "' ]; then echo \"$a ok\"; else echo \"$a fail $(date +%T.%N)\"; fi; done; "
           "sleep 0.2; done"},
      log);
  for (const auto& name : mh_->names()) mh_->launch(name);
  for (const auto& name : mh_->names()) {
    ASSERT_TRUE(mh_->wait_serving(name, 180s)) << name << mh_->diagnostics();
  }
  for (const auto& name : mh_->names()) {
    EXPECT_TRUE(mh_->wait_for(name, "startup reconciliation complete", {}, 120s)) << name;
  }
  // The ingress network's bridge went at the start-up sweep and came back with the first
  // assignment about 17 s later: well inside this watch.
  std::this_thread::sleep_for(45s);
  ::kill(probe, SIGTERM);

  std::ifstream in(log);
  std::map<std::string, std::size_t> ok;
  std::vector<std::string> failures;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string address, verdict;
    words >> address >> verdict;
    if (verdict == "ok") ++ok[address];
    if (verdict == "fail") failures.push_back(line);
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed requests:\n"
                                << ::testing::PrintToString(failures) << mh_->diagnostics();
  for (const auto& name : mh_->names()) {
    EXPECT_GT(ok[mh_->host(name).address()], 20U) << name;
  }
}

// A host whose own store is older than the task its agent runs: its manager port is cut at the
// switch (its raft log stops; its agent's session with the leader goes on) while the service is
// updated onto it, and stays cut through a whole-cluster SIGKILL until the host has run its
// start-up reconciliation from that older store. The task keeps its links, and from 60 s after
// the restart on every host's published port answers every request.
TEST_F(MultiHostMesh, AHostWhoseStoreIsOlderThanItsTaskKeepsItsLinksThroughAWholeClusterKill) {
  create("network create -d overlay app");
  const std::string host = follower_other_than_h1();
  ASSERT_FALSE(host.empty()) << mh_->docker("h1", "node ls").second;
  create(
      "service create -d --endpoint-mode dnsrr --replicas 1 --constraint node.hostname==" + host +
      " --network app -p 8080:80 --name web " + mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  const auto first = wait_host_tasks(*mh_, "web", "app", 1);
  ASSERT_EQ(first.size(), 1U) << mh_->docker("h1", "service ps web").second << mh_->diagnostics();
  ASSERT_TRUE(answers_everywhere(120s)) << mh_->diagnostics();

  const auto [cut, cut_out] = mh_->cut_manager_port_at_switch(mh_->host(host).address());
  ASSERT_EQ(cut, 0) << cut_out;
  create("service update -d --force web");
  const auto updated = wait_host_tasks(*mh_, "web", "app", 1, 180s,
                                       [&](const auto& seen) { return seen[0].id != first[0].id; });
  ASSERT_EQ(updated.size(), 1U) << mh_->docker("h1", "service ps web").second;
  ASSERT_NE(updated[0].id, first[0].id) << mh_->docker("h1", "service ps web").second;
  ASSERT_EQ(updated[0].node, host);
  // The new task serves through the other hosts' ports (the cut host's own port still follows its
  // own store, which lacks the task).
  std::vector<std::string> others;
  for (const auto& name : mh_->names()) {
    if (name != host) others.push_back(name);
  }
  ASSERT_TRUE(answers_on(others, 60s)) << mh_->diagnostics();
  const std::string jail_links = "ip -br link show; ip -br -4 addr show";
  const auto links_before = in_task_net(updated[0], jail_links);
  ASSERT_EQ(links_before.first, 0) << links_before.second;

  for (const auto& name : mh_->names()) mh_->signal(name, SIGKILL);
  for (const auto& name : mh_->names()) ASSERT_EQ(mh_->wait_exit(name, 60s), 128 + SIGKILL);

  const std::filesystem::path log = mh_->base() / "probe.log";
  // The shell's $(...) drops the text's final line feed.
  std::string expected = image::testing::kWhiteoutUpperText;
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  std::string hosts;
  for (const auto& name : mh_->names()) hosts += " " + mh_->host(name).address();
  const pid_t probe = mh_->spawn_on_switch(
      {"/bin/sh", "-c",
       "while :; do for a in" + hosts + "; do if [ \"$(curl -s -m 2 http://$a:8080/" +
           image::testing::kWhiteoutUpper + ")\" = '" + expected +
           "' ]; then echo \"$a ok $(date +%s)\"; else echo \"$a fail $(date +%s)\"; fi; "
           "done; sleep 0.2; done"},
      log);
  const auto restarted = std::chrono::system_clock::now();
  for (const auto& name : mh_->names()) mh_->launch(name);
  // The host's start-up reconciliation reads its own store, which lacks the task, before the cut
  // heals.
  EXPECT_TRUE(mh_->wait_for(host, "startup reconciliation complete", {}, 120s))
      << mh_->diagnostics();
  const auto [healed, healed_out] = mh_->heal_switch();
  ASSERT_EQ(healed, 0) << healed_out;
  for (const auto& name : mh_->names()) {
    ASSERT_TRUE(mh_->wait_serving(name, 180s)) << name << mh_->diagnostics();
  }
  // Watched until 80 s after the restart: every request from its 60th second on is answered.
  const auto from = restarted + 60s;
  std::this_thread::sleep_until(restarted + 80s);
  ::kill(probe, SIGTERM);

  const auto from_secs =
      std::chrono::duration_cast<std::chrono::seconds>(from.time_since_epoch()).count();
  std::ifstream in(log);
  std::map<std::string, std::size_t> ok;
  std::vector<std::string> failures;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string address, verdict;
    long long at = 0;
    words >> address >> verdict >> at;
    if (at < from_secs) continue;
    if (verdict == "ok") ++ok[address];
    if (verdict == "fail") failures.push_back(line);
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed requests:\n"
                                << ::testing::PrintToString(failures) << mh_->diagnostics();
  for (const auto& name : mh_->names()) {
    EXPECT_GT(ok[mh_->host(name).address()], 10U) << name;
  }
  // The same task runs in the same jail, with the links it had before the kill.
  const auto after = wait_host_tasks(*mh_, "web", "app", 1, 60s);
  ASSERT_EQ(after.size(), 1U) << mh_->docker("h1", "service ps web").second;
  EXPECT_EQ(after[0].id, updated[0].id);
  EXPECT_EQ(in_task_net(after[0], jail_links).second, links_before.second);
}

// h3, cut from the switch, loses its two tasks to the other hosts; once the cut heals, its pool for
// the port holds the running tasks' addresses only, within 5 s of its store knowing them.
TEST_F(MultiHostMesh, AfterAPartitionHealsTheHealedHostsPortReachesOnlyLiveTasks) {
  create("service create -d --endpoint-mode dnsrr --replicas 6 -p 8080:80 --name web " +
         mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  std::vector<MultiHost::Task> before;
  ASSERT_TRUE(multihost_eventually(
      [&] {
        before = mh_->running_tasks("web", "ingress", 6, 10s);
        return before.size() == 6 &&
               std::any_of(before.begin(), before.end(),
                           [](const MultiHost::Task& t) { return t.node == "h3"; });
      },
      240s))
      << mh_->docker("h1", "service ps web").second << mh_->diagnostics();
  ASSERT_TRUE(
      multihost_eventually([&] { return pool_members("h3") == ingress_addresses(before); }, 60s));

  const auto [cut, cut_out] = mh_->cut_at_switch("192.0.2.13");
  ASSERT_EQ(cut, 0) << cut_out;
  std::vector<MultiHost::Task> moved;
  ASSERT_TRUE(multihost_eventually(
      [&] {
        moved = mh_->running_tasks("web", "ingress", 6, 10s);
        return moved.size() == 6 &&
               std::none_of(moved.begin(), moved.end(),
                            [](const MultiHost::Task& t) { return t.node == "h3"; });
      },
      300s))
      << mh_->docker("h1", "service ps web").second << mh_->diagnostics();
  const std::set<std::string> live = ingress_addresses(moved);

  ASSERT_EQ(mh_->heal_switch().first, 0);
  const auto healed = std::chrono::steady_clock::now();
  // h3's own store has caught up once it lists no task of its own as running.
  const std::string h3 = mh_->node_ids()["h3"];
  ASSERT_TRUE(multihost_eventually(
      [&] {
        const Json tasks = mh_->api("h3", "/tasks");
        if (!tasks.is_array()) return false;
        std::set<std::string> running;
        for (const auto& task : tasks) {
          if (json_text(task, {"Status", "State"}) == "running" &&
              json_text(task, {"DesiredState"}) == "running") {
            running.insert(json_text(task, {"ID"}));
          }
        }
        return running.size() == 6 && std::none_of(tasks.begin(), tasks.end(), [&](const Json& t) {
                 return json_text(t, {"NodeID"}) == h3 && running.contains(json_text(t, {"ID"}));
               });
      },
      180s))
      << mh_->diagnostics();
  const auto caught_up = std::chrono::steady_clock::now();
  std::set<std::string> members;
  const bool clean =
      multihost_eventually([&] { return (members = pool_members("h3")) == live; }, 5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - caught_up);
  EXPECT_TRUE(clean)
      << "h3's pool " << ::testing::PrintToString(members) << ", running "
      << ::testing::PrintToString(live) << ", caught up "
      << std::chrono::duration_cast<std::chrono::milliseconds>(caught_up - healed).count()
      << " ms after the heal";
  // Whatever the pool showed then, it stays clean and every request through h3 is answered.
  EXPECT_TRUE(multihost_eventually([&] { return pool_members("h3") == live; }, 90s))
      << ::testing::PrintToString(pool_members("h3"));
  // Its overlay learns where the new tasks are from its agent session, which reconnects later
  // (about 20 s after the heal here): then six requests in a row through h3 are all answered.
  int answered = 0;
  const bool served = multihost_eventually(
      [&] {
        answered = fetch_from_switch("h3") == image::testing::kWhiteoutUpperText ? answered + 1 : 0;
        return answered == 6;
      },
      60s);
  EXPECT_TRUE(served) << mh_->host("h3").exec({"/usr/sbin/nft", "list", "ruleset"}).out
                      << mh_->diagnostics();
  RecordProperty("pool_clean_ms_after_catching_up", static_cast<int>(took.count()));
  RecordProperty("served_ms_after_catching_up",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - caught_up)
                                      .count()));
}

}  // namespace
}  // namespace vorn::e2e
