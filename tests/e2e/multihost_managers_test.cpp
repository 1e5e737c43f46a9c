// Three managers on the three-host set-up, under consensus faults: a manager whose raft
// directory is full, or that cannot install the leader's snapshot, shows it in `node ls` and
// answers a write through it with 503 naming why (or once it has applied the write), never with
// a stale success; a cluster with no leader answers writes with 503, and `node ls` shows no
// leader until one is elected (not the one a vote saved in an earlier run names); after the
// leader's death a survivor answers 503 until a new one is elected; a follower cut off for a
// minute takes writes and serves only live tasks within seconds of the heal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A config of a few bytes, for writes that only ask whether a manager takes them.
std::pair<int, std::string> create_small_config(const MultiHost& mh, const std::string& through,
                                                const std::string& name) {
  return http(mh.socket(through), "POST", "/v1.43/configs/create",
              Json{{"Name", name}, {"Data", "c21hbGw="}}.dump());
}

// The host whose manager leads, as h1 shows it, once one does (within `limit`); empty otherwise.
std::string leader_host(const MultiHost& mh, const std::map<std::string, std::string>& ids,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string leader;
  multihost_eventually(
      [&] {
        for (const auto& [name, id] : ids) {
          if (manager_status(mh, "h1", id) == "leader") leader = name;
        }
        return !leader.empty();
      },
      limit);
  return leader;
}

