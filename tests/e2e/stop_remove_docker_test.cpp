// A container's end through the stock clients on one real vornd: a kill reaches a container
// that ignores its stop signal, also in the middle of a long stop; a removal right after a stop
// waits for that stop to end, and a forced one ends the process first, so that nothing of the
// container runs, stays mounted or keeps its jail once the removal has answered; a SIGKILL kill
// answers once the process has ended; an exec ended by a signal exits 128 + its number. Skipped
// without root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ignores SIGTERM for good; says so once the trap is set.
constexpr const char* kStubborn =
    " sh -c \"trap '' TERM; echo ready; while true; do sleep 1; done\"";

class StopRemoveDocker : public DockerNodeTest {
 protected:
  // The container's main process, its jail's init and the jail's name, read while it runs.
  struct Running {
    std::string id;
    pid_t pid = 0;
    pid_t init = 0;
  };

  // Runs a detached container, waits until it runs and has printed "ready".
  Running running(const std::string& name, const std::string& command) {
    Running out;
    auto [status, text] = docker("run -d --name " + name + " " + image_ + command);
    EXPECT_EQ(status, 0) << text << node_.pc.current("n1").stderr_text();
    out.id = trimmed(text);
    EXPECT_TRUE(poll_until(
        [&] { return docker("logs " + name).second.find("ready") != std::string::npos; }, 60s))
        << docker("inspect " + name).second;
    out.pid = std::stoi("0" + trimmed(docker("inspect -f '{{.State.Pid}}' " + name).second));
    const auto jail = jail_record(out.id);
    out.init = jail.is_object() ? jail.value("init_pid", 0) : 0;
    EXPECT_GT(out.pid, 0);
    EXPECT_GT(out.init, 0) << sim("ctl dump jails");
    return out;
  }

  std::string sim(const std::string& args) {
    return sh("VORN_HOSTSIM_ROOT=" + node_.dir->sim.string() + " " VORN_TEST_HOSTSIM_BIN " " + args)
        .second;
  }

  // The simulated host's record of the jail named `id`; null without one.
  nlohmann::json jail_record(const std::string& id) {
    const auto jails = nlohmann::json::parse(sim("ctl dump jails"), nullptr, false);
    if (!jails.is_object() || !jails.contains("jails") || !jails["jails"].contains(id)) return {};
    return jails["jails"][id];
  }

  // A jail being deleted stays DYING a while, as on FreeBSD; only a live one counts.
  bool jail_alive(const std::string& id) {
    const auto jail = jail_record(id);
    return jail.is_object() && jail.value("state", "ACTIVE") != "DYING";
  }

  // Whether the process `pid` still runs (a zombie runs nothing).
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
  }

  // Whether any process of the container runs: its main process, or any child of its jail's init.
  static bool anything_runs(const Running& c) {
    if (alive(c.pid)) return true;
    std::ifstream children("/proc/" + std::to_string(c.init) + "/task/" + std::to_string(c.init) +
                           "/children");
    std::string first;
    return alive(c.init) && static_cast<bool>(children >> first) && alive(std::stoi(first));
  }

  // Nothing of the container is left on the host: no process, jail, mount or dataset.
  void expect_nothing_left(const Running& c) {
    EXPECT_FALSE(anything_runs(c));
    EXPECT_FALSE(jail_alive(c.id)) << sim("ctl dump jails");
    EXPECT_EQ(sim("ctl dump mounts").find(c.id), std::string::npos) << sim("ctl dump mounts");
    EXPECT_EQ(sim("ctl dump zfs").find(c.id), std::string::npos) << sim("ctl dump zfs");
    EXPECT_EQ(docker("ps -a --no-trunc").second.find(c.id), std::string::npos);
  }

  std::string state_of(const std::string& name) {
    return trimmed(docker("inspect -f '{{.State.Status}} {{.State.ExitCode}}' " + name).second);
  }

  // Asks for a stop with grace `seconds` through the engine API, as a client with no wait of
  // its own does; the status it answered.
  int stop_with_grace(const std::string& name, int seconds) {
    const auto started = std::chrono::steady_clock::now();
    const auto [status, body] = http(node_.dir->socket, "POST",
                                     "/containers/" + name + "/stop?t=" + std::to_string(seconds));
    // The stop answers at once; the grace runs on the node.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << body;
    return status;
  }
};

// In a stop's grace of 600 s the container is still running, and a kill ends it at once: the
// kill answers once the process has ended, with the exit code of SIGKILL.
TEST_F(StopRemoveDocker, AKillInAStopsGraceEndsTheContainer) {
  const Running c = running("stubborn", kStubborn);
  ASSERT_EQ(stop_with_grace("stubborn", 600), 204);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(state_of("stubborn"), "running 0");
  EXPECT_TRUE(alive(c.pid));
  const auto [status, out] = docker("kill stubborn");
  EXPECT_EQ(status, 0) << out;
  EXPECT_FALSE(alive(c.pid));
  EXPECT_EQ(state_of("stubborn"), "exited 137");
  const auto [removed, removed_out] = docker("rm stubborn");
  EXPECT_EQ(removed, 0) << removed_out;
}

