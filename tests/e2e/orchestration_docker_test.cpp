// The leader's loops on one real vornd, driven by the stock docker CLI: the scheduler places
// tasks, says why a task fits nowhere (and does not rewrite it while nothing changes) and
// places it once a drained node is active again; a global service follows its node's
// availability; the allocator numbers overlay networks, an overlapping subnet is refused at
// create, a network the allocator cannot number is refused once and its task says why, and a
// published port gets its ingress port. Running tasks use an image the test builds from the
// host's busybox and serves from a local docker-registry. Skipped without root, the docker
// clients or the registry.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-core/net.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// A task that the scheduler has placed: it names its node and has left new and pending.
bool orch_placed(const json& task) {
  static const std::set<std::string> placed{"assigned", "accepted", "preparing",
                                            "ready",    "starting", "running"};
  return !task.value("NodeID", "").empty() &&
         placed.contains(task["Status"].value("State", std::string()));
}

// The processes whose pid namespace is `ns` (as /proc/PID/ns/pid reads).
std::vector<int> orch_in_pid_namespace(const std::string& ns) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code link_ec;
    const auto link = std::filesystem::read_symlink(entry.path() / "ns/pid", link_ec);
    if (!link_ec && link.string() == ns) out.push_back(std::stoi(name));
  }
  return out;
}

// The start time of `pid` (field 22 of its stat line), or empty when it is gone: a pid and its
// start time name one process even when the pid is used again.
std::string orch_started(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return field;
}

// The parent of `pid`, or 0 when it is gone.
int orch_parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

class OrchestrationDocker : public DockerNodeTest {
 protected:
  // Every task of the service, as /tasks lists them.
  json tasks_of(const std::string& service) {
    const json tasks =
        api("/tasks?filters=" + percent_encoded(R"({"service":{")" + service + R"(":true}})"));
    return tasks.is_array() ? tasks : json::array();
  }

  std::string node_id() { return api("/info")["Swarm"].value("NodeID", ""); }

  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return vorn::testing::eventually(done, limit, 100ms);
  }

  std::string log() { return node_.pc.current("n1").stderr_text(); }
};

