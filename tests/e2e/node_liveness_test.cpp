// Node liveness as the stock docker CLI shows it, over real vornd processes: every node keeps a
// dispatcher session with the leader, so `docker node ls` reads Ready; a worker that stops
// answering is marked Down with "heartbeat failure" and is Ready again once it answers; a
// promoted worker comes back as a manager and the other workers learn of it. Skipped without a
// docker CLI.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "vornd-identity/bootstrap_ca.hpp"
#include "vornd-identity/join_remote.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string liveness_trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class NodeLiveness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v docker").first != 0) GTEST_SKIP() << "no docker CLI installed";
  }
  void TearDown() override {
    for (const char* name : {"w2", "w1", "m1"}) {
      if (pc_.run_count(name) == 0 || !pc_.running(name)) continue;
      pc_.sigcont(name);
      pc_.sigterm(name);
    }
    for (const char* name : {"w2", "w1", "m1"}) {
      if (pc_.run_count(name) > 0) (void)pc_.wait_exit(name, 60s);
    }
  }

  // docker against the node's engine API socket, with a configuration directory of its own:
  // the exit code and what it printed.
  std::pair<int, std::string> docker(const std::string& name, const std::string& args) {
    return docker_on(pc_.dir(name), args);
  }

  void start_manager() {
    pc_.add("m1");
    pc_.start("m1");
    ASSERT_TRUE(pc_.wait_for("m1", "NodeCA bootstrap endpoint listening", {}, 120s))
        << pc_.current("m1").stderr_text();
    ASSERT_TRUE(pc_.wait_serving("m1", 60s));
  }

  void join_worker(const std::string& name) {
    auto token = docker("m1", "swarm join-token -q worker");
    ASSERT_EQ(token.first, 0) << token.second;
    NodeDir& d = pc_.add(name);
    pc_.start(name);
    ASSERT_TRUE(pc_.wait_serving(name, 120s)) << pc_.current(name).stderr_text();
    auto joined =
        docker(name, "swarm join --token " + liveness_trim(token.second) + " --listen-addr " +
                         d.addr() + " --advertise-addr " + d.addr() + " " + pc_.dir("m1").addr());
    ASSERT_EQ(joined.first, 0) << joined.second;
  }

  // The node id a daemon reports for itself.
  std::string node_id(const std::string& name) {
    auto info = docker(name, "info --format '{{.Swarm.NodeID}}'");
    EXPECT_EQ(info.first, 0) << info.second;
    return liveness_trim(info.second);
  }

  // `docker node ls` on the manager: node id -> status.
  std::map<std::string, std::string> statuses() { return node_statuses(pc_.dir("m1")); }

  bool all_ready(std::size_t rows) {
    auto now = statuses();
    if (now.size() != rows) return false;
    for (const auto& [id, status] : now) {
      if (status != "Ready") return false;
    }
    return true;
  }

  std::size_t no_session_warnings(const std::string& name) {
    std::size_t n = 0;
    for (const auto& event : pc_.events(name)) {
      const auto message = event.value("message", std::string());
      if (message.find("no dispatcher session") != std::string::npos) ++n;
    }
    return n;
  }

  ProcessCluster pc_;
};

TEST_F(NodeLiveness, ALoneManagerIsReadyOverItsLocalSession) {
  start_manager();
  const auto registered = pc_.wait_for("m1", "agent session registered", {{"addr", ""}}, 60s);
  ASSERT_TRUE(registered) << pc_.current("m1").stderr_text();
  EXPECT_TRUE(poll_until([&] { return all_ready(1); }, 60s)) << docker("m1", "node ls").second;
  EXPECT_EQ(no_session_warnings("m1"), 0U);
}

// A node that takes its certificate with the worker token and never opens a session (a join that
// broke off, a bare IssueNodeCertificate) is listed Unknown at first, and marked Down, as any
// node that went away, once the window a node has to register is over; it no longer stays
// Unknown for good.
TEST_F(NodeLiveness, ANodeThatTakesItsCertificateAndNeverComesIsMarkedDown) {
  start_manager();
  ASSERT_TRUE(poll_until([&] { return all_ready(1); }, 60s)) << docker("m1", "node ls").second;
  const auto token = docker("m1", "swarm join-token -q worker");
  ASSERT_EQ(token.first, 0) << token.second;
  Runtime rt{Runtime::Options{1, 2}};
  const daemon::Joined joined =
      run_on(rt, daemon::join_remote(daemon::ca_endpoint_of(pc_.dir("m1").addr()),
                                     liveness_trim(token.second), core::Availability::Active));
  const std::string id = joined.node_id.str();
  const auto issued = std::chrono::steady_clock::now();
  EXPECT_EQ(statuses()[id], "Unknown") << docker("m1", "node ls").second;
  EXPECT_TRUE(poll_until([&] { return statuses()[id] == "Down"; }, 90s))
      << docker("m1", "node ls").second;
  EXPECT_GE(seconds_since(issued), 20.0) << "marked down before its window";
  EXPECT_EQ(statuses().size(), 2U);
}

TEST_F(NodeLiveness, AStoppedWorkerGoesDownAndComesBackAndAPromotedOneBecomesAManager) {
  start_manager();
  join_worker("w1");
  join_worker("w2");
  ASSERT_TRUE(poll_until([&] { return all_ready(3); }, 120s)) << docker("m1", "node ls").second;
  const std::string w1 = node_id("w1");
  ASSERT_FALSE(w1.empty());
  EXPECT_TRUE(statuses().contains(w1));

  // A stopped process sends no heartbeat: the manager marks it down.
  pc_.sigstop("w1");
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_until([&] { return statuses()[w1] == "Down"; }, 60s))
      << docker("m1", "node ls").second;
  const double down_after = seconds_since(stopped);
  EXPECT_EQ(liveness_trim(docker("m1", "node inspect -f '{{.Status.Message}}' " + w1).second),
            "heartbeat failure");
  pc_.sigcont("w1");
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_until([&] { return statuses()[w1] == "Ready"; }, 60s))
      << docker("m1", "node ls").second;
  std::fprintf(stderr, "w1 read Down %.1f s after SIGSTOP and Ready %.1f s after SIGCONT\n",
               down_after, seconds_since(resumed));

  // A promotion restarts the worker as a manager; the other worker learns both managers.
  auto promoted = docker("m1", "node promote " + w1);
  ASSERT_EQ(promoted.first, 0) << promoted.second;
  ASSERT_TRUE(poll_until(
      [&] {
        auto role =
            docker("m1", "node inspect -f '{{.Spec.Role}} {{.ManagerStatus.Reachability}}' " + w1);
        return liveness_trim(role.second) == "manager reachable";
      },
      180s))
      << docker("m1", "node ls").second;
  const fs::path managers_json = pc_.dir("w2").state / "managers.json";
  const std::string m1_addr = pc_.dir("m1").addr();
  const std::string w1_addr = pc_.dir("w1").addr();
  EXPECT_TRUE(poll_until(
      [&] {
        std::ifstream in(managers_json);
        std::stringstream text;
        text << in.rdbuf();
        const std::string listed = text.str();
        return listed.find(m1_addr) != std::string::npos &&
               listed.find(w1_addr) != std::string::npos;
      },
      120s))
      << "managers.json of w2 does not list both managers";
  EXPECT_TRUE(poll_until([&] { return all_ready(3); }, 60s)) << docker("m1", "node ls").second;
  for (const char* name : {"m1", "w1", "w2"}) EXPECT_EQ(no_session_warnings(name), 0U) << name;
}

}  // namespace
}  // namespace vorn::e2e
