// The stock docker CLI against the real routes over a single-node manager that runs the real
// orchestration loops, with two doubles in place of the scheduler and the node agent: an assigner
// that places every pending task on the manager's node, and the backend's agent double that moves
// assigned tasks to their desired state and fails every task of the image "busybox:broken".
// Skipped when no docker CLI is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-backend/testing/stock_cli.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-orchestrator/jobs.hpp"
#include "vorn-orchestrator/orchestrator.hpp"
#include "vorn-orchestrator/restart.hpp"
#include "vorn-orchestrator/update.hpp"

namespace vorn::orchestrator {
namespace {

namespace fs = std::filesystem;
using logging::Level;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The image whose tasks the agent double fails before they start.
constexpr std::string_view kBrokenImage = "busybox:broken";

// Places every pending task that has no node on `node`, and confirms a pending task that arrives
// with its node (a global service's), as the scheduler would, polling the store from a thread of
// its own until stopped.
class AssignerDouble {
 public:
  // Polling begins at once, inside the constructor. The manager is held by reference and must
  // outlive this object.
  AssignerDouble(backend::testing::SingleManager& manager, core::Id node)
      : manager_(manager), node_(std::move(node)), thread_([this] { run(); }) {}
  // The flag is set before the join, otherwise `run` would never leave its loop. The wait is at
  // most the current pass and its sleep.
  ~AssignerDouble() {
    stop_ = true;
    thread_.join();
  }
  // The thread works on `this`, so a copy would share neither the thread nor the stop flag it
  // watches.
  AssignerDouble(const AssignerDouble&) = delete;
  AssignerDouble& operator=(const AssignerDouble&) = delete;

  // The most live runs (placed, not ended) any look saw at once.
  std::size_t most_live() const { return most_live_; }

