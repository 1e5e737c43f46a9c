// Containers end to end on one real vornd: an image the test builds from the host's busybox (two
// layers, the upper one removing a file of the lower by a whiteout) pulled from a local
// docker-registry through the stock docker CLI, the container's task placed by the scheduler,
// assigned through the dispatcher session and prepared by the node agent in a jail of the
// ocijail stand-in. Skipped without root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::image::testing;
using namespace std::chrono_literals;

// Nanoseconds since the epoch of an RFC 3339 UTC time as the engine API writes it
// ("2024-05-01T12:30:45.12Z"); -1 when it is not one.
std::int64_t rfc3339_nanos(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail() || text.size() < 20 || text.back() != 'Z') return -1;
  std::string fraction =
      text.size() > 21 && text[19] == '.' ? text.substr(20, text.size() - 21) : "";
  fraction.resize(9, '0');
  return static_cast<std::int64_t>(timegm(&tm)) * 1'000'000'000 + std::stoll(fraction);
}

class ContainersDocker : public DockerNodeTest {
 protected:
  // True once `docker ARGS` prints `wanted` (or, with `present` false, no longer prints it),
  // within 30 s.
  bool eventually_output(const std::string& args, std::string_view wanted, bool present = true) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string out;
    while (std::chrono::steady_clock::now() < deadline) {
      out = docker(args).second;
      if ((out.find(wanted) != std::string::npos) == present) return true;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "docker " << args << (present ? " never printed " : " still prints ") << wanted
                  << ":\n"
                  << out;
    return false;
  }

  // A deleted jail stays DYING a while, as on FreeBSD; only a live one counts.
  bool jail_alive(const std::string& id) {
    const auto jails = nlohmann::json::parse(sim("ctl dump jails"), nullptr, false);
    if (!jails.is_object() || !jails.contains("jails") || !jails["jails"].contains(id))
      return false;
    return jails["jails"][id].value("state", "ACTIVE") != "DYING";
  }

  // The init pids of the jails whose container process still runs, by jail name. A jail
  // outlives its container process (a stopped task's container stays until the task goes), so
  // a jail counts only while its init has a child.
  // The jails whose container process was started, by their init's pid. A created container's
  // process already exists (it waits for the start), so the start marker decides.
  std::map<std::string, pid_t> running_pids() {
    std::map<std::string, pid_t> out;
    const auto jails = nlohmann::json::parse(sim("ctl dump jails"), nullptr, false);
    if (!jails.is_object() || !jails.contains("jails")) return out;
    for (const auto& [name, jail] : jails["jails"].items()) {
      if (jail.value("state", "ACTIVE") == "DYING") continue;
      if (!fs::exists(fs::path(jail.value("state_dir", "")) / "started")) continue;
      const pid_t pid = jail.value("init_pid", 0);
      if (pid <= 0 || ::kill(pid, 0) != 0) continue;
      std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                             "/children");
      std::string first;
      if (children >> first) out.emplace(name, pid);
    }
    return out;
  }

  // The stock client's inspect of one container; null when it fails.
  nlohmann::json inspect_container(const std::string& name) {
    const auto [status, out] = docker("inspect " + name);
    const auto all = nlohmann::json::parse(out, nullptr, false);
    if (status != 0 || !all.is_array() || all.size() != 1) {
      ADD_FAILURE() << "docker inspect " << name << ":\n" << out;
      return {};
    }
    return all[0];
  }

  std::string sim(const std::string& args) {
    return sh("VORN_HOSTSIM_ROOT=" + node_.dir->sim.string() + " " VORN_TEST_HOSTSIM_BIN " " + args)
        .second;
  }
};

