// The consensus node of a manager: opening the consensus directory (identity files, key, log
// database, state machine), starting the consensus library with the system's fixed settings and
// the internal gRPC server, creating or resuming a cluster or joining one through a manager,
// seeding the store with the default cluster object and this node's node object, and the orderly
// stop.
//
// Every operation fails by throwing NodeError.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/log/log_store.hpp"
#include "vorn-cluster/node/cluster_raft.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/node/no_peer_network.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/store/state_machine.hpp"
#include "vorn-cluster/transport/raft_transport.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"
#include "vorn-raft/config.hpp"

namespace vorn::proto::health {
// The serving status of each service (vorn-proto/health.hpp, which brings in gRPC and protobuf).
class HealthRegistry;
}  // namespace vorn::proto::health

namespace vorn::ca {
// This node's live mutual-TLS certificate material.
class LiveIdentity;
}  // namespace vorn::ca

namespace vorn::internal::v1 {
class JoinRaftResponse;
}

namespace vorn::cluster {

class ServerBuilder;
class ServerHandle;
class ManagerSlot;

inline constexpr std::chrono::seconds kLeadershipWait{60};
// One JoinRaft attempt waits this long for an answer.
inline constexpr std::chrono::seconds kJoinWait{60};
// A joining node without a bind address listens here.
inline constexpr std::uint16_t kDefaultJoinListenPort = 2377;

// The caller's step that registers more services on the internal server (after Raft, Control and
// Health).
using ExtraServices = std::function<ServerBuilder(ServerBuilder)>;

struct RaftNodeConfig {
  // The consensus directory: "node-id", "raft-id", "dek", the log database and "snapshot".
  std::filesystem::path raft_dir;
  // The configured listen address, "host:port".
  std::string listen_addr;
  // The address peers should dial; empty when not set.
  std::string advertise_addr;
  // Where the internal gRPC server listens; none: no server.
  std::optional<boost::asio::ip::tcp::endpoint> bind_addr;
  // This node's certificate material; none on a node without a certificate yet.
  std::shared_ptr<ca::LiveIdentity> identity;
  std::uint64_t heartbeat_interval_ms = 1000;
  std::uint64_t election_timeout_min_ms = 10000;
  std::uint64_t election_timeout_max_ms = 20000;
  // A key the caller already holds; none: the plain key file "dek" is loaded or created.
  std::optional<Dek> dek;
  // Whether a start that finds no membership founds a new single-voter group. Only the node that
  // creates a cluster's first identity does; any other start without a membership is a member
  // whose leader has not replicated to it yet, and waits for it.
  bool found_group = true;