 private:
  // One pass reads the tasks, records how many are live, moves the pending ones to Assigned in a
  // single proposal and sleeps. It keeps no memory of what it placed: the store alone decides what
  // is left to do.
  void run() {
    while (!stop_) {
      std::vector<core::StoreAction> actions;
      const auto tasks = manager_.store().view().tasks();
      // Counted before this pass places anything, so a task placed now counts from the next look
      // on. A pending task that already has its node counts as live.
      const auto live = static_cast<std::size_t>(
          std::count_if(tasks.begin(), tasks.end(), [](const cluster::Shared<core::Task>& t) {
            return t->node_id && !core::is_terminal(t->status.state);
          }));
      // This thread is the sole writer, so a separate load and store lose no update; the atomic is
      // for the test thread that reads the peak.
      most_live_ = std::max<std::size_t>(most_live_, live);
      for (const auto& task : tasks) {
        if (task->status.state != core::TaskState::Pending) continue;
        // Stored tasks are shared, so the change is made on a copy and handed in as an update.
        core::Task placed = *task;
        if (!placed.node_id) placed.node_id = node_;
        placed.status.state = core::TaskState::Assigned;
        placed.status.message = "scheduler assigned task to node";
        placed.status.timestamp = Timestamp::now();
        actions.push_back(core::StoreAction::update(core::StoreObject{std::move(placed)}));
      }
      if (!actions.empty()) {
        // An exception that left the thread function would end the whole test program. Tasks that
        // are still Pending are picked up again after the sleep.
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
  // Declared last on purpose: members are initialised in this order, and the thread reads the
  // manager, the node, the stop flag and the peak as soon as it starts.
  std::thread thread_;
};

// Runs a service through its whole path: the CLI talks to the routes, the orchestration loops
// create tasks in the store, `assigner_` places them and `agent_` moves them on. The tests then
// observe the outcome in the store, in the CLI's output or in the captured log. The assigner
// already polls from construction, while the CLI, the agent and the loops start in SetUp.
class ServiceCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto docker = backend::testing::installed_program("docker");
    // The skip leaves SetUp here with `cli_`, `agent_` and `loops_` empty, a state TearDown has to
    // cope with because it runs all the same.
    if (!docker) GTEST_SKIP() << "no docker CLI installed (looked in /usr/local/bin, /usr/bin)";
    cli_.emplace(m_, dir_.path(), *docker);
    backend::testing::DoublesOptions agent = backend::testing::without_orchestrator();
    // Read once, here. A derived fixture that wants its tasks to exit has to set the value in its
    // constructor.
    agent.exit_code = exit_code_;
    agent.nonzero_exit_fails = true;
    agent.failing_image = std::string(kBrokenImage);
    agent_.emplace(m_, agent);
    // Started last, so the agent double is in place before the loops create their first task.
    loops_.emplace(Orchestrator::spawn_with_config(OrchestratorConfig{}, m_.store(), loops_stop_,
                                                   m_.rt().executor()));
  }

  void TearDown() override {
    // Empty when SetUp skipped the test; there is nothing to stop then.
    if (loops_) {
      // The cancel comes before the join, which would otherwise wait for loops that nobody told to
      // end.
      loops_stop_.cancel();
      backend::testing::run_on(m_.rt(), Orchestrator::join(std::move(*loops_)));
    }
    // Released after the loops have ended, so the agent is there for as long as they can still
    // change tasks.
    agent_.reset();
    cli_.reset();
  }

  // The 90 seconds bound a command that blocks, such as a create without `-d` that waits for
  // convergence.
  CommandOutput docker(std::vector<std::string> args) {
    return cli_->run(std::move(args), std::chrono::seconds(90));
  }

  // Includes ended tasks that are still stored, which the restart and job tests count. An unknown
  // service gives an empty list, so a wait can begin before the service exists.
  std::vector<cluster::Shared<core::Task>> tasks_named(const std::string& name) {
    const cluster::StoreView view = m_.store().view();
    const auto service = view.service_by_name(name);
    if (!service) return {};
    return view.tasks_of(service->id);
  }
  std::vector<cluster::Shared<core::Task>> in_state(const std::string& name,
                                                    core::TaskState state) {
    auto tasks = tasks_named(name);
    // Filters by the observed state, not the desired one: a task told to shut down stays in its
    // old state until the agent has acted.
    std::erase_if(tasks, [&](const auto& t) { return t->status.state != state; });
    return tasks;
  }
  // Sets make two moments comparable whatever order the store lists the tasks in.
  static std::set<std::string> ids_of(const std::vector<cluster::Shared<core::Task>>& tasks) {
    std::set<std::string> ids;
    for (const auto& task : tasks) ids.insert(task->id.str());
    return ids;
  }
  // Waits until `done` holds, at most 60 s.
  template <class Done>
  bool wait_for(Done done) {
    // 3000 looks with 20 ms between them make 60 s of waiting. `done` is called many times, and
    // once more for the result, so it must be repeatable.
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  }
  // The CLI's `service inspect --format` output, without its line end.
  std::string inspect(const std::string& name, const std::string& format) {
    const auto out = docker({"service", "inspect", "--format", format, name});
    // The error text takes the place of the value, so a failed comparison prints what the CLI
    // complained about.
    if (!out.success()) return "error: " + out.err;
    std::string text = out.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // `docker service ps` as the CLI lists it: each task's name and the first word of its current
  // state ("Failed", "Complete", ...), sorted; the CLI's "\_ " mark of an earlier task in the same
  // slot is left out.
  std::vector<std::string> service_ps(const std::string& name) {
    const auto out = docker({"service", "ps", "--format", "{{.Name}} {{.CurrentState}}", name});
    if (!out.success()) return {"error: " + out.err};
    std::vector<std::string> rows;
    std::istringstream lines(out.out);
    // A row such as " \_ flaky.1 Failed 2 seconds ago" loses its blanks and mark, then is cut at
    // the second space, leaving "flaky.1 Failed". Without a second space the whole row is kept.
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && line.front() == ' ') line.erase(0, 1);
      if (line.rfind("\\_ ", 0) == 0) line.erase(0, 3);
      const std::size_t name_end = line.find(' ');
      const std::size_t state_end = line.find(' ', name_end + 1);
      rows.push_back(line.substr(0, state_end));
    }
    // Sorted so that expectations do not depend on the order in which the CLI lists tasks.
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Counts from the start of the test and is never reset, so a repeated event shows up as a higher
  // total.
  std::size_t logged(std::string_view target, std::string message, Level level = Level::info) {
    return capture_.count(
        {.level = level, .target = std::string(target), .message = std::move(message)});
  }

  // Set before SetUp: every running task then exits with it.
  std::optional<std::int64_t> exit_code_;
  // Declared before the manager, so it also records the manager's start and is still there when
  // the manager is torn down.
  logging::ScopedCapture capture_{"info"};
  backend::testing::SingleManager m_;
  std::optional<backend::testing::ClusterDoubles> agent_;
  // Declared after `m_`, whose node id it needs, and so destroyed before it: the polling thread is
  // joined while the manager still exists.
  AssignerDouble assigner_{m_, m_.node_id()};
  backend::testing::TempDir dir_;
  std::optional<backend::testing::StockCli> cli_;
  CancellationToken loops_stop_;
  std::optional<Orchestrator> loops_;
};

TEST_F(ServiceCli, ACreateWithoutDetachWaitsUntilTheServiceConverged) {
  // Without `-d` the command returns after convergence, so the task states below are checked
  // without waiting. `--no-resolve-image` keeps the CLI from asking a registry for a digest, which
  // would make the test depend on the network.
  const auto out = docker({"service", "create", "--no-resolve-image", "--endpoint-mode", "dnsrr",
                           "--replicas", "3", "--name", "web", "busybox", "sleep", "1d"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // The CLI prints the new service's id first and names it so once it has converged.
  const std::string id = out.out.substr(0, out.out.find('\n'));
  ASSERT_TRUE(m_.store().view().service(core::Id::checked(id))) << out.out;
  EXPECT_NE(out.out.find("verify: Service " + id + " converged"), std::string::npos) << out.out;
  // Three running tasks in slots 1 to 3, one each.
  std::vector<std::uint64_t> slots;
  // Goes through the tasks of the whole store, so a surplus task would appear as an extra slot and
  // fail the comparison.
  for (const auto& task : m_.store().view().tasks()) {
    EXPECT_EQ(task->status.state, core::TaskState::Running) << task->id.str();
    slots.push_back(task->slot);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::uint64_t>{1, 2, 3}));
}

// The limit of 3 allows three tasks in all here: the first run and two restarts. The failure of
// the third is answered with the refusal that the test waits for.
TEST_F(ServiceCli, AFailingServiceIsRestartedUntilItsRestartBudgetIsSpent) {
  const auto out =
      docker({"service", "create", "-d", "--no-resolve-image", "--endpoint-mode", "dnsrr", "--name",
              "flaky", "--restart-condition", "on-failure", "--restart-max-attempts", "3",
              "--restart-delay", "100ms", std::string(kBrokenImage)});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // The supervisor's refusal of a fourth task is the point where the service has settled.
  ASSERT_TRUE(wait_for([&] {
    return capture_.count({.target = std::string(kRestartTarget),
                           .message = "task not restarted",
                           .fields = {{"reason", "max restart attempts reached"}}}) == 1;
  })) << "no refusal to restart";
  const auto tasks = tasks_named("flaky");
  // Ended tasks stay in the store beside their replacements, which makes the count of three
  // possible.
  EXPECT_EQ(tasks.size(), 3U);
  EXPECT_EQ(in_state("flaky", core::TaskState::Failed).size(), 3U);
  for (const auto& task : tasks) {
    EXPECT_EQ(task->slot, 1U) << "replaced in its own slot";
    EXPECT_EQ(task->status.err, "No such image: busybox:broken") << task->id.str();
  }
  // Two, not three: the first task came from the create and is no restart.
  EXPECT_EQ(logged(kRestartTarget, "restarting task in the same slot"), 2U);
  EXPECT_EQ(service_ps("flaky"),
            (std::vector<std::string>{"flaky.1 Failed", "flaky.1 Failed", "flaky.1 Failed"}));
}

TEST_F(ServiceCli, AGlobalServiceLeavesADrainedNodeAndComesBackWhenItIsActive) {
  auto out = docker({"service", "create", "-d", "--no-resolve-image", "--endpoint-mode", "dnsrr",
                     "--mode", "global", "--name", "g", "busybox", "sleep", "1d"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  ASSERT_TRUE(wait_for([&] { return in_state("g", core::TaskState::Running).size() == 1; }));
  const auto first = tasks_named("g");
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0]->node_id, m_.node_id());
  // A global service's task is bound to its node and not to a numbered slot, so the slot stays 0.
  EXPECT_EQ(first[0]->slot, 0U);

  out = docker({"node", "update", "--availability", "drain", m_.node_id().str()});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // Waits for the observed state, which the agent double reaches after the desired state has
  // changed.
  ASSERT_TRUE(wait_for([&] { return in_state("g", core::TaskState::Shutdown).size() == 1; }));
  const auto drained = tasks_named("g");
  ASSERT_EQ(drained.size(), 1U) << "no new task on a drained node";
  // The one task left is the original, stopped in place; a replacement would have another id.
  EXPECT_EQ(drained[0]->id, first[0]->id);
  EXPECT_EQ(drained[0]->desired_state, core::DesiredState::Shutdown);

  out = docker({"node", "update", "--availability", "active", m_.node_id().str()});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  ASSERT_TRUE(wait_for([&] { return in_state("g", core::TaskState::Running).size() == 1; }));
  const auto again = tasks_named("g");
  // The stopped task stays beside the new one, hence two tasks with one of them running.
  EXPECT_EQ(again.size(), 2U);
  EXPECT_EQ(ids_of(in_state("g", core::TaskState::Running)).count(first[0]->id.str()), 0U)
      << "a second task, not the stopped one";
}

// Rolling updates of "web"; its live tasks are also read through the API, with curl.
class UpdateCli : public ServiceCli {
 protected:
  // The CLI names the tag the service is created with.
  static constexpr std::string_view kFirstImage = "busybox:latest";

  // Looks for curl before the base fixture starts anything, so a skip leaves no loops behind.
  void SetUp() override {
    curl_ = backend::testing::installed_program("curl");
    if (!curl_) GTEST_SKIP() << "no curl installed (looked in /usr/local/bin, /usr/bin)";
    ServiceCli::SetUp();
  }
  // A failed request gives an empty string, which matches no pattern, so a caller that polls
  // simply tries again.
  std::string api_tasks() {
    CommandSpec spec(
        *curl_, {"-s", "--unix-socket", cli_->socket().string(), "http://localhost/v1.43/tasks"});
    spec.time_limit = std::chrono::seconds(30);
    const auto out = SystemRunner().run_sync(spec);
    return out.success() ? out.out : "";
  }
  // Joins state and message with a space, which is why the expected texts read "completed update
  // completed: ...".
  std::string update_status() {
    return inspect("web", "{{.UpdateStatus.State}} {{.UpdateStatus.Message}}");
  }
  std::set<std::string> running() { return ids_of(in_state("web", core::TaskState::Running)); }

  std::optional<std::string> curl_;
};

// The steps build on one another: the rollback needs the update before it, the failed update needs
// the restored spec to return to, and the resize needs three settled tasks. The 200 ms monitor
// times keep each round short.
TEST_F(UpdateCli, AnUpdateRollsEverySlotARollbackBringsThePreviousSpecBackAndLimitsResizeInPlace) {
  auto out = docker({"service", "create", "-d", "--no-resolve-image", "--endpoint-mode", "dnsrr",
                     "--replicas", "3", "--update-monitor", "200ms", "--rollback-monitor", "200ms",
                     "--name", "web", "busybox", "sleep", "1d"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  ASSERT_TRUE(wait_for([&] { return running().size() == 3; }));
  // Kept for comparison: after the update no running task may bear one of these ids.
  const auto created = running();

  out = docker({"service", "update", "-d", "--no-resolve-image", "--image", "busybox:1.36", "web"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  ASSERT_TRUE(wait_for([&] {
    return update_status() == "completed update completed: 3 slots updated";
  })) << update_status();
  // The finished update and the running state are awaited separately, because the ids are read
  // right after and three tasks must be up by then.
  ASSERT_TRUE(wait_for([&] { return running().size() == 3; }));
  const auto updated = running();
  for (const auto& id : updated) EXPECT_EQ(created.count(id), 0U) << "a new task: " << id;
  for (const auto& task : in_state("web", core::TaskState::Running)) {
    EXPECT_EQ(task->spec.container.image, "busybox:1.36");
  }

  out = docker({"service", "rollback", "-d", "web"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  ASSERT_TRUE(wait_for([&] {
    return update_status() == "rollback_completed rollback completed: 3 slots rolled back";
  })) << update_status();
  // The service was created with plain "busybox", but its stored spec carries the tag the CLI
  // added, so that is the image a rollback returns to.
  EXPECT_EQ(inspect("web", "{{.Spec.TaskTemplate.ContainerSpec.Image}}"), kFirstImage);

  // A replacement the agent fails turns the update back.
  out = docker({"service", "update", "-d", "--no-resolve-image", "--image",
                std::string(kBrokenImage), "--update-failure-action", "rollback", "web"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // The final status has the same text as after the manual rollback above, so it could not tell
  // the two apart. The warning in the log is therefore awaited first as the sign that a new
  // rollback began.
  ASSERT_TRUE(wait_for([&] {
    return logged(kUpdateTarget, "update failed; rolling back to the previous spec",
                  logging::Level::warn) == 1;
  })) << "no automatic rollback";
  ASSERT_TRUE(wait_for([&] {
    return update_status() == "rollback_completed rollback completed: 3 slots rolled back";
  })) << update_status();
  EXPECT_EQ(inspect("web", "{{.Spec.TaskTemplate.ContainerSpec.Image}}"), kFirstImage);
  ASSERT_TRUE(wait_for([&] { return running().size() == 3; }));
  // The spec may be back while a task still runs the other image, so the tasks are checked as
  // well.
  for (const auto& task : in_state("web", core::TaskState::Running)) {
    EXPECT_EQ(task->spec.container.image, kFirstImage) << task->id.str();
  }

  // A changed limit reaches the live tasks without replacing them, on a node that enforces
  // limits (its resource accounting is on).
  {
    // Works on a copy of the stored node and adds a description if there is none, since the flag
    // lives inside it.
    core::Node node = *m_.store().view().node(m_.node_id());
    if (!node.description) node.description = core::NodeDescription{};
    node.description->racct_enabled = true;
    m_.propose({core::StoreAction::update(core::StoreObject{std::move(node)})});
  }
  // Taken after the rollback has settled; any replacement from here on would change this set.
  const auto before = running();
  out = docker({"service", "update", "-d", "--no-resolve-image", "--limit-memory", "64M", "web"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // 64M is 64 * 1024 * 1024 = 67108864 bytes, the form in which the API reports it.
  const std::regex limit(R"re("MemoryBytes"\s*:\s*67108864)re");
  const auto resized = [&] {
    // Needs a name of its own: the regex iterators point into this string, and a temporary would
    // be gone before they are read.
    const std::string body = api_tasks();
    return std::distance(std::sregex_iterator(body.begin(), body.end(), limit),
                         std::sregex_iterator()) == 3;
  };
  ASSERT_TRUE(wait_for(resized)) << api_tasks();
  EXPECT_EQ(running(), before) << "the same tasks, resized in place";
}

// For jobs, whose tasks have to end by themselves to count as completed.
class JobCli : public ServiceCli {
 protected:
  // Set in the constructor because SetUp copies the value into the agent's options; later would
  // have no effect.
  JobCli() { exit_code_ = 0; }

  // Matches the number of units as well as the message, so the completion of a job of another size
  // is not counted.
  std::size_t completions(std::size_t units) {
    return capture_.count({.target = std::string(kJobsTarget),
                           .message = "job completed",
                           .fields = {{"units", std::to_string(units)}}});
  }
};

TEST_F(JobCli, AReplicatedJobRunsItsCompletionsWithinItsLimitAndAgainWhenForced) {
  auto out = docker({"service", "create", "-d", "--no-resolve-image", "--endpoint-mode", "dnsrr",
                     "--mode", "replicated-job", "--replicas", "5", "--max-concurrent", "2",
                     "--name", "j", "busybox", "true"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // The log line marks the end of the whole job, so the tasks below are read after the last one
  // has finished.
  ASSERT_TRUE(wait_for([&] { return completions(5) == 1; })) << "no \"job completed\"";
  std::vector<std::uint64_t> slots;
  for (const auto& task : tasks_named("j")) {
    EXPECT_EQ(task->status.state, core::TaskState::Complete) << task->id.str();
    slots.push_back(task->slot);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // The engine API numbers a job's completions from 0, and the CLI names a task without a slot
  // number by its node.
  std::vector<std::string> listed{"j." + m_.node_id().str() + " Complete", "j.1 Complete",
                                  "j.2 Complete", "j.3 Complete", "j.4 Complete"};
  // The node id can sort before or after the digits, so the expected rows are sorted just like the
  // actual ones.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(service_ps("j"), listed);
  // The assigner sees every placement, so its peak shows whether more than `--max-concurrent` runs
  // were live at one look.
  EXPECT_LE(assigner_.most_live(), 2U);

  // Nothing in the job's settings changes; `--force` alone asks for another round.
  out = docker({"service", "update", "-d", "--force", "j"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // The count includes the first round, so the second completion brings it to 2.
  ASSERT_TRUE(wait_for([&] { return completions(5) == 2; })) << "no second \"job completed\"";
  std::size_t complete = 0;
  for (const auto& task : tasks_named("j"))
    complete += task->status.state == core::TaskState::Complete;
  // The runs of the first round are still stored: 5 + 5 = 10.
  EXPECT_EQ(complete, 10U) << "five more runs";
  // The peak is never reset, so this covers both rounds.
  EXPECT_LE(assigner_.most_live(), 2U);
}

TEST_F(JobCli, AGlobalJobRunsOnceOnTheNode) {
  const auto out = docker({"service", "create", "-d", "--no-resolve-image", "--endpoint-mode",
                           "dnsrr", "--mode", "global-job", "--name", "g", "busybox", "true"});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // A global job has one unit per node, and this cluster has a single node.
  ASSERT_TRUE(wait_for([&] { return completions(1) == 1; })) << "no \"job completed\"";
  const auto runs = tasks_named("g");
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0]->status.state, core::TaskState::Complete);
  EXPECT_EQ(runs[0]->node_id, m_.node_id());
}

// The fixture's exit code of 0 plays no part here, because the agent double fails this image's
// tasks before they start.
TEST_F(JobCli, AFailingJobRunIsRetriedWithinItsBudgetThenTheUnitHasFailed) {
  const auto out =
      docker({"service", "create", "-d", "--no-resolve-image", "--endpoint-mode", "dnsrr", "--mode",
              "replicated-job", "--replicas", "1", "--restart-condition", "on-failure",
              "--restart-max-attempts", "1", "--name", "jf", std::string(kBrokenImage)});
  ASSERT_TRUE(out.success()) << out.out << out.err;
  // Compared with the logged message as a whole, so the text must match what the jobs loop writes.
  const std::string exhausted = "job unit failed past its restart budget; the job has failed there";
  ASSERT_TRUE(wait_for([&] { return logged(kJobsTarget, exhausted, logging::Level::warn) == 1; }))
      << "no failed unit";
  // For a job the limit counts retries: 1 allows a second run. The restarted service above got
  // three tasks in all from a limit of 3.
  EXPECT_EQ(tasks_named("jf").size(), 2U) << "the first run and one retry";
  EXPECT_EQ(in_state("jf", core::TaskState::Failed).size(), 2U);
  EXPECT_EQ(logged(kJobsTarget, exhausted, logging::Level::warn), 1U);
  // A unit that has used up its budget must not be reported as a completed job.
  EXPECT_EQ(completions(1), 0U);
}

}  // namespace
}  // namespace vorn::orchestrator