// A created container's task is placed, assigned and prepared: the image is pulled, its layers
// applied (the whiteout honoured), the root file system cloned and the jail created.
TEST_F(ContainersDocker, ACreatedContainerIsPreparedFromTheRegistryImage) {
  auto [status, out] = docker("pull " + image_);
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("create " + image_ + " cat /" + fixture::kWhiteoutUpper);
  ASSERT_EQ(status, 0) << out;
  std::string id = out;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  const fs::path rootfs = node_.dir->state / "containers" / id;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string jails;
  while (std::chrono::steady_clock::now() < deadline) {
    jails = sh("VORN_HOSTSIM_ROOT=" + node_.dir->sim.string() +
               " " VORN_TEST_HOSTSIM_BIN " ctl dump jails")
                .second;
    if (jails.find(id) != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_NE(jails.find(id), std::string::npos) << jails << node_.pc.current("n1").stderr_text();
  std::ifstream upper(rootfs / fixture::kWhiteoutUpper);
  std::stringstream text;
  text << upper.rdbuf();
  EXPECT_EQ(text.str(), fixture::kWhiteoutUpperText);
  EXPECT_TRUE(fs::exists(rootfs / fixture::kWhiteoutKept));
  EXPECT_FALSE(fs::exists(rootfs / fixture::kWhiteoutRemoved));
  EXPECT_FALSE(fs::exists(rootfs / "etc" / ".wh.removed"));
}

// An attached run prints the container's output and exits with its exit code.
TEST_F(ContainersDocker, AnAttachedRunPrintsItsOutputAndExitsWithItsCode) {
  auto [status, out] = docker("run --name cat1 " + image_ + " cat /" + fixture::kWhiteoutUpper);
  EXPECT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
  EXPECT_EQ(out, fixture::kWhiteoutUpperText);
  std::tie(status, out) = docker("run " + image_ + " cat /" + fixture::kWhiteoutRemoved);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("No such file"), std::string::npos) << out;
  std::tie(status, out) = docker("run " + image_ + " sh -c 'echo to-err >&2; exit 3'");
  EXPECT_EQ(status, 3) << out;
  EXPECT_NE(out.find("to-err"), std::string::npos) << out;
}

// A container's start and end times are those of its process: the span between them is its run
// time, and the exited container's age counts from its end.
TEST_F(ContainersDocker, StartAndEndTimesSpanTheProcesssRunTime) {
  auto [status, out] = docker("run --name timed " + image_ + " sleep 3");
  ASSERT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
  std::tie(status, out) = docker("ps -a --filter name=timed --format '{{.Status}}'");
  const bool just_now = out.find("Less than a second ago") != std::string::npos ||
                        out.find(" 1 second ago") != std::string::npos ||
                        out.find(" 2 seconds ago") != std::string::npos;
  EXPECT_TRUE(just_now) << out;
  std::tie(status, out) = docker("inspect -f '{{.State.StartedAt}} {{.State.FinishedAt}}' timed");
  ASSERT_EQ(status, 0) << out;
  std::istringstream words(out);
  std::string started, finished;
  words >> started >> finished;
  const auto seconds = [&](const std::string& text) {
    return std::stod(sh("date -d '" + text + "' +%s.%N").second);
  };
  const double ran = seconds(finished) - seconds(started);
  EXPECT_NEAR(ran, 3.0, 0.5) << out;
}

// With --rm the daemon removes the container once it has exited and the client's wait for the
// removal answers with the exit code; without it the exited container can be removed at once.
TEST_F(ContainersDocker, RunWithRmRemovesTheContainerAndWithoutItRmFollowsAtOnce) {
  auto [status, out] = docker("run --rm " + image_ + " cat /" + fixture::kWhiteoutUpper);
  EXPECT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
  EXPECT_EQ(out, fixture::kWhiteoutUpperText);
  std::tie(status, out) = docker("run --rm " + image_ + " cat /" + fixture::kWhiteoutRemoved);
  EXPECT_EQ(status, 1) << out;
  std::tie(status, out) = docker("run --rm --name gone " + image_ + " sh -c 'exit 3'");
  EXPECT_EQ(status, 3) << out;
  std::tie(status, out) = docker("ps -a --no-trunc --format '{{.Names}} {{.Command}}'");
  EXPECT_EQ(out.find("gone"), std::string::npos) << out;
  EXPECT_EQ(out.find("cat /"), std::string::npos) << out;

  std::tie(status, out) = docker("run --name kept " + image_ + " sh -c 'exit 2'");
  EXPECT_EQ(status, 2) << out;
  std::tie(status, out) = docker("rm kept");
  EXPECT_EQ(status, 0) << out;
  std::tie(status, out) = docker("ps -a --format '{{.Names}}'");
  EXPECT_EQ(out.find("kept"), std::string::npos) << out;
}

// A detached run reaches Up (the start is carried out by the node agent after the answer), its
// output is in its log, and a stop ends it within its timeout.
TEST_F(ContainersDocker, ADetachedRunIsUpAndStops) {
  auto [status, out] =
      docker("run -d --name c1 " + image_ + " sh -c 'echo started; exec sleep 300'");
  ASSERT_EQ(status, 0) << out << node_.pc.current("n1").stderr_text();
  EXPECT_TRUE(eventually_output("ps", "Up")) << node_.pc.current("n1").stderr_text();
  EXPECT_TRUE(eventually_output("logs c1", "started"));
  // The output may be out a moment before the node reports the task running, and exec waits
  // for that report.
  EXPECT_TRUE(eventually_output("exec c1 echo ok", "ok\n"));
  std::tie(status, out) = docker("exec c1 sh -c 'echo to-err >&2; exit 4'");
  EXPECT_EQ(status, 4) << out;
  EXPECT_EQ(out, "to-err\n");
  std::tie(status, out) = sh("timeout 60 " + node_.vorn + " exec c1 cat /" +
                             std::string(fixture::kWhiteoutUpper) + " 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, fixture::kWhiteoutUpperText);
  const auto before = std::chrono::steady_clock::now();
  std::tie(status, out) = docker("stop -t 2 c1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually_output("ps", "c1", false));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  std::tie(status, out) = docker("ps -a");
  EXPECT_NE(out.find("Exited"), std::string::npos) << out;
  const std::string id = docker("inspect -f '{{.Id}}' c1").second.substr(0, 25);
  std::tie(status, out) = docker("rm c1");
  EXPECT_EQ(status, 0) << out;
  // The jail, its root file system's dataset and mount go with the container.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         (jail_alive(id) || sim("ctl dump zfs").find(id) != std::string::npos)) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_FALSE(jail_alive(id)) << sim("ctl dump jails");
  EXPECT_EQ(sim("ctl dump zfs").find(id), std::string::npos) << id;
  EXPECT_EQ(sim("ctl dump mounts").find(id), std::string::npos) << id;
  std::tie(status, out) = docker("ps -a");
  EXPECT_EQ(out.find("c1"), std::string::npos) << out;
}

// Another process of the container cannot change what an exec prints: it finds the exec's
// process in /proc and opens its standard output and error anew through /proc/PID/fd, which for a
// file would truncate what the exec wrote and put its own text in its place. They are sockets
// the daemon drains, which cannot be opened so: the attempt fails, and the exec prints its own
// lines only. (A Linux image's jail has a /proc; a FreeBSD image's has none.)
TEST_F(ContainersDocker, NoOtherProcessOfTheContainerCanRewriteAnExecsOutput) {
  const std::string linux_only = push_linux_image(registry_->host(), node_.dir->base / "linux");
  auto [status, out] = docker("pull --platform linux/amd64 " + linux_only);
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      docker("run -d --name held --platform linux/amd64 " + linux_only + " /bin/busybox sleep 300");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(eventually_output("exec held /bin/busybox echo ok", "ok\n"));
  std::pair<int, std::string> victim;
  std::thread exec([&] {
    victim = docker(
        "exec held /bin/busybox sh -c 'echo real; echo warn >&2; echo $$ > /tmp/victim; sleep 3'");
  });
  std::tie(status, out) = docker(
      "exec held /bin/busybox sh -c 'while [ ! -s /tmp/victim ]; do sleep 0.1; done; "
      "p=$(cat /tmp/victim); "
      "test -d /proc/$p/fd || exit 9; printf forged > /proc/$p/fd/1; printf forged > "
      "/proc/$p/fd/2'");
  exec.join();
  EXPECT_EQ(status, 1) << out;  // neither stream could be opened (9: the exec's process unseen)
  EXPECT_NE(out.find("No such device or address"), std::string::npos) << out;
  EXPECT_EQ(victim.first, 0) << victim.second;
  EXPECT_EQ(victim.second, "real\nwarn\n");
}

// An exec into a jail ocijail no longer knows (its state is gone) fails as the runtime's failure,
// 255, not with ocijail's own exit code as though the command had run and failed: ocijail's text
// tells it, which reaches the daemon through the exec's socket like the command's own output.
TEST_F(ContainersDocker, AnExecIntoAJailOcijailNoLongerKnowsExitsWith255) {
  auto [status, out] = docker("run -d --name vanishing " + image_ + " sleep 300");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(eventually_output("exec vanishing echo ok", "ok\n"));
  const std::string text = "opening state lock: " + node_.dir->state.string() +
                           "/ocijail/x/state.lock: No such file or directory";
  sim("ctl fault add ocijail --args ' exec --process ' --times 1 --exit 1 --stderr '" + text + "'");
  std::tie(status, out) = docker("exec vanishing true");
  EXPECT_EQ(status, 255) << out;
  EXPECT_NE(out.find("opening state lock"), std::string::npos) << out;
  // The fault answered the one exec: the next runs.
  std::tie(status, out) = docker("exec vanishing sh -c 'exit 1'");
  EXPECT_EQ(status, 1) << out;
}

// A replicated service runs its replicas, scales down, replaces a task killed from outside and
// leaves no jail, dataset or mount behind when removed.
TEST_F(ContainersDocker, AReplicatedServiceRunsScalesRestartsAndGoes) {
  auto [status, out] = docker("service create -d --endpoint-mode dnsrr --replicas 3 --name web " +
                              image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually_output("service ls", "3/3")) << node_.pc.current("n1").stderr_text();
  EXPECT_EQ(running_pids().size(), 3u);
  // The stock client finds the service by id and name, then lists its tasks.
  std::tie(status, out) = docker("service ps --format '{{.Name}} {{.CurrentState}}' web");
  EXPECT_EQ(status, 0) << out;
  std::size_t running = 0;
  for (auto at = out.find(" Running"); at != std::string::npos; at = out.find(" Running", at + 1)) {
    ++running;
  }
  EXPECT_EQ(running, 3u) << out;
  for (const char* name : {"web.1 ", "web.2 ", "web.3 "}) {
    EXPECT_NE(out.find(name), std::string::npos) << out;
  }
  std::tie(status, out) = docker("service ps nothing-such");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("no such service: nothing-such"), std::string::npos) << out;

  std::tie(status, out) = docker("service scale -d web=1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually_output("service ls", "1/1"));
  EXPECT_TRUE(eventually([&] { return running_pids().size() == 1; }));

  // A task whose process is killed from outside fails and is replaced by a new one.
  const auto before = running_pids();
  ASSERT_EQ(before.size(), 1u);
  ::kill(before.begin()->second, SIGKILL);
  EXPECT_TRUE(eventually([&] {
    const auto now = running_pids();
    return now.size() == 1 && now.begin()->first != before.begin()->first;
  })) << docker("service ps --no-trunc web").second;

  std::tie(status, out) = docker("service rm web");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually([&] {
    const std::string zfs = sim("ctl dump zfs");
    return running_pids().empty() && zfs.find("vorn/containers/") == std::string::npos &&
           sim("ctl dump mounts").find("/containers/") == std::string::npos;
  })) << sim("ctl dump zfs")
      << sim("ctl dump mounts");
}

// A daemon killed with its containers running adopts them when it comes back: the same
// processes, still Up.
TEST_F(ContainersDocker, ContainersOutliveAKilledDaemonAndAreAdopted) {
  for (const char* name : {"a1", "a2", "a3"}) {
    auto [status, out] = docker(std::string("run -d --name ") + name + " " + image_ + " sleep 1d");
    ASSERT_EQ(status, 0) << out;
  }
  ASSERT_TRUE(eventually([&] { return running_pids().size() == 3; }));
  ASSERT_TRUE(eventually_output("ps", "a3"));
  const auto before = running_pids();
  node_.pc.sigkill("n1");
  node_.pc.wait_exit("n1", 30s);
  node_.pc.start("n1");
  ASSERT_TRUE(node_.pc.wait_serving("n1", 60s));
  EXPECT_TRUE(eventually([&] {
    const std::string ps = docker("ps").second;
    return ps.find("a1") != std::string::npos && ps.find("a2") != std::string::npos &&
           ps.find("a3") != std::string::npos;
  })) << docker("ps -a").second;
  EXPECT_EQ(running_pids(), before);
}

// A daemon that does not run for 30 s (SIGSTOP: a stalled machine, heavy swapping) is no failed
// node: once it runs again its containers go on running, the same processes, none evicted.
TEST_F(ContainersDocker, ContainersOutliveADaemonStoppedForThirtySeconds) {
  for (const char* name : {"st1", "st2", "st3"}) {
    auto [status, out] = docker(std::string("run -d --name ") + name + " " + image_ + " sleep 1d");
    ASSERT_EQ(status, 0) << out;
  }
  ASSERT_TRUE(eventually([&] { return running_pids().size() == 3; }));
  ASSERT_TRUE(eventually_output("ps", "st3"));
  const auto before = running_pids();
  node_.pc.sigstop("n1");
  std::this_thread::sleep_for(30s);
  node_.pc.sigcont("n1");
  // Past a heartbeat grace (15 s) after the resume, the node has been swept several times.
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(running_pids(), before);
  const std::string ps = docker("ps -a --format '{{.Names}} {{.Status}}'").second;
  for (const char* name : {"st1", "st2", "st3"}) {
    EXPECT_NE(ps.find(std::string(name) + " Up"), std::string::npos) << ps;
  }
  EXPECT_EQ(docker("node ls --format '{{.Status}}'").second, "Ready\n");
  for (const Json& event : node_.pc.current("n1").events()) {
    EXPECT_FALSE(event_matches(event, "stopping task without a replacement", {})) << event.dump();
    EXPECT_FALSE(event_matches(event, "node marked down: heartbeat failure", {})) << event.dump();
  }
}

// A service's health check turns it healthy; a check that fails gets its task replaced.
TEST_F(ContainersDocker, HealthChecksMarkHealthyAndReplaceTheFailing) {
  auto [status, out] = docker(
      "service create -d --endpoint-mode dnsrr --name ok --health-cmd true "
      "--health-interval 1s " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker(
      "service create -d --endpoint-mode dnsrr --name bad --health-cmd false "
      "--health-interval 1s --health-retries 1 " +
      image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually_output("ps", "(healthy)"));
  // The failing service's first task fails its check and a second one is made for it; the
  // stock client and vorn show both.
  for (const std::string& ps : {"timeout 60 env " + node_.docker + " service ps bad 2>&1",
                                "timeout 60 " + node_.vorn + " service ps bad 2>&1"}) {
    EXPECT_TRUE(eventually([&] {
      const std::string tasks = sh(ps).second;
      return tasks.find("Failed") != std::string::npos ||
             tasks.find("Shutdown") != std::string::npos;
    })) << sh(ps).second;
  }
}

// An update to another image replaces the service's tasks until all run the new one.
TEST_F(ContainersDocker, AnImageUpdateRollsTheTasks) {
  const std::string second = registry_->host() + "/t/wo:2";
  fixture::copy_oci_layout(layout_, "1", second);
  auto [status, out] = docker("service create -d --endpoint-mode dnsrr --replicas 2 --name roll " +
                              image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(eventually_output("service ls", "2/2"));
  std::tie(status, out) = docker("service update -d --image " + second + " roll");
  ASSERT_EQ(status, 0) << out;
  const auto running_on = [&](const std::string& image) {
    const auto tasks = nlohmann::json::parse(
        sh("curl -s --max-time 10 --unix-socket " + node_.dir->socket.string() + " http://x/tasks")
            .second,
        nullptr, false);
    int n = 0;
    if (!tasks.is_array()) return -1;
    for (const auto& t : tasks) {
      if (t.value("DesiredState", "") == "running" && t["Status"].value("State", "") == "running" &&
          t["Spec"]["ContainerSpec"].value("Image", "").starts_with(image)) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return running_on(second) == 2; }))
      << sh("curl -s --unix-socket " + node_.dir->socket.string() + " http://x/tasks").second;
  EXPECT_EQ(running_on(image_), 0);
  // One slot at a time: the second replacement was made only after the first one ran.
  const std::string listed =
      sh("curl -s --max-time 10 --unix-socket " + node_.dir->socket.string() + " http://x/tasks")
          .second;
  const auto tasks = nlohmann::json::parse(listed, nullptr, false);
  ASSERT_TRUE(tasks.is_array()) << listed;
  std::vector<std::pair<std::int64_t, std::int64_t>> replacements;  // created, running since
  for (const auto& t : tasks) {
    if (t.value("DesiredState", "") == "running" &&
        t["Spec"]["ContainerSpec"].value("Image", "").starts_with(second)) {
      replacements.emplace_back(rfc3339_nanos(t.value("CreatedAt", "")),
                                rfc3339_nanos(t["Status"].value("Timestamp", "")));
    }
  }
  ASSERT_EQ(replacements.size(), 2u) << listed;
  std::sort(replacements.begin(), replacements.end());
  for (const auto& [created, since] : replacements) {
    ASSERT_GT(created, 0) << listed;
    ASSERT_GE(since, created) << listed;
  }
  EXPECT_GE(replacements[1].first, replacements[0].second) << listed;
  // The old tasks' processes have ended.
  EXPECT_TRUE(eventually([&] { return running_pids().size() == 2; }));
}

// A missing image, an unknown command, a full pool and a registry that is down each give one
// clear error and leave the rest alone.
TEST_F(ContainersDocker, BadInputGivesOneClearError) {
  auto [status, out] = docker("run -d --name keep " + image_ + " sleep 1d");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(eventually_output("ps", "keep"));
  std::tie(status, out) = docker("run " + registry_->host() + "/t/missing:1 true");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("no such manifest for t/missing"), std::string::npos) << out;
  // The same error is the task's in the stock client's `service ps`.
  std::tie(status, out) = docker("service create -d --endpoint-mode dnsrr --name lacking " +
                                 registry_->host() + "/t/missing:1 true");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually_output("service ps --no-trunc --format '{{.Error}}' lacking",
                                "no such manifest for t/missing"));
  std::tie(status, out) = docker("run " + image_ + " no-such-command");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("no-such-command: No such file or directory"), std::string::npos) << out;
  // A full pool: the container's root file system cannot be cloned.
  sim("ctl fault add zfs --args clone --exit 1 --stderr \"cannot create 'clone': out of space\"");
  std::tie(status, out) = docker("run " + image_ + " true");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("out of space"), std::string::npos) << out;
  sim("ctl fault clear");
  // A registry that is down: the node keeps trying (it may come back), and the container says
  // why it is not running yet.
  const std::string elsewhere = registry_->host() + "/t/wo:never-pulled";
  registry_.reset();
  std::tie(status, out) = docker("run -d --name down " + elsewhere + " true");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(eventually_output("inspect -f '{{.State.Error}}' down", "Couldn't connect"));
  std::tie(status, out) = docker("ps");
  EXPECT_NE(out.find("keep"), std::string::npos) << out;
}

