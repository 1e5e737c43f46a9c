/*
 * Starts the orchestration loops of a leadership term and waits for their end. Each loop is built
 * from the same store and clock and spawned with the same token, which is the one signal that
 * stops them all. OrchestrationComponent ties this together: start spawns the loops, then a
 * supervising coroutine that waits for the cancellation and joins them. Its handle therefore
 * finishes only after the last loop has.
 */
#include "vorn-orchestrator/orchestrator.hpp"

#include <limits>
#include <string>
#include <utility>

#include "vorn-base/log/log.hpp"
#include "vorn-orchestrator/allocator.hpp"
#include "vorn-orchestrator/frame.hpp"
#include "vorn-orchestrator/global.hpp"
#include "vorn-orchestrator/jobs.hpp"
#include "vorn-orchestrator/keyring.hpp"
#include "vorn-orchestrator/reaper.hpp"
#include "vorn-orchestrator/replicated.hpp"
#include "vorn-orchestrator/restart.hpp"
#include "vorn-orchestrator/update.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

namespace {

// A setting in whole units for the start event (settings are never negative).
template <class Rep, class Period>
std::uint64_t whole_units(std::chrono::duration<Rep, Period> d) {
  // A negative count cast to unsigned would wrap to a huge number, so it is shown as 0. The count
  // is in the argument's own unit, which the _ms and _secs field names have to match.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// Compares as unsigned before the cast, so a value above the signed range cannot turn negative.
// The limit is what Clock::duration can hold, which keeps the later conversion to it from
// overflowing. With a 64-bit nanosecond clock that is 9'223'372'036 s.
std::chrono::seconds saturating_seconds(std::uint64_t secs) {
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
  return secs > static_cast<std::uint64_t>(longest.count())
             ? longest
             : std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

// Zero passes through unchanged and makes the phase concerned due on the next decision, since an
// age is at least zero.
OrchestratorConfig OrchestratorConfig::with_keyring_secs(std::uint64_t rotate_after_secs,
                                                         std::uint64_t phase_settle_secs) {
  OrchestratorConfig config;
  config.keyring_rotate_after = saturating_seconds(rotate_after_secs);
  config.keyring_phase_settle = saturating_seconds(phase_settle_secs);
  return config;
}

Orchestrator Orchestrator::spawn_with_config(const OrchestratorConfig& config,
                                             const cluster::ClusterStore& store,
                                             const CancellationToken& token,
                                             asio::any_io_executor executor,
                                             std::shared_ptr<Clock> clock) {
  VORN_INFO(kTarget)
      .field("reconcile_interval_ms", whole_units(config.reconcile_interval))
      .field("reaper_batch_ms", whole_units(config.reaper_batch))
      .field("allocator_retry_ms", whole_units(config.allocator_retry))
      .field("reaper_force_at", config.reaper_force_at)
      .field("keyring_rotate_after_secs", whole_units(config.keyring_rotate_after))
      .field("keyring_phase_settle_secs", whole_units(config.keyring_phase_settle))
      .message("starting orchestration loops");
  const Clock::duration period = config.reconcile_interval;
  std::vector<JoinHandle<void>> loops;
  // Matches the eight push_back calls below; their order is also the order in which join waits.
  loops.reserve(8);
  loops.push_back(spawn(
      executor, ReplicatedOrchestrator::run(ReplicatedOrchestrator(store, clock, period), token)));
  loops.push_back(
      spawn(executor, GlobalOrchestrator::run(GlobalOrchestrator(store, clock, period), token)));
  loops.push_back(
      spawn(executor, JobsOrchestrator::run(JobsOrchestrator(store, clock, period), token)));
  // No byte source is given, so the keyring draws its keys from system_bytes().
  loops.push_back(
      spawn(executor, Keyring::run(Keyring(store, clock, period, config.keyring_rotate_after,
                                           config.keyring_phase_settle),
                                   token)));
  loops.push_back(spawn(
      executor, Allocator::run(Allocator(store, clock, period, config.allocator_retry), token)));
  loops.push_back(
      spawn(executor, RestartSupervisor::run(RestartSupervisor(store, clock, period), token)));
  loops.push_back(spawn(executor, Updater::run(Updater(store, clock, period), token)));
  loops.push_back(spawn(
      executor,
      TaskReaper::run(TaskReaper(store, clock, period, config.reaper_batch, config.reaper_force_at),
                      token)));
  return Orchestrator(std::move(loops));
}

// Taking the object by value keeps the handles in the coroutine's frame while it is suspended.
asio::awaitable<void> Orchestrator::join(Orchestrator orchestrator) {
  for (auto& loop : orchestrator.loops_) {
    auto outcome = co_await loop.join();
    // A loop that ended with an error is logged and the rest are still awaited, so the closing
    // message appears in either case.
    if (!outcome) {
      VORN_WARN(kTarget)
          .field("error", outcome.error().message())
          .message("orchestration loop did not stop cleanly");
    }
  }
  VORN_INFO(kTarget).message("orchestration loops stopped");
}

OrchestrationComponent::OrchestrationComponent(asio::any_io_executor executor,
                                               OrchestratorConfig config,
                                               std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), config_(config), clock_(std::move(clock)) {}

JoinHandle<void> OrchestrationComponent::start(cluster::ClusterStore store,
                                               CancellationToken token) const {
  // Members are copied rather than moved, so the same component can be started again for another
  // term.
  Orchestrator loops = Orchestrator::spawn_with_config(config_, store, token, executor_, clock_);
  // Captures nothing and takes its state as parameters, which are stored in the coroutine's frame.
  // Captures would live in the lambda object, which is gone once start returns, while the
  // coroutine still runs.
  auto supervise = [](Orchestrator loops, CancellationToken token) -> asio::awaitable<void> {
    // The loops run until the token is cancelled, so joining begins only after that.
    co_await token.cancelled();
    co_await Orchestrator::join(std::move(loops));
  };
  return spawn(executor_, supervise(std::move(loops), std::move(token)));
}

}  // namespace vorn::orchestrator
