// The stock docker CLI on the engine API's real router and backend, whose tasks a real node
// agent runs in jails on the stand-in: the store's tasks reach the agent's worker through the
// test bridge, and the statuses it reports go back into the store. Skipped without a docker CLI.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tools/hostsim/testing/jail_fixture.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-backend/testing/real_agent.hpp"
#include "vorn-backend/testing/stock_cli.hpp"
#include "vorn-base/testing/shell.hpp"

namespace hostsim::docker_cli_real_agent_test {
namespace {

namespace fs = std::filesystem;
namespace backend_testing = vorn::backend::testing;
using testing::file_text;
using testing::JailFixture;

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct DockerOnRealAgent : JailFixture {
  std::optional<std::string> docker = backend_testing::installed_program("docker");
  std::shared_ptr<backend_testing::RealAgent> agent;
  std::optional<backend_testing::SingleManager> manager;
  std::optional<backend_testing::ClusterDoubles> doubles;
  // The engine API on a socket below `base`, over the manager's backend.
  std::optional<backend_testing::StockCli> cli;
  fs::path socket;

  void SetUp() override {
    if (!docker) GTEST_SKIP() << "no docker CLI on this machine";
    JailFixture::SetUp();
    agent = std::make_shared<backend_testing::RealAgent>(
        std::make_shared<vorn::runtime::OcijailRuntime>(*runtime), testing::kRootfsScript);
    manager.emplace(vorn::Clock::system(), agent->parts());
    doubles.emplace(*manager, backend_testing::with_real_agent(agent));
    cli.emplace(*manager, base, *docker);
    socket = cli->socket();
  }

  void TearDown() override {
    if (!docker) return;
    cli.reset();
    doubles.reset();
    manager.reset();
    agent.reset();
    JailFixture::TearDown();
  }

  CliRun docker_cli(const std::string& args) {
    const std::string err_file = (base / "cmd.err").string();
    const std::string full = "DOCKER_HOST=unix://" + socket.string() +
                             " DOCKER_CONFIG=" + (base / "docker-config").string() + " " + *docker +
                             " " + args + " 2>" + err_file;
    vorn::testing::ShellRun shell_ran = vorn::testing::run_shell(full);
    CliRun ran;
    ran.out = std::move(shell_ran.out);
    ran.status = shell_ran.exit_code();
    ran.err = file_text(err_file);
    return ran;
  }

  // Asks `args` again (every 100 ms, at most 60 s: the limit only ends a hung test) until it
  // prints `wanted`; answers what it printed last.
  std::string until_printed(const std::string& args, const std::string& wanted) {
    std::string last;
    for (int i = 0; i < 600; ++i) {
      last = docker_cli(args).out;
      if (last == wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }
  std::string until_listed(const std::string& wanted) {
    std::string last;
    for (int i = 0; i < 600; ++i) {
      last = ocijail({"list", "-f", "json"}).out;
      if (last == wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  // The store's task as a failure shows it.
  std::string task_state() {
    const auto task = only_task();
    return std::string(vorn::core::to_string(task.status.state)) + " " + task.status.message + " " +
           task.status.err.value_or("");
  }

  // The one task in the store.
  vorn::core::Task only_task() {
    const vorn::cluster::StoreView view = manager->store().view();
    const auto tasks = view.tasks();
    EXPECT_EQ(tasks.size(), 1u);
    return tasks.empty() ? vorn::core::Task{} : *tasks.front();
  }
};

TEST_F(DockerOnRealAgent, AHealthCheckedContainerRunsStopsWithTermAndLeavesNoJail) {
  auto created = docker_cli(
      "create --name c1 --health-cmd 'test -f /tmp/ok' --health-interval 1s busybox "
      "sh -c 'touch /tmp/ok; echo hi; exec sleep 1000'");
  ASSERT_EQ(created.status, 0) << created.err;
  const auto started = docker_cli("start c1");
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(until_printed("inspect -f '{{.State.Health.Status}}' c1", "healthy\n"), "healthy\n")
      << task_state();
  const auto task = only_task();
  const fs::path log_dir = agent->agent().executor->log_dir(task.id);
  EXPECT_TRUE(wait_for_text(log_dir / "stdout.log", "hi\n")) << file_text(log_dir / "stdout.log");
  // The network double gave the task its one attachment.
  EXPECT_TRUE(agent->calls->has("net attach " + task.id.str())) << agent->calls->calls().size();

  const auto stopped = docker_cli("stop c1");
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  const auto waited = docker_cli("wait c1");
  EXPECT_EQ(waited.out, "143\n") << waited.err;
  EXPECT_EQ(waited.status, 0) << waited.err;

  const auto removed = docker_cli("rm c1");
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(until_listed("null\n"), "null\n");
  EXPECT_EQ(until_printed("ps -aq", ""), "");
}

TEST_F(DockerOnRealAgent, WaitPrintsTheContainersOwnExitCode) {
  const auto created = docker_cli("create --name c3 busybox sh -c 'exit 3'");
  ASSERT_EQ(created.status, 0) << created.err;
  const auto started = docker_cli("start c3");
  ASSERT_EQ(started.status, 0) << started.err;
  const auto waited = docker_cli("wait c3");
  EXPECT_EQ(waited.out, "3\n") << waited.err;
  EXPECT_EQ(waited.status, 0) << waited.err;
  const auto removed = docker_cli("rm c3");
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(until_listed("null\n"), "null\n");
}

// Seen from a container nothing of the host shows (pid 1 is the jail's init, whose root is closed
// to the container's processes; their own is the container's root), and `docker stop` leaves no
// process of the jail running, background children included.
TEST_F(DockerOnRealAgent, AContainerSeesOnlyItselfAndAStopEndsEveryProcess) {
  const auto created = docker_cli(
      "run -d --name c4 busybox sh -c 'echo $(tr \"\\\\0\" \" \" < /proc/1/cmdline); ls "
      "/proc/self/root; ls /proc/1/root 2>/dev/null || echo closed; "
      "mount -t proc proc /tmp 2>/dev/null || echo no-mount; "
      "sleep 1000 & sleep 1000 & exec sleep 1000'");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(until_printed("inspect -f '{{.State.Status}}' c4", "running\n"), "running\n");
  const auto task = only_task();
  const fs::path stdout_log = agent->agent().executor->log_dir(task.id) / "stdout.log";
  ASSERT_TRUE(wait_for_text(stdout_log, "no-mount\n")) << file_text(stdout_log);
  const auto listed = nlohmann::json::parse(ocijail({"list", "-f", "json"}).out);
  ASSERT_EQ(listed.size(), 1U);
  const auto state = nlohmann::json::parse(
      file_text(ocijail_root / listed[0].at("id").get<std::string>() / "state.json"));
  const fs::path rootfs = state.at("rootfs").get<std::string>();
  std::string listing;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(rootfs)) names.insert(e.path().filename().string());
  for (const auto& n : names) listing += n + "\n";
  EXPECT_EQ(file_text(stdout_log), "jail-init\n" + listing + "closed\nno-mount\n");

  const std::string init = std::to_string(state.at("init_pid").get<int>());
  const std::string pid_ns = fs::read_symlink(fs::path("/proc") / init / "ns/pid").string();
  EXPECT_EQ(testing::running_in_namespace(pid_ns).size(), 4U);  // init, main and two children

  const auto stopped = docker_cli("stop c4");
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(docker_cli("wait c4").out, "143\n");
  // Nothing but the jail's init, while the jail itself stays (its end takes the init too).
  const auto left = testing::running_in_namespace(pid_ns);
  EXPECT_TRUE(left.empty() || left == std::vector<std::string>{init})
      << ::testing::PrintToString(left);
  const auto removed = docker_cli("rm c4");
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(until_listed("null\n"), "null\n");
}

}  // namespace
}  // namespace hostsim::docker_cli_real_agent_test