// Placed replicas; a task too big for the node carries why and is not rewritten while nothing
// changes; a drained node takes nothing new and, active again, gets the waiting task.
TEST_F(OrchestrationDocker, TheSchedulerPlacesExplainsAndRetries) {
  auto [status, out] = docker("service create -d --endpoint-mode dnsrr --replicas 3 --name web " +
                              image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually([&] {
    const json tasks = tasks_of("web");
    return tasks.size() == 3 && std::all_of(tasks.begin(), tasks.end(), orch_placed);
  })) << tasks_of("web").dump();

  std::tie(status, out) = docker(
      "service create -d --endpoint-mode dnsrr --reserve-cpu 1000 "
      "--name big " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string too_big = "no suitable node (insufficient resources on 1 node)";
  json big;
  EXPECT_TRUE(eventually([&] {
    const json tasks = tasks_of("big");
    if (tasks.size() != 1) return false;
    big = tasks[0];
    return big["Status"].value("Err", "") == too_big;
  })) << tasks_of("big").dump();
  ASSERT_TRUE(big.is_object());
  EXPECT_EQ(big["Status"].value("State", ""), "pending");
  EXPECT_EQ(big.value("NodeID", ""), "");
  const std::string id = big.value("ID", "");
  const std::uint64_t version = api("/tasks/" + id)["Version"].value("Index", std::uint64_t{0});
  EXPECT_NE(version, 0u);
  // The scheduler retries every second; an unchanged verdict is not written again.
  std::this_thread::sleep_for(5s);
  const json later = api("/tasks/" + id);
  EXPECT_EQ(later["Version"].value("Index", std::uint64_t{0}), version) << later.dump();
  EXPECT_EQ(later["Status"].value("Err", ""), too_big);

  // python3-docker at API 1.43 reads the same reason.
  std::tie(status, out) =
      sh("/usr/bin/python3 -c \"import docker; c = docker.APIClient(base_url='" + node_.socket +
         "', version='1.43'); print(c.inspect_task('" + id + "')['Status']['Err'])\" 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), too_big);

  // Drained, the node takes no new task: the new service's task says why.
  const std::string node = node_id();
  ASSERT_FALSE(node.empty());
  std::tie(status, out) = docker("node update --availability drain " + node);
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      docker("service create -d --endpoint-mode dnsrr --name late " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string drained = "no suitable node (1 node not available for new tasks)";
  EXPECT_TRUE(eventually([&] {
    const json tasks = tasks_of("late");
    return tasks.size() == 1 && tasks[0]["Status"].value("Err", "") == drained;
  })) << tasks_of("late").dump();

  // Active again, the waiting task is placed at the next pass.
  std::tie(status, out) = docker("node update --availability active " + node);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually(
      [&] {
        const json tasks = tasks_of("late");
        return tasks.size() == 1 && orch_placed(tasks[0]);
      },
      2s))
      << tasks_of("late").dump();
}

// A global service runs one task on the node; drained, the node's task is shut down and none
// replaces it; active again, a new task runs.
TEST_F(OrchestrationDocker, AGlobalServiceFollowsItsNodesAvailability) {
  auto [status, out] = docker("service create -d --endpoint-mode dnsrr --mode global --name g " +
                              image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string node = node_id();
  ASSERT_FALSE(node.empty());
  std::string first;
  EXPECT_TRUE(eventually([&] {
    const json tasks = tasks_of("g");
    if (tasks.size() != 1 || tasks[0].value("NodeID", "") != node) return false;
    first = tasks[0].value("ID", "");
    return tasks[0]["Status"].value("State", "") == "running";
  })) << tasks_of("g").dump();
  ASSERT_FALSE(first.empty());

  std::tie(status, out) = docker("node update --availability drain " + node);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually([&] {
    const json tasks = tasks_of("g");
    return tasks.size() == 1 && tasks[0].value("DesiredState", "") == "shutdown";
  })) << tasks_of("g").dump();
  // No replacement comes for a drained node.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(tasks_of("g").size(), 1u) << tasks_of("g").dump();

  std::tie(status, out) = docker("node update --availability active " + node);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually([&] {
    for (const auto& task : tasks_of("g")) {
      if (task.value("ID", "") != first && task.value("DesiredState", "") == "running" &&
          task["Status"].value("State", "") == "running" && task.value("NodeID", "") == node) {
        return true;
      }
    }
    return false;
  })) << tasks_of("g").dump();
  EXPECT_EQ(tasks_of("g").size(), 2u) << tasks_of("g").dump();
}

// An overlay network is numbered from the default pool; one asking for a subnet that overlaps
// it is refused at create, also when two ask at once; one the allocator cannot number is
// refused once and left waiting, and the task of a service on it says why; a service
// publishing a port gets the cluster's ingress network and the first port of the ingress range.
TEST_F(OrchestrationDocker, TheAllocatorNumbersNetworksAndPorts) {
  auto [status, out] = docker("network create -d overlay n1");
  ASSERT_EQ(status, 0) << out;
  const std::string subnet = "network inspect n1 --format '{{(index .IPAM.Config 0).Subnet}}'";
  EXPECT_TRUE(eventually([&] { return trimmed(docker(subnet).second) == "10.100.0.0/24"; }, 2s))
      << docker(subnet).second;

  const std::string overlaps = "Pool overlaps with other one on this address space";
  std::tie(status, out) = docker("network create -d overlay --subnet 10.100.0.0/16 n2");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find(overlaps), std::string::npos) << out;
  for (int round = 0; round < 3; ++round) {
    const std::string net = "10.77." + std::to_string(round);
    const auto answers = docker_at_once(
        {"network create -d overlay --subnet " + net + ".0/24 ova" + std::to_string(round),
         "network create -d overlay --subnet " + net + ".128/25 ovb" + std::to_string(round)});
    const auto made =
        std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.first == 0; });
    EXPECT_EQ(made, 1) << answers[0].second << "\n" << answers[1].second;
    const auto& refused = answers[0].first == 0 ? answers[1] : answers[0];
    EXPECT_NE(refused.second.find(overlaps), std::string::npos) << refused.second;
  }
  std::tie(status, out) = docker("network ls --format '{{.Name}}'");
  EXPECT_EQ(out.find("n2"), std::string::npos) << out;

  // A gateway outside the subnet (which the stock client would not send): the allocator cannot
  // number the network.
  std::tie(status, out) =
      sh("curl -s --max-time 10 --unix-socket " + node_.dir->socket.string() +
         " -H 'Content-Type: application/json' -d '{\"Name\":\"n3\",\"Driver\":\"overlay\","
         "\"IPAM\":{\"Config\":[{\"Subnet\":\"10.78.0.0/24\",\"Gateway\":\"10.79.0.1\"}]}}' "
         "http://x/v1.43/networks/create");
  ASSERT_EQ(status, 0) << out;
  const std::string n3 = json::parse(out, nullptr, false).value("Id", "");
  ASSERT_FALSE(n3.empty()) << out;
  const std::string unusable = "gateway 10.79.0.1 is not a usable address in 10.78.0.0/24";
  const std::string refused =
      "allocation failed; deferred until the next deallocation or retry window";
  const auto warned = [&] {
    std::size_t n = 0;
    for (const auto& event : node_.pc.events("n1")) {
      if (!event_matches(event, refused, {{"id", n3}})) continue;
      ++n;
      EXPECT_EQ(event.value("level", ""), "WARN") << event.dump();
      const std::string error = field_text(event["fields"]["error"]);
      EXPECT_NE(error.find(unusable), std::string::npos) << error;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return warned() >= 1; }, 10s)) << log();
  // Neither the periodic full pass nor a later transaction tries it again before the retry
  // window.
  std::this_thread::sleep_for(40s);
  EXPECT_EQ(warned(), 1u) << log();
  std::tie(status, out) = docker("network inspect n3 --format '{{json .IPAM.Config}}'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("10.78.0.0/24"), std::string::npos) << out;

  // A task that waits for that network shows why in the error column, and stays new.
  std::tie(status, out) = docker(
      "service create -d --no-resolve-image --endpoint-mode dnsrr --network n3 --name stuck " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string ps = "service ps --no-trunc --format '{{.CurrentState}}|{{.Error}}' stuck";
  EXPECT_TRUE(eventually([&] {
    const std::string row = trimmed(docker(ps).second);
    return row.starts_with("New ") &&
           row.find("network 'n3' (" + n3 + "): " + unusable) != std::string::npos;
  })) << docker(ps).second;

  std::tie(status, out) = docker(
      "service create -d --no-resolve-image --endpoint-mode dnsrr "
      "-p 80 --name web " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const std::string ports = "service inspect web --format '{{json .Endpoint.Ports}}'";
  EXPECT_TRUE(eventually([&] {
    return trimmed(docker(ports).second) ==
           R"([{"Protocol":"tcp","TargetPort":80,"PublishedPort":30000,"PublishMode":"ingress"}])";
  })) << docker(ports).second;
  std::tie(status, out) = docker("network ls --format '{{.Name}}'");
  EXPECT_EQ(status, 0) << out;
  std::size_t ingress = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    if (out.substr(at, end - at) == "ingress") ++ingress;
    at = end + 1;
  }
  EXPECT_EQ(ingress, 1u) << out;

  // web's task got an address on the ingress network and went on to the scheduler; curl and
  // python3-docker at API 1.43 read the same attachment.
  std::string ingress_id;
  std::optional<core::Ipv4Cidr> ingress_subnet;
  EXPECT_TRUE(eventually([&] {
    const auto [code, text] =
        docker("network inspect ingress --format '{{.ID}} {{(index .IPAM.Config 0).Subnet}}'");
    const std::string line = trimmed(text);
    if (code != 0 || line.find(' ') == std::string::npos) return false;
    ingress_id = line.substr(0, line.find(' '));
    const auto parsed = core::Ipv4Cidr::parse(line.substr(line.find(' ') + 1));
    if (parsed) ingress_subnet = *parsed;
    return parsed.has_value();
  })) << docker("network inspect ingress").second;
  ASSERT_TRUE(ingress_subnet.has_value());
  const auto ingress_address = [&](const json& task) {
    for (const auto& attachment : task.value("NetworksAttachments", json::array())) {
      const json addresses = attachment.value("Addresses", json::array());
      if (attachment["Network"].value("ID", "") == ingress_id && !addresses.empty()) {
        return addresses[0].get<std::string>();
      }
    }
    return std::string();
  };
  std::string task_id;
  EXPECT_TRUE(eventually([&] {
    const json tasks = tasks_of("web");
    if (tasks.size() != 1) return false;
    task_id = tasks[0].value("ID", "");
    return tasks[0]["Status"].value("State", "new") != "new" && !ingress_address(tasks[0]).empty();
  })) << tasks_of("web").dump();
  ASSERT_FALSE(task_id.empty());
  std::tie(status, out) = sh("curl -s --max-time 10 --unix-socket " + node_.dir->socket.string() +
                             " http://x/v1.43/tasks/" + task_id);
  ASSERT_EQ(status, 0) << out;
  const json by_curl = json::parse(out, nullptr, false);
  const std::string address = ingress_address(by_curl);
  const auto held = core::Ipv4Cidr::parse(address);
  ASSERT_TRUE(held.has_value()) << out;
  EXPECT_EQ(held->canonical().to_string(), ingress_subnet->canonical().to_string()) << address;
  EXPECT_NE(by_curl["Status"].value("State", "new"), "new") << out;
  std::tie(status, out) = sh(
      "/usr/bin/python3 -c \"import docker; c = docker.APIClient(base_url='" + node_.socket +
      "', version='1.43'); t = c.inspect_task('" + task_id +
      "'); print([a['Addresses'][0] for a in t['NetworksAttachments'] if a['Network']['ID'] == '" +
      ingress_id + "'][0])\" 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), address);
}

// With short keyring times, an encrypted overlay gets its first key at once and a second one
// after the rotation age.
TEST(KeyringDocker, AnEncryptedOverlayGetsItsKeyAndRotates) {
  if (!docker_clients_present()) GTEST_SKIP() << kNeedsDockerClients;
  ProcessCluster pc;
  const NodeDir& dir =
      pc.add("n1", "keyring_rotate_after_secs = 5\nkeyring_phase_settle_secs = 2\n");
  pc.start("n1");
  ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
  const auto [status, out] = sh("timeout 60 env DOCKER_HOST=unix://" + dir.socket.string() +
                                " docker network create -d overlay --opt encrypted sealed 2>&1");
  ASSERT_EQ(status, 0) << out;
  const Fields sealed{{"network", "sealed"}};
  Fields generate = sealed;
  generate.emplace_back("phase", "generate");
  Fields append = sealed;
  append.emplace_back("phase", "append");
  EXPECT_TRUE(pc.wait_for("n1", "keyring transition", generate, 10s))
      << pc.current("n1").stderr_text();
  EXPECT_TRUE(pc.wait_for("n1", "keyring transition", append, 35s))
      << pc.current("n1").stderr_text();
  pc.sigterm("n1");
  EXPECT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
  reset_simulated_host(dir);
}

// A rolling update of four replicas on an overlay network: each replaced task gives its address
// to the task that replaces it, and the DNS scopes, rebuilt every 10 s and at every change, say
// nothing about the shut-down tasks; any conflict of two tasks is reported once.
TEST_F(OrchestrationDocker, ARollingUpdateLeavesAtMostOneAddressConflictLinePerPair) {
  auto [status, out] = docker("network create -d overlay roll");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker(
      "service create -d --endpoint-mode dnsrr --network roll "
      "--replicas 4 --name roll " +
      image_ + " /bin/busybox sleep 1000");
  ASSERT_EQ(status, 0) << out;
  const auto running = [&](const std::set<std::string>& except) {
    std::set<std::string> ids;
    for (const auto& task : tasks_of("roll")) {
      const std::string id = task.value("ID", "");
      if (task["Status"].value("State", "") == "running" && !except.contains(id)) ids.insert(id);
    }
    return ids;
  };
  std::set<std::string> first;
  ASSERT_TRUE(eventually([&] { return (first = running({})).size() == 4; }, 90s))
      << tasks_of("roll").dump() << log();
  std::tie(status, out) = docker("service update -d --env-add ROUND=2 roll");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(eventually([&] { return running(first).size() == 4; }, 120s))
      << tasks_of("roll").dump() << log();
  // Two periodic rebuilds of the tables with nothing changing.
  std::this_thread::sleep_for(25s);
  std::map<std::string, int> lines_per_pair;
  for (const Json& event : node_.pc.current("n1").events()) {
    if (!event.contains("fields")) continue;
    const Json& fields = event["fields"];
    if (fields.value("message", "").find("two local tasks claim one address") == std::string::npos)
      continue;
    ++lines_per_pair[fields.value("holder", "") + " " + fields.value("other", "")];
  }
  for (const auto& [pair, count] : lines_per_pair) EXPECT_LE(count, 1) << pair;
}

// An update to an image the registry does not have fails, is rolled back to the service's previous
// image and the stock CLI following it says so. The CLI ends 0 after any rollback that
// completed, whatever the engine answers (only a paused update or rollback ends it 1), so what it
// prints and what the service holds afterwards are the report.
TEST_F(OrchestrationDocker, AFailedUpdateIsRolledBackAndTheCliSaysSo) {
  auto [status, out] = docker("service create -d --endpoint-mode dnsrr --replicas 2 --name web " +
                              image_ + " /bin/busybox sleep 1000");
  ASSERT_EQ(status, 0) << out;
  const auto running_images = [&] {
    std::vector<std::string> images;
    for (const auto& task : tasks_of("web")) {
      if (task["Status"].value("State", "") == "running" &&
          task.value("DesiredState", "") == "running") {
        images.push_back(task["Spec"]["ContainerSpec"].value("Image", ""));
      }
    }
    return images;
  };
  ASSERT_TRUE(eventually([&] { return running_images().size() == 2; }, 90s))
      << tasks_of("web").dump() << log();
  const std::string missing = image_.substr(0, image_.rfind(':')) + ":nosuch";
  std::tie(status, out) = docker("service update --no-resolve-image --image " + missing +
                                 " --update-failure-action rollback --update-monitor 2s web");
  EXPECT_NE(out.find("rollback: "), std::string::npos) << status << "\n" << out;
  json service;
  ASSERT_TRUE(eventually(
      [&] {
        service = api("/services/web");
        return service["UpdateStatus"].value("State", "") == "rollback_completed";
      },
      90s))
      << service.dump() << log();
  EXPECT_EQ(service["Spec"]["TaskTemplate"]["ContainerSpec"].value("Image", "").rfind(image_, 0),
            0U)
      << service.dump();
  ASSERT_TRUE(eventually([&] { return running_images().size() == 2; }, 60s))
      << tasks_of("web").dump();
  for (const std::string& image : running_images()) EXPECT_EQ(image.rfind(image_, 0), 0U) << image;
}

// A rolling update replaces a task whose process left children running: once the old task is
// shut down, no process of its jail runs any more (its jail init aside, while the jail stays).
TEST_F(OrchestrationDocker, ARollingUpdateLeavesNoProcessOfTheReplacedTaskRunning) {
  auto [status, out] = docker("service create -d --endpoint-mode dnsrr --name bg " + image_ +
                              " /bin/busybox sh -c '/bin/busybox sleep 1000 & /bin/busybox "
                              "sleep 1000 & exec /bin/busybox sleep 1000'");
  ASSERT_EQ(status, 0) << out;
  std::string old_task;
  int main_pid = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& task : tasks_of("bg")) {
      if (task["Status"].value("State", "") != "running") continue;
      old_task = task.value("ID", "");
      main_pid = task["Status"]["ContainerStatus"].value("PID", 0);
    }
    return main_pid > 0;
  })) << tasks_of("bg").dump()
      << log();
  const std::string ns =
      std::filesystem::read_symlink("/proc/" + std::to_string(main_pid) + "/ns/pid").string();
  const int init = orch_parent_of(main_pid);
  // The main process and its two children, beside the jail's init.
  ASSERT_TRUE(eventually([&] { return orch_in_pid_namespace(ns).size() == 4; }, 20s))
      << fmt::format("{}", orch_in_pid_namespace(ns));
  // Those processes by pid and start time (a later jail may get the same namespace number).
  std::map<int, std::string> jail;
  for (const int pid : orch_in_pid_namespace(ns)) {
    if (pid != init) jail[pid] = orch_started(pid);
  }
  ASSERT_EQ(jail.size(), 3U);

  std::tie(status, out) = docker("service update -d --env-add ROUND=2 bg");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(eventually(
      [&] {
        bool replaced = false, shut_down = false;
        for (const auto& task : tasks_of("bg")) {
          const std::string state = task["Status"].value("State", "");
          if (task.value("ID", "") == old_task) shut_down = state == "shutdown";
          if (task.value("ID", "") != old_task && state == "running") replaced = true;
        }
        return replaced && shut_down;
      },
      90s))
      << tasks_of("bg").dump() << log();
  std::vector<int> left;
  EXPECT_TRUE(eventually(
      [&] {
        left.clear();
        for (const auto& [pid, started] : jail) {
          if (orch_started(pid) == started) left.push_back(pid);
        }
        return left.empty();
      },
      10s))
      << "still running from the replaced task's jail: " << fmt::format("{}", left);
}

