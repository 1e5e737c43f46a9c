/*
 * Turns polled consensus status into at most one running group of leader-only loops. The watch
 * coroutine launched by spawn keeps that group in an optional, and whether it is filled is the
 * only state carried from one tick to the next besides the deadline. Gaining leadership fills it
 * through LeaderComponents::start; losing leadership or cancelling the daemon token empties it
 * through LeaderComponents::stop.
 */
#include "vornd-lifecycle/leadership.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-orchestrator/orchestrator.hpp"
#include "vorn-sched/scheduler.hpp"
#include "vornd-identity/rotation.hpp"

namespace vorn::daemon::leadership {

namespace asio = boost::asio;

LeaderComponents LeaderComponents::start(asio::any_io_executor executor,
                                         const cluster::ClusterStore& store,
                                         const CancellationToken& runtime,
                                         const LeaderParts& parts) {
  LeaderComponents out;
  // A child token lets stop end this term's loops while the watch carries on with the parent.
  out.token_ = runtime.child();
  if (!parts.orchestrators.empty()) {
    for (const auto& loop : parts.orchestrators) {
      out.orchestrator_.push_back(loop->start(store, out.token_));
    }
  } else {
    VORN_WARN(kTarget).message(
        "the orchestrators are not built into this vornd; no service is reconciled on this leader");
  }
  if (parts.scheduler) {
    out.scheduler_ = parts.scheduler->start(store, out.token_);
  } else {
    VORN_WARN(kTarget).message(
        "the scheduler is not built into this vornd; no task is assigned on this leader");
  }
  // Unlike the parts above, this one has no absent case: without a supplied reconciler the
  // built-in one runs.
  out.reconciler_ = parts.reconciler ? parts.reconciler->start(store, out.token_)
                                     : spawn_reconciler(executor, store, out.token_);
  return out;
}

// Takes the group by value, so the coroutine frame owns the handles until the last join is done.
asio::awaitable<void> LeaderComponents::stop(LeaderComponents components) {
  // Cancelled once, before any join, so that all loops wind down at the same time; joining first
  // would wait on a loop nobody had told to stop.
  components.token_.cancel();
  if (!components.orchestrator_.empty()) {
    for (auto& handle : components.orchestrator_) {
      auto outcome = co_await handle.join();
      // A failed join is logged and not passed on, so the remaining handles are still joined.
      if (!outcome) {
        VORN_WARN(orchestrator::kTarget)
            .field("error", outcome.error().message())
            .message("orchestration loop did not stop cleanly");
      }
    }
    VORN_INFO(orchestrator::kTarget).message("orchestration loops stopped");
  }
  if (components.scheduler_) {
    auto outcome = co_await components.scheduler_->join();
    if (!outcome) {
      VORN_WARN(sched::kTarget)
          .field("error", outcome.error().message())
          .message("scheduler did not stop cleanly");
    }
    VORN_INFO(sched::kTarget).message("scheduler stopped");
  }
  if (components.reconciler_) {
    auto outcome = co_await components.reconciler_.join();
    if (!outcome) {
      VORN_WARN(kTarget)
          .field("error", outcome.error().message())
          .message("the rotation reconciler did not stop cleanly");
    }
  }
}

namespace {

std::string leader_text(const std::optional<std::uint64_t>& leader) {
  return leader ? fmt::format("Some({})", *leader) : std::string("None");
}

// Parameters are taken by value because spawn returns while this coroutine still runs; references
// to its arguments would dangle.
asio::awaitable<void> watch(cluster::ClusterStore store, CancellationToken token, LeaderParts parts,
                            MetricsSource metrics) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<LeaderComponents> running;
  asio::steady_timer timer(executor);
  // The first deadline is already due, so the first sample is taken without waiting a tick.
  auto next = std::chrono::steady_clock::now();
  while (!token.is_cancelled()) {
    timer.expires_at(next);
    try {
      auto wait = timer.async_wait(asio::use_awaitable);
      co_await with_cancellation(token, std::move(wait));
    } catch (const boost::system::system_error&) {
      // Leaves the loop instead of returning, so a group that is still running is stopped below.
      break;
    }
    if (token.is_cancelled()) break;
    // A late tick causes no burst: the next comes one full period after this one was taken.
    next = std::chrono::steady_clock::now() + kTick;
    const cluster::RaftStatus status = metrics ? metrics() : store.metrics();
    // A new leader may not have applied what its predecessors committed yet: loops started on
    // that view would, say, create again the tasks the last leader had created. Every leader
    // appends an entry of its own term first, so once the last applied entry is of this term
    // the view holds everything committed before it.
    const bool caught_up = status.last_applied_term == status.term;
    // For example, a leader of term 5 whose last applied entry is of term 4 starts nothing; a
    // later tick that sees term 5 applied does.
    if (status.is_leader && caught_up && !running) {
      VORN_INFO(kTarget)
          .field("raft_id", status.raft_id)
          .field("term", status.term)
          .message("leadership gained: starting the leader-only components");
      running.emplace(LeaderComponents::start(executor, store, token, parts));
    } else if (!status.is_leader && running) {
      VORN_INFO(kTarget)
          .field("raft_id", status.raft_id)
          .field("term", status.term)
          .field("leader", leader_text(status.current_leader))
          .message("leadership lost: stopping the leader-only components");
      LeaderComponents stopping = std::move(*running);
      // A moved-from optional still counts as filled; without the reset, the next gain of
      // leadership would start nothing.
      running.reset();
      // Awaited inside the loop, so no sample is taken until the old loops are joined and a quick
      // regain cannot start a second group beside them.
      co_await LeaderComponents::stop(std::move(stopping));
    }
  }
  if (running) {
    VORN_INFO(kTarget).message("shutting down the leader-only components");
    LeaderComponents stopping = std::move(*running);
    running.reset();
    co_await LeaderComponents::stop(std::move(stopping));
  }
}

}  // namespace

JoinHandle<void> spawn(asio::any_io_executor executor, cluster::ClusterStore store,
                       CancellationToken token, LeaderParts parts, MetricsSource metrics) {
  return vorn::spawn<void>(
      executor, watch(std::move(store), std::move(token), std::move(parts), std::move(metrics)));
}

}  // namespace vorn::daemon::leadership