// A manager other than h1 that does not lead (h1 answers the lookups), once h1 shows it
// reachable and one leader; empty otherwise.
std::string reachable_follower(const MultiHost& mh, const std::map<std::string, std::string>& ids) {
  std::string host;
  multihost_eventually(
      [&] {
        for (const char* name : {"h2", "h3"}) {
          if (manager_status(mh, "h1", ids.at(name)) == "reachable") host = name;
        }
        return !host.empty() && leaders_shown(mh, "h1") == 1;
      },
      60s);
  return host;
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

// The answers up to `count` GETs of the published port 8080 of `address` from the switch give,
// one per line: the body (the answering task's id), or "none" when no answer came within 2 s.
// The round ends at the first "none", so a port not yet right costs one wait, not `count`.
std::vector<std::string> port_answers(const MultiHost& mh, const std::string& address, int count) {
  const std::string out =
      mh.from_switch("for i in $(seq " + std::to_string(count) + "); do a=$(curl -s -m 2 http://" +
                     address + ":8080/); echo \"${a:-none}\"; [ -n \"$a\" ] || break; done")
          .second;
  std::vector<std::string> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  return answers;
}

// A follower cut off from the switch for a minute is back within seconds of the heal: a write
// through it is taken within 15 s, and within 30 s its published port reaches only the tasks
// that run (not the ones the cluster replaced while it was away, which its agent stops once it
// is told). The port waits on the agent's session, which comes back on the agent's own timing:
// an attempt made while cut off runs out after the agent's call timeout (5 s) and the next waits
// a draw of up to 8 s, so the agent may learn what changed only some 13 s after the heal.
TEST_F(MultiHostManagers, AFollowerCutOffForAMinuteIsBackWithinSecondsOfTheHeal) {
  ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  const auto ids = mh_->node_ids();
  const std::string host = reachable_follower(*mh_, ids);
  ASSERT_FALSE(host.empty()) << mh_->docker("h1", "node ls").second;
  // Each task answers its own id.
  const auto [created, created_out] = mh_->docker(
      "h1",
      "service create -d --endpoint-mode dnsrr --replicas 6 -p 8080:80 --env 'TASK={{.Task.ID}}' "
      "--name web " +
          mh_->image() +
          " /bin/busybox sh -c 'mkdir -p /tmp/w && echo $TASK > /tmp/w/index.html && exec "
          "/bin/busybox httpd -f -p 80 -h /tmp/w'");
  ASSERT_EQ(created, 0) << created_out;
  const auto on_host = [&](const std::vector<HostTask>& tasks) {
    return std::count_if(tasks.begin(), tasks.end(),
                         [&](const HostTask& t) { return t.node == host; });
  };
  const auto before = wait_host_tasks(*mh_, "web", "ingress", 6, 240s,
                                      [&](const auto& seen) { return on_host(seen) > 0; });
  ASSERT_EQ(before.size(), 6U) << mh_->docker("h1", "service ps web").second << mh_->diagnostics();
  ASSERT_GT(on_host(before), 0) << mh_->docker("h1", "service ps web").second;

  const std::string address = mh_->host(host).address();
  const auto cut_at = std::chrono::steady_clock::now();
  const auto [cut, cut_out] = mh_->cut_at_switch(address);
  ASSERT_EQ(cut, 0) << cut_out;
  // Meanwhile the others mark it down and run its tasks themselves.
  EXPECT_TRUE(multihost_eventually(
      [&] {
        const auto now = host_tasks(*mh_, "web", "ingress");
        return now.size() == 6 && on_host(now) == 0;
      },
      55s))
      << mh_->docker("h1", "service ps web").second;
  std::this_thread::sleep_for(cut_at + 60s - std::chrono::steady_clock::now());
  const auto [healed, healed_out] = mh_->heal_switch();
  ASSERT_EQ(healed, 0) << healed_out;
  const auto healed_at = std::chrono::steady_clock::now();

  std::optional<std::chrono::steady_clock::duration> written;
  std::optional<std::chrono::steady_clock::duration> served;
  std::pair<int, std::string> last_write;
  std::vector<std::string> last_answers;
  std::set<std::string> live;
  for (int n = 0; std::chrono::steady_clock::now() < healed_at + 30s && !(written && served); ++n) {
    if (!written && std::chrono::steady_clock::now() < healed_at + 15s) {
      last_write = create_small_config(*mh_, host, "after-heal-" + std::to_string(n));
      if (last_write.first == 201) written = std::chrono::steady_clock::now() - healed_at;
    }
    if (!served) {
      live.clear();
      for (const auto& task : host_tasks(*mh_, "web", "ingress")) live.insert(task.id);
      last_answers = port_answers(*mh_, address, 12);
      const bool all_live =
          last_answers.size() == 12 && std::all_of(last_answers.begin(), last_answers.end(),
                                                   [&](const auto& a) { return live.contains(a); });
      if (all_live) served = std::chrono::steady_clock::now() - healed_at;
    }
    std::this_thread::sleep_for(250ms);
  }
  const auto ms = [](const std::optional<std::chrono::steady_clock::duration>& d) {
    return d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count())
             : std::string("-");
  };
  std::cout << "after the heal: a write taken at " << ms(written)
            << " ms, only live tasks answered at " << ms(served) << " ms\n";
  EXPECT_TRUE(written) << last_write.first << " " << last_write.second << mh_->diagnostics();
  EXPECT_TRUE(served) << "answers " << ::testing::PrintToString(last_answers) << " live "
                      << ::testing::PrintToString(live) << mh_->diagnostics();
}

