// The steps a manager node is started from: opening its storage, the consensus settings and
// transport, its server, joining a cluster, seeding a new one's state and the refusals at start.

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

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/log/raft_log_storage.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/node/identity_files.hpp"
#include "vorn-cluster/node/node_error.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/node/role_watcher.hpp"
#include "vorn-cluster/transport/raft_transport.hpp"
#include "vorn-cluster/transport/server.hpp"
#include "vorn-cluster/transport/transport_codec.hpp"
#include "vorn-proto/control.hpp"
#include "vorn-proto/health.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::cluster {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- storage ----------------------------------------------------------------------------------

namespace {

OpenStorage open_storage_blocking(const fs::path& raft_dir,
                                  const std::optional<core::Id>& certificate_node_id,
                                  std::optional<std::uint64_t> assigned_raft_id,
                                  const std::optional<Dek>& given_dek, BlockingPool pool) {
  std::error_code ec;
  fs::create_directories(raft_dir, ec);
  if (ec) throw NodeError::io(raft_dir, "create raft directory", ec);
  // A corrupt raft id stops the start before anything else is looked at.
  const std::optional<std::uint64_t> recorded_raft_id = read_raft_id(raft_dir);
  refuse_a_lost_log(raft_dir);

  core::Id node_id = load_or_create_node_id(raft_dir, certificate_node_id);

  std::optional<Dek> dek = given_dek;
  if (!dek) {
    refuse_sealed_state_without_a_key(raft_dir);
    try {
      dek.emplace(Dek::load_or_create(raft_dir / kDekFile));
    } catch (const DekError& e) {
      throw NodeError::dek(e);
    }
  }

  ClusterLogStore log_store = ClusterLogStore::open(raft_dir, *dek, pool);
  auto sm = StoreStateMachine::open(raft_dir, *dek, asio::any_io_executor(pool));
  if (!sm) throw NodeError::state_machine(sm.error());

  // A new raft id is written only once the log database exists: "raft-id" then says that the
  // log was made, and a log found missing beside it was lost (refuse_a_lost_log).
  std::uint64_t raft_id = 0;
  if (!assigned_raft_id) {
    raft_id = recorded_raft_id ? *recorded_raft_id : load_or_create_raft_id(raft_dir);
  } else if (*assigned_raft_id != 0) {
    raft_id = *assigned_raft_id;
  } else {
    raft_id = recorded_raft_id.value_or(0);
  }
  return OpenStorage{std::move(node_id), raft_id, std::move(log_store), std::move(*sm),
                     std::move(*dek)};
}

}  // namespace

asio::awaitable<OpenStorage> open_storage(fs::path raft_dir,
                                          std::optional<core::Id> certificate_node_id,
                                          std::optional<std::uint64_t> assigned_raft_id,
                                          std::optional<Dek> dek, BlockingPool pool) {
  using Out = tl::expected<OpenStorage, NodeError>;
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
  raft::Config c;
  c.heartbeat_interval = std::chrono::milliseconds(config.heartbeat_interval_ms);
  c.election_timeout_min = std::chrono::milliseconds(config.election_timeout_min_ms);
  c.election_timeout_max = std::chrono::milliseconds(config.election_timeout_max_ms);
  c.snapshot_policy = raft::LogsSinceLast{10000};
  // An append carries every entry the leader has gathered since the last one, up to 256 (and
  // max_payload_bytes): concurrent writes committed together travel in one message to each
  // follower and one storage transaction there, where at two entries a message 64 writes took
  // 32 calls to each follower, and three managers committed at a third of a three-member etcd's
  // rate.
  c.max_payload_entries = 256;
  c.snapshot_max_chunk_size = 1'048'576;
  c.max_in_snapshot_log_to_keep = 500;
  // A snapshot also after 16 MiB of entries, and at most 4 MiB of them kept behind it: the
  // engine holds its log in memory, and 10,000 large writes (a huge service's tasks) would
  // otherwise stay there.
  c.snapshot_log_bytes = 16 * 1024 * 1024;
  c.max_in_snapshot_log_bytes_to_keep = 4 * 1024 * 1024;
  // A manager alone keeps none behind it: no follower reads them, and the entries, allocated all
  // through the burst that wrote them, would hold the heap pages around them once the rest of
  // that burst's memory is freed.
  c.keep_log_behind_snapshot_alone = false;
  // And once writes pause for 5 s with 1 MiB or more of them since the last snapshot: what a
  // burst left of the log (up to 16 MiB) is not held through the quiet after it, and a store
  // written a little at a time is not copied for every few writes (1 MiB is some 700 task
  // updates).
  c.idle_snapshot_log_bytes = 1024 * 1024;
  c.idle_snapshot_after = std::chrono::seconds(5);
  // The library's append-entries timeout is half the minimum election timeout (5 s in the
  // daemon), so that a slow append never outlasts an election.
  c.append_entries_timeout = c.election_timeout_min / 2;
  return c;
}

std::shared_ptr<transport::RaftTransport> build_transport(std::uint64_t raft_id,
                                                          const RaftNodeConfig& config) {
  if (!config.identity) return std::make_shared<transport::RaftTransport>(raft_id, std::nullopt);
  try {
    return transport::RaftTransport::with_channels(
        raft_id, transport::PeerChannels::create(config.identity));
  } catch (const transport::TransportError& e) {
    throw NodeError::transport(e);
  }
}

