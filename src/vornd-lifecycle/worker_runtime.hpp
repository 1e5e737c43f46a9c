// A worker's cluster runtime: no consensus node, no store, no servers; the overlay, the agent
// session with its watch, the manager-list persister, the role watch, the removal watch (a node
// the managers removed leaves the swarm) and the certificate renewal through a manager.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"
#include "vornd-session/agent.hpp"

namespace vorn::daemon {

struct Bringup;

inline constexpr std::int64_t kWorkerPeerWeight = 10;

// Throws vorn::Error.
boost::asio::awaitable<ClusterRuntime> bring_up_worker(ca::NodeIdentity identity,
                                                       std::vector<std::string> managers,
                                                       const Bringup& bringup);

// Keeps managers.json in step with the managers the session knows; never writes an empty list.
JoinHandle<void> spawn_manager_persist(boost::asio::any_io_executor executor,
                                       std::filesystem::path state_dir,
                                       dispatcher::AgentStateReceiver state,
                                       CancellationToken token);

}  // namespace vorn::daemon