// The image's run defaults (ENV, ENTRYPOINT, CMD, WORKDIR, USER) merged with the create's are
// what inspect shows and what an exec runs with.
TEST_F(ContainersDocker, InspectAndExecShowTheImagesRunDefaultsMergedWithTheCreates) {
  const std::string image = registry_->host() + "/t/defaults:1";
  fixture::copy_oci_layout(layout_, "defaults", image);
  auto [status, out] = docker("pull " + image);
  ASSERT_EQ(status, 0) << out;
  using Strings = std::vector<std::string>;
  const Strings image_env(std::begin(fixture::kDefaultsEnv), std::end(fixture::kDefaultsEnv));
  const Strings image_cmd(std::begin(fixture::kDefaultsCmd), std::end(fixture::kDefaultsCmd));
  const Strings image_entrypoint{fixture::kDefaultsEntrypoint};
  struct Case {
    std::string name;
    std::string create;  // options before the image, then what follows it
    std::string command;
    Strings env;
    Strings entrypoint;
    Strings cmd;
    std::string working_dir;
    std::string user;
  };
  const std::vector<Case> cases{
      {"plain", "", "", image_env, image_entrypoint, image_cmd, fixture::kDefaultsWorkingDir,
       fixture::kDefaultsUser},
      {"overrides",
       "-e SHARED=create -e ONLY=create -w /tmp -u 5:5",
       "",
       {"PATH=/bin", "GREETING=from the image", "SHARED=create", "ONLY=create"},
       image_entrypoint,
       image_cmd,
       "/tmp",
       "5:5"},
      {"args",
       "",
       "echo hi",
       image_env,
       image_entrypoint,
       {"echo", "hi"},
       fixture::kDefaultsWorkingDir,
       fixture::kDefaultsUser},
      // An entrypoint of the create's own drops the image's cmd.
      {"entry",
       "--entrypoint /bin/sh",
       "",
       image_env,
       {"/bin/sh"},
       {},
       fixture::kDefaultsWorkingDir,
       fixture::kDefaultsUser},
  };
  for (const Case& c : cases) {
    std::tie(status, out) =
        docker("create --name " + c.name + " " + c.create + " " + image + " " + c.command);
    ASSERT_EQ(status, 0) << c.name << ": " << out;
    const nlohmann::json inspected = inspect_container(c.name);
    ASSERT_TRUE(inspected.is_object()) << c.name;
    const nlohmann::json& config = inspected["Config"];
    EXPECT_EQ(config["Env"], nlohmann::json(c.env)) << c.name;
    EXPECT_EQ(config["Entrypoint"], nlohmann::json(c.entrypoint)) << c.name;
    EXPECT_EQ(config["Cmd"], c.cmd.empty() ? nlohmann::json() : nlohmann::json(c.cmd)) << c.name;
    EXPECT_EQ(config["WorkingDir"], c.working_dir) << c.name;
    EXPECT_EQ(config["User"], c.user) << c.name;
    Strings argv = c.entrypoint;
    argv.insert(argv.end(), c.cmd.begin(), c.cmd.end());
    EXPECT_EQ(inspected["Path"], argv.front()) << c.name;
    EXPECT_EQ(inspected["Args"], nlohmann::json(Strings(argv.begin() + 1, argv.end()))) << c.name;
  }

  // An exec runs with the environment, directory and user of the container's process.
  std::tie(status, out) = docker("start plain");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(eventually_output("ps --filter name=plain", "plain"));
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    std::tie(status, seen) = docker("exec plain env");
    return status == 0;
  })) << seen;
  for (const std::string& entry : image_env) {
    EXPECT_NE(seen.find(entry + "\n"), std::string::npos) << entry << " in:\n" << seen;
  }
  std::tie(status, out) = docker("exec plain sh -c 'pwd; id -u'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, std::string(fixture::kDefaultsWorkingDir) + "\n1000\n");
  // An exec's own entry replaces the container's of its name; its own directory and user win.
  std::tie(status, out) =
      docker("exec -e SHARED=exec -w / -u 7 plain sh -c 'echo $SHARED; pwd; id -u'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "exec\n/\n7\n");
}

// A layer that cannot be unpacked: the run says why, and the container shows a failed start (a
// non-zero exit code and the reason), never an exit of 0.
TEST_F(ContainersDocker, ALayerThatCannotBeUnpackedShowsAFailedStart) {
  const std::string image = registry_->host() + "/t/corrupt:1";
  fixture::copy_oci_layout(layout_, "corrupt", image);
  const fs::path events = node_.dir->base / "die-events";
  sh("(timeout 60 env " + node_.docker +
     " events --filter event=die --format '{{.Action}} {{.Actor.Attributes.exitCode}}' > " +
     events.string() + " 2>&1 &)");
  std::this_thread::sleep_for(500ms);
  auto [status, out] = docker("run --name broken " + image + " true");
  EXPECT_NE(status, 0) << out;
  EXPECT_EQ(out.find("has already run"), std::string::npos) << out;
  const nlohmann::json inspected = inspect_container("broken");
  ASSERT_TRUE(inspected.is_object());
  const nlohmann::json& state = inspected["State"];
  EXPECT_EQ(state["ExitCode"], 128) << state.dump();
  const std::string error = state.value("Error", "");
  EXPECT_FALSE(error.empty()) << state.dump();
  EXPECT_NE(out.find(error), std::string::npos) << "run printed:\n" << out << "\nerror: " << error;
  std::tie(status, out) = docker("ps -a --filter name=broken --format '{{.Status}}'");
  EXPECT_EQ(out.find("(0)"), std::string::npos) << out;
  std::string died;
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("die ")) died = line;
    }
    return !died.empty();
  }));
  EXPECT_EQ(died, "die 128") << sh("cat " + events.string()).second;
}

