/*
 * Builds a one-node cluster in a temporary directory, runs the backend on top of it, and makes
 * ready-filled objects for its store. The constructor starts the consensus node, fills the node
 * runtime with doubles and publishes a core in the slot; the backend then reaches the store
 * through that core. The backend's proposals pass through the injecting access, while the
 * fixture's own propose goes straight to the store. Control requests wait in the channel until
 * supervise starts a loop, which shares its mode with the fixture through a mutex-guarded state.
 */
#include "vorn-backend/testing/harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <mutex>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/token.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::backend::testing {

namespace asio = boost::asio;

InjectingAccess::InjectingAccess(std::shared_ptr<const cluster::ManagerAccess> inner)
    : inner_(std::move(inner)) {}

// The order decides what a test sees: count, hook, failure, conflicts, then the real access. A set
// failure answers before the conflict counter is read, so it uses up no conflicts. With conflicts
// at 2 and no failure, two proposals are rejected, the third reaches the inner access, and calls
// reads 3.
asio::awaitable<cluster::ForwardResult> InjectingAccess::propose(
    cluster::Proposal proposal, cluster::CallerIdentity caller) const {
  calls.fetch_add(1);
  // The hook is cleared before it runs, so a hook that proposes through this same access does not
  // start itself again.
  if (auto hook = std::exchange(before_next, nullptr)) co_await hook();
  if (failure) co_return tl::make_unexpected(*failure);
  if (conflicts.load() > 0) {
    conflicts.fetch_sub(1);
    cluster::ProposalRejection rejection{cluster::ProposalRejection::SequenceConflict{
        core::ObjectKind::Task, core::Id::generate(), 2, 1}};
    co_return tl::make_unexpected(cluster::ForwardError::rejected(std::move(rejection)));
  }
  co_return co_await inner_->propose(std::move(proposal), std::move(caller));
}

bool InjectingAccess::consensus_running() const { return inner_->consensus_running(); }

// Returns the inner awaitable directly; the call counter, failure and conflicts play no part here.
asio::awaitable<bool> InjectingAccess::demote_to_worker(core::Id node_id) const {
  return inner_->demote_to_worker(std::move(node_id));
}

asio::awaitable<bool> InjectingAccess::leave_consensus() const { return inner_->leave_consensus(); }

struct SupervisorState {
  std::mutex mutex;
  SupervisorMode mode = SupervisorMode::Answer;
  // Copied into each Error reply, not moved, so one text serves every request until supervise sets
  // another.
  std::string error_text;
  // Requests held without an answer (silence).
  std::vector<ControlRequest> held;
};

namespace {

// The caller holds the state's mutex, since error_text is read here. The same error text converts
// to either reply type, an expected id or an expected void.
template <class Reply, class Value>
void answer(SupervisorState& state, SupervisorMode mode, Reply& reply, Value value) {
  switch (mode) {
    case SupervisorMode::Answer:
      reply.send(std::move(value));
      break;
    case SupervisorMode::Error:
      reply.send(tl::make_unexpected(state.error_text));
      break;
    // Nothing is sent; the reply is destroyed unanswered with its request when the loop's
    // iteration ends.
    case SupervisorMode::Drop:
      break;
    case SupervisorMode::Silence:
      break;
  }
}

asio::awaitable<void> supervise_loop(std::shared_ptr<ControlReceiver> receiver,
                                     std::shared_ptr<SupervisorState> state,
                                     std::shared_ptr<std::atomic<int>> taken,
                                     CancellationToken stop) {
  for (;;) {
    // Index 0 is the cancellation and index 1 the received request; an empty request means the
    // channel has closed.
    auto next = co_await select(on_cancelled(stop), on_recv(*receiver));
    if (next.index() == 0) co_return;
    auto& item = std::get<1>(next);
    if (!item) co_return;
    // Counted before the mode is looked at, so dropped and silenced requests count too.
    taken->fetch_add(1);
    // Released at the end of the iteration, so the mutex is never held across the co_await above.
    const std::lock_guard lock(state->mutex);
    const SupervisorMode mode = state->mode;
    if (mode == SupervisorMode::Silence) {
      state->held.push_back(std::move(*item));
      continue;
    }
    if (auto* join = std::get_if<JoinRequest>(&*item)) {
      answer(*state, mode, join->reply, tl::expected<core::Id, std::string>(core::Id::generate()));
    } else if (auto* leave = std::get_if<LeaveRequest>(&*item)) {
      answer(*state, mode, leave->reply, tl::expected<void, std::string>());
    }
  }
}

}  // namespace

