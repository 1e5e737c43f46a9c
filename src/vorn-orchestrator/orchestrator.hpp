// The orchestration loops of a leadership term: started together when this manager becomes the
// consensus leader, stopped by cancelling the token they were given, then joined.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/leader_component.hpp"
#include "vorn-cluster/store/cluster_store.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kTarget = "vorn_orchestrator";

// The loops' settings; the leadership code builds them on every leadership gain, only the keyring
// durations come from the daemon configuration.
struct OrchestratorConfig {
  std::chrono::milliseconds reconcile_interval{30'000};
  std::chrono::milliseconds reaper_batch{250};
  std::uint64_t reaper_force_at = 1000;
  std::chrono::milliseconds allocator_retry{300'000};
  std::chrono::seconds keyring_rotate_after{43'200};
  std::chrono::seconds keyring_phase_settle{60};

  // The defaults with the keyring durations of the daemon configuration (whole seconds). A value
  // beyond what the loops' clock can hold is read as the longest it can: "practically never".
  static OrchestratorConfig with_keyring_secs(std::uint64_t rotate_after_secs,
                                              std::uint64_t phase_settle_secs);
};

// The running loops. Dropping it does not stop them; only the token does.
class Orchestrator {
 public:
  // Loops already started (tests build one from any handles).
  explicit Orchestrator(std::vector<JoinHandle<void>> loops) : loops_(std::move(loops)) {}

  // Starts the eight loops in order (replicated, global, jobs, keyring, allocator, restart,
  // update, reaper), each on its own strand of `executor` with a clone of the store and token.
  // Returns at once.
  static Orchestrator spawn_with_config(const OrchestratorConfig& config,
                                        const cluster::ClusterStore& store,
                                        const CancellationToken& token,
                                        boost::asio::any_io_executor executor,
                                        std::shared_ptr<Clock> clock = Clock::system());

  // Awaits the loops in start order and logs how they ended. Cancel the token first.
  static boost::asio::awaitable<void> join(Orchestrator orchestrator);

  std::size_t size() const noexcept { return loops_.size(); }

 private:
  std::vector<JoinHandle<void>> loops_;
};

// The orchestration loops as one leader-only component: start(store, token) runs them until the
// token is cancelled and then joins them; the handle ends when they all have.
class OrchestrationComponent final : public cluster::LeaderComponent {
 public:
  OrchestrationComponent(boost::asio::any_io_executor executor, OrchestratorConfig config,
                         std::shared_ptr<Clock> clock = Clock::system());
  JoinHandle<void> start(cluster::ClusterStore store, CancellationToken token) const override;

 private:
  boost::asio::any_io_executor executor_;
  OrchestratorConfig config_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace vorn::orchestrator
