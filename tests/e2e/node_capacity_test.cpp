// One node at its limits, driven by the stock docker CLI: more replicas than a /24 holds all run,
// rolling updates keep their old tasks' history without running out of addresses, and whatever
// a task leaves when it ends (its jail, processes, mounts, root file system) goes at once, so the
// host holds nothing that no live task claims. Skipped without root, the docker clients or the
// registry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "harness.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// What the simulated host holds for containers, by task id.
struct HostHoldings {
  std::set<std::string> jails;     // live (not dying) jails
  std::set<std::string> datasets;  // container root file systems
  std::set<std::string> mounted;   // tasks with a mount below their root
};

class NodeCapacity : public DockerNodeTest {
 protected:
  NodeCapacity() : DockerNodeTest(std::chrono::seconds(120)) {}

  std::string sim(const std::string& args) {
    return sh("VORN_HOSTSIM_ROOT=" + node_.dir->sim.string() + " " VORN_TEST_HOSTSIM_BIN " " + args)
        .second;
  }

  json tasks() {
    const json all = api("/tasks");
    return all.is_array() ? all : json::array();
  }

  // Tasks that have not ended, by id.
  std::set<std::string> live_tasks() {
    static const std::set<std::string> ended{"complete", "shutdown", "failed",
                                             "rejected", "remove",   "orphaned"};
    std::set<std::string> out;
    for (const auto& task : tasks()) {
      if (!ended.contains(task["Status"].value("State", ""))) out.insert(task.value("ID", ""));
    }
    return out;
  }

  std::size_t running_of(const std::string& service_id) {
    std::size_t count = 0;
    for (const auto& task : tasks()) {
      if (task.value("ServiceID", "") == service_id &&
          task["Status"].value("State", "") == "running" &&
          task.value("DesiredState", "") == "running") {
        ++count;
      }
    }
    return count;
  }

  HostHoldings holdings() {
    HostHoldings out;
    const json jails = json::parse(sim("ctl dump jails"), nullptr, false);
    if (jails.is_object() && jails.contains("jails")) {
      for (const auto& [name, jail] : jails["jails"].items()) {
        if (jail.value("state", "ACTIVE") != "DYING") out.jails.insert(name);
      }
    }
    const std::string kContainers = "vorn/containers/";
    const json zfs = json::parse(sim("ctl dump zfs"), nullptr, false);
    if (zfs.is_object() && zfs.contains("datasets")) {
      for (const auto& [name, _] : zfs["datasets"].items()) {
        const auto at = name.find(kContainers);
        if (at != std::string::npos) out.datasets.insert(name.substr(at + kContainers.size()));
      }
    }
    const json mounts = json::parse(sim("ctl dump mounts"), nullptr, false);
    if (mounts.is_array()) {
      for (const auto& mount : mounts) {
        const std::string path = mount.value("path", "");
        const auto at = path.find("/containers/");
        if (at == std::string::npos) continue;
        const std::string rest = path.substr(at + 12);
        out.mounted.insert(rest.substr(0, rest.find('/')));
      }
    }
    return out;
  }

  // What the host holds for tasks that are not live, as one text (empty when nothing).
  std::string unclaimed() {
    const HostHoldings held = holdings();
    const std::set<std::string> live = live_tasks();
    std::string out;
    auto note = [&](const char* what, const std::set<std::string>& ids) {
      for (const auto& id : ids) {
        if (!live.contains(id)) out += fmt::format("{} {}\n", what, id);
      }
    };
    note("jail", held.jails);
    note("dataset", held.datasets);
    note("mount", held.mounted);
    return out;
  }

  // What no live task claims once the node has had up to `limit` to let go of it ("" then).
  std::string unclaimed_within(std::chrono::seconds limit) {
    std::string left;
    eventually(
        [&] {
          left = unclaimed();
          return left.empty();
        },
        limit);
    return left;
  }

  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    return vorn::testing::eventually(done, limit, 500ms);
  }

  std::string service_id(const std::string& name) {
    return api("/services/" + name).value("ID", "");
  }

  std::string update_state(const std::string& name) {
    const json service = api("/services/" + name);
    if (!service.is_object() || !service.contains("UpdateStatus")) return "";
    return service["UpdateStatus"].value("State", "");
  }

  // The errors of the service's tasks that mention `text`.
  std::string task_errors_with(const std::string& id, const std::string& text) {
    std::string out;
    for (const auto& task : tasks()) {
      const std::string err = task["Status"].value("Err", "");
      if (task.value("ServiceID", "") == id && err.find(text) != std::string::npos) {
        out += err + "\n";
      }
    }
    return out;
  }

  // Runs a rolling update of the service and waits for it to complete (not pause); empty on
  // success, else what went wrong.
  std::string rolled(const std::string& name, const std::string& change) {
    const auto [status, out] = docker("service update -d " + change + " " + name);
    if (status != 0) return out;
    std::string state;
    const bool done = eventually(
        [&] {
          state = update_state(name);
          return state == "completed" || state == "paused" || state == "rollback_completed";
        },
        300s);
    if (done && state == "completed") return "";
    return fmt::format("update {} ended {}: {}", change, done ? state : "never",
                       api("/services/" + name).dump());
  }
};

