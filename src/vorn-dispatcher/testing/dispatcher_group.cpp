/*
 * Runs several managers in one process and gives each a dispatcher that a test can install, swap
 * or take away while the listener stays up. Each member's gRPC server is built around a switch
 * object, so a worker's call goes through the listener to whichever dispatcher the switch holds at
 * that moment. Writes go to the current leader's store and are repeated on failure until a
 * deadline. Stopping a member ends its dispatcher loops, empties its switch and then stops the
 * member itself, in that order. The sink at the end keeps what an agent delivers under one mutex
 * and wakes the threads waiting for a task.
 */
#include "vorn-dispatcher/testing/dispatcher_group.hpp"

#include <grpcpp/channel.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn-base/error.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-dispatcher/codec.hpp"

namespace vorn::dispatcher::testing {

namespace asio = boost::asio;
using vorn::testing::run_on;

// ---- SwitchedDispatcher ------------------------------------------------------------------------

void SwitchedDispatcher::install(std::shared_ptr<proto::v1::Dispatcher> dispatcher) {
  const std::lock_guard lock(mutex_);
  installed_ = std::move(dispatcher);
}

void SwitchedDispatcher::clear() {
  const std::lock_guard lock(mutex_);
  installed_.reset();
}

// Returns a copy of the pointer, so the mutex is held for the copy alone and not across the
// forwarded call's suspension.
std::shared_ptr<proto::v1::Dispatcher> SwitchedDispatcher::installed() const {
  const std::lock_guard lock(mutex_);
  return installed_;
}

namespace {

proto::Status no_dispatcher() {
  return proto::Status(proto::StatusCode::kUnavailable, "no dispatcher on this test manager");
}

}  // namespace

asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> SwitchedDispatcher::session(
    proto::Request<proto::v1::SessionRequest> request) {
  // The copy lives in this coroutine's frame until the forwarded call has given its reply, so a
  // clear() or install() in the meantime changes later calls only and cannot destroy the
  // dispatcher under this one.
  auto target = installed();
  if (!target) co_return tl::unexpected(no_dispatcher());
  co_return co_await target->session(std::move(request));
}

asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> SwitchedDispatcher::heartbeat(
    proto::Request<proto::v1::HeartbeatRequest> request) {
  auto target = installed();
  if (!target) co_return tl::unexpected(no_dispatcher());
  co_return co_await target->heartbeat(std::move(request));
}

asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>>
SwitchedDispatcher::update_task_status(proto::Request<proto::v1::UpdateTaskStatusRequest> request) {
  auto target = installed();
  if (!target) co_return tl::unexpected(no_dispatcher());
  co_return co_await target->update_task_status(std::move(request));
}

asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> SwitchedDispatcher::assignments(
    proto::Request<proto::v1::AssignmentsRequest> request) {
  auto target = installed();
  if (!target) co_return tl::unexpected(no_dispatcher());
  co_return co_await target->assignments(std::move(request));
}

// ---- WorkerChannels -----------------------------------------------------------------------------

std::shared_ptr<grpc::Channel> WorkerChannels::mtls(const std::string& addr) const {
  return channels_.channel(addr);
}

std::shared_ptr<grpc::Channel> WorkerChannels::local(const std::string& path) const {
  throw Error("no co-located dispatcher socket in the test group (asked for " + path + ")");
}

proto::v1::SessionRequest session_request(std::string hostname,
                                          std::optional<std::string> data_addr) {
  core::NodeDescription description;
  description.hostname = std::move(hostname);
  description.data_addr = std::move(data_addr);
  proto::v1::SessionRequest request;
  request.set_description(encode_description(description).value());
  return request;
}

core::Task assigned_task(std::uint64_t n, const core::Id& node) {
  core::Task task = cluster::testutil::make_task(n);
  task.node_id = node;
  task.desired_state = core::DesiredState::Running;
  // Desired state and status differ on purpose: the task should run but has only been assigned, so
  // its node still has the work of starting it.
  task.status.state = core::TaskState::Assigned;
  return task;
}

void connect_channels(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                      std::size_t at_once) {
  // The threads share this counter. Each next++ claims a different index, so every channel is
  // waited on once and a thread ends when its index is past the end. With 20 channels and 8
  // threads, indexes 0 to 7 go first and the first thread to finish takes 8.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> threads;
  // At least one thread runs: with none, an at_once of 0 would return as if everything had
  // connected.
  for (std::size_t t = 0; t < std::max<std::size_t>(at_once, 1); ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < channels.size(); i = next++) {
        // The deadline is set when a channel's turn comes, so time spent behind other channels
        // does not count. WaitForConnected also starts the connection of an idle channel, which is
        // why the number of threads bounds the handshakes.
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
        if (!channels[i]->WaitForConnected(deadline)) ++failed;
      }
    });
  }
  // Failures are counted and thrown only after the joins, because an exception that left a
  // thread's function would terminate the process.
  for (auto& thread : threads) thread.join();
  if (failed > 0) throw Error(fmt::format("{} channels did not connect", failed.load()));
}