SingleManager::SingleManager(std::shared_ptr<Clock> clock, PartsInstaller parts) {
  cluster::RaftNodeConfig config;
  config.raft_dir = dir_.path() / "raft";
  config.listen_addr = "127.0.0.1:2377";
  node_ =
      std::make_unique<cluster::RaftNode>(run_on(rt_, cluster::RaftNode::start(config, "mgr-1")));
  // Join tokens, as a minted cluster has them.
  core::Cluster cluster = cluster_object();
  cluster.join_tokens = ca::JoinTokens::generate("test bundle").to_stored();
  propose({core::StoreAction::update(core::StoreObject{std::move(cluster)})});

  auto [slot, control] = ClusterSlot::create();
  slot_ = std::move(slot);
  control_.emplace(std::move(control));
  node_runtime_ = std::make_shared<node::NodeRuntime>(*net::parse_subnet("10.88.0.0/16"));
  node_runtime_->state_dir = dir_.path() / "state";
  node_runtime_->net_dir = dir_.path() / "state" / "net";
  node_runtime_->network_name = "vorn0";
  node_runtime_->datasets = node::Datasets{"zroot/vorn", "zroot/vorn/layers",
                                           "zroot/vorn/containers", "zroot/vorn/volumes"};
  auto task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(node_runtime_->state_dir));
  task_dir_ = task_db->dir();
  node_runtime_->task_db = std::move(task_db);
  node_runtime_->requests = std::make_shared<TaskGroup>(rt_.executor());
  // Every part the backend reaches is a double unless the test installs its own.
  SeamDoubles(dir_.path() / "parts").parts()(*node_runtime_);
  if (parts) parts(*node_runtime_);
  injector_ = std::make_shared<InjectingAccess>(cluster::manager_access(node_->slot()));
  WaitSeams seams;
  // The seams look up the fixture's members when they run, not now, so a test can set them after
  // construction.
  seams.before_watch = [this] {
    if (before_watch) before_watch();
  };
  seams.after_lookup = [this]() -> asio::awaitable<void> {
    if (after_lookup) co_await after_lookup();
  };
  backend_ = std::make_shared<const DaemonBackend>(
      slot_, node_runtime_, BackendOptions{std::move(clock), std::move(seams)});
  // Comes last because the published core carries injector_, which must exist by then.
  publish_manager();
}

// Teardown runs from the users down to what they use: requests and supervisor loop first, then
// this reference to the backend, then the consensus node. Each step swallows its exceptions,
// because one leaving a destructor would end the process and skip the remaining steps.
SingleManager::~SingleManager() {
  stop_.cancel();
  try {
    run_on(rt_, node::stop_requests(*node_runtime_));
  } catch (...) {
  }
  if (supervisor_) {
    try {
      run_on(rt_,
             [](JoinHandle<void>& h) -> asio::awaitable<void> { co_await h.join(); }(*supervisor_));
    } catch (...) {
    }
  }
  backend_.reset();
  try {
    run_on(rt_, cluster::RaftNode::shutdown(std::move(*node_)));
  } catch (...) {
  }
}

void SingleManager::publish_manager() {
  auto published = std::make_shared<ClusterCore>();
  published->node_id = node_->node_id().str();
  published->cluster_id = "test-cluster";
  published->advertise_addr = "127.0.0.1:2377";
  published->manager = ManagerCore{node_->store(), injector_, {}};
  published->control_available = true;
  slot_->publish(std::move(published));
}

// Keeps the same node and cluster ids but carries no manager part, so the slot offers no store or
// proposal path.
void SingleManager::publish_worker() {
  auto published = std::make_shared<ClusterCore>();
  published->node_id = node_->node_id().str();
  published->cluster_id = "test-cluster";
  published->advertise_addr = "127.0.0.1:2377";
  published->role = core::NodeRole::Worker;
  slot_->publish(std::move(published));
}