// An attached job create follows the job's progress to its end: the CLI reads the service's job
// status and the run each task belongs to.
TEST_F(OrchestrationDocker, AnAttachedJobCreateFollowsItsProgressToTheEnd) {
  const auto [status, out] =
      sh("timeout 90 env " + node_.docker +
         " service create --endpoint-mode dnsrr --mode replicated-job --replicas 3 --name once " +
         image_ + " /bin/busybox true 2>&1");
  EXPECT_EQ(status, 0) << out << log();
  EXPECT_EQ(out.find("panic"), std::string::npos) << out;
  EXPECT_NE(out.find("job complete"), std::string::npos) << out;
  const json service = api("/services/once");
  ASSERT_TRUE(service["JobStatus"]["JobIteration"]["Index"].is_number_unsigned()) << service.dump();
  EXPECT_GT(service["JobStatus"]["JobIteration"]["Index"].get<std::uint64_t>(), 0U);
  EXPECT_FALSE(service["JobStatus"].value("LastExecution", "").empty()) << service.dump();
  std::size_t completed = 0;
  for (const auto& task : tasks_of("once")) {
    EXPECT_EQ(task["JobIteration"], service["JobStatus"]["JobIteration"]) << task.dump();
    if (task["Status"].value("State", "") == "complete") ++completed;
  }
  EXPECT_EQ(completed, 3U) << tasks_of("once").dump();
}