// ---- DispatcherGroup ----------------------------------------------------------------------------

namespace {

// Store and actions are taken by value, so the coroutine frame owns them while the proposal is
// suspended.
asio::awaitable<tl::expected<std::uint64_t, cluster::ProposeError>> propose_through(
    cluster::ClusterStore store, std::vector<core::StoreAction> actions) {
  co_return co_await store.propose(std::move(actions));
}

// Callers cancel the loops' token first; this only waits for the loops to end, one handle after
// another.
asio::awaitable<void> join_loops(std::vector<JoinHandle<void>> handles) {
  for (auto& handle : handles) co_await handle.join();
}

}  // namespace

DispatcherGroup::DispatcherGroup(Runtime& rt, std::size_t managers, DispatcherSettings settings,
                                 ca::TlsListenerLimits limits)
    : rt_(rt), settings_(settings), loops_(managers), dispatchers_(managers) {
  // The switches must exist before the group is built, since the callback below looks them up by
  // index.
  for (std::size_t i = 0; i < managers; ++i) {
    switches_.push_back(std::make_shared<SwitchedDispatcher>());
  }
  group_ = std::make_unique<cluster::testutil::ManagerGroup>(
      rt, managers, std::string(kGroupClusterId),
      [this](std::size_t i) {
        // The server wraps the switch and not a dispatcher, as none exists yet. Calls that arrive
        // before start_dispatcher() get UNAVAILABLE.
        auto server = std::make_shared<proto::v1::DispatcherServer>(switches_.at(i));
        server->max_decoding_message_size(proto::kMaxMessageSize)
            .max_encoding_message_size(proto::kMaxMessageSize)
            .method_max_encoding_message_size("Assignments", proto::kMaxAssignmentsMessageSize);
        return std::vector<cluster::testutil::ManagerGroup::ExtraService>{
            {cluster::RequiredRole::Any, std::move(server)}};
      },
      limits);
  // The certificates name kGroupClusterId; the seeded cluster object has an id of its own.
  const std::size_t first = leader();
  // A copy, so that the id needed for the removal outlives the view, which is released at the end
  // of the block.
  std::optional<core::Cluster> seeded;
  {
    const cluster::StoreView view = store(first).view();
    if (auto c = view.cluster()) seeded = *c;
  }
  core::Cluster cluster = core::default_cluster(core::Id::checked(std::string(kGroupClusterId)),
                                                Timestamp{1'700'000'000, 0});
  // The same root issues the certificates in add_workers(), so the cluster object and the workers'
  // identities agree.
  cluster.root_ca_cert =
      std::vector<std::uint8_t>(group_->root().cert_pem().begin(), group_->root().cert_pem().end());
  std::vector<core::StoreAction> actions;
  // The two objects have different ids, so one is removed and the other created, both in a single
  // proposal.
  if (seeded) actions.push_back(core::StoreAction::remove(core::ObjectKind::Cluster, seeded->id));
  actions.push_back(core::StoreAction::create(core::StoreObject{std::move(cluster)}));
  // The group joins its other members by membership changes alone; the managers list a session
  // sends is read from node objects, which a join through the certificate authority would write.
  for (std::size_t i = 0; i < managers; ++i) {
    const auto& m = group_->member(i);
    if (store(first).view().node(m.node_id)) continue;
    core::Node node;
    node.id = m.node_id;
    // Names count from one: member 0 is m1.
    node.spec.name = fmt::format("m{}", i + 1);
    node.spec.role = core::NodeRole::Manager;
    node.status.state = core::NodeState::Ready;
    node.manager_status =
        core::ManagerStatus{m.raft_id, m.addr, /*leader=*/false, core::Reachability::Reachable};
    actions.push_back(core::StoreAction::create(core::StoreObject{std::move(node)}));
  }
  // The cluster and manager objects are written before any dispatcher starts, because sessions
  // read them.
  propose(std::move(actions));
  for (std::size_t i = 0; i < managers; ++i) start_dispatcher(i);
}

DispatcherGroup::~DispatcherGroup() {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    // The servers' graceful stop waits for open calls, and a node's streams last as long as its
    // session on the manager.
    if (dispatchers_[i]) dispatchers_[i]->drop_all_sessions();
    // A member that was stopped earlier has no loops left to cancel or join.
    if (!loops_[i]) continue;
    loops_[i]->token.cancel();
    run_on(rt_, join_loops(std::move(loops_[i]->handles)));
    loops_[i].reset();
    switches_[i]->clear();
  }
  // Reset here, while the dispatchers still exist. Left to member destruction, the group would go
  // after them, since they are declared later.
  group_.reset();
}

void DispatcherGroup::start_dispatcher(std::size_t i) {
  const Dispatcher dispatcher = Dispatcher::create(store(i), group_->member(i).node_id, settings_);
  switches_.at(i)->install(dispatcher.service());
  dispatchers_.at(i) = dispatcher;
  // The token is kept beside the handles, so that stop() and the destructor can cancel this
  // member's loops without touching the others.
  Loops loops;
  loops.handles = dispatcher.spawn(rt_.executor(), loops.token);
  loops_.at(i) = std::move(loops);
}

std::size_t DispatcherGroup::leader(std::chrono::milliseconds limit) {
  const auto found = group_->wait_for_leader(limit);
  if (!found) throw Error("the test managers elected no leader");
  return *found;
}

std::vector<ManagerPeer> DispatcherGroup::peers() const {
  std::vector<ManagerPeer> out;
  for (std::size_t i = 0; i < group_->size(); ++i) {
    const auto& m = group_->member(i);
    out.push_back(ManagerPeer{m.node_id, m.addr, 1});
  }
  return out;
}

// Every error is retried, not just a lost leadership, so a proposal that can never succeed is
// reported only once the 30 s have passed.
std::uint64_t DispatcherGroup::propose(std::vector<core::StoreAction> actions) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Looked up again in each round, since the member that led the last attempt may have been
    // stopped or replaced.
    const std::size_t at = leader();
    // The actions are copied and not moved, because the next round may need them again.
    auto done = run_on(rt_, propose_through(store(at), actions));
    if (done) return *done;
    // Checked only after a failed attempt, so at least one write is tried even when the election
    // was slow.
    if (std::chrono::steady_clock::now() >= end) {
      throw Error("test proposal: " + done.error().message());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<GroupWorker> DispatcherGroup::add_workers(std::size_t count) {
  std::vector<GroupWorker> out;
  std::vector<core::StoreAction> actions;
  for (std::size_t n = 0; n < count; ++n) {
    auto identity =
        cluster::testutil::issue_identity(group_->root(), core::NodeRole::Worker, kGroupClusterId);
    // The id is read back from the certificate, so the stored node object names the same node that
    // the certificate presents to the managers.
    const core::Id id = ca::PeerIdentity::from_pem(identity.cert_pem)->node_id;
    auto live = ca::LiveIdentity::create(identity);
    out.push_back(
        GroupWorker{id, std::move(identity), live, cluster::transport::PeerChannels::create(live)});
    core::Node node;
    node.id = id;
    node.spec.role = core::NodeRole::Worker;
    actions.push_back(core::StoreAction::create(core::StoreObject{std::move(node)}));
    // std::exchange hands over the full batch and leaves an empty vector for the next. 250 workers
    // are written as 100 and 100 here and 50 after the loop; with 200 nothing remains for the last
    // write.
    if (actions.size() == 100) propose(std::exchange(actions, {}));
  }
  if (!actions.empty()) propose(std::move(actions));
  return out;
}

void DispatcherGroup::stop(std::size_t i) {
  if (loops_.at(i)) {
    loops_[i]->token.cancel();
    // The loops have ended before the member's server and consensus node go, so none of them is
    // still working on its store.
    run_on(rt_, join_loops(std::move(loops_[i]->handles)));
    loops_[i].reset();
  }
  switches_.at(i)->clear();
  dispatchers_.at(i).reset();
  group_->stop(i);
}

void DispatcherGroup::reopen(std::size_t i) {
  // The member must be back first: start_dispatcher() takes its store and node id from it.
  group_->reopen(i);
  start_dispatcher(i);
}

// The member's own dispatcher and its loops keep running behind the switch, which lets
// serve_dispatcher() put it back without a restart.
void DispatcherGroup::serve_instead(std::size_t i, std::shared_ptr<proto::v1::Dispatcher> other) {
  switches_.at(i)->install(std::move(other));
}

void DispatcherGroup::serve_dispatcher(std::size_t i) {
  // For a stopped member this does nothing, and the switch keeps what it holds.
  if (dispatchers_.at(i)) switches_.at(i)->install(dispatchers_[i]->service());
}

// ---- KeepingSink --------------------------------------------------------------------------------

Awaitable<WorkerResult<DrivenTasks>> KeepingSink::init(TaskIdSet) { co_return DrivenTasks{}; }

Awaitable<TaskIdSet> KeepingSink::task_ids() {
  TaskIdSet ids;
  const std::lock_guard lock(mutex_);
  ++snapshots_;
  for (const auto& [id, task] : tasks_) ids.insert(id);
  co_return ids;
}

Awaitable<WorkerResult<>> KeepingSink::apply_task(core::Task task) {
  {
    const std::lock_guard lock(mutex_);
    // try_emplace keeps the first time, while the task itself is replaced below. After three
    // applies of one task, the time is that of the first, the stored task is the third and
    // applied_ has grown by 3.
    arrived_.try_emplace(task.id, std::chrono::steady_clock::now());
    // Copied, so that the map key does not refer into the task being moved.
    const core::Id id = task.id;
    tasks_.insert_or_assign(id, std::move(task));
    ++applied_;
  }
  // Notified after the lock is released, so a woken waiter does not block on the mutex at once.
  changed_.notify_all();
  co_return WorkerResult<>{};
}

Awaitable<WorkerResult<>> KeepingSink::remove_task(core::Id id) {
  {
    const std::lock_guard lock(mutex_);
    // Erased before the id is moved away. An id that was not held is recorded as removed too, and
    // its arrival time stays, so a task applied again later keeps its first time.
    tasks_.erase(id);
    removed_.push_back(std::move(id));
  }
  changed_.notify_all();
  co_return WorkerResult<>{};
}

Awaitable<WorkerResult<>> KeepingSink::apply_network(NetworkAssignment) {
  co_return WorkerResult<>{};
}
Awaitable<WorkerResult<>> KeepingSink::remove_network(core::Id) { co_return WorkerResult<>{}; }
Awaitable<void> KeepingSink::networks_synced(std::vector<NetworkAssignment>) { co_return; }

bool KeepingSink::holds(const core::Id& task) const {
  const std::lock_guard lock(mutex_);
  return tasks_.contains(task);
}

std::vector<core::Id> KeepingSink::removed() const {
  const std::lock_guard lock(mutex_);
  return removed_;
}

std::size_t KeepingSink::applied_count() const {
  const std::lock_guard lock(mutex_);
  return applied_;
}

std::size_t KeepingSink::snapshots() const {
  const std::lock_guard lock(mutex_);
  return snapshots_;
}

std::optional<std::chrono::steady_clock::time_point> KeepingSink::arrived(
    const core::Id& task) const {
  const std::lock_guard lock(mutex_);
  const auto it = arrived_.find(task);
  if (it == arrived_.end()) return std::nullopt;
  return it->second;
}

bool KeepingSink::wait_for(const core::Id& task, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the first wait, so a task already held returns at once. It
  // looks at what is held now: a task applied and removed again before this thread wakes does not
  // count.
  return changed_.wait_for(lock, limit, [&] { return tasks_.contains(task); });
}

}  // namespace vorn::dispatcher::testing
