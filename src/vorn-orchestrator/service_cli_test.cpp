// The stock docker CLI against the real routes over a single-node manager that runs the real
// orchestration loops, with two doubles in place of the scheduler and the node agent: an assigner
// that places every pending task on the manager's node, and the backend's agent double that moves
// assigned tasks to their desired state. Skipped when no docker CLI is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn-api/routes.hpp"
#include "vorn-api/server.hpp"
#include "vorn-api/state.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/log_capture.hpp"
#include "vorn-base/runner.hpp"
#include "vorn-orchestrator/jobs.hpp"
#include "vorn-orchestrator/orchestrator.hpp"

namespace vorn::orchestrator {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Tries the two directories in order, so a CLI in /usr/local/bin wins; PATH is not consulted. An
// empty result makes SetUp skip the test.
std::optional<std::string> installed_docker_cli() {
  for (const char* dir : {"/usr/local/bin", "/usr/bin"}) {
    const fs::path candidate = fs::path(dir) / "docker";
    if (fs::exists(candidate)) return candidate.string();
  }
  return std::nullopt;
}

// Places every pending task that has no node on `node`, as the scheduler would, polling the store
// from a thread of its own until stopped.
class AssignerDouble {
 public:
  // The thread starts in the initializer list and reads stop_ and most_live_ at once, so thread_
  // has to stay the last member declared: members are built in declaration order.
  AssignerDouble(backend::testing::SingleManager& manager, core::Id node)
      : manager_(manager), node_(std::move(node)), thread_([this] { run(); }) {}
  // The loop sees the flag after its current look and sleep. Joining here ensures that it no
  // longer uses manager_, which is held by reference, once the destructor returns.
  ~AssignerDouble() {
    stop_ = true;
    thread_.join();
  }
  // The running thread holds `this`, so the object must stay at one address.
  AssignerDouble(const AssignerDouble&) = delete;
  AssignerDouble& operator=(const AssignerDouble&) = delete;

  // The most live runs (placed, not ended) any look saw at once.
  std::size_t most_live() const { return most_live_; }

