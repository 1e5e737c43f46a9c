// The end-to-end harness: real vornd processes on loopback (ProcessCluster), a node whose
// supervisor, slot and runtime run inside the test process (InProcessNode), and a mutual-TLS
// client on a manager's certificates (Peer).
//
// Each node has its own directory: state, socket, hostsim root and configuration, with
// listen_addr = advertise_addr = 127.0.0.1:P (P and P+1 free). A failed test's directories stay.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/async/watch.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/node.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"
#include "vornd-lifecycle/restart.hpp"
#include "vornd-session/agent.hpp"

namespace vorn::e2e {

using Json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One node's directory and addresses.
struct NodeDir {
  std::string name;
  std::filesystem::path base;
  std::filesystem::path state;
  std::filesystem::path sim;
  std::filesystem::path socket;
  std::filesystem::path config;
  std::uint16_t port = 0;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::filesystem::path certs() const { return state / "certs"; }
};

// The JSON lines of one run of a node.
struct Run {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
  std::optional<int> status;  // as a shell reports it (128 + signal when killed)

  std::vector<Json> events() const;
  std::string stderr_text() const;
};

// The text form of a field value of a JSON event.
std::string field_text(const Json& value);

class ProcessCluster {
 public:
  ProcessCluster();
  ~ProcessCluster();
  ProcessCluster(const ProcessCluster&) = delete;
  ProcessCluster& operator=(const ProcessCluster&) = delete;

  // Creates the node's directories, its hostsim root and its configuration (`extra` appended).
  NodeDir& add(const std::string& name, const std::string& extra_config = "");
  NodeDir& dir(const std::string& name) { return dirs_.at(name); }

  // Starts vornd on the node's directory; every start is a new run.
  void start(const std::string& name);
  void sigterm(const std::string& name) { signal(name, SIGTERM); }
  void sigkill(const std::string& name) { signal(name, SIGKILL); }
  void sigstop(const std::string& name) { signal(name, SIGSTOP); }
  void sigcont(const std::string& name) { signal(name, SIGCONT); }
  // Waits for the current run to exit: its status, or none after `limit` (it is then killed).
  std::optional<int> wait_exit(const std::string& name, std::chrono::seconds limit);
  bool running(const std::string& name);
  // Waits until the node answers on its engine API socket (its signal handlers are set by then).
  bool wait_serving(const std::string& name, std::chrono::seconds limit);

  // The first event of the node's current run (or of `run`) with this message and fields, waiting
  // until `limit`; none when the run ends or the time is up.
  std::optional<Json> wait_for(const std::string& name, const std::string& message,
                               const Fields& fields = {},
                               std::chrono::seconds limit = std::chrono::seconds(60));
  // How many events of the current run match, so far.
  std::size_t count(const std::string& name, const std::string& message,
                    const Fields& fields = {}) const;
  // Events of the current run, so far.
  std::vector<Json> events(const std::string& name) const;
  const Run& current(const std::string& name) const { return runs_.at(name).back(); }
  std::size_t run_count(const std::string& name) const;

 private:
  void signal(const std::string& name, int sig);

  std::filesystem::path base_;
  std::map<std::string, NodeDir> dirs_;
  std::map<std::string, std::vector<Run>> runs_;
};

bool event_matches(const Json& event, const std::string& message, const Fields& fields);

// The agent of an in-process node, scripted by the test: every agent the node starts publishes
// through it. A new runtime starts from the managers it was given; `publish` changes what the
// newest agent reports.
class ScriptedAgent {
 public:
  daemon::AgentSeam seam(boost::asio::any_io_executor executor);
  // Sets the newest agent's state (the managers stay the agent's own unless `state` names some).
  void publish(dispatcher::AgentState state);
  // The managers the newest agent started with.
  std::vector<dispatcher::ManagerPeer> started_with() const;

 private:
  using Sender = std::shared_ptr<std::optional<Watch<dispatcher::AgentState>::Sender>>;
  struct Shared {
    std::mutex mutex;
    // The newest agent's sender; its agent task drops it when the runtime stops.
    Sender sender;
    std::vector<dispatcher::ManagerPeer> managers;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The supervisor, slot and runtime of a node in the test process, on the node's directory.
class InProcessNode {
 public:
  explicit InProcessNode(const NodeDir& dir, bool scripted_agent = false);
  ~InProcessNode();

  // The boot: the start decision over the directory, the core published, the supervisor started.
  void boot();
  // Join through the control channel: the node id, or the error text.
  tl::expected<std::string, std::string> join(
      std::vector<std::string> managers, const std::string& token,
      std::optional<std::string> advertise_addr = std::nullopt);
  tl::expected<void, std::string> leave(bool force);
  // What the control channel answers after the supervisor ended.
  tl::expected<void, std::string> send_role_change(daemon::RoleChangeRequest request);
  // Stops the supervisor and shuts down the runtime it gives back.
  void stop();
  // Waits until the supervisor has ended on its own (no runtime left).
  bool wait_supervisor_ended(std::chrono::seconds limit);

  std::shared_ptr<const daemon::ClusterCore> core() const { return daemon_->slot->current(); }
  ScriptedAgent& agent() { return agent_; }
  Runtime& runtime() { return rt_; }
  const daemon::ClusterOptions& config() const { return daemon_->config; }

 private:
  NodeDir dir_;
  Runtime rt_{Runtime::Options{2, 8}};
  ScriptedAgent agent_;
  std::shared_ptr<daemon::Daemon> daemon_;
  std::optional<daemon::ControlReceiver> control_;
  std::optional<JoinHandle<std::optional<daemon::ClusterRuntime>>> supervisor_;
};

// A mutual-TLS client on a manager's certificate directory.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& certs_dir);
  ~Peer();

