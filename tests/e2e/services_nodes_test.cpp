// A service across three real vornd on one machine (one manager, two workers joined through the
// stock docker CLI, each with a simulated host of its own, on loopback): its replicas spread over
// the nodes, a drained worker's tasks move, a worker whose daemon is killed is marked down and its
// tasks are run elsewhere, a stopped task's slot is filled again, each node goes by its configured
// name, and a container stays on the node that made it once workers have joined. Skipped without
// root, the docker clients or the registry.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "harness.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// The tasks filter of one service, percent-encoded.
std::string service_filter(const std::string& service) {
  return percent_encoded(R"({"service":{")" + service + R"(":true}})");
}

class ServicesAcrossNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    start_nodes();
    if (IsSkipped() || HasFatalFailure()) return;
    join_workers();
  }

  // The three daemons serving, the test image pushed; nothing joined yet.
  void start_nodes() {
    if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* name : {"m1", "w1", "w2"}) {
      pc_.add(name);
      pc_.start(name);
      ASSERT_TRUE(pc_.wait_serving(name, 120s)) << pc_.current(name).stderr_text();
    }
    registry_.emplace();
    push_test_image(registry_->host(), pc_.dir("m1").base / "layout");
    image_ = registry_->host() + "/t/wo:1";
  }

  // w1 and w2 join m1's cluster as workers, until m1 lists three ready nodes.
  void join_workers() {
    auto [status, token] = docker("m1", "swarm join-token -q worker");
    ASSERT_EQ(status, 0) << token;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    for (const char* name : {"w1", "w2"}) {
      const NodeDir& d = pc_.dir(name);
      auto [joined, out] =
          docker(name, "swarm join --token " + token + " --listen-addr " + d.addr() +
                           " --advertise-addr " + d.addr() + " " + pc_.dir("m1").addr());
      ASSERT_EQ(joined, 0) << out;
    }
    ASSERT_TRUE(eventually([&] { return ready_nodes() == 3; }, 120s))
        << docker("m1", "node ls").second;
  }

  void TearDown() override {
    for (const char* name : {"m1", "w1", "w2"}) {
      if (pc_.running(name)) pc_.sigterm(name);
    }
    for (const char* name : {"m1", "w1", "w2"}) {
      (void)pc_.wait_exit(name, 60s);
      reset_simulated_host(pc_.dir(name));
    }
  }

  std::pair<int, std::string> docker(const std::string& node, const std::string& args) {
    return sh("timeout 120 env DOCKER_HOST=unix://" + pc_.dir(node).socket.string() +
              " DOCKER_CONFIG=" + (pc_.dir(node).base / "docker-config").string() + " docker " +
              args + " 2>&1");
  }

  json api(const std::string& target) {
    const auto [status, body] = http(pc_.dir("m1").socket, "GET", target);
    return status == 200 ? json::parse(body, nullptr, false) : json();
  }

  int ready_nodes() {
    int n = 0;
    for (const auto& node : api("/nodes")) {
      if (node["Status"].value("State", "") == "ready") ++n;
    }
    return n;
  }

  // The node id of each node, as its own daemon reports it (the nodes share one hostname).
  std::map<std::string, std::string> node_ids() {
    std::map<std::string, std::string> out;
    for (const char* name : {"m1", "w1", "w2"}) {
      const auto [status, body] = http(pc_.dir(name).socket, "GET", "/info");
      const json info = json::parse(body, nullptr, false);
      if (status == 200 && info.is_object()) out[name] = info["Swarm"].value("NodeID", "");
    }
    return out;
  }

  // The service's tasks that are meant to run and run: task id -> node id.
  std::map<std::string, std::string> running_tasks(const std::string& service) {
    std::map<std::string, std::string> out;
    for (const auto& task : api("/tasks?filters=" + service_filter(service))) {
      if (task.value("DesiredState", "") == "running" &&
          task["Status"].value("State", "") == "running") {
        out[task.value("ID", "")] = task.value("NodeID", "");
      }
    }
    return out;
  }

  // Running tasks of the service that are meant to run, counted by node id.
  std::map<std::string, int> running_by_node(const std::string& service) {
    std::map<std::string, int> out;
    for (const auto& [id, node] : running_tasks(service)) ++out[node];
    return out;
  }

  // The ids of the service's tasks that are meant to run and run.
  std::set<std::string> running_task_ids(const std::string& service) {
    std::set<std::string> out;
    for (const auto& [id, node] : running_tasks(service)) out.insert(id);
    return out;
  }

  // The first line of a command's output.
  static std::string answers_line(const std::pair<int, std::string>& answer) {
    return answer.second.substr(0, answer.second.find('\n'));
  }

  static int total(const std::map<std::string, int>& counts) {
    int n = 0;
    for (const auto& [_, c] : counts) n += c;
    return n;
  }

  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    return vorn::testing::eventually(done, limit, 500ms);
  }

  ProcessCluster pc_;
  std::optional<fixture::DockerRegistry> registry_;
  std::string image_;
};

