/*
 * Builds the scheduler and the orchestrator list on one shared executor, reading the keyring
 * durations from the configuration at the time of the call.
 */
#include "vornd/leader_parts.hpp"

#include <memory>
#include <utility>

#include "vorn-backend/auto_remove.hpp"
#include "vorn-backend/manager_reachability.hpp"
#include "vorn-orchestrator/orchestrator.hpp"
#include "vorn-sched/scheduler.hpp"

namespace vorn::daemon {

leadership::LeaderParts built_leader_parts(boost::asio::any_io_executor executor,
                                           const Config& config) {
  leadership::LeaderParts parts;
  parts.scheduler = std::make_shared<sched::SchedulerComponent>(executor);
  // The pushes set the start order that the header promises, so moving one changes which component
  // starts first on gaining leadership.
  parts.orchestrators.push_back(std::make_shared<orchestrator::OrchestrationComponent>(
      executor, orchestrator::OrchestratorConfig::with_keyring_secs(
                    config.keyring_rotate_after_secs, config.keyring_phase_settle_secs)));
  parts.orchestrators.push_back(std::make_shared<backend::AutoRemoveComponent>(executor));
  parts.orchestrators.push_back(std::make_shared<backend::ReachabilityComponent>(executor));
  return parts;
}

}  // namespace vorn::daemon