asio::awaitable<StartedServer> start_server(const RaftNodeConfig& config, const ManagerSlot& slot,
                                            const ExtraServices& extra) {
  StartedServer started;
  if (!config.bind_addr || !config.identity) {
    started.health = std::make_shared<proto::health::HealthRegistry>();
    started.attach_store = [](const ClusterStore&) {};
    co_return started;
  }
  std::optional<ServerHandle> handle;
  try {
    ServerBuilder builder = ServerBuilder::create(config.identity, *config.bind_addr, slot);
    started.health = builder.health();
    Authorizer authorizer = builder.authorizer();
    started.attach_store = [authorizer](const ClusterStore& store) {
      authorizer.attach_store(store);
    };
    if (extra) builder = extra(std::move(builder));
    handle.emplace(co_await ServerBuilder::serve(std::move(builder)));
  } catch (const ServerError& e) {
    throw NodeError::server(e);
  }
  started.handle = std::make_shared<ServerHandle>(std::move(*handle));
  co_return started;
}

// ---- joining ------------------------------------------------------------------------------------

namespace {

using JoinReply = proto::Result<proto::Response<proto::v1::JoinRaftResponse>>;

asio::awaitable<JoinReply> ask_to_join(const transport::PeerChannels& channels,
                                       const std::string& target,
                                       const proto::v1::JoinRaftRequest& request,
                                       std::chrono::milliseconds wait) {
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = channels.channel(target);
  } catch (const transport::TransportError& e) {
    throw NodeError::join(target, e.message());
  }
  proto::v1::ControlClient client(std::move(channel));
  auto options = proto::CallOptions::with_timer(wait);
  co_return co_await client.join_raft(request, std::move(options));
}

}  // namespace

asio::awaitable<JoinAnswer> join_cluster(const transport::PeerChannels& channels,
                                         std::string manager_addr, std::string node_id,
                                         std::string addr, std::chrono::milliseconds wait) {
  proto::v1::JoinRaftRequest request;
  request.set_node_id(std::move(node_id));
  request.set_addr(std::move(addr));
  std::string target = std::move(manager_addr);
  for (int attempt = 1;; ++attempt) {
    JoinReply reply = co_await ask_to_join(channels, target, request, wait);
    if (reply) {
      auto response =
          std::make_shared<const internal::v1::JoinRaftResponse>(std::move(reply->message));
      co_return JoinAnswer{std::move(response), target};
    }
    const proto::Status& status = reply.error();
    if (status.code == proto::StatusCode::kDeadlineExceeded && status.message == proto::kTimedOut) {
      const auto ms = static_cast<std::uint64_t>(wait.count());
      throw NodeError::join(
          target, fmt::format("no answer within {}", format_short(Duration::from_millis(ms))));
    }
    auto leader = status.code == proto::StatusCode::kFailedPrecondition
                      ? proto::leader_addr_from_status(status)
                      : std::nullopt;
    if (leader && *leader != target) {
      if (attempt > 1) {
        throw NodeError::join(target,
                              "the join was redirected more than once; refusing to chase the "
                              "leader further");
      }
      VORN_INFO(kNodeTarget)
          .field("from", target)
          .field("to", *leader)
          .message("join redirected to the leader");
      target = std::move(*leader);
      continue;
    }
    throw NodeError::join(
        target, fmt::format("{}: {}", proto::status_code_camel_name(status.code), status.message));
  }
}

asio::awaitable<ClusterRaft> start_raft(
    std::uint64_t raft_id, const RaftNodeConfig& config,
    std::shared_ptr<raft::RaftNetworkFactory<ClusterRaftTypes>> transport,
    ClusterLogStore log_store, std::shared_ptr<StoreStateMachine> state_machine) {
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
  return m.state == raft::ServerState::Leader && m.last_applied &&
         m.last_applied->leader_id.term == m.current_term;
}

// True once this node leads with its state applied; false when the engine stopped first.
asio::awaitable<bool> leadership_seen(raft::WatchReceiver<raft::RaftMetrics> metrics) {
  for (;;) {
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
  if (leads_with_applied_state(metrics.borrow())) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto seen = leadership_seen(std::move(metrics));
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

asio::awaitable<void> seed_cluster_state(const ClusterStore& store, const core::Id& node_id,
                                         std::uint64_t raft_id, const std::string& node_name,
                                         const std::string& addr) {
  bool seed_cluster = false;
  bool seed_node = false;
  {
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
  if (auto n = store.objects<core::Cluster>().size(); n > 1) {
    return fmt::format("{} cluster objects in the local store", n);
  }
  std::size_t foreign = 0;
  for (const auto& [id, node] : store.objects<core::Node>()) {
    if (id != node_id.str()) ++foreign;
  }
  if (foreign > 0) return fmt::format("{} node object(s) belonging to other nodes", foreign);
  if (!store.removed_raft_ids.empty()) return "a raft removal blacklist from a previous cluster";
  if (store.last_applied) return "applied raft entries from a previous cluster";
  return std::nullopt;
}

std::optional<core::Id> certificate_node_id(const RaftNodeConfig& config) {
  if (!config.identity) return std::nullopt;
  auto peer = ca::PeerIdentity::from_pem(config.identity->identity().cert_pem);
  if (!peer) throw NodeError::identity(peer.error());
  return peer->node_id;
}

}  // namespace vorn::cluster
