/*
 * Runs a whole manager cluster inside one process, over real sockets and directories. Each member
 * goes through two stages: serve_member brings up its server around a still empty slot, then
 * start_member builds the consensus node and installs it in that slot. Servers must come first,
 * because the address a member is known by in the membership exists only once its port is bound.
 * The first member forms a single-voter cluster and the rest are added through whichever member
 * leads. Stopping takes the stages down again but keeps identity, directory and port, which is
 * what lets a member be reopened.
 */
#include "vorn-cluster/testing/manager_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn-base/async/task_group.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-cluster/log/raft_log_storage.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/transport/raft_transport.hpp"

namespace vorn::cluster::testutil {

namespace asio = boost::asio;

// The private key is made here and the root sees only the signing request. The id is generated
// inside too, so a caller that needs it has to read it back from the certificate. The lifetime
// asked for is 86400 s, one day.
ca::NodeIdentity issue_identity(const ca::RootCa& root, core::NodeRole role,
                                std::string_view cluster_id) {
  const ca::NodeKeyPair pair = ca::NodeKeyPair::generate();
  const core::Id id = core::Id::generate();
  std::string cert =
      root.sign_node_csr(pair.csr_der(), id, role, cluster_id, Duration::from_seconds(86400));
  return ca::NodeIdentity{pair.key_pem(), std::move(cert), root.cert_pem()};
}

using vorn::testing::run_on;

namespace {

// Reads m.addr, so it is only meaningful after serve_member has filled that in.
RaftNodeConfig config_for(const ManagerGroup::Member& m) {
  RaftNodeConfig c;
  c.raft_dir = m.dir;
  c.listen_addr = m.addr;
  c.heartbeat_interval_ms = kHeartbeat.count();
  c.election_timeout_min_ms = kElectionMin.count();
  c.election_timeout_max_ms = kElectionMax.count();
  return c;
}

// The server goes first so that no new request reaches a node that is shutting down, then the
// background tasks are aborted and joined while the raft handle they may use is still up.
asio::awaitable<void> stop_member(ManagerGroup::Member& m, std::optional<ManagerContext> context) {
  if (m.server) co_await m.server->shutdown();
  m.server.reset();
  if (context) {
    if (context->tasks) {
      context->tasks->abort_all();
      (void)co_await context->tasks->join_all();
    }
    // A copy of the handle is kept because the next line destroys the context; the node is then
    // shut down after this context's store, channels and task group references are gone.
    ClusterRaft raft = context->raft;
    context.reset();
    (void)co_await raft.shutdown();
  }
}

}  // namespace

ManagerGroup::ManagerGroup(Runtime& rt, std::size_t size, std::string cluster_id,
                           ExtraServices extra, ca::TlsListenerLimits limits)
    : rt_(rt),
      cluster_id_(std::move(cluster_id)),
      root_(ca::RootCa::generate(cluster_id_)),
      extra_(std::move(extra)),
      limits_(limits) {
  // Raft ids start at 1, so index 0 is raft id 1 in directory m1. Members are held by pointer, so
  // references to them stay valid while the vector grows.
  for (std::size_t i = 0; i < size; ++i) {
    auto m = std::make_unique<Member>();
    m->dir = dir_.path() / fmt::format("m{}", i + 1);
    m->raft_id = i + 1;
    auto identity = issue_identity(root_, core::NodeRole::Manager, cluster_id_);
    // Must come before the identity is moved into the live identity below.
    m->node_id = ca::PeerIdentity::from_pem(identity.cert_pem)->node_id;
    m->live = ca::LiveIdentity::create(std::move(identity));
    members_.push_back(std::move(m));
  }
  // All the servers are bound before the first node starts, since start_member and grow_membership
  // both need the addresses. Only index 0 initialises; a second initialisation would form a
  // separate cluster.
  for (std::size_t i = 0; i < size; ++i) run_on(rt_, serve_member(i));
  for (std::size_t i = 0; i < size; ++i) run_on(rt_, start_member(i, i == 0));
  grow_membership();
}

// With three members, ids 2 and 3 are added as learners and then promoted; id 1 is already the
// voter of the initial cluster. Promotion names ids only, as the learner step has recorded their
// addresses.
void ManagerGroup::grow_membership() {
  std::map<raft::NodeId, raft::Node> learners;
  std::set<raft::NodeId> voters;
  for (std::size_t i = 1; i < members_.size(); ++i) {
    learners.emplace(members_[i]->raft_id, raft::Node{members_[i]->addr});
    voters.insert(members_[i]->raft_id);
  }
  // A group of one member (or none) has nothing to change.
  if (learners.empty()) return;
  change_on_leader("adding learners",
                   raft::ChangeMembers{raft::ChangeMembers::AddNodes{std::move(learners)}});
  change_on_leader("promoting voters",
                   raft::ChangeMembers{raft::ChangeMembers::AddVoterIds{std::move(voters)}});
}

void ManagerGroup::change_on_leader(const std::string& what, const raft::ChangeMembers& change) {
  // A starved machine can delay heartbeats past the election timeout, and the first member then
  // steps down in the middle of the change. Both changes can be applied again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each round looks for the leader afresh, so a retry goes to the member that took over.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Clamped at zero because the deadline may have passed between rounds; with a zero limit
    // wait_for_leader returns nothing at once, which ends in the error below.
    const auto leader = wait_for_leader(std::max(left, std::chrono::milliseconds(0)));
    if (!leader) throw Error(what + ": no leader within 60 s");
    ClusterRaft raft = context(*leader).raft;
    auto done = run_on(rt_, raft.change_membership(change, true));
    if (done) return;
    // Only a lost leadership is worth another round, and only before the deadline. Any other
    // refusal is thrown immediately.
    if (!std::holds_alternative<raft::ForwardToLeader>(done.error()) ||
        std::chrono::steady_clock::now() >= end) {
      throw Error(what + ": " + raft::to_string(done.error()));
    }
  }
}