// The same life through Debian's python3-docker (API 1.43): a detached run, its log, an exec,
// the exit code of a wait, stop and remove.
constexpr const char* kPythonContainers = R"(import json, sys, time
import docker
client = docker.DockerClient(base_url="unix://" + sys.argv[1], version="1.43")
image = sys.argv[2]
c = client.containers.run(image, ["sh", "-c", "echo py-started; exec sleep 300"], detach=True,
                          name="py1")
for _ in range(120):
    c.reload()
    if c.status == "running" and b"py-started" in c.logs():
        break
    time.sleep(0.25)
seen = {"status": c.status, "logs": c.logs().decode()}
# The output can be out a moment before the node reports the task running, which exec waits for.
for _ in range(120):
    try:
        code, out = c.exec_run(["echo", "from-exec"])
        break
    except docker.errors.APIError as e:
        code, out = -1, str(e).encode()
        time.sleep(0.25)
seen["exec"] = [code, out.decode()]
c.stop(timeout=2)
seen["wait"] = c.wait()["StatusCode"]
c.remove()
seen["left"] = [x.name for x in client.containers.list(all=True)]
done = client.containers.run(image, ["sh", "-c", "exit 5"], detach=True)
seen["exit"] = done.wait()["StatusCode"]
done.remove()
# Auto-removal: the daemon removes the container once it has exited.
gone = client.containers.run(image, ["sh", "-c", "exit 6"], detach=True, auto_remove=True,
                             name="py-gone")
