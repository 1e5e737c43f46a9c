#include "vornd-lifecycle/bringup.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/node/node_error.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/transport/forward.hpp"
#include "vorn-cluster/transport/server.hpp"
#include "vornd-identity/bootstrap_ca.hpp"
#include "vornd-identity/identity.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-identity/renewal.hpp"
#include "vornd-lifecycle/apply_role.hpp"
#include "vornd-lifecycle/autolock.hpp"
#include "vornd-lifecycle/local_dispatcher.hpp"
#include "vornd-lifecycle/mint.hpp"
#include "vornd-lifecycle/role_watch.hpp"
#include "vornd-lifecycle/stages.hpp"
#include "vornd-lifecycle/worker_runtime.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& addr) {
  const auto& ip = addr.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return fmt::format("{}:{}", host, addr.port());
}

// What a manager's stages share: the started consensus node's store and identity, and what
// the earlier stages leave for the later ones.
struct ManagerStart {
  const Bringup& bringup;
  const ClusterOptions& config;
  asio::any_io_executor executor;
  const ca::NodeIdentity& identity;
  std::shared_ptr<ca::LiveIdentity> live;
  cluster::ClusterStore store;
  std::string node_id;
  core::Id node_key;
  std::shared_ptr<DeferredDispatcher> deferred;
  const NodeCaService& nodeca;
  fs::path raft_dir;
  ClusterRuntime& runtime;
  // Filled by the stages.
  std::function<std::size_t()> open_sessions;
  std::optional<fs::path> dispatcher_socket;
  std::optional<dispatcher::AgentStateReceiver> agent_state;
};

asio::awaitable<void> start_dispatcher(ManagerStart& start) {
  if (!start.bringup.seams.dispatcher) {
    VORN_WARN(kClusterTarget)
        .message(
            "the dispatcher is not built into this vornd; Dispatcher calls answer that it is "
            "still starting up");
    co_return;
  }
  DispatcherParts parts = start.bringup.seams.dispatcher(start.store, start.node_id);
  start.deferred->install(parts.service);
  start.open_sessions = parts.open_sessions;
  if (parts.spawn) {
    for (auto& handle : parts.spawn(start.runtime.cancel)) {
      start.runtime.tasks.push_back(std::move(handle));
    }
  }
}

// The co-located dispatcher socket.
asio::awaitable<void> start_dispatcher_socket(ManagerStart& start) {
  auto local = co_await start_local_dispatcher(start.config.state_dir, start.deferred,
                                               start.identity.cert_pem, start.runtime.cancel);
  if (!local) co_return;
  start.runtime.local_dispatcher = std::move(local->first);
  start.dispatcher_socket = local->second;
}

asio::awaitable<void> start_nodeca_endpoint(ManagerStart& start) {
  start.runtime.bootstrap_ca = co_await start_bootstrap_ca(start.config.listen_addr, start.live,
                                                           start.nodeca, start.runtime.cancel);
}

asio::awaitable<void> start_leadership_watch(ManagerStart& start) {
  start.runtime.tasks.push_back(leadership::spawn(start.executor, start.store, start.runtime.cancel,
                                                  start.bringup.seams.leader));
  co_return;
}

// The autolock reconciler, with the key the store runs with.
asio::awaitable<void> start_autolock(ManagerStart& start) {
  std::optional<cluster::Dek> dek = start.bringup.unlocked_dek;
  if (!dek) {
    try {
      dek.emplace(cluster::Dek::load_or_create(start.raft_dir / "dek"));
    } catch (const Error& e) {
      VORN_WARN(autolock::kTarget).field("error", e.message()).message("autolock reconcile failed");
    }
  }
  if (dek) {
    start.runtime.tasks.push_back(
        autolock::spawn(start.executor, start.store, start.runtime.cancel, start.raft_dir, *dek));
  }
  co_return;
}

// The overlay adopts this node's identity before the session delivers any network.
asio::awaitable<void> start_manager_overlay(ManagerStart& start) {
  co_await start_overlay(start.bringup, start.node_id, start.runtime.cancel, start.runtime.tasks);
}