// A removal right after a stop waits for that stop (its grace, then KILL): when it answers,
// nothing of the container runs, and a moment later nothing of it is left; a grace longer than
// a removal's own wait is waited for all the same.
TEST_F(StopRemoveDocker, ARemovalRightAfterAStopWaitsForTheStop) {
  for (const int grace : {3, 35}) {
    SCOPED_TRACE("stop -t " + std::to_string(grace));
    const std::string name = "stubborn" + std::to_string(grace);
    const Running c = running(name, kStubborn);
    auto [status, out] = docker("stop -t " + std::to_string(grace) + " " + name);
    ASSERT_EQ(status, 0) << out;
    const auto asked = std::chrono::steady_clock::now();
    std::tie(status, out) = docker("rm " + name);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(anything_runs(c)) << "the removal answered after "
                                   << (std::chrono::steady_clock::now() - asked) / 1ms << " ms";
    std::this_thread::sleep_for(5s);
    expect_nothing_left(c);
  }
}

// A forced removal ends the process before it answers, of a running container and of one in a
// long stop's grace alike, and leaves no process, mount or jail behind.
TEST_F(StopRemoveDocker, AForcedRemovalEndsTheProcessBeforeItAnswers) {
  for (const int grace : {0, 600}) {
    SCOPED_TRACE("stop grace " + std::to_string(grace));
    const std::string name = "forced" + std::to_string(grace);
    const Running c = running(name, kStubborn);
    if (grace > 0) {
      ASSERT_EQ(stop_with_grace(name, grace), 204);
    }
    const auto asked = std::chrono::steady_clock::now();
    const auto [status, out] = docker("rm -f " + name);
    EXPECT_EQ(status, 0) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_FALSE(anything_runs(c));
    std::this_thread::sleep_for(5s);
    expect_nothing_left(c);
  }
}

// The Python client's kill() is followed by a reload() that shows the container exited by
// SIGKILL, and the stock CLI's `kill && rm` removes it.
TEST_F(StopRemoveDocker, AKillAnswersOnceTheContainerHasExited) {
  const fs::path script = node_.dir->base / "kill.py";
  std::ofstream(script) << R"(import sys, time, docker
client = docker.DockerClient(base_url="unix://" + sys.argv[1], version="1.43")
c = client.containers.run(sys.argv[2], "sleep 1d", detach=True, name="py")
for _ in range(240):
    c.reload()
    if c.status == "running":
        break
    time.sleep(0.25)
c.kill()
c.reload()
print(c.status, c.attrs["State"]["ExitCode"])
)";
  auto [status, out] = sh("timeout 150 /usr/bin/python3 " + script.string() + " " +
                          node_.dir->socket.string() + " " + image_ + " 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(trimmed(out), "exited 137");

  running("killed", kStubborn);
  std::tie(status, out) = sh("timeout 60 env " + node_.docker + " kill killed && timeout 60 env " +
                             node_.docker + " rm killed 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(docker("ps -a --format '{{.Names}}'").second.find("killed"), std::string::npos);
}

// An exec whose process a signal ends exits 128 + the signal's number, as `docker run` does.
TEST_F(StopRemoveDocker, AnExecEndedByASignalExitsWith128PlusItsNumber) {
  running("host", " sh -c 'echo ready; exec sleep 1d'");
  for (const auto& [signal, code] : {std::pair{"KILL", 128 + SIGKILL}, {"TERM", 128 + SIGTERM}}) {
    const auto [status, out] = docker(std::string("exec host sh -c 'kill -") + signal + " $$'");
    EXPECT_EQ(status, code) << signal << ": " << out;
  }
}

// A node whose jails may hold sixteen processes each.
class ProcessLimitDocker : public StopRemoveDocker {
 protected:
  ProcessLimitDocker() {
    node_.racct = true;
    node_.extra_config = "max_processes = 16\n";
  }
};

// A container cannot make more processes than the node's limit: an exec that starts a hundred
// sleepers has a fork refused, and the jail never holds more than sixteen processes.
TEST_F(ProcessLimitDocker, AContainerCannotMakeMoreProcessesThanItsLimit) {
  const Running c = running("many", " sh -c 'echo ready; exec sleep 1d'");
  const std::string rules =
      sh("VORN_HOSTSIM_ROOT=" + node_.dir->sim.string() + " " VORN_TEST_TOOL_PREFIX "/usr/bin/rctl")
          .second;
  EXPECT_NE(rules.find("jail:" + c.id + ":maxproc:deny=16"), std::string::npos) << rules;
  const auto [status, out] =
      docker("exec many sh -c 'i=0; while [ $i -lt 100 ]; do sleep 1000 & i=$((i+1)); done'");
  EXPECT_NE(status, 0) << out;
  std::error_code ec;
  const auto ns = fs::read_symlink("/proc/" + std::to_string(c.init) + "/ns/pid", ec);
  ASSERT_FALSE(ec);
  std::size_t held = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code link_error;
    if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos ||
        fs::read_symlink(entry.path() / "ns" / "pid", link_error) != ns || link_error) {
      continue;
    }
    const std::string name = entry.path().filename().string();
    if (name != std::to_string(c.init) && alive(std::stoi(name))) ++held;
  }
  EXPECT_LE(held, 16U);
  EXPECT_GE(held, 2U);
}

}  // namespace
}  // namespace vorn::e2e