  struct Info {
    std::string cluster_id;
    std::uint64_t leader_raft_id = 0;
    std::vector<std::pair<std::uint64_t, bool>> members;  // raft id, leader
    std::optional<core::Cluster> cluster;
  };
  // ClusterInfo of the manager at `addr`; the error text on failure.
  tl::expected<Info, std::string> cluster_info(const std::string& addr);
  // One transaction through the manager at `addr` (following one redirect to the leader); the
  // error text or the rejection.
  tl::expected<void, std::string> propose(const std::string& addr,
                                          std::vector<core::StoreAction> actions);
  // Writes the node's role: the update is sent with the version the store reports for it.
  tl::expected<void, std::string> set_role(const std::string& addr, const core::Id& node_id,
                                           core::NodeRole role);

 private:
  Runtime rt_{Runtime::Options{1, 2}};
  std::shared_ptr<ca::LiveIdentity> live_;
};

// Runs a coroutine on `rt` and waits for it (at most 180 s).
template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(rt.executor(), std::move(work), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish within 180 s");
  }
  return future.get();
}

// One HTTP/1.1 request over a Unix socket: the status (0 when nothing came back) and the body.
std::pair<int, std::string> http(const std::filesystem::path& socket, const std::string& method,
                                 const std::string& target, const std::string& body = "");

// A command's exit code and output.
std::pair<int, std::string> sh(const std::string& script);

// The stock docker CLI against the engine API socket of `node`, with a configuration directory
// of its own: the exit code and what it printed (both streams).
std::pair<int, std::string> docker_on(const NodeDir& node, const std::string& args);
// `docker node ls` on the manager `manager`: node id -> status; empty when it fails.
std::map<std::string, std::string> node_statuses(const NodeDir& manager);
// `text` without the line ends and blanks a command's output ends with.
std::string trimmed(std::string text);
// `text` percent-encoded for a query (every byte but letters, digits, "-", "_" and ".").
std::string percent_encoded(const std::string& text);
// Polls until `done` holds, every 250 ms for at most `limit`; false when it never did.
bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit);

// Whether the stock docker CLI and /usr/bin/python3 with the docker package are installed; the
// client tests skip with kNeedsDockerClients without them.
bool docker_clients_present();
inline constexpr std::string_view kNeedsDockerClients =
    "needs the docker CLI and /usr/bin/python3 with the docker package";

// Why the container tests cannot run here (they need root for the jails' namespaces and
// mounts, the docker clients, docker-registry and skopeo), or empty when they can.
std::string containers_unavailable();

// Pushes the container tests' image to `registry_host` as <registry_host>/t/wo:TAG for every
// tag: busybox-static in two layers, the upper one removing a file of the lower by a whiteout,
// laid out under `scratch`. Answers the layout's directory.
std::filesystem::path push_test_image(const std::string& registry_host,
                                      const std::filesystem::path& scratch,
                                      const std::vector<std::string>& tags = {"1"});

// Pushes a linux/amd64-only busybox image (the linux manifest of the busybox layout, built under
// `scratch`) to `registry_host` and answers its reference, <registry_host>/t/linux:1. Throws with
// skopeo's output when the copy fails.
std::string push_linux_image(const std::string& registry_host,
                             const std::filesystem::path& scratch);

// The daemon leaves its containers running when it stops: the simulated host's reset ends their
// jails and mounts before the node's directory goes.
void reset_simulated_host(const NodeDir& node);

// One vornd ("n1") started for the client tests, with the command prefixes that drive it.
struct ClientNode {
  ProcessCluster pc;
  NodeDir* dir = nullptr;
  // Whether the simulated host's resource accounting is on when the daemon starts (a fresh host
  // has it off, and its daemon refuses resource limits).
  bool racct = false;
  // Lines added to the daemon's configuration file.
  std::string extra_config;
  std::string socket;  // unix://<socket path>
  std::string vorn;    // the vorn CLI against it
  std::string docker;  // the docker CLI against it
  // False when the daemon did not serve within 60 s.
  bool start();
};

// The stock CLI's tests on one node: vornd "n1" serving, the tests' image pushed to a registry of
// their own on 127.0.0.1 as `image_`, and at the end a clean stop within `limit` (the limit each
// docker command has too) and the simulated host reset.
class DockerNodeTest : public ::testing::Test {
 protected:
  explicit DockerNodeTest(std::chrono::seconds limit = std::chrono::seconds(60)) : limit_(limit) {}
  void SetUp() override;
  void TearDown() override;

  // The docker CLI against the node, its output and error output together.
  std::pair<int, std::string> docker(const std::string& args) const;
  // GET `target` on the engine API; null unless it answered 200.
  nlohmann::json api(const std::string& target) const;
  // The docker CLI with each of `commands`, all started at the same moment (each on a thread of
  // its own, released together): their answers, in the order of `commands`.
  std::vector<std::pair<int, std::string>> docker_at_once(
      const std::vector<std::string>& commands) const;
  // Whether `done` holds within `limit`, looked at every 250 ms.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    return poll_until(done, limit);
  }
  // Runs `text` as the script `name` under Debian's python3 with the daemon's socket and the
  // test image as its arguments: its exit status, its output and error output together.
  std::pair<int, std::string> python(const std::string& name, const char* text) const;

  ClientNode node_;
  std::optional<image::testing::DockerRegistry> registry_;
  std::filesystem::path layout_;  // the pushed image's OCI layout
  std::string image_;
  const std::chrono::seconds limit_;
};

}  // namespace vorn::e2e