// The node's own agent session.
asio::awaitable<void> start_manager_session(ManagerStart& start) {
  std::vector<dispatcher::ManagerPeer> managers = bootstrap_managers(start.store, start.node_key);
  AgentSession session =
      start_agent(start.executor,
                  AgentArgs{std::move(managers), start.dispatcher_socket, start.live, start.node_id,
                            start.runtime.raft->health_registry(), start.runtime.cancel},
                  start.bringup.seams.agent);
  for (auto& handle : session.handles) start.runtime.tasks.push_back(std::move(handle));
  start.agent_state = session.state;
  co_return;
}

asio::awaitable<void> start_manager_role_watch(ManagerStart& start) {
  start.runtime.tasks.push_back(spawn_role_watch(start.executor, start.config.state_dir, start.live,
                                                 *start.agent_state, start.bringup.slot,
                                                 start.runtime.cancel, core::NodeRole::Manager));
  co_return;
}

asio::awaitable<void> start_renewal(ManagerStart& start) {
  start.runtime.tasks.push_back(
      spawn_renewal(start.executor, start.config.state_dir, start.store,
                    cluster::LeaderClient(start.runtime.raft->slot()), start.node_key, start.live,
                    cert_validity_of(start.config), start.runtime.cancel));
  co_return;
}

// In start order; the later stages read what the earlier ones left.
constexpr std::array<Stage<ManagerStart>, 9> kManagerStages{{
    {"dispatcher", start_dispatcher},
    {"dispatcher socket", start_dispatcher_socket},
    {"NodeCA endpoint", start_nodeca_endpoint},
    {"leadership watch", start_leadership_watch},
    {"autolock", start_autolock},
    {"overlay", start_manager_overlay},
    {"agent session", start_manager_session},
    {"role watch", start_manager_role_watch},
    {"certificate renewal", start_renewal},
}};

// The consensus node's settings for a manager of this daemon: its raft directory, the listen
// and advertise addresses, the live TLS identity and the key the state was unlocked with.
cluster::RaftNodeConfig manager_raft_config(const Bringup& bringup,
                                            std::shared_ptr<ca::LiveIdentity> live,
                                            const std::string& advertise) {
  const ClusterOptions& config = *bringup.config;
  cluster::RaftNodeConfig raft_config;
  raft_config.raft_dir = raft_dir(config.state_dir);
  raft_config.listen_addr = config.listen_addr.to_string();
  raft_config.advertise_addr = advertise;
  raft_config.bind_addr = asio::ip::tcp::endpoint(
      asio::ip::make_address(config.listen_addr.ip().to_string()), config.listen_addr.port());
  raft_config.identity = std::move(live);
  raft_config.dek = bringup.unlocked_dek;
  raft_config.found_group = false;
  return raft_config;
}

// Starts the consensus node on its own state, or joins it to the cluster at `join_target`. A
// refused join discards what it created before the refusal is thrown on.
asio::awaitable<cluster::RaftNode> start_or_join(const cluster::RaftNodeConfig& raft_config,
                                                 const ClusterOptions& config,
                                                 const std::optional<std::string>& join_target,
                                                 const cluster::ExtraServices& extra) {
  if (!join_target) {
    co_return co_await cluster::RaftNode::start_with_services(raft_config, config.node_name, extra);
  }
  std::exception_ptr refused;
  try {
    co_return co_await cluster::RaftNode::join_with_services(raft_config, *join_target, extra);
  } catch (const cluster::NodeError& e) {
    // What the join created is no member's state; a directory that was dirty is not ours.
    if (e.kind() == cluster::NodeError::Kind::DirtyState) throw;
    refused = std::current_exception();
  }
  try {
    wipe_raft_state(config.state_dir);
  } catch (const Error& e) {
    VORN_WARN(kClusterTarget)
        .field("error", e.message())
        .message("cannot discard what the refused join left in the raft directory");
  }
  std::rethrow_exception(refused);
}

// Corrects this node's address in the membership; a failure is logged, not fatal.
asio::awaitable<void> heal_advertise_addr(cluster::RaftNode& node) {
  try {
    co_await node.heal_advertise_addr();
  } catch (const Error& e) {
    VORN_WARN(kClusterTarget)
        .field("error", e.message())
        .message("could not correct this node's advertise address in the membership");
  }
}