// Shutdown runs coroutines on rt_, so the runtime has to outlive the group.
ManagerGroup::~ManagerGroup() {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->running) stop(i);
  }
}

asio::awaitable<void> ManagerGroup::serve_member(std::size_t i) {
  Member& m = member(i);
  // On the first start the port is 0 and the system picks a free one; the bound port is stored
  // below, so a later call asks for the same port again.
  auto builder = ServerBuilder::create(
      m.live, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), m.port), m.slot);
  if (extra_) {
    for (auto& extra : extra_(i)) {
      builder = std::move(builder).add_service(extra.required, std::move(extra.service));
    }
  }
  builder = std::move(builder).listener_limits(limits_);
  // The authorizer and health registry are taken now because serve consumes the builder.
  // start_member needs both once the store exists.
  m.authorizer = builder.authorizer();
  m.health = builder.health();
  ServerHandle handle = co_await ServerBuilder::serve(std::move(builder));
  m.server.emplace(std::move(handle));
  m.port = m.server->addr().port();
  m.addr = m.server->addr_text();
}

// Everything that can fail comes before the slot is installed, and running is set last: a start
// that throws leaves the member marked as not running.
asio::awaitable<void> ManagerGroup::start_member(std::size_t i, bool initialize) {
  Member& m = member(i);
  auto pool = rt_.blocking_executor();
  OpenStorage storage = co_await open_storage(m.dir, m.node_id, m.raft_id, std::nullopt, pool);
  const RaftNodeConfig config = config_for(m);
  auto channels = transport::PeerChannels::create(m.live);
  auto transport = transport::RaftTransport::with_channels(m.raft_id, channels);
  // The daemon's settings with every timer scaled down alike.
  raft::Config settings = raft_settings(config);
  // With a minimum election timeout of 1000 ms this gives 500 ms for appends and 1000 ms for
  // snapshots.
  settings.append_entries_timeout = kElectionMin / 2;
  settings.install_snapshot_timeout = kElectionMin;
  auto validated = raft::Config::validate(std::move(settings));
  if (!validated) throw Error(validated.error().message);
  std::shared_ptr<raft::LogStorage<ClusterRaftTypes>> log =
      std::make_shared<RaftLogStorage<ClusterRaftTypes>>(std::move(storage.log_store));
  // Copied, not moved out of storage, because the store is made from the same state machine
  // further down.
  std::shared_ptr<raft::StateMachine<ClusterRaftTypes>> sm = storage.state_machine;
  auto created = co_await ClusterRaft::create(m.raft_id, std::move(validated.value()), transport,
                                              std::move(log), std::move(sm), rt_.executor());
  if (!created) throw Error("starting raft: " + created.error().to_string());
  ClusterRaft raft = created.value();
  ClusterStore store = storage.state_machine->make_store(consensus_of(raft));
  if (initialize) {
    // A single-voter cluster first; the others join as learners and are promoted, as members
    // join a running cluster (a member only grants votes to members it knows).
    std::map<raft::NodeId, raft::Node> first;
    first.emplace(m.raft_id, raft::Node{m.addr});
    auto done = co_await raft.initialize(std::move(first));
    if (!done) throw Error("initializing the test cluster: " + raft::to_string(done.error()));
    // Seeding writes through consensus, so this node must lead first.
    co_await wait_for_leadership(raft, std::chrono::seconds(10));
    co_await seed_cluster_state(store, m.node_id, m.raft_id, "m1", m.addr);
  }
  ManagerContext context{m.node_id.str(),
                         m.addr,
                         kElectionMax,
                         raft,
                         store,
                         transport->liveness(),
                         m.raft_id,
                         channels,
                         std::make_shared<TaskGroup>(rt_.executor())};
  m.slot.install(std::move(context));
  m.authorizer->attach_store(store);
  m.health->set_serving("raft");
  m.health->set_serving("control");
  m.running = true;
}

// Polls every 10 ms and blocks the calling thread. A limit of zero or less returns nothing without
// looking at a single member.
std::optional<std::size_t> ManagerGroup::wait_for_leader(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!members_[i]->running) continue;
      auto context = members_[i]->slot.get();
      if (!context) continue;
      const raft::RaftMetrics m = context->raft.metrics().borrow();
      // Being leader is not enough: a leader of term 3 whose last applied entry is from term 2 may
      // not have applied everything committed before it, so it is passed over until an entry of
      // term 3 is applied.
      if (m.state == raft::ServerState::Leader && m.last_applied &&
          m.last_applied->leader_id.term == m.current_term) {
        return i;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The context is taken out before the slot is cleared, as stop_member needs it. Clearing comes
// before the shutdown, so late requests find an empty slot. A second call does nothing.
void ManagerGroup::stop(std::size_t i) {
  Member& m = member(i);
  if (!m.running) return;
  m.running = false;
  auto context = m.slot.get();
  m.slot.clear();
  run_on(rt_, stop_member(m, std::move(context)));
}

// Call it after stop(i), since the server binds the same port again. Nothing is initialised: the
// membership comes from the directory.
void ManagerGroup::reopen(std::size_t i) {
  run_on(rt_, serve_member(i));
  run_on(rt_, start_member(i, false));
}

}  // namespace vorn::cluster::testutil