seen["removed"] = gone.wait(condition="removed")["StatusCode"]
seen["left_after_auto_remove"] = [x.name for x in client.containers.list(all=True)]
print(json.dumps(seen))
)";

TEST_F(ContainersDocker, ThePythonClientAndVornRunTheSameLife) {
  auto [status, out] = python("containers.py", kPythonContainers);
  ASSERT_EQ(status, 0) << out;
  const auto seen = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_EQ(seen["status"], "running") << out;
  EXPECT_EQ(seen["logs"], "py-started\n") << out;
  EXPECT_EQ(seen["exec"], nlohmann::json::array({0, "from-exec\n"})) << out;
  EXPECT_EQ(seen["left"], nlohmann::json::array()) << out;
  EXPECT_EQ(seen["exit"], 5) << out;
  EXPECT_EQ(seen["removed"], 6) << out;
  EXPECT_EQ(seen["left_after_auto_remove"], nlohmann::json::array()) << out;

  // vorn run waits for the container, prints its output, removes it with --rm and exits with
  // its code.
  const std::string vorn = "timeout 120 " + node_.vorn + " ";
  std::tie(status, out) =
      sh(vorn + "run --rm " + image_ + " cat /" + fixture::kWhiteoutUpper + " 2>/dev/null");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, fixture::kWhiteoutUpperText);
  std::tie(status, out) = sh(vorn + "run --rm " + image_ + " sh -c 'exit 3' 2>&1");
  EXPECT_EQ(status, 3) << out;
  std::tie(status, out) = docker("ps -a --no-trunc --format '{{.Command}}'");
  EXPECT_EQ(out.find("cat /"), std::string::npos) << out;
  EXPECT_EQ(out.find("exit 3"), std::string::npos) << out;
}

