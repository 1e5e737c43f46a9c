// Three managers on the three-host set-up, under consensus faults: a manager whose raft
// directory is full shows it in `node ls` and answers a write through it with 503 naming why (or
// once it has applied the write), never with a stale success; a cluster with no leader answers
// writes with 503, and `node ls` shows no leader until one is elected (not the one a vote saved in
// an earlier run names).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "multihost.hpp"
#include "multihost_tasks.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A config body of about 300 KB (each one needs fresh pages of the log database).
std::string big_config(const std::string& name) {
  static const std::string data = [] {
    std::string bytes(300 * 1024, 'A');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 26);
    return bytes;  // every byte is a base64 digit: the text is its own encoding
  }();
  return Json{{"Name", name}, {"Data", data}}.dump();
}

// The manager status `observer` shows for the node of `name`: "leader", "reachable",
// "unreachable", "unknown", or empty when the listing failed.
std::string manager_status(const MultiHost& mh, const std::string& observer,
                           const std::string& node_id) {
  const Json nodes = mh.api(observer, "/nodes");
  if (!nodes.is_array()) return "";
  for (const auto& node : nodes) {
    if (json_text(node, {"ID"}) != node_id || !node.contains("ManagerStatus")) continue;
    if (node["ManagerStatus"].value("Leader", false)) return "leader";
    return json_text(node, {"ManagerStatus", "Reachability"});
  }
  return "";
}

// How many nodes `observer` lists as the leader; -1 when the listing failed.
int leaders_shown(const MultiHost& mh, const std::string& observer) {
  const Json nodes = mh.api(observer, "/nodes");
  if (!nodes.is_array()) return -1;
  int n = 0;
  for (const auto& node : nodes) {
    n += node.contains("ManagerStatus") && node["ManagerStatus"].value("Leader", false);
  }
  return n;
}

std::pair<int, std::string> create_config(const MultiHost& mh, const std::string& through,
                                          const std::string& name) {
  return http(mh.socket(through), "POST", "/v1.43/configs/create", big_config(name));
}

bool lists_config(const MultiHost& mh, const std::string& observer, const std::string& name) {
  const Json configs = mh.api(observer, "/configs");
  if (!configs.is_array()) return false;
  for (const auto& c : configs) {
    if (json_text(c, {"Spec", "Name"}) == name) return true;
  }
  return false;
}

class MultiHostManagers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = MultiHost::unavailable(); !why.empty()) GTEST_SKIP() << why;
    mh_.emplace("vorn-mh-managers");
  }
  void TearDown() override {
    if (!small_state_.empty()) ::umount2(small_state_.c_str(), MNT_DETACH);
    mh_.reset();
  }

  std::optional<MultiHost> mh_;
  fs::path small_state_;
};

