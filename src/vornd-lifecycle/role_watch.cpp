#include "vornd-lifecycle/role_watch.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/tls.hpp"
#include "vornd-identity/log_target.hpp"
#include "vornd-identity/remote_renewal.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<void> role_watch(fs::path state_dir, std::shared_ptr<ca::LiveIdentity> live,
                                 dispatcher::AgentStateReceiver state,
                                 std::shared_ptr<ClusterSlot> slot, CancellationToken token,
                                 core::NodeRole current) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    // The latest state.
    const dispatcher::AgentState now = state.borrow_and_update();
    std::optional<core::NodeRole> reported;
    if (now.node) reported = now.node->spec.role;
    const std::vector<std::string> managers = dispatcher::manager_addresses(now);
    // Nothing to do until the next change.
    if (!reported || *reported == current) {
      try {
        if (!co_await with_cancellation(token, state.changed())) co_return;
      } catch (const boost::system::system_error&) {
        co_return;
      }
      continue;
    }
    // Renew for the reported role.
    VORN_INFO(kClusterTarget)
        .field("from", ca::role_word(current))
        .field("to", ca::role_word(*reported))
        .message("this node's role changed in the store; renewing the certificate to apply it");
    std::optional<ca::PeerIdentity> issued;
    try {
      issued = co_await renew_remote(state_dir, managers, live);
    } catch (const Error& e) {
      VORN_WARN(kClusterTarget)
          .field("error", e.message())
          .field("to", ca::role_word(*reported))
          .message("cannot renew the certificate for the new role; retrying");
    }
    if (issued && issued->role != *reported) {
      VORN_WARN(kClusterTarget)
          .field("issued", ca::role_word(issued->role))
          .field("wanted", ca::role_word(*reported))
          .message("the CA issued a different role than the session reported; retrying");
      issued.reset();
    }
    // Retry after a pause.
    if (!issued) {
      asio::steady_timer timer(executor, kRoleRetryPause);
      try {
        co_await with_cancellation(token, timer.async_wait(asio::use_awaitable));
      } catch (const boost::system::system_error&) {
        co_return;
      }
      continue;
    }
    // Hand the rebuild to the supervisor, then wait for this runtime's end.
    VORN_INFO(kClusterTarget)
        .field("node_id", issued->node_id.str())
        .field("role", ca::role_word(issued->role))
        .message("certificate renewed for the new role; rebuilding the cluster runtime");
    // A supervisor busy with another request may stop this runtime while the send waits.
    try {
      // Named first (docs/conventions.md).
      ControlRequest request(RoleChangeRequest{managers, issued->role});
      auto sending = slot->control(std::move(request));
      auto sent = co_await with_cancellation(token, std::move(sending));
      if (!sent) co_return;
      co_await token.cancelled();
    } catch (const boost::system::system_error&) {
    }
    co_return;
  }
}

}  // namespace

JoinHandle<void> spawn_role_watch(asio::any_io_executor executor, fs::path state_dir,
                                  std::shared_ptr<ca::LiveIdentity> live,
                                  dispatcher::AgentStateReceiver state,
                                  std::shared_ptr<ClusterSlot> slot, CancellationToken token,
                                  core::NodeRole current) {
  return spawn<void>(executor, role_watch(std::move(state_dir), std::move(live), std::move(state),
                                          std::move(slot), std::move(token), current));
}

}  // namespace vorn::daemon