// An exec's two streams through python3-docker, apart (demux) and together, with more output on
// each than a frame holds: every byte on its own stream, in the order written.
constexpr const char* kPythonExecStreams = R"(import json, sys, time
import docker
client = docker.DockerClient(base_url="unix://" + sys.argv[1], version="1.43")
c = client.containers.run(sys.argv[2], ["sleep", "300"], detach=True, name="streams")
command = ["sh", "-c", "seq 1 400000; echo err-start >&2; seq 1 200000 >&2; echo err-end >&2"]
for _ in range(120):
    try:
        code, (out, err) = c.exec_run(command, demux=True)
        break
    except docker.errors.APIError as e:
        code, out, err = -1, str(e).encode(), b""
        time.sleep(0.25)
together = c.exec_run(command).output
want_out = "".join("%d\n" % i for i in range(1, 400001)).encode()
want_err = b"err-start\n" + "".join("%d\n" % i for i in range(1, 200001)).encode() + b"err-end\n"
print(json.dumps({"code": code, "out_bytes": len(out or b""), "out_exact": out == want_out,
                  "err_bytes": len(err or b""), "err_exact": err == want_err,
                  "together_exact": together == want_out + want_err}))
c.remove(force=True)
)";

TEST_F(ContainersDocker, AnExecsLargeOutputKeepsEachStreamAndItsOrder) {
  const auto [status, out] = python("exec_streams.py", kPythonExecStreams);
  ASSERT_EQ(status, 0) << out;
  const auto seen = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_EQ(seen["code"], 0) << out;
  // 2,688,895 and 1,288,913 bytes: three frames of output and two of error.
  EXPECT_EQ(seen["out_bytes"], 2688895) << out;
  EXPECT_EQ(seen["err_bytes"], 1288913) << out;
  EXPECT_EQ(seen["out_exact"], true) << out;
  EXPECT_EQ(seen["err_exact"], true) << out;
  EXPECT_EQ(seen["together_exact"], true) << out;
}

