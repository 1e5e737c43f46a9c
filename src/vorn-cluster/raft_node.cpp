/*
 * Brings up, seeds, repairs and stops a manager's raft node. RaftNode::start opens the storage on
 * the blocking pool, starts the engine over it, attaches the role watcher and the store, and
 * initializes a single-node cluster if the engine has no state yet. A sole voter then waits until
 * it leads with its state applied and proposes whatever initial objects are missing. A failed
 * start and a normal shutdown both go through stop_node_parts, which fixes the order in which the
 * parts end.
 */
#include "vorn-cluster/raft_node.hpp"

#include <fmt/format.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-cluster/identity_files.hpp"
#include "vorn-cluster/node_error.hpp"
#include "vorn-cluster/raft_log_storage.hpp"
#include "vorn-cluster/role_watcher.hpp"
#include "vorn-proto/health.hpp"

namespace vorn::cluster {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The result is empty when both addresses are, and heal_advertise_addr takes an empty address as
// nothing to correct.
std::string RaftNodeConfig::peer_addr() const {
  return advertise_addr.empty() ? listen_addr : advertise_addr;
}

// ---- storage ----------------------------------------------------------------------------------

namespace {

// Does blocking file work, so open_storage runs it on the pool. The directory has to exist first,
// because the identity files, the key, the log and the state machine are all kept under it.
OpenStorage open_storage_blocking(const fs::path& raft_dir,
                                  const std::optional<core::Id>& certificate_node_id,
                                  std::optional<std::uint64_t> assigned_raft_id,
                                  const std::optional<Dek>& given_dek, BlockingPool pool) {
  std::error_code ec;
  fs::create_directories(raft_dir, ec);
  if (ec) throw NodeError::io(raft_dir, "create raft directory", ec);

  core::Id node_id = load_or_create_node_id(raft_dir, certificate_node_id);

  std::uint64_t raft_id = 0;
  // Three cases: no assigned id loads the one on disk or creates it; a nonzero id, say 7, is used
  // as given without touching the file; an assigned 0 reads the file but creates nothing, leaving
  // 0 when there is no id.
  if (!assigned_raft_id) {
    raft_id = load_or_create_raft_id(raft_dir);
  } else if (*assigned_raft_id != 0) {
    raft_id = *assigned_raft_id;
  } else {
    raft_id = read_raft_id(raft_dir).value_or(0);
  }

  std::optional<Dek> dek = given_dek;
  if (!dek) {
    // Has to run before load_or_create, which may write a new key: a fresh key could not open
    // state that was sealed under an earlier one.
    refuse_sealed_state_without_a_key(raft_dir);
    try {
      dek.emplace(Dek::load_or_create(raft_dir / kDekFile));
    } catch (const DekError& e) {
      throw NodeError::dek(e);
    }
  }

  // The log and the state machine are opened with the same key, which is also returned to the
  // caller in OpenStorage.
  ClusterLogStore log_store = ClusterLogStore::open(raft_dir, *dek, pool);
  auto sm = StateMachine::open(raft_dir, *dek, asio::any_io_executor(pool));
  if (!sm) throw NodeError::state_machine(sm.error());
  return OpenStorage{std::move(node_id), raft_id, std::move(log_store), std::move(*sm),
                     std::move(*dek)};
}

}  // namespace

asio::awaitable<OpenStorage> open_storage(fs::path raft_dir,
                                          std::optional<core::Id> certificate_node_id,
                                          std::optional<std::uint64_t> assigned_raft_id,
                                          std::optional<Dek> dek, BlockingPool pool) {
  using Out = tl::expected<OpenStorage, NodeError>;
  // The job owns its inputs, so nothing it reads on the pool thread belongs to this coroutine's
  // frame. A NodeError travels back as a value and is thrown again below, on the awaiting side,
  // which keeps it apart from a BlockingTaskError raised by the pool call itself.
  auto job = [raft_dir = std::move(raft_dir), certificate_node_id = std::move(certificate_node_id),
              assigned_raft_id, dek = std::move(dek), pool]() -> Out {
    try {
      return open_storage_blocking(raft_dir, certificate_node_id, assigned_raft_id, dek, pool);
    } catch (const NodeError& e) {
      return tl::make_unexpected(e);
    }
  };
  std::optional<Out> out;
  try {
    out.emplace(co_await run_blocking(pool, std::move(job), std::string("storage bring-up")));
  } catch (const BlockingTaskError& e) {
    throw NodeError::task("storage bring-up", e.message());
  }
  if (!*out) throw std::move(out->error());
  co_return std::move(**out);
}

// ---- consensus --------------------------------------------------------------------------------

raft::Config raft_settings(const RaftNodeConfig& config) {
  // Timing values are copied unchecked; start_raft runs the result through Config::validate before
  // an engine is created.
  raft::Config c;
  c.heartbeat_interval = std::chrono::milliseconds(config.heartbeat_interval_ms);
  c.election_timeout_min = std::chrono::milliseconds(config.election_timeout_min_ms);
  c.election_timeout_max = std::chrono::milliseconds(config.election_timeout_max_ms);
  c.snapshot_policy = raft::LogsSinceLast{10000};
  c.max_payload_entries = 2;
  c.snapshot_max_chunk_size = 1'048'576;
  c.max_in_snapshot_log_to_keep = 500;
  return c;
}

std::shared_ptr<raft::RaftNetworkFactory<ClusterRaftTypes>> build_transport(
    std::uint64_t /*raft_id*/, const RaftNodeConfig& config) {
  if (config.identity) {
    throw NodeError::transport(
        Error("building the raft client TLS configuration: the mTLS peer channel pool is not "
              "part of this build"));
  }
  return std::make_shared<NoPeerNetwork>();
}

asio::awaitable<ClusterRaft> start_raft(
    std::uint64_t raft_id, const RaftNodeConfig& config,
    std::shared_ptr<raft::RaftNetworkFactory<ClusterRaftTypes>> transport,
    ClusterLogStore log_store, std::shared_ptr<StateMachine> state_machine) {
  // Validation comes before the log and state machine are handed over, so bad timings surface as a
  // configuration error and not as a failed engine start.
  auto validated = raft::Config::validate(raft_settings(config));
  if (!validated) throw NodeError::config(Error(validated.error().message));
  raft::Config settings = std::move(validated.value());
  std::shared_ptr<raft::LogStorage<ClusterRaftTypes>> log =
      std::make_shared<RaftLogStorage<ClusterRaftTypes>>(std::move(log_store));
  std::shared_ptr<raft::StateMachine<ClusterRaftTypes>> sm = std::move(state_machine);
  auto executor = co_await asio::this_coro::executor;
  auto created = co_await ClusterRaft::create(raft_id, std::move(settings), std::move(transport),
                                              std::move(log), std::move(sm), executor);
  if (!created) throw NodeError::raft("start", created.error().to_string());
  co_return created.value();
}

namespace {

// A leader that has applied an entry of its own term: every entry committed before its term is
// then applied as well, so the store it answers from holds the whole committed state (a restarted
// node must not see an empty store and seed it a second time).
bool leads_with_applied_state(const raft::RaftMetrics& m) {
  // With current term 5 and the last applied entry from term 4, this is still false; it turns true
  // once an entry of term 5 is applied. A node that has applied nothing never passes.
  return m.state == raft::ServerState::Leader && m.last_applied &&
         m.last_applied->leader_id.term == m.current_term;
}

// True once this node leads with its state applied; false when the engine stopped first.
asio::awaitable<bool> leadership_seen(raft::WatchReceiver<raft::RaftMetrics> metrics) {
  for (;;) {
    // The current value is tested before each wait, so a condition that already holds is noticed
    // without needing one more metrics change.
    const raft::RaftMetrics m = metrics.borrow();
    if (leads_with_applied_state(m)) co_return true;
    const bool open = co_await metrics.changed();
    if (!open) co_return false;
  }
}

}  // namespace

asio::awaitable<void> wait_for_leadership(const ClusterRaft& raft,
                                          std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto metrics = raft.metrics();
  // A node that already leads returns here without creating a timer.
  if (leads_with_applied_state(metrics.borrow())) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto seen = leadership_seen(std::move(metrics));
  // The first of the two to finish cancels the other. Index 1 means that the timer ran out; index
  // 0 carries the bool from leadership_seen, where false means that the engine stopped.
  auto outcome = co_await (std::move(seen) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    throw NodeError::leadership_timeout(
        Duration::from_millis(static_cast<std::uint64_t>(timeout.count())));
  }
  if (!std::get<0>(outcome)) {
    throw NodeError::raft("await leadership", "raft core stopped while waiting for leadership");
  }
}

// ---- seeding ----------------------------------------------------------------------------------

core::Cluster default_cluster() { return core::default_cluster(); }

// Describes this node as a ready, active manager that is itself the leader. That holds because
// RaftNode::start seeds only after wait_for_leadership has returned.
core::Node self_node(const core::Id& node_id, std::uint64_t raft_id, const std::string& node_name,
                     const std::string& addr) {
  core::Node node;
  node.id = node_id;
  node.meta = core::Meta::create();
  node.spec.name = node_name;
  node.spec.role = core::NodeRole::Manager;
  node.spec.availability = core::Availability::Active;
  node.status.state = core::NodeState::Ready;
  node.manager_status =
      core::ManagerStatus{raft_id, addr, /*leader=*/true, core::Reachability::Reachable};
  return node;
}

// Can be repeated on every start: it proposes only the objects the store lacks, and nothing if
// both are there. A node whose cluster object exists but whose own record is missing adds just the
// record.
asio::awaitable<void> seed_cluster_state(const ClusterStore& store, const core::Id& node_id,
                                         std::uint64_t raft_id, const std::string& node_name,
                                         const std::string& addr) {
  bool seed_cluster = false;
  bool seed_node = false;
  {
    // The view lives only inside this block, so it is released before the coroutine suspends in
    // propose.
    const StoreView view = store.view();
    seed_cluster = view.cluster() == nullptr;
    seed_node = view.node(node_id) == nullptr;
  }
  std::vector<core::StoreAction> actions;
  if (seed_cluster)
    actions.push_back(core::StoreAction::create(core::StoreObject{default_cluster()}));
  if (seed_node) {
    actions.push_back(
        core::StoreAction::create(core::StoreObject{self_node(node_id, raft_id, node_name, addr)}));
  }
  if (actions.empty()) {
    VORN_DEBUG(kNodeTarget).message("cluster state already seeded");
    co_return;
  }
  // Both objects go into one proposal, so a single version covers them and the cluster is not
  // proposed apart from its first node.
  auto proposed = co_await store.propose(std::move(actions));
  if (!proposed) throw NodeError::seed(proposed.error());
  VORN_INFO(kNodeTarget)
      .field("version", *proposed)
      .field("seeded_cluster", seed_cluster)
      .field("seeded_node", seed_node)
      .field("node_id", node_id.str())
      .message("seeded initial cluster state");
}

// ---- refusals and identity --------------------------------------------------------------------

std::optional<std::string> dirty_state_reason(const StoreInner& store, const core::Id& node_id,
                                              std::uint64_t raft_id) {
  // The first reason found wins: raft id 7 together with three services reports only the id. Here
  // 0 means that no id has been assigned.
  if (raft_id != 0) return fmt::format("raft member ID {} on disk", raft_id);
  if (auto n = store.objects<core::Service>().size()) {
    return fmt::format("{} service(s) in the local store", n);
  }
  if (auto n = store.objects<core::Task>().size()) {
    return fmt::format("{} task(s) in the local store", n);
  }
  if (auto n = store.objects<core::Network>().size()) {
    return fmt::format("{} network(s) in the local store", n);
  }
  if (auto n = store.objects<core::Secret>().size()) {
    return fmt::format("{} secret(s) in the local store", n);
  }
  if (auto n = store.objects<core::Config>().size()) {
    return fmt::format("{} config(s) in the local store", n);
  }
  // One cluster object is tolerated, as is this node's own record in the loop below; only more
  // than that counts as leftover state.
  if (auto n = store.objects<core::Cluster>().size(); n > 1) {
    return fmt::format("{} cluster objects in the local store", n);
  }
  std::size_t foreign = 0;
  for (const auto& [id, node] : store.objects<core::Node>()) {
    if (id != node_id.str()) ++foreign;
  }
  if (foreign > 0) return fmt::format("{} node object(s) belonging to other nodes", foreign);
  // These last two checks catch a store that holds no telling objects but still carries raft
  // history.
  if (!store.removed_raft_ids.empty()) return "a raft removal blacklist from a previous cluster";
  if (store.last_applied) return "applied raft entries from a previous cluster";
  return std::nullopt;
}

std::optional<core::Id> certificate_node_id(const RaftNodeConfig& config) {
  if (!config.identity) return std::nullopt;
  throw NodeError::identity(
      Error("certificate reading is not part of this build; start the node without an identity"));
}

// ---- the node ---------------------------------------------------------------------------------

asio::awaitable<void> stop_node_parts(std::uint64_t raft_id, ServerStop server,
                                      JoinHandle<void> watcher, ClusterRaft raft) {
  // The server's failure is kept instead of thrown at once, because the watcher and the raft core
  // must still be stopped. It is thrown at the very end, so the caller learns of it after
  // everything is down.
  std::optional<NodeError> server_error;
  if (server) {
    try {
      co_await server();
    } catch (const NodeError& e) {
      // A NodeError is kept as it is; any other Error is wrapped as a server error, so that one
      // type reaches the caller.
      server_error = e;
    } catch (const Error& e) {
      server_error = NodeError::server(e);
    }
    if (server_error) {
      VORN_WARN(kNodeTarget)
          .field("raft_id", raft_id)
          .field("error", server_error->message())
          .message("internal server failed while stopping; stopping the raft core anyway");
    }
  }
  if (watcher) {
    // The watcher must be gone before the engine shuts down. Otherwise it would see the metrics
    // close and log that the engine stopped by itself and needs a restart, during an ordinary
    // shutdown.
    watcher.abort();
    (void)co_await watcher.join();
  }
  co_await raft.shutdown();
  if (server_error) throw *server_error;
}

asio::awaitable<RaftNode> RaftNode::start(RaftNodeConfig config, std::string node_name) {
  const std::string peer_addr = config.peer_addr();
  std::optional<core::Id> cert_node_id = certificate_node_id(config);

  auto executor = co_await asio::this_coro::executor;
  // The pool is found through the executor's context and comes back type-erased. target() yields
  // null when it holds some other type, and storage bring-up needs the concrete BlockingPool.
  auto any_pool = blocking_pool_for(asio::query(executor, asio::execution::context));
  const BlockingPool* pool = any_pool.target<BlockingPool>();
  if (pool == nullptr) {
    throw NodeError::task("storage bring-up", "the run time's blocking pool is not a thread pool");
  }
  // Passing no assigned id selects the load-or-create path, so a first start writes a raft id and
  // later starts read the same one.
  OpenStorage storage = co_await open_storage(config.raft_dir, std::move(cert_node_id),
                                              std::nullopt, config.dek, *pool);
  VORN_INFO(kNodeTarget)
      .field("node_id", storage.node_id.str())
      .field("raft_id", storage.raft_id)
      .field("raft_dir", config.raft_dir.string())
      .message("raft storage opened");

  auto transport = build_transport(storage.raft_id, config);
  // The log store is moved into the engine for good, while the state machine pointer is copied,
  // since make_store needs it a few lines further down.
  ClusterRaft raft = co_await start_raft(storage.raft_id, config, std::move(transport),
                                         std::move(storage.log_store), storage.state_machine);

  RaftNode node;
  node.raft_ = raft;
  node.raft_id_ = storage.raft_id;
  node.node_id_ = storage.node_id;
  node.peer_addr_ = peer_addr;
  // Started before initialize, so that the watcher is already in place for the node's first
  // election.
  node.watcher_ = spawn_role_watcher(executor, raft);
  node.store_ = storage.state_machine->make_store(consensus_of(raft));
  // Without a bind address and an identity no internal server runs: the node serves no peer.
  node.health_ = std::make_shared<proto::health::HealthRegistry>();
  // "raft" is reported as serving once the engine runs; "control" follows only after
  // initialization and any seeding have succeeded.
  node.health_->set_serving("raft");

  // A failure from here on stops what was started before it is reported.
  std::exception_ptr failure;
  try {
    auto initialized = co_await raft.is_initialized();
    if (!initialized)
      throw NodeError::raft("query initialization", initialized.error().to_string());
    if (!initialized.value()) {
      VORN_INFO(kNodeTarget)
          .field("raft_id", node.raft_id_)
          .field("node_name", node_name)
          .field("addr", peer_addr)
          .message("pristine node, initializing single-node cluster");
      // The new cluster has this node as its one voter, under the address that peers are meant to
      // use.
      std::map<raft::NodeId, raft::Node> voters;
      voters.emplace(node.raft_id_, raft::Node{peer_addr});
      auto init = co_await raft.initialize(std::move(voters));
      if (!init) throw NodeError::raft("initialize", raft::to_string(init.error()));
    } else {
      VORN_INFO(kNodeTarget)
          .field("raft_id", node.raft_id_)
          .message("raft state found, resuming existing cluster");
    }

    // Only a sole voter may wait here. In a larger cluster another node may lead, and the wait
    // would end in a timeout that fails the start.
    if (is_sole_voter(raft, node.raft_id_)) {
      co_await wait_for_leadership(raft);
      co_await seed_cluster_state(*node.store_, node.node_id_, node.raft_id_, node_name, peer_addr);
    } else {
      VORN_INFO(kNodeTarget)
          .field("raft_id", node.raft_id_)
          .message(
              "node is part of a multi-node cluster; leadership and seeding are the cluster's "
              "business");
    }
  } catch (...) {
    // Stored for later because C++ does not allow co_await inside a catch handler, and the cleanup
    // has to await.
    failure = std::current_exception();
  }
  if (failure) {
    ServerStop no_server;
    try {
      // An Error during cleanup is only logged, so the caller receives the failure that broke the
      // start and not a consequence of it.
      co_await stop_node_parts(node.raft_id_, std::move(no_server), node.watcher_, raft);
    } catch (const Error& e) {
      VORN_WARN(kNodeTarget)
          .field("raft_id", node.raft_id_)
          .field("error", e.message())
          .message("stopping the raft core after a failed start");
    }
    std::rethrow_exception(failure);
  }

  node.health_->set_serving("control");
  co_return node;
}

// Goes by the leader id in the metrics and not by the node's own state; with no known leader the
// answer is false.
bool RaftNode::is_leader() const {
  const raft::RaftMetrics m = raft_->metrics().borrow();
  return m.current_leader && *m.current_leader == raft_id_;
}

asio::awaitable<void> RaftNode::heal_advertise_addr() const {
  // Only the leader goes on; on any other node this is a quiet no-op, as it is when the recorded
  // address already matches.
  if (peer_addr_.empty() || !is_leader()) co_return;
  const raft::RaftMetrics m = raft_->metrics().borrow();
  const auto& nodes = m.membership_config.membership.nodes;
  auto it = nodes.find(raft_id_);
  if (it != nodes.end() && it->second.addr == peer_addr_) co_return;
  VORN_WARN(kNodeTarget)
      .field("raft_id", raft_id_)
      .field("recorded", it == nodes.end() ? std::string("<none>") : it->second.addr)
      .field("advertised", peer_addr_)
      .message("raft membership records a stale address for this node; correcting it");
  // Replace this raft id's record; the voter set stays as it is.
  std::map<raft::NodeId, raft::Node> record;
  // The map holds this one node, so no other member's address is part of the change.
  record[raft_id_] = raft::Node{peer_addr_};
  raft::ChangeMembers change{raft::ChangeMembers::SetNodes{std::move(record)}};
  ClusterRaft consensus = *raft_;
  auto changed = co_await consensus.change_membership(std::move(change), true);
  if (!changed) {
    throw NodeError::raft("correct this node's advertise address in the membership",
                          raft::to_string(changed.error()));
  }
}

// Takes the node by value, so the coroutine holds its parts until they have stopped. Health turns
// to not serving first, so that it never reports a service whose engine is already going down.
asio::awaitable<void> RaftNode::shutdown(RaftNode node) {
  VORN_INFO(kNodeTarget).field("raft_id", node.raft_id_).message("shutting down raft node");
  node.health_->set_not_serving("control");
  node.health_->set_not_serving("raft");
  co_await stop_node_parts(node.raft_id_, std::move(node.server_), std::move(node.watcher_),
                           *node.raft_);
}

}  // namespace vorn::cluster