  // The address recorded for this node in the membership and its node object: the advertise
  // address when set, else the listen address.
  std::string peer_addr() const;
};

using ClusterLogStore = LogStore<ClusterRaftTypes>;
using BlockingPool = vorn::BlockingExecutor;

struct OpenStorage {
  core::Id node_id;
  // Non-zero, except when opened for inspection with an assigned raft id of 0 and no "raft-id".
  std::uint64_t raft_id = 0;
  ClusterLogStore log_store;
  std::shared_ptr<StoreStateMachine> state_machine;
  Dek dek;
};

// Opens the consensus directory on the blocking pool `pool`. `assigned_raft_id`: none loads or
// creates the raft id; a non-zero id is used unchanged; zero only reads "raft-id" (0 when there is
// none) and creates nothing.
boost::asio::awaitable<OpenStorage> open_storage(std::filesystem::path raft_dir,
                                                 std::optional<core::Id> certificate_node_id,
                                                 std::optional<std::uint64_t> assigned_raft_id,
                                                 std::optional<Dek> dek, BlockingPool pool);

// The consensus settings this system runs with (every other one is the library's default).
raft::Config raft_settings(const RaftNodeConfig& config);

// The consensus network of this node: over an mTLS channel pool bound to the identity, or without
// channels when there is none (a single-node cluster without an internal listener).
// NodeError::Transport when the client TLS configuration cannot be built.
std::shared_ptr<transport::RaftTransport> build_transport(std::uint64_t raft_id,
                                                          const RaftNodeConfig& config);

// What start_server started: the server (none without a bind address or an identity), its health
// registry and the authorizer the store is attached to once it exists.
struct StartedServer {
  std::shared_ptr<ServerHandle> handle;
  std::shared_ptr<proto::health::HealthRegistry> health;
  std::function<void(const ClusterStore&)> attach_store;
};

// Starts the internal gRPC server with Raft, Control and Health over `slot`, then the caller's
// extra services. NodeError::Server.
boost::asio::awaitable<StartedServer> start_server(const RaftNodeConfig& config,
                                                   const ManagerSlot& slot,
                                                   const ExtraServices& extra);

// The JoinRaft request with one redirect to the leader: the answer and the address that gave it.
// NodeError::Join.
struct JoinAnswer {
  std::shared_ptr<const internal::v1::JoinRaftResponse> response;
  std::string remote;
};
boost::asio::awaitable<JoinAnswer> join_cluster(const transport::PeerChannels& channels,
                                                std::string manager_addr, std::string node_id,
                                                std::string addr,
                                                std::chrono::milliseconds wait = kJoinWait);

// Validates the settings (NodeError::Config) and starts the consensus node (NodeError::Raft with
// op "start").
boost::asio::awaitable<ClusterRaft> start_raft(
    std::uint64_t raft_id, const RaftNodeConfig& config,
    std::shared_ptr<raft::RaftNetworkFactory<ClusterRaftTypes>> transport,
    ClusterLogStore log_store, std::shared_ptr<StoreStateMachine> state_machine);

// Waits until this node leads and has applied an entry of its own term (so that every entry
// committed before is applied too): NodeError::LeadershipTimeout after `timeout`,
// NodeError::Raft ("await leadership") when the engine stops first.
boost::asio::awaitable<void> wait_for_leadership(
    const ClusterRaft& raft, std::chrono::milliseconds timeout = kLeadershipWait);

// The default cluster object of a new cluster.
core::Cluster default_cluster();
// This manager's node object in a new cluster.
core::Node self_node(const core::Id& node_id, std::uint64_t raft_id, const std::string& node_name,
                     const std::string& addr);

// Creates the default cluster object and this node's node object, each only when missing, in one
// transaction. NodeError::Seed when the proposal fails or is refused.
boost::asio::awaitable<void> seed_cluster_state(const ClusterStore& store, const core::Id& node_id,
                                                std::uint64_t raft_id, const std::string& node_name,
                                                const std::string& addr);

// Why a node with this store and raft id may not join a cluster, or none when it is clean.
std::optional<std::string> dirty_state_reason(const StoreInner& store, const core::Id& node_id,
                                              std::uint64_t raft_id);

// The node id named by this node's own certificate, none without an identity.
std::optional<core::Id> certificate_node_id(const RaftNodeConfig& config);

// Stops an internal server; throws its ServerError on a failed stop.
using ServerStop = std::function<boost::asio::awaitable<void>()>;

// The last steps of a node's stop, in order: stop the server (if any, keeping its failure), abort
// the role watcher, stop the consensus core. Throws the server's failure (NodeError::Server)
// first, else the core's (NodeError::Raft "shutdown").
boost::asio::awaitable<void> stop_node_parts(std::uint64_t raft_id, ServerStop server,
                                             JoinHandle<void> watcher, ClusterRaft raft);

class RaftNode {
 public:
  // Creates a single-node cluster on a pristine directory, or resumes the cluster whose state the
  // directory holds. A sole voter then waits for leadership and seeds the store.
  static boost::asio::awaitable<RaftNode> start(RaftNodeConfig config, std::string node_name);
  static boost::asio::awaitable<RaftNode> start_with_services(RaftNodeConfig config,
                                                              std::string node_name,
                                                              ExtraServices extra);
  // Makes a clean node a new member through the manager at `manager_addr` (redirected once to the
  // leader at most): it serves the internal server first, is admitted as a learner and takes part
  // once the leader replicates to it.
  static boost::asio::awaitable<RaftNode> join_with_services(RaftNodeConfig config,
                                                             std::string manager_addr,
                                                             ExtraServices extra);

  RaftNode(RaftNode&&) noexcept = default;
  RaftNode& operator=(RaftNode&&) noexcept = default;

  const ClusterStore& store() const { return *store_; }
  const ClusterRaft& raft() const { return *raft_; }
  std::uint64_t raft_id() const { return raft_id_; }
  const core::Id& node_id() const { return node_id_; }
  const std::string& peer_addr() const { return peer_addr_; }
  const proto::health::HealthRegistry& health() const { return *health_; }
  // The registry the internal server's health service answers from, for the daemon's entries.
  const std::shared_ptr<proto::health::HealthRegistry>& health_registry() const { return health_; }
  // The slot the services read the manager context from.
  const ManagerSlot& slot() const { return *slot_; }
  // The bound address of the internal server, none without one.
  std::optional<boost::asio::ip::tcp::endpoint> server_addr() const;

  // Whether the latest metrics name this node as the leader.
  bool is_leader() const;

  // On the leader: corrects the address the membership records for this node when it differs
  // from the peer address. NodeError::Raft on failure; the caller logs it and carries on.
  boost::asio::awaitable<void> heal_advertise_addr() const;

  // Stops the node: health entries not serving, the server (if any), the role watcher, the
  // consensus core. The core is stopped even when stopping the server failed.
  static boost::asio::awaitable<void> shutdown(RaftNode node);

 private:
  RaftNode() = default;
  // Installs the manager context the services read.
  void install_context(const RaftNodeConfig& config, transport::RaftTransport& transport);

  std::optional<ClusterRaft> raft_;
  std::shared_ptr<WriteStall> stall_;
  std::optional<ClusterStore> store_;
  std::uint64_t raft_id_ = 0;
  core::Id node_id_;
  std::string peer_addr_;
  ServerStop server_;
  std::shared_ptr<ServerHandle> server_handle_;
  std::shared_ptr<proto::health::HealthRegistry> health_;
  std::shared_ptr<ManagerSlot> slot_;
  // Promotion tasks; stopped before the consensus core.
  std::shared_ptr<TaskGroup> tasks_;
  JoinHandle<void> watcher_;
};

}  // namespace vorn::cluster
