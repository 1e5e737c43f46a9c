// A worker removed on the manager (`docker node rm --force`) learns it from the manager's answer
// and leaves the swarm as `swarm leave` does: one WARN says so, no session is tried again, and
// the node goes on as a fresh single-node cluster under a new node id. Real vornd processes;
// skipped without a docker CLI.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLeavingLine =
    "a manager answered that this node was removed from the cluster; leaving the swarm";

class NodeRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v docker").first != 0) GTEST_SKIP() << "no docker CLI installed";
  }
  void TearDown() override {
    for (const char* name : {"w1", "m1"}) {
      if (pc_.run_count(name) == 0 || !pc_.running(name)) continue;
      pc_.sigterm(name);
    }
    for (const char* name : {"w1", "m1"}) {
      if (pc_.run_count(name) > 0) (void)pc_.wait_exit(name, 60s);
    }
  }

  std::pair<int, std::string> docker(const std::string& name, const std::string& args) {
    return docker_on(pc_.dir(name), args);
  }

  std::string info(const std::string& name, const std::string& format) {
    return std::string(trim_whitespace(docker(name, "info --format '" + format + "'").second));
  }

  // `docker node ls` on the manager: node id -> status.
  std::map<std::string, std::string> listed() { return node_statuses(pc_.dir("m1")); }

  ProcessCluster pc_;
};

TEST_F(NodeRemoval, ARemovedWorkerLeavesTheSwarmOnceAndStopsRetrying) {
  pc_.add("m1");
  pc_.start("m1");
  ASSERT_TRUE(pc_.wait_for("m1", "NodeCA bootstrap endpoint listening", {}, 120s))
      << pc_.current("m1").stderr_text();
  ASSERT_TRUE(pc_.wait_serving("m1", 60s));
  auto token = docker("m1", "swarm join-token -q worker");
  ASSERT_EQ(token.first, 0) << token.second;
  NodeDir& w = pc_.add("w1");
  pc_.start("w1");
  ASSERT_TRUE(pc_.wait_serving("w1", 120s)) << pc_.current("w1").stderr_text();
  auto joined = docker("w1", "swarm join --token " + std::string(trim_whitespace(token.second)) +
                                 " --listen-addr " + w.addr() + " --advertise-addr " + w.addr() +
                                 " " + pc_.dir("m1").addr());
  ASSERT_EQ(joined.first, 0) << joined.second;
  const std::string worker = info("w1", "{{.Swarm.NodeID}}");
  ASSERT_FALSE(worker.empty());
  ASSERT_TRUE(poll_until([&] { return listed()[worker] == "Ready"; }, 120s))
      << docker("m1", "node ls").second;

  auto removed = docker("m1", "node rm --force " + worker);
  ASSERT_EQ(removed.first, 0) << removed.second;
  EXPECT_FALSE(listed().contains(worker));

  const auto line = pc_.wait_for("w1", kLeavingLine, {{"node_id", worker}}, 60s);
  ASSERT_TRUE(line) << "the removed worker never said it leaves; it ended "
                    << pc_.count("w1", "agent session ended") << " sessions and reports "
                    << info("w1", "{{.Swarm.LocalNodeState}} {{.Swarm.NodeID}}");
  std::this_thread::sleep_for(10s);
  // Session attempts to the old cluster's managers after the line (the fresh cluster's own agent
  // dials its local socket).
  const std::vector<Json> events = pc_.events("w1");
  std::size_t after = 0;
  bool seen = false;
  for (const Json& event : events) {
    if (event_matches(event, kLeavingLine, {})) {
      seen = true;
      continue;
    }
    if (!seen || !event_matches(event, "connecting to a manager", {})) continue;
    const std::string endpoint = field_text(event["fields"].value("endpoint", Json("")));
    if (endpoint.rfind("local socket", 0) != 0) ++after;
  }
  EXPECT_LE(after, 1U);
  EXPECT_EQ(pc_.count("w1", kLeavingLine), 1U);
  // The node left the old cluster: a new identity, an active fresh cluster of its own.
  EXPECT_TRUE(poll_until(
      [&] {
        const std::string now = info("w1", "{{.Swarm.NodeID}}");
        return !now.empty() && now != worker;
      },
      60s))
      << info("w1", "{{.Swarm.NodeID}} {{.Swarm.LocalNodeState}}");
  EXPECT_EQ(info("w1", "{{.Swarm.LocalNodeState}}"), "active");
  EXPECT_EQ(info("w1", "{{.Swarm.ControlAvailable}}"), "true");
  EXPECT_EQ(pc_.count("w1", "left the cluster; a fresh single-node cluster was created"), 1U);
}

}  // namespace
}  // namespace vorn::e2e
