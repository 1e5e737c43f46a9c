// The stock docker CLI against the real routes over this backend, a single-node store and the
// orchestrator, agent and reaper doubles: a container's life and its events as docker shows
// them. Skipped when no docker CLI is installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-backend/testing/stock_cli.hpp"
#include "vorn-base/process/runner.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;

// Strips trailing newlines and spaces, so that an answer such as "c1\n" can be compared whole with
// "c1". An empty string stays empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Members are built in the order declared, so the store exists before the doubles that work over
// it. When SetUp skips, the test body does not run but TearDown still does, which is why it must
// cope with no CLI and no events process.
class ContainerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto docker = installed_program("docker");
    if (!docker) GTEST_SKIP() << "no docker CLI installed (looked in /usr/local/bin, /usr/bin)";
    cli_.emplace(m_, dir_.path(), *docker);
  }

  void TearDown() override {
    // The pid is still -1 when no events process was started, and kill(-1, ...) would signal every
    // process this user may signal.
    if (events_pid_ > 0) {
      ::kill(events_pid_, SIGKILL);
      ::waitpid(events_pid_, nullptr, 0);
    }
    cli_.reset();
  }

  CommandOutput docker(std::vector<std::string> args) { return cli_->run(std::move(args)); }

  // `docker events` in the background, its output into a file.
  void start_events(const std::vector<std::string>& args) {
    // The vector is complete before the fork. The program's path goes first because it serves both
    // as the file to execute and as argv[0].
    std::vector<std::string> argv = cli_->args_of(args);
    argv.insert(argv.begin(), cli_->program());
    const std::string out = (dir_.path() / "events").string();
    events_pid_ = ::fork();
    if (events_pid_ == 0) {
      // The child writes straight into the file as its standard output, so the test can read the
      // events while the command is still running.
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      // execv finds the end of the arguments by this null pointer. The other pointers refer to the
      // strings in `argv`, which must not change before the call.
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }

  std::vector<std::string> event_lines() {
    // Reads the whole file again on each call. A file that is not there yet gives no lines.
    std::ifstream in(dir_.path() / "events");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  SingleManager m_;
  // Every container here ends with exit code 3, the number `docker wait` and the die event are
  // checked for below.
  ClusterDoubles doubles_{m_, exiting_with(3)};
  TempDir dir_;
  std::optional<StockCli> cli_;
  pid_t events_pid_ = -1;
};

TEST_F(ContainerCli, CreateStartWaitListRemoveAndTheirEvents) {
  start_events(
      {"events", "--format", "{{.Type}} {{.Action}} {{index .Actor.Attributes \"exitCode\"}}"});
  // The stream subscribes once the CLI has connected.
  std::this_thread::sleep_for(1500ms);

  auto out = docker({"create", "--name", "c1", "busybox", "true"});
  ASSERT_TRUE(out.success()) << out.err;
  const std::string id = trimmed(out.out);
  // The id answered is the task's, not the 64 digits a docker engine gives.
  EXPECT_EQ(id.size(), 25U) << out.out;
  out = docker({"start", "c1"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "c1");
  out = docker({"wait", "c1"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "3");
  out = docker({"ps", "-a"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_NE(out.out.find("c1"), std::string::npos) << out.out;
  // `docker ps` cuts ids to their first 12 characters.
  EXPECT_NE(out.out.find(id.substr(0, 12)), std::string::npos) << out.out;
  out = docker({"rm", "c1"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "c1");

  std::vector<std::string> lines;
  // Events reach the file from another process, so the lines are polled for: 100 rounds of 100 ms,
  // about 10 s at most.
  for (int i = 0; i < 100; ++i) {
    lines = event_lines();
    if (lines.size() >= 4) break;
    std::this_thread::sleep_for(100ms);
  }
  // Only the die event carries an exit code. For the others the template prints an empty string,
  // which leaves the space at the end of the line.
  EXPECT_EQ(lines, (std::vector<std::string>{"container create ", "container start ",
                                             "container die 3", "container destroy "}));
}

}  // namespace
}  // namespace vorn::backend
