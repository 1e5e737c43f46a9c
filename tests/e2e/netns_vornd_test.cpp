// vornd inside a simulated host with real networking: its node-local network is made in the
// host's own namespace (the kernel shows the bridge's gateway address), a restart adopts the
// bridge, and a corrupt address plan stops the start with its cause.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "netns_host.hpp"
#include "vorn-base/testing/free_ports.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNetnsVornd = VORN_TEST_VORND_BIN;

struct NetnsVornd : ::testing::Test {
  fs::path base;
  std::optional<NetnsSwitch> sw;
  std::optional<NetnsHost> host;
  fs::path state, config;
  std::vector<e2e::Run> runs;

  void SetUp() override {
    if (!can_make_netns()) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)";
    runs.reserve(8);  // the tests hold references to their runs
    std::string tmpl = (fs::temp_directory_path() / "vorn-netns-vornd-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    sw.emplace(base);
    host.emplace(base, "n1", *sw, "192.0.2.11/24");
    state = base / "state";
    const auto root =
        host->tool("/sbin/zfs", {"create", "-o", "mountpoint=" + state.string(), "zroot/vorn"});
    ASSERT_EQ(root.exit_code, 0) << root.err;
    config = base / "vornd.toml";
    const std::string addr = "127.0.0.1:" + std::to_string(vorn::testing::reserve_ports());
    std::ofstream(config) << "socket_path = \"" << (base / "vorn.sock").string()
                          << "\"\nstate_dir = \"" << state.string()
                          << "\"\nnode_name = \"n1\"\nlisten_addr = \"" << addr
                          << "\"\nadvertise_addr = \"" << addr << "\"\n";
  }
  void TearDown() override {
    for (auto& run : runs) {
      if (!run.status && run.pid > 0) {
        ::kill(run.pid, SIGKILL);
        ::waitpid(run.pid, nullptr, 0);
      }
    }
    host.reset();
    sw.reset();
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }

  e2e::Run& start() {
    e2e::Run run;
    run.out = base / ("out" + std::to_string(runs.size()));
    run.err = base / ("err" + std::to_string(runs.size()));
    run.pid = host->spawn({kNetnsVornd, "--config", config.string(), "--log-format", "json"},
                          run.out, run.err);
    runs.push_back(run);
    return runs.back();
  }
  // The run's exit status, waiting at most `limit`.
  std::optional<int> wait_exit(e2e::Run& run, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run.status;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // Until the engine API answers (the signal handlers are set by then).
  bool wait_serving(e2e::Run& run, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !run.status) {
      if (http(base / "vorn.sock", "GET", "/_ping").first == 200) return true;
      int status = 0;
      if (::waitpid(run.pid, &status, WNOHANG) == run.pid) run.status = status;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::optional<Json> wait_for(e2e::Run& run, const std::string& message, const Fields& fields,
                               std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& event : run.events()) {
        if (event_matches(event, message, fields)) return event;
      }
      int status = 0;
      if (!run.status && ::waitpid(run.pid, &status, WNOHANG) == run.pid) run.status = status;
      if (run.status) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
};

TEST_F(NetnsVornd, TheNodeLocalNetworkIsMadeInTheHostsNamespaceAndAdoptedOnRestart) {
  const Fields ready{{"network", "vorn"},
                     {"bridge", "vorn0"},
                     {"subnet", "10.88.0.0/24"},
                     {"gateway", "10.88.0.1"},
                     {"pf_mode", "check"}};
  e2e::Run& first = start();
  ASSERT_TRUE(wait_for(first, "node-local network ready", ready))
      << first.stderr_text() << host->ctl({"log"}).out;
  const auto addresses = host->exec({"/usr/sbin/ip", "-o", "-4", "addr", "show"});
  EXPECT_NE(addresses.out.find("10.88.0.1/24"), std::string::npos) << addresses.out;
  const auto machine =
      SystemRunner().run_sync(CommandSpec("/usr/sbin/ip", {"-o", "-4", "addr", "show"}));
  EXPECT_EQ(machine.out.find("10.88.0.1/24"), std::string::npos) << "the machine's own links";
  ASSERT_EQ(host->ctl({"log", "--clear"}).exit_code, 0);
  ASSERT_TRUE(wait_serving(first)) << first.stderr_text();
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first, 60s), 0) << first.stderr_text();

  e2e::Run& second = start();
  ASSERT_TRUE(wait_for(second, "node-local network ready", ready)) << second.stderr_text();
  const std::string commands = host->ctl({"log"}).out;
  EXPECT_EQ(commands.find("bridge create"), std::string::npos) << commands;
  EXPECT_NE(commands.find("ifconfig vorn0"), std::string::npos) << commands;
  ASSERT_TRUE(wait_serving(second)) << second.stderr_text();
  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(wait_exit(second, 60s), 0) << second.stderr_text();

  std::ofstream(state / "net" / "vorn.json", std::ios::trunc) << "{";
  e2e::Run& third = start();
  EXPECT_EQ(wait_exit(third, 60s), 1) << third.stderr_text();
  const std::string all = third.stderr_text() + "\n" + [&] {
    std::string out;
    for (const auto& e : third.events()) out += e.dump() + "\n";
    return out;
  }();
  EXPECT_NE(all.find("failed to open the node-local network manager"), std::string::npos) << all;
  EXPECT_NE(all.find("corrupt IPAM state file " + (state / "net" / "vorn.json").string()),
            std::string::npos)
      << all;
}

}  // namespace
}  // namespace vorn::e2e
