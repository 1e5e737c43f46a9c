// Three managers as real vornd processes, driven by the stock docker CLI: writes made through a
// follower are visible on it the moment the CLI returns, and a manager that joins a cluster
// with a long history becomes a voter only with a complete replica. Skipped without a docker CLI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "vorn-base/process/runner.hpp"
#include "vornd/testing/unix_http.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries the two directories in order, so a CLI in /usr/local/bin wins over one in /usr/bin. PATH
// is not consulted; with neither file executable the result is empty and SetUp skips the test.
std::optional<std::string> docker_binary() {
  for (const char* dir : {"/usr/local/bin", "/usr/bin"}) {
    const fs::path candidate = fs::path(dir) / "docker";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Strips only the end of the text. Tokens and ids printed by the CLI pass through here before they
// become an argument or part of a request path, where a trailing line feed would change them.
std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Counts line feeds, not lines: "a\nb\n" gives 2, and a last line without its line feed is not
// counted.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Takes the samples by value because it sorts them; the caller's order stays as it was.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, rounded half up. With 20 samples, p = 0.5 gives 9.5 + 0.5 = index 10 and p =
  // 0.99 gives 18.81 + 0.5, cut to index 19, the largest.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Tests call form first, which stores the join token that join needs, and stop_all last, as there
// is no TearDown. The skip in SetUp keeps the test bodies from running without a CLI, so docker()
// can dereference docker_ unchecked.
class ManagersDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    docker_ = docker_binary();
    if (!docker_) GTEST_SKIP() << "no docker CLI installed";
  }

  // docker against the node's engine API socket, with a configuration directory of its own.
  CommandOutput docker(const NodeDir& node, std::vector<std::string> args) {
    const fs::path config = node.base / "docker-config";
    fs::create_directories(config);
    // These are global options of the CLI, so they go in front of the subcommand.
    args.insert(args.begin(),
                {"--config", config.string(), "-H", "unix://" + node.socket.string()});
    CommandSpec spec(*docker_, std::move(args));
    spec.time_limit = std::chrono::seconds(120);
    return SystemRunner().run_sync(spec);
  }

  // m1 founds the cluster; the others join it as managers through the docker CLI.
  void form(const std::vector<std::string>& names) {
    // The first name has to be "m1": join looks the founding node up under that literal name.
    NodeDir& m1 = pc_.add(names.front());
    pc_.start(m1.name);
    ASSERT_TRUE(pc_.wait_for(m1.name, "NodeCA bootstrap endpoint listening", {}, 120s))
        << pc_.current(m1.name).stderr_text();
    ASSERT_TRUE(pc_.wait_serving(m1.name, 60s));
    auto token = docker(m1, {"swarm", "join-token", "-q", "manager"});
    ASSERT_TRUE(token.success()) << token.err;
    token_ = trim_line(token.out);
    for (std::size_t i = 1; i < names.size(); ++i) {
      pc_.add(names[i]);
      pc_.start(names[i]);
      ASSERT_TRUE(pc_.wait_serving(names[i], 120s)) << pc_.current(names[i]).stderr_text();
      // The index doubles as the promotion count to expect: joining the second name waits for 1
      // promotion, the third for 2.
      join(names[i], i);
    }
  }

  // Joins `name` through the first node and waits for its promotion (the `promoted`-th).
  void join(const std::string& name, std::size_t promoted) {
    const NodeDir& d = pc_.dir(name);
    const NodeDir& m1 = pc_.dir("m1");
    auto joined = docker(d, {"swarm", "join", "--token", token_, "--listen-addr", d.addr(),
                             "--advertise-addr", d.addr(), m1.addr()});
    ASSERT_TRUE(joined.success()) << joined.err;
    // The count covers m1's whole current run, so `promoted` is a running total that includes
    // earlier joins, and the message is looked for in m1's log only.
    ASSERT_TRUE(eventually_count("m1", "learner promoted to voter", promoted, 180s));
  }

  bool eventually_count(const std::string& name, const std::string& message, std::size_t n,
                        std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pc_.count(name, message) < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Signals every running node before waiting for the first, so that they shut down side by side.
  // The exit statuses are dropped: a node that stops badly does not fail the test here.
  void stop_all() {
    for (const auto& [name, _] : names_started()) {
      if (pc_.running(name)) pc_.sigterm(name);
    }
    for (const auto& [name, _] : names_started()) (void)pc_.wait_exit(name, 60s);
  }
  // Knows only the names m1 to m3; a node under another name would not be stopped by stop_all. The
  // int is a constant 0 that the callers ignore.
  std::vector<std::pair<std::string, int>> names_started() {
    std::vector<std::pair<std::string, int>> out;
    for (const char* n : {"m1", "m2", "m3"}) {
      if (pc_.run_count(n) > 0) out.emplace_back(n, 0);
    }
    return out;
  }

  ProcessCluster pc_;
  std::optional<std::string> docker_;
  std::string token_;
};

TEST_F(ManagersDocker, WritesThroughAFollowerAreVisibleThereAtOnce) {
  form({"m1", "m2", "m3"});
  // A failed ASSERT inside form returns from form alone, so the test has to look for the failure
  // itself before using the nodes.
  if (HasFatalFailure()) return;
  const NodeDir& follower = pc_.dir("m2");
  const NodeDir& other = pc_.dir("m3");
  const fs::path payload = follower.base / "payload";
  std::ofstream(payload) << "read-your-writes";

  std::vector<double> visible_ms;
  for (int n = 1; n <= 20; ++n) {
    const std::string name = "s" + std::to_string(n);
    auto created = docker(follower, {"secret", "create", name, payload.string()});
    ASSERT_TRUE(created.success()) << created.err;
    // The clock starts once the create has returned and keeps running through the inspect below,
    // so each sample includes that CLI call.
    const auto at = std::chrono::steady_clock::now();
    auto shown = docker(follower, {"secret", "inspect", name});
    // Inspected once, with no retry: the secret must already be readable on the follower that took
    // the write.
    EXPECT_TRUE(shown.success()) << name << ": " << shown.err;
    // The same write on the other follower, polled over its engine API.
    const std::string id = trim_line(created.out);
    for (;;) {
      if (daemon::testing::http(other.socket, "GET", "/secrets/" + id).status == 200) break;
      ASSERT_LT(std::chrono::steady_clock::now() - at, 30s) << name << " never reached m3";
      std::this_thread::sleep_for(1ms);
    }
    visible_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
  }

  // Each update reads the node's version on the follower: a stale read is a sequence conflict.
  auto self = docker(follower, {"node", "inspect", "-f", "{{.ID}}", "self"});
  ASSERT_TRUE(self.success()) << self.err;
  const std::string node_id = trim_line(self.out);
  // Every round adds a different key, k1 to k20, so the final count of 20 also shows that no
  // update overwrote another's label.
  for (int n = 1; n <= 20; ++n) {
    auto updated = docker(
        follower, {"node", "update", "--label-add", "k" + std::to_string(n) + "=v", node_id});
    EXPECT_TRUE(updated.success()) << "update " << n << ": " << updated.err;
  }
  auto labels = docker(follower, {"node", "inspect", "-f", "{{len .Spec.Labels}}", node_id});
  ASSERT_TRUE(labels.success()) << labels.err;
  EXPECT_EQ(trim_line(labels.out), "20");
  std::printf(
      "create on m2 -> visible on m3 (after the CLI returned on m2): p50 %.1f ms, p99 %.1f "
      "ms over %zu writes (sanitizer build, shared machine)\n",
      percentile(visible_ms, 0.5), percentile(visible_ms, 0.99), visible_ms.size());
  stop_all();
}

TEST_F(ManagersDocker, AManagerJoiningALongHistoryVotesOnlyWithACompleteReplica) {
  form({"m1", "m2"});
  if (HasFatalFailure()) return;
  const NodeDir& m1 = pc_.dir("m1");
  // 10,000 entries: secrets and a few services, written by 16 clients over the engine API.
  constexpr int kEntries = 10'000;
  constexpr int kServices = 100;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 16; ++w) {
    writers.emplace_back([&] {
      // The shared counter hands each number to exactly one writer. A writer stops at the first
      // number past the end, so `next` finishes at 10,016 with 16 writers.
      for (int n = next++; n < kEntries; n = next++) {
        std::string body;
        std::string target;
        // Numbers 0 to 99 become services with zero replicas, which ask for no tasks; 100 to 9,999
        // become secrets. The number in the name keeps the names distinct.
        if (n < kServices) {
          target = "/services/create";
          body =
              R"({"Name":"svc)" + std::to_string(n) +
              R"(","TaskTemplate":{"ContainerSpec":{"Image":"busybox","Command":["sleep","1d"]}},"Mode":{"Replicated":{"Replicas":0}}})";
        } else {
          target = "/secrets/create";
          body = R"({"Name":"bulk)" + std::to_string(n) + R"(","Data":"dmFsdWU="})";
        }
        // Failures are only counted on the writer threads; the assertion follows on the test's
        // thread once all have been joined.
        if (daemon::testing::http(m1.socket, "POST", target, body).status != 201) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(failed.load(), 0);

  NodeDir& m3 = pc_.add("m3");
  pc_.start("m3");
  ASSERT_TRUE(pc_.wait_serving("m3", 120s)) << pc_.current("m3").stderr_text();
  const auto began = std::chrono::steady_clock::now();
  // The second promotion in m1's log, since form already waited for that of m2.
  join("m3", 2);
  if (HasFatalFailure()) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // At the moment of its promotion the new voter holds everything the leader holds.
  auto theirs = docker(m3, {"secret", "ls", "-q"});
  auto ours = docker(m1, {"secret", "ls", "-q"});
  ASSERT_TRUE(theirs.success()) << theirs.err;
  ASSERT_TRUE(ours.success()) << ours.err;
  // Pins the leader's own count at 10,000 - 100 = 9,900, so the comparison below cannot pass with
  // both lists equally short.
  EXPECT_EQ(line_count(ours.out), static_cast<std::size_t>(kEntries - kServices));
  EXPECT_EQ(line_count(theirs.out), line_count(ours.out));
  std::printf(
      "m3 joined %d entries and was promoted after %.1f s (%.0f entries/s; sanitizer "
      "build, shared machine)\n",
      kEntries, seconds, kEntries / seconds);
  stop_all();
}

}  // namespace
}  // namespace vorn::e2e