// Three managers as real vornd, each running tasks on its own simulated host.
class LeaderFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* name : kNames) {
      pc_.add(name);
      pc_.start(name);
      ASSERT_TRUE(pc_.wait_serving(name, 120s)) << pc_.current(name).stderr_text();
    }
    registry_.emplace();
    push_test_image(registry_->host(), pc_.dir("m1").base / "layout");
    image_ = registry_->host() + "/t/wo:1";
    auto [status, token] = docker("m1", "swarm join-token -q manager");
    ASSERT_EQ(status, 0) << token;
    token = trimmed(token);
    for (const char* name : {"m2", "m3"}) {
      const NodeDir& d = pc_.dir(name);
      auto [joined, out] =
          docker(name, "swarm join --token " + token + " --listen-addr " + d.addr() +
                           " --advertise-addr " + d.addr() + " " + pc_.dir("m1").addr());
      ASSERT_EQ(joined, 0) << out;
    }
    ASSERT_TRUE(eventually_on("m1", [&](const std::string& node) {
      return ready_managers(node) == 3;
    })) << docker("m1", "node ls").second;
  }

  void TearDown() override {
    for (const char* name : kNames) {
      if (pc_.run_count(name) > 0 && pc_.running(name)) pc_.sigterm(name);
    }
    for (const char* name : kNames) {
      if (pc_.run_count(name) > 0) (void)pc_.wait_exit(name, 60s);
      reset_simulated_host(pc_.dir(name));
    }
  }

  std::pair<int, std::string> docker(const std::string& node, const std::string& args) {
    return sh("timeout 120 env DOCKER_HOST=unix://" + pc_.dir(node).socket.string() +
              " DOCKER_CONFIG=" + (pc_.dir(node).base / "docker-config").string() + " docker " +
              args + " 2>&1");
  }

  json api(const std::string& node, const std::string& target) {
    const auto [status, body] = http(pc_.dir(node).socket, "GET", target);
    return status == 200 ? json::parse(body, nullptr, false) : json();
  }

  int ready_managers(const std::string& node) {
    int n = 0;
    for (const auto& entry : api(node, "/nodes")) {
      if (entry["Status"].value("State", "") == "ready" && entry.contains("ManagerStatus")) ++n;
    }
    return n;
  }

  // The name of the manager that leads, as `node` sees it.
  std::string leader(const std::string& node) {
    std::string id;
    for (const auto& entry : api(node, "/nodes")) {
      if (entry.contains("ManagerStatus") && entry["ManagerStatus"].value("Leader", false)) {
        id = entry.value("ID", "");
      }
    }
    for (const char* name : kNames) {
      if (!pc_.running(name)) continue;
      if (!id.empty() && api(name, "/info")["Swarm"].value("NodeID", "") == id) return name;
    }
    return "";
  }

  bool eventually_on(const std::string& node, const std::function<bool(const std::string&)>& done,
                     std::chrono::seconds limit = 120s, std::chrono::milliseconds every = 250ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(node)) return true;
      std::this_thread::sleep_for(every);
    }
    return done(node);
  }

  static constexpr const char* kNames[] = {"m1", "m2", "m3"};
  ProcessCluster pc_;
  std::optional<fixture::DockerRegistry> registry_;
  std::string image_;
};