// More replicas than a /24 has addresses all run on one node, and the host holds a jail, a root
// file system and mounts for live tasks only, before and after the service goes.
TEST_F(NodeCapacity, ThreeHundredReplicasRunWithNothingUnclaimed) {
  auto [status, out] = docker(
      "service create -d --endpoint-mode dnsrr --replicas 300 --name many " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string id = service_id("many");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] { return running_of(id) == 300; }, 600s))
      << running_of(id) << " running\n"
      << task_errors_with(id, "");
  EXPECT_EQ(task_errors_with(id, "exhausted"), "");
  EXPECT_EQ(unclaimed_within(30s), "");
  // Every running replica has its jail and root file system.
  const std::size_t running = running_of(id);
  const HostHoldings held = holdings();
  EXPECT_GE(held.jails.size(), running);
  EXPECT_GE(held.datasets.size(), running);

  std::tie(status, out) = docker("service rm many");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually(
      [&] {
        const HostHoldings now = holdings();
        return now.jails.empty() && now.datasets.empty() && now.mounted.empty();
      },
      300s))
      << unclaimed();
}

// A service of 500 replicas (VORN_E2E_REMOVAL_REPLICAS) removed: every jail, mount and root file
// system of its tasks goes. (How long it takes is bench/e2e's BM_RemoveService.)
TEST_F(NodeCapacity, AServiceOfFiveHundredReplicasGoesWhole) {
  int replicas = 500;
  if (const char* wanted = std::getenv("VORN_E2E_REMOVAL_REPLICAS")) {
    char* end = nullptr;
    const long parsed = std::strtol(wanted, &end, 10);
    ASSERT_TRUE(*wanted != '\0' && *end == '\0' && parsed > 0 && parsed <= 10000)
        << "VORN_E2E_REMOVAL_REPLICAS must be a count of replicas: " << wanted;
    replicas = static_cast<int>(parsed);
  }
  auto [status, out] = docker("service create -d --endpoint-mode dnsrr --replicas 50 --name big " +
                              image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string id = service_id("big");
  // Brought up 50 at a time, as an operator would scale it.
  for (int n = std::min(50, replicas);; n = std::min(n + 50, replicas)) {
    if (n > 50) {
      std::tie(status, out) = docker(fmt::format("service scale -d big={}", n));
      ASSERT_EQ(status, 0) << out;
    }
    ASSERT_TRUE(eventually([&] { return running_of(id) == static_cast<std::size_t>(n); }, 600s))
        << running_of(id) << " of " << n << " running\n"
        << task_errors_with(id, "");
    if (n == replicas) break;
  }
  const std::size_t held = holdings().datasets.size();
  EXPECT_GE(held, static_cast<std::size_t>(replicas));
  std::tie(status, out) = docker("service rm big");
  ASSERT_EQ(status, 0) << out;
  const bool gone = eventually(
      [&] {
        const HostHoldings now = holdings();
        return now.jails.empty() && now.datasets.empty() && now.mounted.empty();
      },
      600s);
  EXPECT_TRUE(gone) << unclaimed();
}

// Two rolling updates in a row of a 100-replica service complete: the replaced tasks stay in the
// history, but their addresses and jails do not.
TEST_F(NodeCapacity, TwoRollingUpdatesOfAHundredReplicasComplete) {
  auto [status, out] = docker(
      "service create -d --endpoint-mode dnsrr --replicas 100 --update-parallelism 25 "
      "--name roll " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string id = service_id("roll");
  ASSERT_TRUE(eventually([&] { return running_of(id) == 100; }, 300s)) << running_of(id);
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(rolled("roll", fmt::format("--env-add ROUND={}", round)), "") << "round " << round;
    EXPECT_TRUE(eventually([&] { return running_of(id) == 100; }, 120s)) << running_of(id);
  }
  EXPECT_EQ(task_errors_with(id, "exhausted"), "");
  EXPECT_EQ(unclaimed_within(30s), "");
}

// Twenty rolling updates, ten tasks at a time: none pauses, and no replacement fails because
// its container was asked about while ocijail was still creating it.
TEST_F(NodeCapacity, TwentyRollingUpdatesNeverPause) {
  auto [status, out] = docker(
      "service create -d --endpoint-mode dnsrr --replicas 10 --update-parallelism 10 "
      "--name often " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string id = service_id("often");
  ASSERT_TRUE(eventually([&] { return running_of(id) == 10; }, 180s)) << running_of(id);
  for (int round = 1; round <= 20; ++round) {
    const std::string failure = rolled("often", fmt::format("--env-add ROUND={}", round));
    ASSERT_EQ(failure, "") << "round " << round << "\n" << task_errors_with(id, "");
  }
  EXPECT_EQ(task_errors_with(id, "state"), "");
}

}  // namespace
}  // namespace vorn::e2e