void log_cluster_state_ready(const cluster::RaftNode& node, const cluster::ClusterStore& store,
                             const std::string& advertise, bool joined) {
  const cluster::RaftStatus status = store.metrics();
  VORN_INFO(kClusterTarget)
      .field("node_id", node.node_id().str())
      .field("raft_id", node.raft_id())
      .field("listen_addr", text_or_none(node.server_addr(), endpoint_text))
      .field("advertise_addr", advertise)
      .field("joined", joined)
      .field("is_leader", status.is_leader)
      .field("term", status.term)
      .message("cluster state ready");
}

// What the started manager publishes to the rest of the daemon.
std::shared_ptr<const ClusterCore> published_core(ManagerStart& context,
                                                  const ca::PeerIdentity& subject,
                                                  const std::string& advertise) {
  auto published = std::make_shared<ClusterCore>();
  published->node_id = context.node_id;
  published->cluster_id = subject.cluster_id;
  published->advertise_addr = advertise;
  published->agent_state = std::move(context.agent_state);
  published->manager =
      ManagerCore{context.store, cluster::manager_access(context.runtime.raft->slot()),
                  std::move(context.open_sessions)};
  published->role = subject.role;
  published->control_available = subject.role == core::NodeRole::Manager;
  return published;
}

}  // namespace

NodeTls node_tls(const ca::NodeIdentity& node_identity) {
  auto subject = ca::PeerIdentity::from_pem(node_identity.cert_pem);
  if (!subject) throw Error(fmt::format("certificate subject: {}", subject.error().message()));
  try {
    return NodeTls{std::move(*subject), ca::LiveIdentity::create(node_identity)};
  } catch (const std::exception& e) {
    throw Error(fmt::format("building this node's TLS identity: {}", e.what()));
  }
}

asio::awaitable<void> start_overlay(const Bringup& bringup, std::string node_id,
                                    CancellationToken token, std::vector<JoinHandle<void>>& tasks) {
  if (!bringup.seams.overlay) co_return;
  auto started =
      co_await bringup.seams.overlay(std::move(node_id), bringup.data_addr, std::move(token));
  for (auto& handle : started) tasks.push_back(std::move(handle));
}

asio::awaitable<ClusterRuntime> bring_up(ca::NodeIdentity node_identity, const Bringup& bringup,
                                         std::optional<std::string> join_target) {
  auto executor = co_await asio::this_coro::executor;
  const ClusterOptions& config = *bringup.config;
  // The certificate's subject, advertise text and live TLS material.
  NodeTls tls = node_tls(node_identity);
  const ca::PeerIdentity& subject = tls.subject;
  const std::shared_ptr<ca::LiveIdentity> live = tls.live;
  const std::string advertise = bringup.data_addr.value_or("");
  // Late-bound store handle and dispatcher; the NodeCA service reads the store through it.
  const cluster::ManagerSlot late_store;
  auto deferred = std::make_shared<DeferredDispatcher>();
  std::optional<Duration> validity;
  if (config.cert_validity_secs) validity = Duration::from_seconds(*config.cert_validity_secs);
  const NodeCaService nodeca(late_store, validity);

  // The consensus node with the internal server and its two extra services.
  const cluster::RaftNodeConfig raft_config = manager_raft_config(bringup, live, advertise);
  cluster::ExtraServices extra = [deferred, nodeca](cluster::ServerBuilder builder) {
    return std::move(builder)
        .add_service(cluster::RequiredRole::Any, DeferredDispatcher::server(deferred))
        .add_service(cluster::RequiredRole::Any, nodeca.server());
  };
  cluster::RaftNode node = co_await start_or_join(raft_config, config, join_target, extra);
  co_await heal_advertise_addr(node);
  const cluster::ClusterStore store = node.store();
  log_cluster_state_ready(node, store, advertise, join_target.has_value());
  // The store for the NodeCA service.
  if (auto context = node.slot().get()) late_store.install(*context);

  // The runtime; from here on a failure stops what was started.
  ClusterRuntime runtime;
  runtime.cancel = bringup.shutdown.child();
  runtime.raft.emplace(std::move(node));
  ManagerStart context{.bringup = bringup,
                       .config = config,
                       .executor = executor,
                       .identity = node_identity,
                       .live = live,
                       .store = store,
                       .node_id = runtime.raft->node_id().str(),
                       .node_key = runtime.raft->node_id(),
                       .deferred = deferred,
                       .nodeca = nodeca,
                       .raft_dir = raft_config.raft_dir,
                       .runtime = runtime,
                       .open_sessions = {},
                       .dispatcher_socket = {},
                       .agent_state = {}};
  co_await start_stages(kManagerStages, context, runtime);
  runtime.published = published_core(context, subject, advertise);
  co_return runtime;
}