// Networks and tasks made before and after the leader is killed all get their numbers from the
// new leader's allocator, and no subnet or address is given twice.
TEST_F(LeaderFailover, NumbersStayUniqueAcrossALeaderKilled) {
  const std::string first = leader("m1");
  ASSERT_FALSE(first.empty()) << docker("m1", "node ls").second;
  const std::string survivor = first == "m1" ? "m2" : "m1";
  for (const char* name : {"a1", "a2"}) {
    auto [status, out] = docker(survivor, std::string("network create -d overlay ") + name);
    ASSERT_EQ(status, 0) << out;
  }
  auto [status, out] = docker(survivor,
                              "service create -d --endpoint-mode dnsrr --replicas 3 --network a1 "
                              "--name before " +
                                  image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;

  pc_.sigkill(first);
  (void)pc_.wait_exit(first, 30s);
  ASSERT_TRUE(eventually_on(survivor, [&](const std::string& node) {
    const std::string now = leader(node);
    return !now.empty() && now != first;
  })) << docker(survivor, "node ls").second;

  for (const char* name : {"b1", "b2"}) {
    std::tie(status, out) = docker(survivor, std::string("network create -d overlay ") + name);
    ASSERT_EQ(status, 0) << out;
  }
  std::tie(status, out) =
      docker(survivor,
             "service create -d --endpoint-mode dnsrr --replicas 3 --network b1 "
             "--name after " +
                 image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;

  std::string why;
  const auto all_numbered = [&](const std::string& node) {
    std::set<std::string> subnets;
    std::size_t overlays = 0;
    for (const auto& network : api(node, "/networks")) {
      const std::string name = network.value("Name", "");
      if (name != "a1" && name != "a2" && name != "b1" && name != "b2") continue;
      ++overlays;
      const json& config = network["IPAM"]["Config"];
      if (!config.is_array() || config.empty()) {
        why = name + " has no subnet";
        return false;
      }
      const std::string subnet = config[0].value("Subnet", "");
      if (subnet.empty() || !subnets.insert(subnet).second) {
        why = name + " has subnet '" + subnet + "' twice or empty";
        return false;
      }
    }
    if (overlays != 4) {
      why = "networks listed: " + std::to_string(overlays);
      return false;
    }
    std::set<std::string> addresses;
    std::size_t live = 0;
    for (const auto& task : api(node, "/tasks")) {
      if (task.value("DesiredState", "") != "running") continue;
      ++live;
      std::size_t held = 0;
      for (const auto& attachment : task.value("NetworksAttachments", json::array())) {
        for (const auto& address : attachment.value("Addresses", json::array())) {
          ++held;
          if (!addresses.insert(address.get<std::string>()).second) {
            why = "address " + address.get<std::string>() + " held twice";
            return false;
          }
        }
      }
      if (held == 0) {
        why = "task " + task.value("ID", "") + " has no address";
        return false;
      }
    }
    if (live < 6) {
      why = "live tasks: " + std::to_string(live);
      return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually_on(survivor, all_numbered)) << why << "\n"
                                                     << api(survivor, "/tasks").dump() << "\n"
                                                     << api(survivor, "/networks").dump();
}

// The leader is killed while it places 2,000 tasks: the new leader places the rest, and no
// task that named a node ever names another. The tasks' image is on a registry that is not
// there, so each fails its pull at once and, never restarted, runs nowhere.
TEST_F(LeaderFailover, TheNewLeaderPlacesTheRestAndMovesNone) {
  const std::string first = leader("m1");
  ASSERT_FALSE(first.empty()) << docker("m1", "node ls").second;
  const std::string survivor = first == "m1" ? "m2" : "m1";
  auto [status, out] =
      docker(survivor,
             "service create -d --no-resolve-image --endpoint-mode dnsrr "
             "--restart-condition none --replicas 2000 --name many 127.0.0.1:9/none:1");
  ASSERT_EQ(status, 0) << out;

  std::map<std::string, std::string> placed_on;  // task id -> the first node it named
  std::vector<std::string> moved;
  std::size_t total = 0;
  const auto observe = [&] {
    const json tasks = api(survivor, "/tasks");
    if (!tasks.is_array()) return;
    total = tasks.size();
    for (const auto& task : tasks) {
      const std::string node = task.value("NodeID", "");
      if (node.empty()) continue;
      const auto [at, fresh] = placed_on.emplace(task.value("ID", ""), node);
      if (!fresh && at->second != node)
        moved.push_back(at->first + ": " + at->second + " -> " + node);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (placed_on.empty() && std::chrono::steady_clock::now() < deadline) {
    observe();
    std::this_thread::sleep_for(50ms);
  }
  const std::size_t at_kill = placed_on.size();
  pc_.sigkill(first);
  (void)pc_.wait_exit(first, 30s);
  RecordProperty("placed_when_killed", std::to_string(at_kill));
  EXPECT_LT(at_kill, 2000u) << "every task was placed before the leader was killed";
  ASSERT_TRUE(eventually_on(survivor, [&](const std::string& node) {
    const std::string now = leader(node);
    return !now.empty() && now != first;
  })) << docker(survivor, "node ls").second;
  // Every look reads all 2,000 tasks: looking every two seconds leaves the machine to the
  // managers. A task moved between two looks still names its second node at the next. The new
  // leader writes one transaction per placement and per unschedulable task while the nodes
  // re-register: a sanitized build on two cores places about eight a second.
  EXPECT_TRUE(eventually_on(
      survivor,
      [&](const std::string&) {
        observe();
        return total == 2000 && placed_on.size() == 2000;
      },
      600s, 2s))
      << "placed " << placed_on.size() << " of " << total;
  EXPECT_TRUE(moved.empty()) << fmt::format("{}", fmt::join(moved, "\n"));
}

}  // namespace
}  // namespace vorn::e2e