void SingleManager::publish_nothing() { slot_->publish(nullptr); }

// Blocks until the proposal finishes, so call it from the test's thread, not from a coroutine on
// this runtime. It bypasses the injector: injected failures do not apply and calls does not grow.
// A refused transaction throws.
void SingleManager::propose(std::vector<core::StoreAction> actions) {
  auto outcome = run_on(rt_, node_->store().propose(std::move(actions)));
  if (!outcome) throw std::runtime_error(outcome.error().message());
}

// Returns a copy, which stays valid after the view is gone; the store must already hold a cluster
// object.
core::Cluster SingleManager::cluster_object() {
  const cluster::StoreView view = node_->store().view();
  return *view.cluster();
}

void SingleManager::supervise(SupervisorMode mode, std::string error_text) {
  if (!supervisor_state_) supervisor_state_ = std::make_shared<SupervisorState>();
  auto state = supervisor_state_;
  {
    const std::lock_guard lock(state->mutex);
    state->mode = mode;
    state->error_text = std::move(error_text);
  }
  // The receiver can be moved out only once. Later calls just change the mode of the running loop,
  // and after close_control no loop starts.
  if (supervisor_ || !control_) return;
  auto receiver = std::make_shared<ControlReceiver>(std::move(*control_));
  control_.reset();
  supervisor_.emplace(spawn<void>(rt_.executor(), supervise_loop(receiver, state, taken_, stop_)));
}

// With a loop running, the receiver belongs to it, so the loop is joined to let it go; otherwise
// the receiver is still in control_ and is dropped here. Requests held in silence stay held.
void SingleManager::close_control() {
  stop_.cancel();
  if (supervisor_) {
    run_on(rt_,
           [](JoinHandle<void>& h) -> asio::awaitable<void> { co_await h.join(); }(*supervisor_));
    supervisor_.reset();
  }
  control_.reset();
}

core::Service service_named(std::string name) {
  core::Service s;
  s.id = core::Id::generate();
  s.meta = core::Meta::create();
  s.spec.annotations.name = std::move(name);
  s.spec.mode = core::ServiceMode::replicated(1);
  s.spec.task.container.image = "busybox";
  return s;
}

core::Service container_service_named(std::string name) {
  core::Service s = service_named(std::move(name));
  s.spec.annotations.labels["vorn.autostart"] = "true";
  return s;
}

// Copies the service's spec, spec version and annotations, so later edits to the service do not
// reach the task.
core::Task task_of(const core::Service& service, std::uint64_t slot, core::TaskState state) {
  core::Task t;
  t.id = core::Id::generate();
  t.meta = core::Meta::create();
  t.service_id = service.id;
  t.slot = slot;
  t.spec = service.spec.task;
  t.spec_version = service.spec_version;
  t.service_annotations = service.spec.annotations;
  // Slot 2 of a service named "web" gives "web.2".
  t.annotations.name = fmt::format("{}.{}", service.spec.annotations.name, slot);
  // Stays Running whatever `state` is, so a task built as stopped still has a desired state of
  // Running.
  t.desired_state = core::DesiredState::Running;
  t.status.state = state;
  return t;
}

core::Secret secret_named(std::string name, std::string payload) {
  core::Secret s;
  s.id = core::Id::generate();
  s.meta = core::Meta::create();
  s.spec.annotations.name = std::move(name);
  s.spec.data = bytes_of(payload);
  return s;
}

core::Config config_named(std::string name, std::string payload) {
  core::Config c;
  c.id = core::Id::generate();
  c.meta = core::Meta::create();
  c.spec.annotations.name = std::move(name);
  c.spec.data = bytes_of(payload);
  return c;
}

core::Network network_named(std::string name) {
  core::Network n;
  n.id = core::Id::generate();
  n.meta = core::Meta::create();
  n.spec.annotations.name = std::move(name);
  return n;
}

core::Node node_named(std::string name, core::NodeState state) {
  core::Node n;
  n.id = core::Id::generate();
  n.meta = core::Meta::create();
  n.spec.name = std::move(name);
  n.status.state = state;
  return n;
}

}  // namespace vorn::backend::testing