TEST_F(ServicesAcrossNodes, ReplicasSpreadMoveOffADrainedNodeAndLeaveADeadOne) {
  auto [status, out] = docker("m1",
                              "service create -d --endpoint-mode dnsrr --replicas 6 "
                              "--name spread " +
                                  image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const auto ids = node_ids();
  ASSERT_EQ(ids.size(), 3u) << docker("m1", "node ls").second;
  std::map<std::string, int> counts;
  EXPECT_TRUE(eventually([&] {
    counts = running_by_node("spread");
    return total(counts) == 6;
  })) << docker("m1", "service ls").second;
  for (const auto& [host, id] : ids) EXPECT_EQ(counts[id], 2) << host;

  // Drained, w1 runs nothing; its two tasks run on the others.
  const std::string w1 = ids.at("w1");
  std::tie(status, out) = docker("m1", "node update --availability drain " + w1);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually([&] {
    counts = running_by_node("spread");
    return total(counts) == 6 && counts[w1] == 0;
  })) << docker("m1", "service ls").second;

  // w2's daemon dies: the manager marks it down and its tasks run on m1.
  const std::string w2 = ids.at("w2");
  pc_.sigkill("w2");
  (void)pc_.wait_exit("w2", 30s);
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& node : api("/nodes")) {
          if (node.value("ID", "") == w2) return node["Status"].value("State", "") == "down";
        }
        return false;
      },
      120s))
      << docker("m1", "node ls").second;
  EXPECT_TRUE(eventually(
      [&] {
        counts = running_by_node("spread");
        return counts[ids.at("m1")] == 6;
      },
      120s))
      << api("/tasks").dump();
}

// Each node goes by the name its configuration gives it, a worker as the manager: the nodes'
// simulated hosts share the machine's host name.
TEST_F(ServicesAcrossNodes, EachNodeGoesByItsConfiguredName) {
  auto [status, out] = docker("m1", "node ls --format '{{.Hostname}}'");
  ASSERT_EQ(status, 0) << out;
  std::istringstream rows(out);
  std::set<std::string> names;
  for (std::string name; rows >> name;) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"m1", "w1", "w2"})) << out;
  std::tie(status, out) = docker("m1", "node inspect -f '{{.ID}}' w1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.substr(0, out.find('\n')), node_ids().at("w1")) << out;
}

// `docker stop` of one task of a two-replica service ends that task; its slot gets a new task, so
// the service is back at 2/2 within 30 s (the default restart delay is 5 s); a scale and a forced
// update then cover every slot.
TEST_F(ServicesAcrossNodes, AStoppedTaskOfAServiceIsReplaced) {
  auto [status, out] =
      docker("m1", "service create -d --endpoint-mode dnsrr --replicas 2 --name s1 " + image_ +
                       " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> first;
  ASSERT_TRUE(eventually([&] {
    first = running_task_ids("s1");
    return first.size() == 2;
  })) << docker("m1", "service ps s1").second;
  const std::string stopped = *first.begin();
  std::tie(status, out) = docker("m1", "stop " + stopped);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> now;
  EXPECT_TRUE(eventually(
      [&] {
        now = running_task_ids("s1");
        return now.size() == 2 && !now.contains(stopped);
      },
      30s))
      << docker("m1", "service ps s1").second;
  EXPECT_EQ(answers_line(docker("m1", "service ls --filter name=s1 --format '{{.Replicas}}'")),
            "2/2");
  // A scale and a forced update count every slot, the refilled one too.
  std::tie(status, out) = docker("m1", "service scale -d s1=3");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually([&] {
    now = running_task_ids("s1");
    return now.size() == 3;
  })) << docker("m1", "service ps s1").second;
  const std::set<std::string> scaled = now;
  std::tie(status, out) = docker("m1", "service update -d --force s1");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually(
      [&] {
        now = running_task_ids("s1");
        return now.size() == 3 && std::none_of(now.begin(), now.end(),
                                               [&](const auto& id) { return scaled.contains(id); });
      },
      120s))
      << docker("m1", "service ps s1").second;
}

// A container made through the manager's engine before any worker joined: every later run of its
// restart policy is on the manager still.
class ContainerBeforeWorkers : public ServicesAcrossNodes {
 protected:
  void SetUp() override { start_nodes(); }
};

TEST_F(ContainerBeforeWorkers, ARestartedContainerStaysOnTheNodeThatMadeIt) {
  // A second container keeps the manager the busier node: a free choice would pick a worker.
  auto [status, out] = docker("m1", "run -d --name hold " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      docker("m1", "run -d --restart always --name ra " + image_ + " sh -c 'sleep 2; exit 3'");
  ASSERT_EQ(status, 0) << out;
  join_workers();
  if (HasFatalFailure()) return;
  const std::string manager = node_ids().at("m1");
  ASSERT_FALSE(manager.empty());
  std::map<std::string, std::string> runs;  // task id -> node id, of every run seen
  const auto look = [&] {
    for (const auto& task : api("/tasks?filters=" + service_filter("ra"))) {
      const std::string node = task.value("NodeID", "");
      if (!node.empty()) runs[task.value("ID", "")] = node;
    }
  };
  look();
  const std::size_t at_join = runs.size();
  // Three restarts once the workers are in, every run on the manager.
  EXPECT_TRUE(eventually(
      [&] {
        look();
        return runs.size() >= at_join + 3;
      },
      120s))
      << api("/tasks").dump();
  for (const auto& [task, node] : runs) EXPECT_EQ(node, manager) << task;
}

}  // namespace
}  // namespace vorn::e2e
