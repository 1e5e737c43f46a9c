#include "vornd-lifecycle/worker_runtime.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "vorn-base/log.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-proto/health.hpp"
#include "vornd-identity/remote_renewal.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-lifecycle/role_watch.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<void> persist_loop(fs::path state_dir, AgentStateReceiver state,
                                   CancellationToken token) {
  std::vector<std::string> last = load_managers(state_dir);
  while (true) {
    const std::vector<std::string> now = manager_addresses(state.borrow_and_update());
    if (!now.empty() && now != last) {
      save_managers(state_dir, now);
      VORN_INFO(kClusterTarget)
          .field("managers", static_cast<std::uint64_t>(now.size()))
          .message("manager list persisted");
      last = now;
    }
    try {
      if (!co_await with_cancellation(token, state.changed())) co_return;
    } catch (const boost::system::system_error&) {
      co_return;
    }
  }
}

}  // namespace

JoinHandle<void> spawn_manager_persist(asio::any_io_executor executor, fs::path state_dir,
                                       AgentStateReceiver state, CancellationToken token) {
  return spawn<void>(executor,
                     persist_loop(std::move(state_dir), std::move(state), std::move(token)));
}

asio::awaitable<ClusterRuntime> bring_up_worker(ca::NodeIdentity node_identity,
                                                std::vector<std::string> managers,
                                                const Bringup& bringup) {
  auto executor = co_await asio::this_coro::executor;
  const ClusterOptions& config = *bringup.config;
  // 1-3. Subject, advertise text, live TLS material.
  NodeTls tls = node_tls(node_identity);
  const ca::PeerIdentity& subject = tls.subject;
  const std::shared_ptr<ca::LiveIdentity> live = tls.live;
  const std::string advertise = bringup.data_addr.value_or("");
  // 4. The runtime token.
  ClusterRuntime runtime;
  runtime.cancel = bringup.shutdown.child();
  const std::string node_id = subject.node_id.str();
  // 6, 7. Manager peers with placeholder ids; a private health registry.
  std::vector<ManagerPeer> peers;
  for (const auto& addr : managers) {
    if (addr.empty()) continue;
    peers.push_back(ManagerPeer{core::Id::generate(), addr, kWorkerPeerWeight});
  }
  auto health = std::make_shared<proto::health::HealthRegistry>();
  // 8. The agent session.
  std::optional<AgentSession> session;
  std::exception_ptr failure;
  try {
    // The overlay adopts this node's identity before the session delivers any network.
    co_await start_overlay(bringup, node_id, runtime.cancel, runtime.tasks);
    session.emplace(start_agent(
        executor, AgentArgs{std::move(peers), std::nullopt, live, node_id, health, runtime.cancel},
        bringup.seams.agent));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await ClusterRuntime::shutdown(std::move(runtime));
    std::rethrow_exception(failure);
  }
  for (auto& handle : session->handles) runtime.tasks.push_back(std::move(handle));
  // 9-11. Manager-list persister, role watch, remote renewal.
  runtime.tasks.push_back(
      spawn_manager_persist(executor, config.state_dir, session->state, runtime.cancel));
  runtime.tasks.push_back(spawn_role_watch(executor, config.state_dir, live, session->state,
                                           bringup.slot, runtime.cancel, core::NodeRole::Worker));
  runtime.tasks.push_back(
      spawn_remote_renewal(executor, config.state_dir, live, session->state, runtime.cancel));
  // 12.
  VORN_INFO(kClusterTarget)
      .field("node_id", node_id)
      .field("cluster_id", subject.cluster_id)
      .field("managers", static_cast<std::uint64_t>(managers.size()))
      .message(
          "worker runtime ready: dispatcher session, executor and overlay only - no raft, no "
          "store");
  // 13.
  auto core = std::make_shared<ClusterCore>();
  core->node_id = node_id;
  core->cluster_id = subject.cluster_id;
  core->advertise_addr = advertise;
  core->agent_state = session->state;
  core->role = subject.role;
  runtime.core = std::move(core);
  co_return runtime;
}

}  // namespace vorn::daemon