// A service's life through python3-docker: created, found by its name, its tasks running,
// scaled down and removed.
constexpr const char* kPythonServices = R"(import json, sys, time
import docker
from docker.types import EndpointSpec, ServiceMode
client = docker.DockerClient(base_url="unix://" + sys.argv[1], version="1.43")
svc = client.services.create(sys.argv[2], ["sleep", "1d"], name="pyweb",
                             mode=ServiceMode("replicated", replicas=3),
                             endpoint_spec=EndpointSpec(mode="dnsrr"))
def running():
    return sorted(t["Slot"] for t in svc.tasks(filters={"desired-state": "running"})
                  if t["Status"]["State"] == "running")
def until(count):
    for _ in range(240):
        if len(running()) == count:
            break
        time.sleep(0.25)
    return running()
seen = {"running": until(3)}
seen["found"] = [s.name for s in client.services.list(filters={"name": "pyweb"})]
seen["by_id"] = [s.name for s in client.services.list(filters={"id": svc.id[:6]})]
svc.reload()
svc.scale(1)
seen["scaled"] = len(until(1))
svc.remove()
seen["left"] = [s.name for s in client.services.list()]
print(json.dumps(seen))
)";

TEST_F(ContainersDocker, ThePythonClientRunsAServicesLife) {
  const auto [status, out] = python("services.py", kPythonServices);
  ASSERT_EQ(status, 0) << out;
  const auto seen = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_EQ(seen["running"], nlohmann::json::array({1, 2, 3})) << out;
  EXPECT_EQ(seen["found"], nlohmann::json::array({"pyweb"})) << out;
  EXPECT_EQ(seen["by_id"], nlohmann::json::array({"pyweb"})) << out;
  EXPECT_EQ(seen["scaled"], 1) << out;
  EXPECT_EQ(seen["left"], nlohmann::json::array()) << out;
  EXPECT_TRUE(eventually([&] { return running_pids().empty(); })) << sim("ctl dump jails");
}

