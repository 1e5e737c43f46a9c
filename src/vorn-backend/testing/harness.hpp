// Test support for the engine backend: a single-node manager (a real consensus node and store on
// a temporary directory), the cluster slot with a supervisor double behind its control channel,
// a node runtime with a task database and a double for every other part the backend reaches (a
// test's PartsInstaller puts its own over them), and the backend over them. Writes go through a
// manager access that can inject failures in front of the real one; the store's own version check
// stays real.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn-backend/daemon_backend.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/manager_access.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::backend::testing {

using cluster::testutil::TempDir;

// Runs `work` on the runtime and waits for it (at most 120 s); its exception reaches the caller.
using vorn::testing::run_on;

// The error `work` throws (a test failure when it throws none).
template <class Work>
api::BackendError error_of(Work&& work) {
  try {
    work();
  } catch (const api::BackendError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a BackendError";
  return api::BackendError::internal("no error");
}

// A manager access in front of another: the next `conflicts` proposals answer a sequence
// conflict and `failure`, when set, answers every proposal; each proposal is counted.
// Membership changes go to the access behind it unchanged.
class InjectingAccess final : public cluster::ManagerAccess {
 public:
  explicit InjectingAccess(std::shared_ptr<const cluster::ManagerAccess> inner);

  boost::asio::awaitable<cluster::ForwardResult> propose(
      cluster::Proposal proposal, cluster::CallerIdentity caller) const override;
  bool consensus_running() const override;
  boost::asio::awaitable<bool> demote_to_worker(core::Id node_id) const override;
  boost::asio::awaitable<bool> leave_consensus() const override;

  mutable std::atomic<int> conflicts{0};
  mutable std::atomic<int> calls{0};
  std::optional<cluster::ForwardError> failure;
  // Runs once, at the start of the next proposal (a change that lands before that proposal).
  mutable std::function<boost::asio::awaitable<void>()> before_next;

 private:
  std::shared_ptr<const cluster::ManagerAccess> inner_;
};

// Puts the node-local parts a test needs into the node runtime it builds, over the doubles.
using PartsInstaller = std::function<void(node::NodeRuntime&)>;

// What the supervisor double does with a queued request.
enum class SupervisorMode { Answer, Error, Drop, Silence };
struct SupervisorState;

class SingleManager {
 public:
  explicit SingleManager(std::shared_ptr<Clock> clock = Clock::system(), PartsInstaller parts = {});
  ~SingleManager();

  Runtime& rt() { return rt_; }
  const DaemonBackend& backend() const { return *backend_; }
  std::shared_ptr<const DaemonBackend> shared_backend() const { return backend_; }
  const cluster::ClusterStore& store() const { return node_->store(); }
  const std::shared_ptr<ClusterSlot>& slot() const { return slot_; }
  const core::Id& node_id() const { return node_->node_id(); }
  const std::filesystem::path& task_dir() const { return task_dir_; }
  // The node runtime the backend reaches, as the daemon stops it.
  node::NodeRuntime& node_runtime() { return *node_runtime_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  InjectingAccess& injector() { return *injector_; }

  // The container wait's seams (WaitSeams), forwarded while set; set them before the wait starts.
  std::function<void()> before_watch;
  std::function<boost::asio::awaitable<void>()> after_lookup;

  // Publishes this manager's core, a worker's core, or nothing.
  void publish_manager();
  void publish_worker();
  void publish_nothing();

  // Proposes one transaction straight to the store.
  void propose(std::vector<core::StoreAction> actions);
  core::Cluster cluster_object();

  // The supervisor double's mode; the requests it took.
  void supervise(SupervisorMode mode, std::string error_text = "");
  int requests_taken() const { return taken_->load(); }
  // Closes the control channel (the daemon is stopping).
  void close_control();

 private:
  TempDir dir_;
  Runtime rt_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<cluster::RaftNode> node_;
  std::shared_ptr<ClusterSlot> slot_;
  std::optional<ControlReceiver> control_;
  std::shared_ptr<node::NodeRuntime> node_runtime_;
  std::filesystem::path task_dir_;
  std::shared_ptr<InjectingAccess> injector_;
  std::shared_ptr<const DaemonBackend> backend_;
  std::shared_ptr<std::atomic<int>> taken_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<SupervisorState> supervisor_state_;
  std::optional<JoinHandle<void>> supervisor_;
  CancellationToken stop_;
};

// Service, task, network, secret and node objects for store fixtures.
core::Service service_named(std::string name);
// A standalone container's service: service_named with the autostart label.
core::Service container_service_named(std::string name);
core::Task task_of(const core::Service& service, std::uint64_t slot,
                   core::TaskState state = core::TaskState::Running);
core::Secret secret_named(std::string name, std::string payload = "payload");
core::Config config_named(std::string name, std::string payload = "payload");
core::Network network_named(std::string name);
core::Node node_named(std::string name, core::NodeState state = core::NodeState::Ready);

}  // namespace vorn::backend::testing
