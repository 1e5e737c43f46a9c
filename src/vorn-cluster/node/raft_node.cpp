/*
 * Brings a manager's consensus node up and takes it down again. Starting opens the storage, starts
 * the raft core and then the server, and founds, resumes or waits for a group. Joining starts the
 * server first, asks a manager for admission, and starts the core only once it has its raft id.
 * Services reach the node through a shared slot: installing a context connects them, and clearing
 * it cuts them off. A failed bring-up and a normal shutdown both clear the slot and end the
 * background tasks before they stop the server, role watcher and core.
 */
#include "vorn-cluster/node/raft_node.hpp"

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

// This address is what the node publishes to its peers. If both settings are empty the result is
// empty, and heal_advertise_addr then does nothing.
std::string RaftNodeConfig::peer_addr() const {
  return advertise_addr.empty() ? listen_addr : advertise_addr;
}

// ---- the node ---------------------------------------------------------------------------------

asio::awaitable<void> stop_node_parts(std::uint64_t raft_id, ServerStop server,
                                      JoinHandle<void> watcher, ClusterRaft raft) {
  // A server failure is held back until the end, because throwing it at once would leave the
  // watcher and the raft core running. The server goes first so that it no longer feeds calls to a
  // core that is shutting down.
  std::optional<NodeError> server_error;
  if (server) {
    try {
      co_await server();
    } catch (const NodeError& e) {
      // NodeError derives from Error, so this handler must come first for the error to keep its
      // own kind instead of being wrapped as a server error.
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
  // The handle is empty if no watcher was started. The abort comes before the join, which would
  // otherwise wait for the watcher to finish by itself.
  if (watcher) {
    watcher.abort();
    (void)co_await watcher.join();
  }
  co_await raft.shutdown();
  if (server_error) throw *server_error;
}

namespace {

BlockingPool blocking_pool_of(const asio::any_io_executor& executor) {
  auto any_pool = blocking_pool_for(asio::query(executor, asio::execution::context));
  // target() gives null when the type-erased executor holds something else. The pointer leads into
  // the local any_pool, so the function returns a copy of the pool object and not a reference.
  const BlockingPool* pool = any_pool.target<BlockingPool>();
  if (pool == nullptr) {
    throw NodeError::task("storage bring-up", "the run time's blocking pool is not a thread pool");
  }
  return *pool;
}

// Stops what a failed start or join had started, logging (not throwing) a failure to stop.
asio::awaitable<void> undo_start(std::uint64_t raft_id, std::shared_ptr<TaskGroup> tasks,
                                 ServerStop server, JoinHandle<void> watcher,
                                 std::optional<ClusterRaft> raft, ManagerSlot* slot) {
  // The slot is cleared first, so that no service call can pick up the parts that are about to
  // stop.
  if (slot) slot->clear();
  if (tasks) {
    tasks->abort_all();
    (void)co_await tasks->join_all();
  }
  try {
    // A join can fail before its raft core exists. Then no watcher was started either, and the
    // server alone has to be stopped.
    if (raft) {
      co_await stop_node_parts(raft_id, std::move(server), std::move(watcher), *raft);
    } else if (server) {
      co_await server();
    }
  } catch (const Error& e) {
    VORN_WARN(kNodeTarget)
        .field("raft_id", raft_id)
        .field("error", e.message())
        .message("stopping the raft core after a failed start");
  }
}

asio::awaitable<void> stop_server(std::shared_ptr<ServerHandle> handle) {
  co_await handle->shutdown();
}

ServerStop stop_of(const std::shared_ptr<ServerHandle>& handle) {
  if (!handle) return {};
  // The lambda is a plain function that passes the handle by value into a coroutine, whose frame
  // then owns a copy. Had the lambda itself been the coroutine, its capture would be gone as soon
  // as the lambda object was destroyed, even with the stop still suspended.
  return [handle] { return stop_server(handle); };
}

}  // namespace

// Needs raft_, store_, raft_id_, peer_addr_ and tasks_ to be set already: the first two are
// dereferenced here, and the others are handed over as they are at this moment.
void RaftNode::install_context(const RaftNodeConfig& config, transport::RaftTransport& transport) {
  slot_->install(ManagerContext{
      node_id_.str(), peer_addr_, std::chrono::milliseconds(config.election_timeout_max_ms), *raft_,
      *store_, transport.liveness(), raft_id_, transport.channels(), tasks_});
}

asio::awaitable<RaftNode> RaftNode::start(RaftNodeConfig config, std::string node_name) {
  co_return co_await start_with_services(std::move(config), std::move(node_name), ExtraServices());
}

asio::awaitable<RaftNode> RaftNode::start_with_services(RaftNodeConfig config,
                                                        std::string node_name,
                                                        ExtraServices extra) {
  const std::string peer_addr = config.peer_addr();
  std::optional<core::Id> cert_node_id = certificate_node_id(config);

  auto executor = co_await asio::this_coro::executor;
  const BlockingPool pool = blocking_pool_of(executor);
  OpenStorage storage = co_await open_storage(config.raft_dir, std::move(cert_node_id),
                                              std::nullopt, config.dek, pool);
  VORN_INFO(kNodeTarget)
      .field("node_id", storage.node_id.str())
      .field("raft_id", storage.raft_id)
      .field("raft_dir", config.raft_dir.string())
      .message("raft storage opened");

  auto transport = build_transport(storage.raft_id, config);
  // The stall and the reserve must be fetched before log_store is moved into the raft core below.
  // The store's consensus handle needs both, and shutdown uses the stall to end waiting writes.
  std::shared_ptr<WriteStall> stall = storage.log_store.stall();
  std::shared_ptr<SpaceReserve> reserve = storage.log_store.reserve();
  ClusterRaft raft = co_await start_raft(storage.raft_id, config, transport,
                                         std::move(storage.log_store), storage.state_machine);

  RaftNode node;
  node.stall_ = stall;
  node.raft_ = raft;
  node.raft_id_ = storage.raft_id;
  node.node_id_ = storage.node_id;
  node.peer_addr_ = peer_addr;
  node.watcher_ = spawn_role_watcher(executor, raft);
  node.store_ = storage.state_machine->make_store(consensus_of(raft, stall, reserve));
  node.slot_ = std::make_shared<ManagerSlot>();
  node.tasks_ = std::make_shared<TaskGroup>(executor);
  node.install_context(config, *transport);

  // A failure from here on stops what was started before it is reported.
  std::exception_ptr failure;
  try {
    // The server gets the slot with its context already installed, so its services can reach raft
    // and the store from the first call.
    StartedServer server = co_await start_server(config, *node.slot_, extra);
    node.server_handle_ = server.handle;
    node.server_ = stop_of(server.handle);
    node.health_ = server.health;
    server.attach_store(*node.store_);
    node.health_->set_serving("raft");

    auto initialized = co_await raft.is_initialized();
    if (!initialized)
      throw NodeError::raft("query initialization", initialized.error().to_string());
    // A member whose leader has sent it a term but not yet the membership holds state without
    // voters: that is no group of its own either.
    const bool no_voters = raft.metrics().borrow().membership_config.membership.voter_ids().empty();
    // A pristine node with found_group set is not waiting and founds its own cluster. With
    // found_group unset it waits if it is pristine or has no voters yet. A node that already holds
    // voters resumes in both settings.
    const bool awaiting_leader = !config.found_group && (!initialized.value() || no_voters);
    if (!initialized.value() && !awaiting_leader) {
      VORN_INFO(kNodeTarget)
          .field("raft_id", node.raft_id_)
          .field("node_name", node_name)
          .field("addr", peer_addr)
          .message("pristine node, initializing single-node cluster");
      std::map<raft::NodeId, raft::Node> voters;
      // The new cluster has this node as its only voter, which is what makes it the sole voter
      // below and lets it elect itself.
      voters.emplace(node.raft_id_, raft::Node{peer_addr});
      auto init = co_await raft.initialize(std::move(voters));
      if (!init) throw NodeError::raft("initialize", raft::to_string(init.error()));
    } else if (initialized.value()) {
      VORN_INFO(kNodeTarget)
          .field("raft_id", node.raft_id_)
          .message("raft state found, resuming existing cluster");
    }
    if (awaiting_leader) {
      VORN_INFO(kNodeTarget)
          .field("raft_id", node.raft_id_)
          .message(
              "raft state holds no membership yet; waiting for the leader to replicate it (a "
              "member never founds a group of its own)");
    }

    // A sole voter needs no other vote, so it can be expected to lead soon, and seeding waits for
    // that because its writes go through raft. This also runs when a one-voter cluster is resumed,
    // not only when it is founded. With more voters another node may lead, and waiting here could
    // fail for no reason.
    if (!awaiting_leader && is_sole_voter(raft, node.raft_id_)) {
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
    // A coroutine cannot co_await inside a catch handler, so the exception is stored and the
    // clean-up runs after the block.
    failure = std::current_exception();
  }
  if (failure) {
    co_await undo_start(node.raft_id_, node.tasks_, std::move(node.server_), node.watcher_, raft,
                        node.slot_.get());
    std::rethrow_exception(failure);
  }

  // "raft" was reported as serving once the server was up, but "control" waits until here, so a
  // health probe does not see it ready before founding and seeding are done.
  node.health_->set_serving("control");
  co_return node;
}

asio::awaitable<RaftNode> RaftNode::join_with_services(RaftNodeConfig config,
                                                       std::string manager_addr,
                                                       ExtraServices extra) {
  // Checked before the raft directory is opened, so a missing identity leaves nothing behind on
  // disk.
  if (!config.identity) throw NodeError::missing_identity();
  // A joining node must listen, because the other managers have to reach it. Without a configured
  // address it binds all IPv4 interfaces, which does not change the address it publishes.
  if (!config.bind_addr) {
    config.bind_addr = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), kDefaultJoinListenPort);
  }
  const std::string peer_addr = config.peer_addr();
  std::optional<core::Id> cert_node_id = certificate_node_id(config);

  auto executor = co_await asio::this_coro::executor;
  const BlockingPool pool = blocking_pool_of(executor);
  OpenStorage storage =
      co_await open_storage(config.raft_dir, std::move(cert_node_id), 0, config.dek, pool);
  std::optional<std::string> dirty;
  {
    // The lock covers only this check and is released at the end of the block, before the
    // coroutine suspends again. The reason is an owned string and stays valid after that.
    StoreReadLock lock(*storage.state_machine->store());
    dirty = dirty_state_reason(lock.inner(), storage.node_id, storage.raft_id);
  }
  // Nothing has been started yet, so this can throw directly without undo_start.
  if (dirty) throw NodeError::dirty_state(manager_addr, *dirty, config.raft_dir);

  RaftNode node;
  node.node_id_ = storage.node_id;
  node.peer_addr_ = peer_addr;
  node.slot_ = std::make_shared<ManagerSlot>();
  node.tasks_ = std::make_shared<TaskGroup>(executor);

  std::exception_ptr failure;
  try {
    StartedServer server = co_await start_server(config, *node.slot_, extra);
    node.server_handle_ = server.handle;
    node.server_ = stop_of(server.handle);
    node.health_ = server.health;
    // This has to come before the join request: a node is admitted only after its raft health
    // check has succeeded, so a node that did not report "raft" as serving would be refused.
    node.health_->set_serving("raft");

    std::optional<transport::PeerChannels> channels;
    try {
      channels.emplace(transport::PeerChannels::create(config.identity));
    } catch (const transport::TransportError& e) {
      throw NodeError::transport(e);
    }
    std::string own_id = node.node_id_.str();
    JoinAnswer answer =
        co_await join_cluster(*channels, manager_addr, std::move(own_id), peer_addr);
    // The cluster picks the raft id. The core, watcher, store and slot context need it, so they
    // are created only after this answer.
    node.raft_id_ = answer.response->raft_id();
    VORN_INFO(kNodeTarget)
        .field("node_id", node.node_id_.str())
        .field("raft_id", node.raft_id_)
        .field("remote", answer.remote)
        .field("members", answer.response->members_size())
        .field("removed", answer.response->removed_members_size())
        .message("admitted to the raft group");

    const fs::path raft_dir = config.raft_dir;
    const std::uint64_t assigned = node.raft_id_;
    using Persisted = tl::expected<void, NodeError>;
    // Runs on the blocking pool, so it captures copies of the directory and id. A NodeError is
    // carried back as a value and thrown again below, which keeps its kind, while a task that
    // could not run becomes a task error.
    std::function<Persisted()> persist = [raft_dir, assigned]() -> Persisted {
      try {
        write_raft_id(raft_dir, assigned);
        return {};
      } catch (const NodeError& e) {
        return tl::make_unexpected(e);
      }
    };
    std::optional<Persisted> persisted;
    std::string what = "persist the assigned raft ID";
    try {
      persisted.emplace(co_await run_blocking(pool, std::move(persist), std::move(what)));
    } catch (const BlockingTaskError& e) {
      throw NodeError::task("persist the assigned raft ID", e.message());
    }
    // The id must be on disk before the raft core starts, so that a member that has begun to take
    // part comes back under the same id after a restart.
    if (!*persisted) throw std::move(persisted->error());

    // Raft traffic uses the same channels as the join request, with the same identity.
    auto transport = transport::RaftTransport::with_channels(node.raft_id_, *channels);
    node.stall_ = storage.log_store.stall();
    std::shared_ptr<SpaceReserve> reserve = storage.log_store.reserve();
    ClusterRaft raft = co_await start_raft(node.raft_id_, config, transport,
                                           std::move(storage.log_store), storage.state_machine);
    node.raft_ = raft;
    node.watcher_ = spawn_role_watcher(executor, raft);
    node.store_ = storage.state_machine->make_store(consensus_of(raft, node.stall_, reserve));
    // The server has been running since before the join, so the store is attached to it only now,
    // and the slot context follows once raft_ and store_ are set.
    server.attach_store(*node.store_);
    node.install_context(config, *transport);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Here raft_ may still be empty, and undo_start then stops just the server. A raft id that was
    // already written stays on disk.
    co_await undo_start(node.raft_id_, node.tasks_, std::move(node.server_), node.watcher_,
                        node.raft_, node.slot_.get());
    std::rethrow_exception(failure);
  }
  node.health_->set_serving("control");
  co_return node;
}

std::optional<asio::ip::tcp::endpoint> RaftNode::server_addr() const {
  if (!server_handle_) return std::nullopt;
  return server_handle_->addr();
}

bool RaftNode::is_leader() const {
  // The metrics are copied, so the check for a leader and the comparison with this node's id look
  // at the same snapshot.
  const raft::RaftMetrics m = raft_->metrics().borrow();
  return m.current_leader && *m.current_leader == raft_id_;
}

asio::awaitable<void> RaftNode::heal_advertise_addr() const {
  // Only the leader can change the membership, so other nodes return without an error. A caller
  // may therefore run this on any manager.
  if (peer_addr_.empty() || !is_leader()) co_return;
  const raft::RaftMetrics m = raft_->metrics().borrow();
  const auto& nodes = m.membership_config.membership.nodes;
  auto it = nodes.find(raft_id_);
  // Nothing is proposed when the record already matches, so repeated calls add no log entries.
  if (it != nodes.end() && it->second.addr == peer_addr_) co_return;
  VORN_WARN(kNodeTarget)
      .field("raft_id", raft_id_)
      .field("recorded", it == nodes.end() ? std::string("<none>") : it->second.addr)
      .field("advertised", peer_addr_)
      .message("raft membership records a stale address for this node; correcting it");
  // Replace this raft id's record; the voter set stays as it is.
  std::map<raft::NodeId, raft::Node> record;
  record[raft_id_] = raft::Node{peer_addr_};
  raft::ChangeMembers change{raft::ChangeMembers::SetNodes{std::move(record)}};
  ClusterRaft consensus = *raft_;
  auto changed = co_await consensus.change_membership(std::move(change), true);
  if (!changed) {
    throw NodeError::raft("correct this node's advertise address in the membership",
                          raft::to_string(changed.error()));
  }
}

// Takes the node by value, so the caller gives it up and it stays alive in this coroutine until
// all parts have stopped. Health is withdrawn first, so that probes see the node leaving before
// its services stop working.
asio::awaitable<void> RaftNode::shutdown(RaftNode node) {
  VORN_INFO(kNodeTarget).field("raft_id", node.raft_id_).message("shutting down raft node");
  node.health_->set_not_serving("control");
  node.health_->set_not_serving("raft");
  // Nothing reaches the node through the services any more, and no promotion outlives it.
  node.slot_->clear();
  node.tasks_->abort_all();
  (void)co_await node.tasks_->join_all();
  // This drops only the node's own reference. The stop function in server_ holds another one, so
  // the server lives on until it has been stopped below.
  node.server_handle_.reset();
  // A write retried while the disk is full would hold the stop up: it gives up now.
  if (node.stall_) node.stall_->stop();
  // raft_ is dereferenced without a check, which holds for the nodes that start and join return,
  // since both set it before they succeed.
  co_await stop_node_parts(node.raft_id_, std::move(node.server_), std::move(node.watcher_),
                           *node.raft_);
}

}  // namespace vorn::cluster