 private:
  void run() {
    while (!stop_) {
      std::vector<core::StoreAction> actions;
      // One view serves both the count and the placements. Runs placed in this look are therefore
      // first counted in the next one.
      const auto tasks = manager_.store().view().tasks();
      const auto live = static_cast<std::size_t>(
          std::count_if(tasks.begin(), tasks.end(), [](const cluster::Shared<core::Task>& t) {
            return t->node_id && !core::is_terminal(t->status.state);
          }));
      // A separate load and store are enough because this thread is the sole writer; the atomic is
      // there for the test thread's reads.
      most_live_ = std::max<std::size_t>(most_live_, live);
      for (const auto& task : tasks) {
        if (task->status.state != core::TaskState::Pending || task->node_id) continue;
        core::Task placed = *task;
        placed.node_id = node_;
        placed.status.state = core::TaskState::Assigned;
        placed.status.message = "scheduler assigned task to node";
        placed.status.timestamp = Timestamp::now();
        actions.push_back(core::StoreAction::update(core::StoreObject{std::move(placed)}));
      }
      if (!actions.empty()) {
        try {
          manager_.propose(std::move(actions));
        } catch (const std::exception&) {
          // Raced another writer: the next look decides again from the store.
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  backend::testing::SingleManager& manager_;
  core::Id node_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_live_{0};
  std::thread thread_;
};

class ServiceCli : public ::testing::Test {
 protected:
  // A skip returns before anything is started, leaving served_, agent_ and loops_ empty. gtest
  // still calls TearDown then, which is why it checks them.
  void SetUp() override {
    docker_ = installed_docker_cli();
    if (!docker_) GTEST_SKIP() << "no docker CLI installed (looked in /usr/local/bin, /usr/bin)";
    // An empty configuration directory, passed with --config, keeps the CLI from picking up the
    // user's own contexts and settings.
    fs::create_directories(dir_.path() / "docker-config");
    api::VersionInfo version{"test", "1.43", "1.24", "", "freebsd", "amd64", "14.1", ""};
    api::ApiState state(std::move(version), api::SystemInfo{}, api::SwarmInfo{});
    served_ = asio::co_spawn(
        m_.rt().executor(),
        api::serve_unix(socket_,
                        api::routes::router(std::move(state).with_backend(m_.shared_backend())),
                        stop_.cancelled()),
        asio::use_future);
    // Waits up to 5 s (500 times 10 ms) for the socket file. Running out of time is not reported
    // here; the first docker command would fail instead.
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    backend::testing::DoublesOptions agent = backend::testing::without_orchestrator();
    // The exit code is read once, here, so setting it in a test body would have no effect.
    agent.exit_code = exit_code_;
    agent_.emplace(m_, agent);
    loops_.emplace(Orchestrator::spawn_with_config(OrchestratorConfig{}, m_.store(), loops_stop_,
                                                   m_.rt().executor()));
  }

  // Stops things in the reverse order of SetUp: loops, agent double, server. Each token is
  // cancelled before its wait, since the loops and the server run until told to stop. wait() is
  // used instead of get() so that an exception stored in the future is not rethrown here.
  void TearDown() override {
    if (loops_) {
      loops_stop_.cancel();
      backend::testing::run_on(m_.rt(), Orchestrator::join(std::move(*loops_)));
    }
    agent_.reset();
    if (served_.valid()) {
      stop_.cancel();
      served_.wait();
    }
  }

  CommandOutput docker(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", (dir_.path() / "docker-config").string(), "-H",
                               "unix://" + socket_.string()});
    CommandSpec spec(*docker_, std::move(args));
    spec.time_limit = std::chrono::seconds(90);
    return SystemRunner().run_sync(spec);
  }

  // Set before SetUp: every running task then exits with it.
  std::optional<std::int64_t> exit_code_;
  // Declared ahead of the manager so that it is built first and destroyed last, covering what is
  // logged in between.
  logging::ScopedCapture capture_{"info"};
  backend::testing::SingleManager m_;
  std::optional<backend::testing::ClusterDoubles> agent_;
  // Must follow m_: its thread starts with the fixture, even before SetUp, and is joined before
  // the manager is destroyed.
  AssignerDouble assigner_{m_, m_.node_id()};
  backend::testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  fs::path socket_ = dir_.path() / "api.sock";
  CancellationToken stop_;
  CancellationToken loops_stop_;
  std::future<void> served_;
  std::optional<Orchestrator> loops_;
  std::optional<std::string> docker_;
};

// With no -d the command returns after the CLI has seen convergence, so the store is checked
// straight away without polling.
TEST_F(ServiceCli, ACreateWithoutDetachWaitsUntilTheServiceConverged) {
  const auto out = docker({"service", "create", "--no-resolve-image", "--endpoint-mode", "dnsrr",
                           "--replicas", "3", "--name", "web", "busybox", "sleep", "1d"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // The CLI prints the new service's id first and names it so once it has converged.
  const std::string id = out.out.substr(0, out.out.find('\n'));
  ASSERT_TRUE(m_.store().view().service(core::Id::checked(id))) << out.out;
  EXPECT_NE(out.out.find("verify: Service " + id + " converged"), std::string::npos) << out.out;
  // Three running tasks in slots 1 to 3, one each.
  std::vector<std::uint64_t> slots;
  // Looks at every task in the store, not just this service's, so a surplus or replacement task
  // would also fail the comparison of slots.
  for (const auto& task : m_.store().view().tasks()) {
    EXPECT_EQ(task->status.state, core::TaskState::Running) << task->id.str();
    slots.push_back(task->slot);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::uint64_t>{1, 2, 3}));
}

class JobCli : public ServiceCli {
 protected:
  // gtest constructs the fixture before calling SetUp, so the code is in place when the agent
  // double is created.
  JobCli() { exit_code_ = 0; }

  // Finds the service and its tasks in the same view. An unknown name gives an empty list, which
  // the callers' checks on slots or size then reject.
  std::vector<cluster::Shared<core::Task>> runs_of(const std::string& name) {
    const cluster::StoreView view = m_.store().view();
    const auto service = view.service_by_name(name);
    if (!service) return {};
    return view.tasks_of(service->id);
  }
  // Counts over the whole capture, so a job that has finished twice gives 2. The field is matched
  // as text.
  std::size_t completions(std::size_t units) {
    return capture_.count({.target = std::string(kJobsTarget),
                           .message = "job completed",
                           .fields = {{"units", std::to_string(units)}}});
  }
  // Waits until `done` holds, at most 60 s.
  template <class Done>
  bool wait_for(Done done) {
    // `done` is evaluated once more after the loop, so it must be free of side effects.
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  }
};

TEST_F(JobCli, AReplicatedJobRunsItsCompletionsWithinItsLimitAndAgainWhenForced) {
  auto out = docker({"service", "create", "-d", "--no-resolve-image", "--endpoint-mode", "dnsrr",
                     "--mode", "replicated-job", "--replicas", "5", "--max-concurrent", "2",
                     "--name", "j", "busybox", "true"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // -d returns before the job has run, so its end is awaited through the log line.
  ASSERT_TRUE(wait_for([&] { return completions(5) == 1; })) << "no \"job completed\"";
  std::vector<std::uint64_t> slots;
  for (const auto& task : runs_of("j")) {
    EXPECT_EQ(task->status.state, core::TaskState::Complete) << task->id.str();
    slots.push_back(task->slot);
  }
  std::sort(slots.begin(), slots.end());
  // Each completion has a slot of its own, 1 to 5, although at most two are live together.
  EXPECT_EQ(slots, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_LE(assigner_.most_live(), 2U);

  out = docker({"service", "update", "-d", "--force", "j"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  ASSERT_TRUE(wait_for([&] { return completions(5) == 2; })) << "no second \"job completed\"";
  std::size_t complete = 0;
  for (const auto& task : runs_of("j")) complete += task->status.state == core::TaskState::Complete;
  // The first five tasks stay in the store after the forced update, so the total is 5 + 5.
  EXPECT_EQ(complete, 10U) << "five more runs";
  // The peak is kept since the fixture was built, so this bound covers both rounds.
  EXPECT_LE(assigner_.most_live(), 2U);
}

TEST_F(JobCli, AGlobalJobRunsOnceOnTheNode) {
  const auto out = docker({"service", "create", "-d", "--no-resolve-image", "--endpoint-mode",
                           "dnsrr", "--mode", "global-job", "--name", "g", "busybox", "true"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // A single node makes one unit, hence completions(1).
  ASSERT_TRUE(wait_for([&] { return completions(1) == 1; })) << "no \"job completed\"";
  const auto runs = runs_of("g");
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0]->status.state, core::TaskState::Complete);
  EXPECT_EQ(runs[0]->node_id, m_.node_id());
}

}  // namespace
}  // namespace vorn::orchestrator