// Two creates of one name at the same moment make one container, round after round: the other
// is refused with the engine's conflict, which names the container that holds the name (the id
// the first create answered), and the list shows the name once.
TEST_F(ContainersDocker, TwoCreatesOfOneNameAtOnceMakeOneContainer) {
  auto [status, out] = docker("pull " + image_);
  ASSERT_EQ(status, 0) << out;
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race" + std::to_string(round);
    const std::string create = "create --name " + name + " " + image_ + " sleep 600";
    const auto answers = docker_at_once({create, create});
    const auto made =
        std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.first == 0; });
    ASSERT_EQ(made, 1) << name << ":\n" << answers[0].second << "\n" << answers[1].second;
    const auto& winner = answers[0].first == 0 ? answers[0] : answers[1];
    const auto& loser = answers[0].first == 0 ? answers[1] : answers[0];
    const std::string id = trimmed(winner.second);
    ASSERT_FALSE(id.empty()) << winner.second;
    EXPECT_NE(loser.second.find("Conflict. The container name \"/" + name +
                                "\" is already in use by container \"" + id + "\""),
              std::string::npos)
        << loser.second;
    std::tie(status, out) = docker("ps -a --no-trunc --format '{{.ID}} {{.Names}}'");
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> named;
    std::istringstream rows(out);
    for (std::string row_id, row_name; rows >> row_id >> row_name;) {
      if (row_name == name) named.push_back(row_id);
    }
    EXPECT_EQ(named, std::vector<std::string>{id}) << out;
  }
}

}  // namespace
}  // namespace vorn::e2e
