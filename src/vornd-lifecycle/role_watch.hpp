// The role watch of every cluster runtime: when the role the session reports for this node
// differs from the role the runtime was built for, renew the certificate so it carries the new
// role, then ask the supervisor for a rebuild.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-core/node.hpp"
#include "vorn-dispatcher/agent/agent_state.hpp"

namespace vorn::role {
class ClusterSlot;
}  // namespace vorn::role

namespace vorn::daemon {

using role::ClusterSlot;

inline constexpr std::chrono::seconds kRoleRetryPause{5};

JoinHandle<void> spawn_role_watch(boost::asio::any_io_executor executor,
                                  std::filesystem::path state_dir,
                                  std::shared_ptr<ca::LiveIdentity> live,
                                  dispatcher::AgentStateReceiver state,
                                  std::shared_ptr<ClusterSlot> slot, CancellationToken token,
                                  core::NodeRole current);

}  // namespace vorn::daemon
