/*
 * Drives cluster nodes for end-to-end tests, either as forked daemons on a simulated host or as a
 * daemon living in the test process on its own runtime. A forked node is added, then started, then
 * observed through its wait status, its HTTP socket and the JSON log it writes to a file. An
 * in-process node is booted once, and later requests travel through the cluster slot to a
 * supervisor task, which hands back the runtime to shut down at the end. A peer borrows a node's
 * identity from disk and calls the control service over the network. The Docker fixture combines
 * one forked node with a registry and a pushed image, and drives them with shell commands.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "netns_host.hpp"
#include "vorn-base/async/oneshot.hpp"
#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-ca/live_client.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-cluster/transport/transport_codec.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"
#include "vorn-proto/control.hpp"
#include "vorn-proto/redirect.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-lifecycle/supervisor.hpp"
#include "vornd-lifecycle/testing/free_port.hpp"
#include "vornd/cluster_neighbour.hpp"
#include "vornd/config.hpp"
#include "vornd/testing/unix_http.hpp"

namespace vorn::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const std::string kVornd = VORN_TEST_VORND_BIN;
const std::string kHostsim = VORN_TEST_HOSTSIM_BIN;
const std::string kPrefix = VORN_TEST_TOOL_PREFIX;

// A file that cannot be opened reads as an empty string, so a log that does not exist yet looks
// like one without events.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both variables are set in the test process itself and overwritten on each call, so they keep
// pointing at the last node used. Code that needs a particular node's simulated host has to name
// it again, as start() and reset_simulated_host() do.
CommandOutput tool(const fs::path& sim, const std::string& program,
                   const std::vector<std::string>& args) {
  ::setenv("VORN_HOSTSIM_ROOT", sim.c_str(), 1);
  ::setenv("VORN_TOOL_PREFIX", kPrefix.c_str(), 1);
  return SystemRunner().run_sync(CommandSpec(program, args));
}

}  // namespace

// Returns -1 when the command has no exit code. Standard error is appended after standard output
// rather than interleaved, so callers that need the real order add 2>&1 to the script.
std::pair<int, std::string> sh(const std::string& script) {
  auto out = SystemRunner().run_sync(CommandSpec("/bin/sh", {"-c", script}));
  return {out.exit_code.value_or(-1), out.out + out.err};
}

// The client gets a configuration directory of its own under the node, which keeps the user's
// Docker settings out of the test. The arguments are pasted into a shell line, so quotes inside
// them are read by the shell.
std::pair<int, std::string> docker_on(const NodeDir& node, const std::string& args) {
  const fs::path config = node.base / "docker-config";
  fs::create_directories(config);
  return sh("docker --config " + config.string() + " -H unix://" + node.socket.string() + " " +
            args + " 2>&1");
}

std::map<std::string, std::string> node_statuses(const NodeDir& manager) {
  const auto rows = docker_on(manager, "node ls --format '{{.ID}} {{.Status}}'");
  std::map<std::string, std::string> out;
  // A failed listing gives an empty map, which a polling caller simply sees as no node having the
  // wanted status yet.
  if (rows.first != 0) return out;
  // Extraction splits on whitespace: the row "abc Ready" becomes out["abc"] = "Ready".
  std::istringstream lines(rows.second);
  std::string id;
  std::string status;
  while (lines >> id >> status) out[id] = status;
  return out;
}

std::string trimmed(std::string text) {
  // Only the end is trimmed: "id \r\n" becomes "id", while leading blanks and trailing tabs stay.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string percent_encoded(const std::string& text) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values, and so that
  // bytes above 127 format as two hex digits. For example "a/b c" becomes "a%2Fb%20c".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  return vorn::testing::eventually(done, limit, std::chrono::milliseconds(250));
}

std::pair<int, std::string> http(const fs::path& socket, const std::string& method,
                                 const std::string& target, const std::string& body) {
  auto answer = daemon::testing::http(socket, method, target, body);
  return {answer.status, std::move(answer.body)};
}

// ---- runs and events --------------------------------------------------------------------------

std::vector<Json> Run::events() const {
  // The whole log is read again on each call, so this works while the daemon is still writing. A
  // half-written last line fails to parse and is left out, then shows up in a later call once it
  // is complete.
  std::vector<Json> out;
  std::istringstream in(slurp(this->out));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() != '{') continue;
    try {
      out.push_back(Json::parse(line));
    } catch (const std::exception&) {
      // A line cut short by a kill.
    }
  }
  return out;
}

std::string Run::stderr_text() const { return slurp(err); }

// Strings lose their JSON quotes and other values keep their JSON spelling, so an expected field
// can be given as plain text: the number 7 compares as "7" and true as "true".
std::string field_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The given fields are a subset test: further fields in the event are ignored, and an empty set
// matches on the message alone. An event without a "fields" object never matches.
bool event_matches(const Json& event, const std::string& message, const Fields& fields) {
  if (!event.contains("fields")) return false;
  const Json& f = event["fields"];
  if (!f.contains("message") || f["message"] != message) return false;
  for (const auto& [key, value] : fields) {
    if (!f.contains(key) || field_text(f[key]) != value) return false;
  }
  return true;
}

// ---- processes --------------------------------------------------------------------------------

// A fresh directory of this run; those of runs that were killed (a test that never reached its
// tear-down) are swept first, with their jails and mounts.
ProcessCluster::ProcessCluster() : base_(netns_test_base("ve")) {}

ProcessCluster::~ProcessCluster() {
  for (auto& [name, runs] : runs_) {
    // Only a run that was not reaped is killed, since the kernel may have given a reaped pid to
    // another process. The check for a positive pid keeps a failed fork's -1 away from kill. The
    // negative pid reaches the whole group made in start(), and the second kill covers a child
    // that has not made its group yet.
    if (!runs.empty() && runs.back().pid > 0 && !runs.back().status) {
      ::kill(-runs.back().pid, SIGKILL);
      ::kill(runs.back().pid, SIGKILL);
      // The wait blocks until the killed child is gone, so it no longer writes when its directory
      // is removed below.
      int status = 0;
      ::waitpid(runs.back().pid, &status, 0);
    }
  }
  // After a failure the directories are kept, because they hold the logs and state needed to find
  // the cause.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "e2e: the nodes' directories stay at %s\n", base_.c_str());
  } else {
    fs::remove_all(base_);
  }
}

// Prepares a node on disk without starting it. The simulated host must be initialised before the
// dataset can be created in it, and the dataset is mounted at the directory the configuration
// names as state_dir.
NodeDir& ProcessCluster::add(const std::string& name, const std::string& extra_config) {
  NodeDir d;
  d.name = name;
  d.base = base_ / name;
  d.state = d.base / "state";
  d.sim = d.base / "sim";
  d.socket = d.base / "vorn.sock";
  d.config = d.base / "vornd.toml";
  d.port = daemon::testing::free_port_pair();
  fs::create_directories(d.base);
  auto init = tool(d.sim, kHostsim, {"ctl", "init"});
  // EXPECT is used because a fatal gtest assertion returns without a value, which a function with
  // a result cannot do. The set-up therefore goes on after a failure here.
  EXPECT_EQ(init.exit_code, 0) << init.err;
  auto root = tool(d.sim, kPrefix + "/sbin/zfs",
                   {"create", "-o", "mountpoint=" + d.state.string(), "zroot/vorn"});
  EXPECT_EQ(root.exit_code, 0) << root.err;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. The
  // extra configuration comes last, which lets it open TOML tables; a top-level key written after
  // a table header would belong to that table.
  std::ofstream(d.config) << "socket_path = \"" << d.socket.string() << "\"\nstate_dir = \""
                          << d.state.string() << "\"\nnode_name = \"" << name
                          << "\"\nlisten_addr = \"" << d.addr() << "\"\nadvertise_addr = \""
                          << d.addr() << "\"\n"
                          << extra_config;
  return dirs_[name] = d;
}

// Returns as soon as the child is forked, so callers use wait_serving() before talking to the
// node. The previous run should have ended first: signal(), running() and the destructor look only
// at the newest run.
void ProcessCluster::start(const std::string& name) {
  const NodeDir& d = dirs_.at(name);
  auto& runs = runs_[name];
  Run run;
  // Each run has its own pair of logs, numbered from zero: a restart writes out1 and err1 and
  // leaves out0 and err0 as they were.
  run.out = d.base / ("out" + std::to_string(runs.size()));
  run.err = d.base / ("err" + std::to_string(runs.size()));
  // This list is the daemon's entire environment, as execve passes nothing else on. Anything else
  // it should see from the test's environment has to be copied in, as is done for the sanitizer
  // options.
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "VORN_TOOL_PREFIX=" + kPrefix,
                               "VORN_HOSTSIM_ROOT=" + d.sim.string()};
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back(std::string("ASAN_OPTIONS=") + asan);
  // The storage preflight runs as in production: it makes the root dataset's children.
  std::vector<std::string> args{kVornd, "--config", d.config.string(), "--log-format", "json"};
  run.pid = ::fork();
  // The child leads its own process group, so that tear-down can also kill what it spawned. If
  // execve fails, the child leaves with 127, the shell's code for a command that was not found,
  // and running() records that as the status.
  if (run.pid == 0) {
    ::setpgid(0, 0);
    const int o = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // execve wants null-terminated arrays of mutable pointers. They point into the strings of args
    // and env, which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execve(kVornd.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  runs.push_back(std::move(run));
}

// Throws if the node was never started. Nothing is sent once an exit status is recorded, because
// the pid may then belong to another process.
void ProcessCluster::signal(const std::string& name, int sig) {
  const Run& run = runs_.at(name).back();
  if (run.pid > 0 && !run.status) ::kill(run.pid, sig);
}

// Reaps the child as a side effect. A child can be waited for only once, so its status is stored
// in the run and later calls answer from there.
bool ProcessCluster::running(const std::string& name) {
  Run& run = runs_.at(name).back();
  if (run.status) return false;
  int status = 0;
  if (::waitpid(run.pid, &status, WNOHANG) == 0) return true;
  // A death by signal is coded as a shell does it: exit code 3 gives 3, SIGTERM (15) gives 143 and
  // SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// Gives up early when the daemon exits, so a failed start does not cost the whole limit.
bool ProcessCluster::wait_serving(const std::string& name, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running(name) && std::chrono::steady_clock::now() < deadline) {
    if (http(dirs_.at(name).socket, "GET", "/_ping").first == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<int> ProcessCluster::wait_exit(const std::string& name, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running(name)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A daemon that overstays is killed and then reaped by the nested call. The caller gets no
      // value rather than 137, which tells a timeout apart from a daemon that ended by itself.
      sigkill(name);
      (void)wait_exit(name, 10s);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  return runs_.at(name).back().status;
}

std::vector<Json> ProcessCluster::events(const std::string& name) const {
  return runs_.at(name).back().events();
}

// Counts in the newest run's log only; events from before a restart do not add up.
std::size_t ProcessCluster::count(const std::string& name, const std::string& message,
                                  const Fields& fields) const {
  std::size_t n = 0;
  for (const auto& event : events(name)) n += event_matches(event, message, fields) ? 1 : 0;
  return n;
}

std::size_t ProcessCluster::run_count(const std::string& name) const {
  // Looked up with find, so asking about a node that never ran gives 0 and creates no empty entry.
  auto it = runs_.find(name);
  return it == runs_.end() ? 0 : it->second.size();
}

std::optional<Json> ProcessCluster::wait_for(const std::string& name, const std::string& message,
                                             const Fields& fields, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Liveness is sampled before the log is read. If the daemon logs the event and exits in
    // between, the pass still finds it; in the opposite order the last lines could be missed.
    // Events logged before the call count too, and the log is read at least once even with a limit
    // of zero.
    const bool alive = running(name);
    for (const auto& event : events(name)) {
      if (event_matches(event, message, fields)) return event;
    }
    if (!alive || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// ---- the scripted agent -----------------------------------------------------------------------

namespace {

// The agent's run: its state channel closes when the runtime stops.
asio::awaitable<void> agent_run(
    std::shared_ptr<std::mutex> mutex,
    std::shared_ptr<std::optional<Watch<dispatcher::AgentState>::Sender>> sender,
    CancellationToken token) {
  // Nothing happens until cancellation. The sender is then dropped under the lock, since publish()
  // may be using it from the test's thread.
  co_await token.cancelled();
  const std::lock_guard lock(*mutex);
  sender->reset();
}

}  // namespace

daemon::AgentSeam ScriptedAgent::seam(asio::any_io_executor executor) {
  // The returned callable captures the shared state and not the object, so it stays valid even if
  // the scripted agent is destroyed first.
  auto shared = shared_;
  return [shared, executor](const daemon::AgentStart& start) {
    auto [sender, receiver] = Watch<dispatcher::AgentState>::channel(
        dispatcher::AgentState{start.managers, {}, {}, {}, {}});
    // The sender sits in an optional behind a shared pointer, so agent_run() can empty it and
    // publish() sees that. Each start makes a new holder, so an old agent that ends late clears
    // its own sender and not that of its successor.
    auto held =
        std::make_shared<std::optional<Watch<dispatcher::AgentState>::Sender>>(std::move(sender));
    {
      const std::lock_guard lock(shared->mutex);
      shared->sender = held;
      shared->managers = start.managers;
    }
    daemon::AgentStarted started{{}, std::move(receiver)};
    // The mutex outlives the agent: it is shared with the scripted agent's state.
    std::shared_ptr<std::mutex> mutex(shared, &shared->mutex);
    // The daemon receives the task's handle along with the receiver, so it can wait for the agent
    // to end.
    started.handles.push_back(spawn<void>(executor, agent_run(mutex, held, start.token)));
    return started;
  };
}

void ScriptedAgent::publish(dispatcher::AgentState state) {
  const std::lock_guard lock(shared_->mutex);
  // A state without managers gets those the agent was started with, so a test can publish tasks
  // alone without appearing to drop the managers.
  if (state.managers.empty()) state.managers = shared_->managers;
  // Before the first start and after the agent stopped there is no sender, and the state is
  // silently discarded.
  if (shared_->sender && *shared_->sender) (*shared_->sender)->send(std::move(state));
}

std::vector<dispatcher::ManagerPeer> ScriptedAgent::started_with() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->managers;
}

// ---- the in-process node ----------------------------------------------------------------------

InProcessNode::InProcessNode(const NodeDir& dir, bool scripted_agent) : dir_(dir) {
  // The slot goes into the daemon, where requests enter. The control end stays here until boot()
  // gives it to the supervisor.
  auto [slot, control] = daemon::ClusterSlot::create();
  daemon_ = std::make_shared<daemon::Daemon>(
      daemon::Daemon{daemon::cluster_options_of(daemon::load(dir.config, dir.name).config),
                     nullptr,
                     nullptr,
                     std::move(slot),
                     {},
                     {}});
  // Has to be in place before boot(), which builds the bring-up from this daemon object.
  if (scripted_agent) daemon_->seams.agent = agent_.seam(rt_.executor());
  control_.emplace(std::move(control));
}

InProcessNode::~InProcessNode() {
  // An exception leaving a destructor would end the whole test program, so it is turned into a
  // test failure instead.
  try {
    stop();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "stopping the in-process node: " << e.what();
  }
}

namespace {

// The daemon is taken as a shared pointer by value, which keeps it alive while the coroutine is
// suspended.
asio::awaitable<daemon::ClusterRuntime> boot_runtime(std::shared_ptr<daemon::Daemon> d) {
  std::optional<std::string> advertise = co_await daemon::advertise_address(d->config);
  const daemon::Bringup bringup = d->bringup(d->config, std::move(advertise));
  co_return co_await daemon::start(bringup);
}

}  // namespace

// Blocks until the cluster runtime is up. Call it once per object: it gives away the control end,
// and join(), leave() and send_role_change() rely on the supervisor started here.
void InProcessNode::boot() {
  daemon::ClusterRuntime runtime = run_on(rt_, boot_runtime(daemon_));
  // Published before the next statement moves the runtime into the supervisor.
  daemon_->slot->publish(runtime.published);
  supervisor_.emplace(spawn<std::optional<daemon::ClusterRuntime>>(
      rt_.executor(),
      daemon::cluster_supervisor(std::move(runtime), daemon_, std::move(*control_))));
  control_.reset();
}

namespace {

// The reply travels on a one-shot channel inside the request. An error can mean three things: the
// request was not accepted by the slot, the supervisor dropped the reply channel, or the join
// itself was refused. Success carries the Id from the answer as text.
asio::awaitable<tl::expected<std::string, std::string>> send_join(
    std::shared_ptr<daemon::ClusterSlot> slot, std::vector<std::string> managers, std::string token,
    std::optional<std::string> advertise) {
  auto [reply, answer] = OneShot<tl::expected<core::Id, std::string>>::channel();
  // Named: g++ 12 destroys the temporaries of a co_await expression twice.
  daemon::ControlRequest request(daemon::JoinRequest{std::move(managers), std::move(token),
                                                     std::move(advertise), std::nullopt,
                                                     core::Availability::Active, std::move(reply)});
  auto sent = co_await slot->control(std::move(request));
  if (!sent) co_return tl::unexpected(sent.error());
  auto got = co_await answer.recv();
  if (!got) co_return tl::unexpected(std::string("the supervisor stopped without answering"));
  if (!*got) co_return tl::unexpected(got->error());
  co_return (*got)->str();
}

asio::awaitable<tl::expected<void, std::string>> send_leave(
    std::shared_ptr<daemon::ClusterSlot> slot, bool force) {
  auto [reply, answer] = OneShot<tl::expected<void, std::string>>::channel();
  daemon::ControlRequest request(daemon::LeaveRequest{force, std::move(reply)});
  auto sent = co_await slot->control(std::move(request));
  if (!sent) co_return tl::unexpected(sent.error());
  auto got = co_await answer.recv();
  if (!got) co_return tl::unexpected(std::string("the supervisor stopped without answering"));
  co_return *got;
}

asio::awaitable<tl::expected<void, std::string>> send_role(
    std::shared_ptr<daemon::ClusterSlot> slot, daemon::RoleChangeRequest request) {
  daemon::ControlRequest named(std::move(request));
  // This request has no reply channel, so success says that it was handed over, not that the role
  // has changed. Tests have to watch for the effect.
  co_return co_await slot->control(std::move(named));
}

asio::awaitable<std::optional<daemon::ClusterRuntime>> join_supervisor(
    JoinHandle<std::optional<daemon::ClusterRuntime>> handle) {
  auto outcome = co_await handle.join();
  // A task that failed becomes an exception here. A task that ended well may still return an empty
  // optional, meaning that no runtime is left to shut down.
  if (!outcome) throw Error(outcome.error().message());
  co_return std::move(*outcome);
}

asio::awaitable<void> shut(daemon::ClusterRuntime runtime) {
  co_await daemon::ClusterRuntime::shutdown(std::move(runtime));
}

}  // namespace

tl::expected<std::string, std::string> InProcessNode::join(std::vector<std::string> managers,
                                                           const std::string& token,
                                                           std::optional<std::string> advertise) {
  return run_on(rt_, send_join(daemon_->slot, std::move(managers), token, std::move(advertise)));
}

tl::expected<void, std::string> InProcessNode::leave(bool force) {
  return run_on(rt_, send_leave(daemon_->slot, force));
}

tl::expected<void, std::string> InProcessNode::send_role_change(daemon::RoleChangeRequest request) {
  return run_on(rt_, send_role(daemon_->slot, std::move(request)));
}

// Only observes the task; stop() is still needed to collect its result. On a node that was never
// booted this waits out the limit and returns false.
bool InProcessNode::wait_supervisor_ended(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (supervisor_ && supervisor_->is_finished()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// May be called repeatedly: after a completed stop, or without a boot, it returns at once.
void InProcessNode::stop() {
  if (!supervisor_) return;
  // The order matters: cancellation lets the supervisor finish, joining it returns ownership of
  // the runtime, and only then can that runtime be shut down. Joining without cancelling could
  // block for as long as the supervisor runs.
  daemon_->shutdown.cancel();
  std::optional<daemon::ClusterRuntime> runtime =
      run_on(rt_, join_supervisor(std::move(*supervisor_)));
  supervisor_.reset();
  if (runtime) run_on(rt_, shut(std::move(*runtime)));
}

// ---- the peer ---------------------------------------------------------------------------------

Peer::Peer(const fs::path& certs_dir) {
  // The identity is loaded from the parent of the given directory. Pass the path without a
  // trailing slash, or parent_path() returns the directory itself.
  auto identity = daemon::identity::load(certs_dir.parent_path());
  if (!identity) throw std::runtime_error("no identity at " + certs_dir.string());
  live_ = ca::LiveIdentity::create(*identity);
}

Peer::~Peer() = default;

namespace {

asio::awaitable<tl::expected<Peer::Info, std::string>> ask_info(
    std::shared_ptr<ca::LiveIdentity> live, std::string addr) {
  auto config = ca::live_client_config(live);
  proto::v1::ControlClient client(config.create_channel(addr));
  const proto::v1::ClusterInfoRequest request;
  auto answer = co_await client.cluster_info(request);
  if (!answer) co_return tl::unexpected(answer.error().to_string());
  Peer::Info info;
  info.cluster_id = answer->message.cluster_id();
  info.leader_raft_id = answer->message.leader_raft_id();
  for (const auto& m : answer->message.members())
    info.members.emplace_back(m.raft_id(), m.leader());
  if (answer->message.has_cluster()) {
    const std::string& payload = answer->message.cluster().payload();
    // The cluster arrives as CBOR in a protobuf bytes field, which C++ holds as a string. The cast
    // views the same bytes without copying them.
    const auto decoded = cbor::decode<core::StoreObject>(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    // The cluster stays unset in the result if the payload decodes to some other kind of store
    // object.
    if (const auto* cluster = std::get_if<core::Cluster>(&decoded.value)) info.cluster = *cluster;
  }
  co_return info;
}

asio::awaitable<tl::expected<cluster::ProposalResponse, std::string>> ask_propose(
    std::shared_ptr<ca::LiveIdentity> live, std::string addr,
    std::vector<core::StoreAction> actions) {
  auto encoded = cluster::transport::encode(cluster::transport::kProposeActionsOp,
                                            cluster::transport::kActionsLabel, actions);
  if (!encoded) co_return tl::unexpected(encoded.error().message());
  auto config = ca::live_client_config(live);
  proto::v1::ProposeActionsRequest request;
  request.set_actions(cluster::transport::as_bytes_field(*encoded));
  proto::v1::ControlClient first(config.create_channel(addr));
  auto answer = co_await first.propose_actions(request);
  // A node that cannot take the proposal may name the leader in its error status. That address is
  // tried once; an error that names no leader, or a second failure, is returned to the caller.
  if (!answer) {
    auto leader = proto::leader_addr_from_status(answer.error());
    if (!leader) co_return tl::unexpected(answer.error().to_string());
    proto::v1::ControlClient second(config.create_channel(*leader));
    answer = co_await second.propose_actions(request);
  }
  if (!answer) co_return tl::unexpected(answer.error().to_string());
  auto response = cluster::transport::decode<cluster::ProposalResponse>(
      cluster::transport::kProposeActionsOp, cluster::transport::kProposalResponseLabel,
      answer->message.response());
  if (!response) co_return tl::unexpected(response.error().message());
  // A returned response can still be a rejection. Errors of this function cover encoding and
  // transport only, so callers check is_applied() as well.
  co_return *response;
}

}  // namespace

tl::expected<Peer::Info, std::string> Peer::cluster_info(const std::string& addr) {
  return run_on(rt_, ask_info(live_, addr));
}

tl::expected<void, std::string> Peer::propose(const std::string& addr,
                                              std::vector<core::StoreAction> actions) {
  auto response = run_on(rt_, ask_propose(live_, addr, std::move(actions)));
  if (!response) return tl::unexpected(response.error());
  if (!response->is_applied()) return tl::unexpected(response->rejection()->to_string());
  return {};
}

tl::expected<void, std::string> Peer::set_role(const std::string& addr, const core::Id& node_id,
                                               core::NodeRole role) {
  // Apart from the id, role, certificate status and version, the node is sent with default values.
  core::Node node;
  node.id = node_id;
  node.spec.role = role;
  node.certificate_status = core::CertificateStatus::Issued;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<core::StoreAction> actions;
    actions.push_back(core::StoreAction::update(core::StoreObject{node}));
    auto response = run_on(rt_, ask_propose(live_, addr, std::move(actions)));
    if (!response) return tl::unexpected(response.error());
    if (response->is_applied()) return {};
    // The first attempt learns the stored version from the refusal.
    const auto* conflict =
        std::get_if<cluster::ProposalRejection::SequenceConflict>(&response->rejection()->value);
    if (!conflict) return tl::unexpected(response->rejection()->to_string());
    // The refusal names the version the store expects. If that is 12, the first attempt fails with
    // a conflict on 12 and the second one, sent with version 12, can be applied.
    node.meta.version.value = conflict->expected;
  }
  // Reached only when the second attempt conflicts too, because something else updated the node in
  // between.
  return tl::unexpected(std::string("the node's version kept changing"));
}

// The Python module is looked for in /usr/bin/python3 because DockerNodeTest::python() runs its
// scripts with that same interpreter.
bool docker_clients_present() {
  return sh("command -v docker").first == 0 && sh("/usr/bin/python3 -c 'import docker'").first == 0;
}

// An empty string means that containers can be used; otherwise the text is the reason a test gives
// for skipping itself.
std::string containers_unavailable() {
  if (::geteuid() != 0) return "containers need root for their namespaces and mounts";
  if (!docker_clients_present() || !image::testing::registry_tools_present()) {
    return std::string(kNeedsDockerClients) + ", docker-registry and skopeo";
  }
  return "";
}

std::filesystem::path push_test_image(const std::string& registry_host,
                                      const std::filesystem::path& scratch,
                                      const std::vector<std::string>& tags) {
  const auto layout = image::testing::build_whiteout_layout(scratch);
  // Each tag gets the same image, and an empty list builds the layout without pushing anything.
  for (const auto& tag : tags) {
    image::testing::copy_oci_layout(layout.dir, "1", registry_host + "/t/wo:" + tag);
  }
  return layout.dir;
}

std::string push_linux_image(const std::string& registry_host,
                             const std::filesystem::path& scratch) {
  const std::string reference = registry_host + "/t/linux:1";
  const auto layout = image::testing::build_busybox_layout(scratch);
  // The platform is stated because skopeo otherwise selects by the system it runs on, which need
  // not be Linux. TLS verification is turned off for the test registry.
  const auto [status, out] =
      sh("skopeo copy --override-os linux --override-arch amd64 --dest-tls-verify=false oci:" +
         layout.dir.string() + ":1 docker://" + reference + " 2>&1");
  if (status != 0) throw std::runtime_error("pushing " + reference + ": " + out);
  return reference;
}

void reset_simulated_host(const NodeDir& node) {
  // The path comes from adjacent string literals joined by the compiler, so the macro has to
  // expand to a literal.
  sh("VORN_HOSTSIM_ROOT=" + node.sim.string() + " " VORN_TEST_HOSTSIM_BIN " ctl reset");
}

bool ClientNode::start() {
  // Set before anything can fail, so tear-down can find the directory and reset the simulated host
  // even if the daemon never serves.
  dir = &pc.add("n1", extra_config);
  // The setting is made on the simulated host before the daemon starts, so the daemon finds it
  // from its first moment.
  if (racct) {
    const auto on = tool(dir->sim, kHostsim, {"ctl", "sysctl", "kern.racct.enable=1"});
    EXPECT_EQ(on.exit_code, 0) << on.err;
  }
  pc.start("n1");
  if (!pc.wait_serving("n1", std::chrono::seconds(60))) return false;
  socket = "unix://" + dir->socket.string();
  // These are command prefixes for a shell line. The Docker one begins with a variable assignment,
  // so a program placed in front of it needs env in between.
  vorn = std::string(VORN_TEST_VORN_BIN) + " --host " + socket;
  docker = "DOCKER_HOST=" + socket + " docker";
  return true;
}

void DockerNodeTest::SetUp() {
  // gtest still calls TearDown() after a skip or a failed assertion here, which is why that method
  // checks for a missing directory.
  if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(node_.start());
  registry_.emplace();
  layout_ = push_test_image(registry_->host(), node_.dir->base / "layout");
  // Names tag 1, so the push above has to include that tag.
  image_ = registry_->host() + "/t/wo:1";
}

void DockerNodeTest::TearDown() {
  // A test may have stopped the daemon itself, in which case only the simulated host is reset.
  // Otherwise the daemon must leave with 0 on SIGTERM; a timeout yields no value and fails the
  // comparison too.
  if (node_.dir != nullptr && node_.pc.running("n1")) {
    node_.pc.sigterm("n1");
    EXPECT_EQ(node_.pc.wait_exit("n1", limit_), 0) << node_.pc.current("n1").stderr_text();
  }
  if (node_.dir != nullptr) reset_simulated_host(*node_.dir);
}

std::pair<int, std::string> DockerNodeTest::docker(const std::string& args) const {
  // timeout starts a program and does not understand assignments, so env applies DOCKER_HOST. A
  // command that runs over the limit ends with status 124.
  return sh("timeout " + std::to_string(limit_.count()) + " env " + node_.docker + " " + args +
            " 2>&1");
}

std::pair<int, std::string> DockerNodeTest::python(const std::string& name,
                                                   const char* text) const {
  const fs::path script = node_.dir->base / name;
  // Written into the node's directory, so the script is kept with the logs when a test fails. It
  // receives the socket path as its first argument and the image as its second.
  std::ofstream(script) << text;
  return sh("timeout 150 /usr/bin/python3 " + script.string() + " " + node_.dir->socket.string() +
            " " + image_ + " 2>&1");
}

std::vector<std::pair<int, std::string>> DockerNodeTest::docker_at_once(
    const std::vector<std::string>& commands) const {
  // Holds the threads back until all have started: with three commands, none runs before the third
  // thread arrives. It is declared before the futures, whose destructors wait for their threads,
  // so it outlives its users.
  std::latch start(static_cast<std::ptrdiff_t>(commands.size()));
  std::vector<std::future<std::pair<int, std::string>>> answers;
  for (const std::string& args : commands) {
    // The async policy is required. A deferred call would run only inside get(), and with several
    // commands the first would wait at the latch forever.
    answers.push_back(std::async(std::launch::async, [&, args] {
      start.arrive_and_wait();
      return docker(args);
    }));
  }
  std::vector<std::pair<int, std::string>> out;
  // Collected in the order of the commands, whichever finishes first.
  for (auto& answer : answers) out.push_back(answer.get());
  return out;
}

nlohmann::json DockerNodeTest::api(const std::string& target) const {
  const auto [status, body] = http(node_.dir->socket, "GET", target);
  // A status other than 200 gives a JSON null. A body that does not parse gives a discarded value
  // instead of an exception, so a polling test can just try again.
  return status == 200 ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json();
}

}  // namespace vorn::e2e
