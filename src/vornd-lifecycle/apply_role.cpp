#include "vornd-lifecycle/apply_role.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/tls.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-lifecycle/worker_runtime.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;

asio::awaitable<ClusterRuntime> apply_role(const Bringup& bringup,
                                           std::vector<std::string> managers, core::NodeRole role) {
  const auto& state_dir = bringup.config->state_dir;
  // The certificate on disk must already carry the role.
  std::optional<ca::NodeIdentity> loaded = identity::load(state_dir);
  if (!loaded) {
    throw Error("no certificate on disk while applying a role change; re-join this node");
  }
  const ca::PeerIdentity subject = identity::subject(loaded->cert_pem);
  if (subject.role != role) {
    throw Error(fmt::format(
        "the certificate on disk carries the {} role, not the {} this rebuild applies — the "
        "renewal that precedes a role rebuild did not land",
        ca::role_word(subject.role), ca::role_word(role)));
  }
  // 4.
  if (managers.empty()) {
    throw Error("no manager address to rebuild against; the session's manager list was empty");
  }
  // Demotion.
  if (role == core::NodeRole::Worker) {
    wipe_raft_state(state_dir);
    save_managers(state_dir, managers);
    co_return co_await bring_up_worker(std::move(*loaded), managers, bringup);
  }
  // Promotion, one manager after another.
  for (const auto& manager : managers) {
    wipe_raft_state(state_dir);
    std::exception_ptr failure;
    try {
      ClusterRuntime runtime = co_await bring_up(*loaded, bringup, manager);
      save_managers(state_dir, managers);
      co_return runtime;
    } catch (const std::exception& e) {
      VORN_WARN(kClusterTarget)
          .field("manager", manager)
          .field("error", std::string(e.what()))
          .message("raft join for the promotion failed; trying the next manager");
    }
  }
  // Nobody admitted the node: a worker runtime whose role watch tries again.
  VORN_ERROR(kClusterTarget)
      .field("managers", fmt::format("{}", fmt::join(managers, ", ")))
      .message(
          "promotion: no manager could admit this node to raft; staying a worker and retrying "
          "from the session");
  wipe_raft_state(state_dir);
  save_managers(state_dir, managers);
  co_return co_await bring_up_worker(std::move(*loaded), managers, bringup);
}

}  // namespace vorn::daemon