// A manager that cannot install the snapshot its leader sends (here a directory stands where its
// snapshot file goes) does not apply what the leader commits: every manager's node list shows it
// unreachable, and a write through it is refused at once, until the snapshot installs.
TEST_F(MultiHostManagers, AManagerThatCannotInstallTheLeadersSnapshotShowsItAndRefusesWrites) {
  ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  const auto ids = mh_->node_ids();
  const std::string host = reachable_follower(*mh_, ids);
  ASSERT_FALSE(host.empty()) << mh_->docker("h1", "node ls").second;
  const std::string leader = leader_host(*mh_, ids);
  ASSERT_FALSE(leader.empty());
  const std::string id = ids.at(host);
  std::string third;
  for (const auto& name : mh_->names()) {
    if (name != host && name != leader) third = name;
  }

  // Its raft log stops; the leader writes past what it keeps behind its snapshots (16 MiB of
  // entries make one, 4 MiB stay behind it), so the follower needs a snapshot to catch up.
  const auto [cut, cut_out] = mh_->cut_manager_port_at_switch(mh_->host(host).address());
  ASSERT_EQ(cut, 0) << cut_out;
  const fs::path snapshot = mh_->state(host) / "raft" / "snapshot";
  fs::remove(snapshot);
  fs::create_directories(snapshot / "in-the-way");
  for (int n = 0; n < 80; ++n) {
    const auto [status, body] = create_config(*mh_, leader, "past-" + std::to_string(n));
    ASSERT_EQ(status, 201) << body;
  }
  const auto [healed, healed_out] = mh_->heal_switch();
  ASSERT_EQ(healed, 0) << healed_out;
  ASSERT_TRUE(mh_->wait_for(host,
                            "the store snapshot received from the leader could not be installed; "
                            "the store stays as it was and the leader sends the snapshot again",
                            {}, 120s))
      << mh_->diagnostics();

  // Every manager shows it.
  for (const auto& observer : {host, leader, third}) {
    EXPECT_TRUE(multihost_eventually(
        [&] { return manager_status(*mh_, observer, id) == "unreachable"; }, 30s))
        << observer << ":\n"
        << mh_->docker(observer, "node ls").second;
  }
  // It stays so while the leader sends the snapshot again, though it answers the heartbeats that
  // go out meanwhile.
  const auto watched_until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < watched_until) {
    ASSERT_EQ(manager_status(*mh_, leader, id), "unreachable")
        << mh_->docker(leader, "node ls").second << mh_->diagnostics();
    std::this_thread::sleep_for(500ms);
  }
  // A write through it is refused at once with 503 naming why.
  const auto started = std::chrono::steady_clock::now();
  const auto [refused, text] = create_small_config(*mh_, host, "through-the-stale-manager");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(refused, 503) << text;
  EXPECT_NE(text.find("cannot install the store snapshot received from the leader"),
            std::string::npos)
      << text;
  EXPECT_FALSE(lists_config(*mh_, leader, "through-the-stale-manager"));

  // The way clear, the next snapshot installs: it shows reachable and takes writes again. The
  // leader sends its newest snapshot (some 30 MiB by now) from the start, so this waits as long
  // as the first transfer may take.
  fs::remove_all(snapshot);
  EXPECT_TRUE(multihost_eventually([&] { return lists_config(*mh_, host, "past-79"); }, 120s))
      << mh_->diagnostics();
  for (const auto& observer : {host, leader, third}) {
    EXPECT_TRUE(multihost_eventually(
        [&] { return manager_status(*mh_, observer, id) == "reachable"; }, 60s))
        << observer << ":\n"
        << mh_->docker(observer, "node ls").second;
  }
  const auto [written, body] = create_small_config(*mh_, host, "through-the-manager-again");
  EXPECT_EQ(written, 201) << body;
}

// The leader killed, a survivor still names it until an election timeout passes and then names
// none: a write through it meanwhile is never sent, and is refused with 503 for want of a leader
// (never 500 with an unknown outcome), until a new leader is elected and takes it.
TEST_F(MultiHostManagers, WithTheLeaderKilledWritesThroughASurvivorAnswer503UntilOneIsElected) {
  ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  const auto ids = mh_->node_ids();
  ASSERT_FALSE(reachable_follower(*mh_, ids).empty()) << mh_->docker("h1", "node ls").second;
  const std::string leader = leader_host(*mh_, ids);
  ASSERT_FALSE(leader.empty());
  const std::string survivor = leader == "h1" ? "h2" : "h1";
  mh_->signal(leader, SIGKILL);
  ASSERT_TRUE(mh_->wait_exit(leader, 30s).has_value());

  std::map<int, int> statuses;
  std::vector<std::string> unexpected;
  bool taken = false;
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (int n = 0; !taken && std::chrono::steady_clock::now() < until; ++n) {
    const auto [status, body] = create_small_config(*mh_, survivor, "w-" + std::to_string(n));
    ++statuses[status];
    taken = status == 201;
    if (!taken && (status != 503 || body.find("no raft leader right now") == std::string::npos)) {
      unexpected.push_back(std::to_string(status) + " " + body);
    }
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(taken) << mh_->diagnostics();
  EXPECT_GT(statuses[503], 0);
  EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
}

}  // namespace
}  // namespace vorn::e2e