TEST_F(MultiHostManagers, AManagerWithAFullRaftDirectoryShowsItAndAnswersWritesThroughItHonestly) {
  // h2's state, its raft directory among it, on a file system of its own, too small to keep any
  // room in reserve. (The raft directory alone cannot be a mount: a join sets it aside by a
  // rename.)
  small_state_ = mh_->state("h2");
  fs::create_directories(small_state_);
  ASSERT_EQ(::mount("vorn-mh-state", small_state_.c_str(), "tmpfs", 0, "size=9m,mode=0755"), 0)
      << std::strerror(errno);
  const fs::path raft = small_state_ / "raft";
  ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  const std::string h2 = mh_->node_ids()["h2"];
  ASSERT_FALSE(h2.empty());
  ASSERT_TRUE(
      multihost_eventually([&] { return manager_status(*mh_, "h2", h2) == "reachable"; }, 60s))
      << mh_->docker("h2", "node ls").second;

  {
    std::ofstream filler(raft / "filler", std::ios::binary);
    const std::string block(1 << 16, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Writes through the leader go on (h1 and h3 are a quorum) until h2's log meets the full disk.
  int n = 0;
  ASSERT_TRUE(multihost_eventually(
      [&] {
        const auto [status, body] = create_config(*mh_, "h1", "through-h1-" + std::to_string(n++));
        EXPECT_EQ(status, 201) << body;
        return mh_->wait_for("h2", "the raft log cannot be written; retrying until it can", {}, 1s)
            .has_value();
      },
      120s))
      << mh_->diagnostics();

  // h2 shows the fault in its own listing, and the leader sees it stop answering.
  EXPECT_TRUE(
      multihost_eventually([&] { return manager_status(*mh_, "h2", h2) == "unreachable"; }, 30s))
      << mh_->docker("h2", "node ls").second;
  EXPECT_TRUE(
      multihost_eventually([&] { return manager_status(*mh_, "h1", h2) == "unreachable"; }, 60s))
      << mh_->docker("h1", "node ls").second;
  // The third manager hears from the leader only: it shows what the leader recorded.
  EXPECT_TRUE(
      multihost_eventually([&] { return manager_status(*mh_, "h3", h2) == "unreachable"; }, 60s))
      << mh_->docker("h3", "node ls").second;

  // A write through h2 is refused at once with 503 naming the full disk.
  const auto started = std::chrono::steady_clock::now();
  const auto [refused, text] = create_config(*mh_, "h2", "through-h2-while-full");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(refused, 503) << text;
  EXPECT_NE(text.find("raft log cannot be written"), std::string::npos) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_FALSE(lists_config(*mh_, "h1", "through-h2-while-full"));

  // Space is back: h2 catches up, shows itself reachable, and a write through it is answered
  // once h2 itself shows it.
  fs::remove(raft / "filler");
  EXPECT_TRUE(mh_->wait_for("h2", "the raft log is written again", {}, 60s)) << mh_->diagnostics();
  EXPECT_TRUE(
      multihost_eventually([&] { return manager_status(*mh_, "h2", h2) == "reachable"; }, 60s))
      << mh_->docker("h2", "node ls").second;
  EXPECT_TRUE(
      multihost_eventually([&] { return manager_status(*mh_, "h3", h2) == "reachable"; }, 60s))
      << mh_->docker("h3", "node ls").second;
  EXPECT_TRUE(multihost_eventually(
      [&] { return lists_config(*mh_, "h2", "through-h1-" + std::to_string(n - 1)); }, 60s));
  const auto [written, body] = create_config(*mh_, "h2", "through-h2-after");
  EXPECT_EQ(written, 201) << body;
  EXPECT_TRUE(lists_config(*mh_, "h2", "through-h2-after"));
}

TEST_F(MultiHostManagers, WithNoLeaderWritesAnswer503AndNodeLsShowsNoLeaderUntilOneIsElected) {
  ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  ASSERT_TRUE(multihost_eventually([&] { return leaders_shown(*mh_, "h1") == 1; }, 60s));
  for (const auto& name : mh_->names()) mh_->signal(name, SIGTERM);
  for (const auto& name : mh_->names()) ASSERT_EQ(mh_->wait_exit(name, 120s), 0) << name;

  // h1 alone of three: no quorum, so no leader. Its listing shows none (not the one its saved
  // vote names), and a write is refused with 503.
  ASSERT_TRUE(mh_->start("h1")) << mh_->diagnostics();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(leaders_shown(*mh_, "h1"), 0) << mh_->docker("h1", "node ls").second;
    std::this_thread::sleep_for(500ms);
  }
  const auto [status, body] = create_config(*mh_, "h1", "without-a-leader");
  EXPECT_EQ(status, 503) << body;
  EXPECT_NE(body.find("no raft leader"), std::string::npos) << body;
  const auto [cli, out] = mh_->docker("h1", "network create without-a-leader");
  EXPECT_NE(cli, 0) << out;

  // The other two start: every manager then shows the one that was elected.
  ASSERT_TRUE(mh_->start("h2")) << mh_->diagnostics();
  ASSERT_TRUE(mh_->start("h3")) << mh_->diagnostics();
  EXPECT_TRUE(multihost_eventually(
      [&] {
        std::set<std::string> leaders;
        for (const auto& name : mh_->names()) {
          const Json nodes = mh_->api(name, "/nodes");
          if (!nodes.is_array()) return false;
          for (const auto& node : nodes) {
            if (node.contains("ManagerStatus") && node["ManagerStatus"].value("Leader", false)) {
              leaders.insert(json_text(node, {"ID"}) + "@" + name);
            }
          }
        }
        // One leader, shown by all three.
        if (leaders.size() != 3) return false;
        std::set<std::string> ids;
        for (const auto& l : leaders) ids.insert(l.substr(0, l.find('@')));
        return ids.size() == 1;
      },
      120s))
      << mh_->docker("h1", "node ls").second << mh_->diagnostics();
  const auto [after, answer] = create_config(*mh_, "h2", "with-a-leader");
  EXPECT_EQ(after, 201) << answer;
}

// A manager demoted and promoted again (docker node demote, then promote) keeps what it runs: the
// same three tasks run on it throughout, and no manager marks it down while it rebuilds its
// cluster runtime as a worker and then as a learner.
TEST_F(MultiHostManagers, ADemotedAndRePromotedManagerKeepsItsTasks) {
  ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  const auto ids = mh_->node_ids();
  // A manager other than h1 that does not lead: h1 stays a manager to answer the lookups.
  std::string host;
  ASSERT_TRUE(multihost_eventually(
      [&] {
        for (const char* name : {"h2", "h3"}) {
          const std::string status = manager_status(*mh_, "h1", ids.at(name));
          if (status == "reachable") host = name;
        }
        return !host.empty() && leaders_shown(*mh_, "h1") == 1;
      },
      60s))
      << mh_->docker("h1", "node ls").second;
  const auto [created, created_out] = mh_->docker(
      "h1",
      "service create -d --endpoint-mode dnsrr --replicas 3 --constraint node.hostname==" + host +
          " -p 8080:80 --name web " + mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(created, 0) << created_out;
  const auto before = wait_host_tasks(*mh_, "web", "ingress", 3);
  ASSERT_EQ(before.size(), 3U) << mh_->docker("h1", "service ps web").second << mh_->diagnostics();
  std::set<std::string> task_ids;
  for (const auto& task : before) task_ids.insert(task.id);
  const auto same_tasks = [&] {
    std::set<std::string> now;
    for (const auto& task : host_tasks(*mh_, "web", "ingress")) {
      if (task.node == host) now.insert(task.id);
    }
    return now == task_ids;
  };

  const auto [demoted, demoted_out] = mh_->docker("h1", "node demote " + host);
  ASSERT_EQ(demoted, 0) << demoted_out;
  ASSERT_TRUE(mh_->wait_for(host, "role change applied; the runtime now serves the new role",
                            {{"role", "vorn-worker"}}, 120s))
      << mh_->diagnostics();
  const auto [promoted, promoted_out] = mh_->docker("h1", "node promote " + host);
  ASSERT_EQ(promoted, 0) << promoted_out;
  ASSERT_TRUE(mh_->wait_for(host, "role change applied; the runtime now serves the new role",
                            {{"role", "vorn-manager"}}, 180s))
      << mh_->diagnostics();
  // Watched past the deadline a lost heartbeat would run out (three periods of 5 s), and until
  // the node is a reachable manager again.
  const auto until = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(same_tasks()) << mh_->docker("h1", "service ps web").second;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(multihost_eventually(
      [&] { return manager_status(*mh_, "h1", ids.at(host)) == "reachable"; }, 60s))
      << mh_->docker("h1", "node ls").second;
  EXPECT_TRUE(same_tasks()) << mh_->docker("h1", "service ps web").second;
  for (const auto& name : mh_->names()) {
    for (const auto& event : mh_->events(name)) {
      EXPECT_FALSE(
          event_matches(event, "node marked down: heartbeat failure", {{"node_id", ids.at(host)}}))
          << name << ": " << event.dump();
    }
  }
}

}  // namespace
}  // namespace vorn::e2e