asio::awaitable<ClusterRuntime> start(const Bringup& bringup) {
  const ClusterOptions& config = *bringup.config;
  // A join that was stopped before it completed must not be resumed: the node comes back as it
  // was before the join.
  if (restore_set_aside_state(config.state_dir)) {
    VORN_WARN(kClusterTarget)
        .message("a join was stopped before it completed; the previous cluster state is restored");
  }
  std::optional<ca::NodeIdentity> loaded = identity::load(config.state_dir);
  ca::NodeIdentity node_identity;
  if (!loaded) {
    node_identity = co_await mint_identity(config, bringup.data_addr, bringup.unlocked_dek);
  } else {
    node_identity = std::move(*loaded);
    const ca::PeerIdentity peer = identity::subject(node_identity.cert_pem);
    VORN_INFO(kClusterTarget)
        .field("node_id", peer.node_id.str())
        .field("role", std::string(ca::role_word(peer.role)))
        .field("cluster_id", peer.cluster_id)
        .message("node identity loaded from disk");
  }
  const ca::PeerIdentity peer = identity::subject(node_identity.cert_pem);
  const std::vector<std::string> managers = load_managers(config.state_dir);
  const fs::path raft = raft_dir(config.state_dir);
  if (peer.role == core::NodeRole::Manager) {
    if (!raft_state_is_empty(config.state_dir)) {
      co_return co_await bring_up(std::move(node_identity), bringup);
    }
    if (!managers.empty()) {
      VORN_WARN(kClusterTarget)
          .field("node_id", peer.node_id.str())
          .message("manager certificate with no raft state: resuming an interrupted promotion");
      co_return co_await apply_role(bringup, managers, core::NodeRole::Manager);
    }
    throw Error(fmt::format(
        "this node holds a manager certificate for cluster {} but its raft state directory {} is "
        "empty, so there is nothing to resume and vornd will not form a new cluster here (that "
        "would silently replace the cluster this certificate belongs to with an empty one). "
        "Restore {} from a backup of THIS node, the 'dek' key file included. If this node's state "
        "is unrecoverable and the "
        "cluster has other managers, discard its identity instead: remove {} and empty {}, start "
        "vornd (it forms a fresh single-node cluster of its own) and re-join it with 'vorn swarm "
        "join'",
        peer.cluster_id, raft.string(), raft.string(), ca::certs_path_hint(config.state_dir),
        raft.string()));
  }
  if (managers.empty()) {
    throw Error(fmt::format(
        "this node holds a worker certificate but no manager list at {}: it cannot find its "
        "cluster. Re-join it (`vorn swarm join`) or remove {} to start over as a fresh "
        "single-node cluster.",
        managers_path(config.state_dir).string(), ca::certs_path_hint(config.state_dir)));
  }
  co_return co_await bring_up_worker(std::move(node_identity), managers, bringup);
}

asio::awaitable<ClusterRuntime> boot_cluster(
    const ClusterOptions& config, std::shared_ptr<const NodeRuntime> node,
    std::shared_ptr<HostDescriber> describer, std::shared_ptr<ClusterSlot> slot,
    CancellationToken shutdown, std::optional<cluster::Dek> unlocked, ClusterSeams seams) {
  std::optional<std::string> advertise = co_await advertise_address(config);
  if (describer) describer->set_data_addr(advertise);
  Bringup bringup;
  bringup.data_addr = std::move(advertise);
  bringup.config = &config;
  bringup.node = std::move(node);
  bringup.describer = std::move(describer);
  bringup.slot = std::move(slot);
  bringup.shutdown = std::move(shutdown);
  bringup.unlocked_dek = std::move(unlocked);
  bringup.seams = std::move(seams);
  std::exception_ptr failure;
  try {
    co_return co_await start(bringup);
  } catch (...) {
    failure = std::current_exception();
  }
  throw Error("cluster bring-up failed").with_cause(failure);
}

}  // namespace vorn::daemon
