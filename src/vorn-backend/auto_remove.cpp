/*
 * Removes containers created with auto-removal once their task has ended. The loop gathers task
 * ids from a full sweep at the start, from watched task writes and from timed retries;
 * remove_ended then looks up each id in a fresh store view, asks auto_removal for the actions and
 * proposes them. An id is only a hint: whether the task qualifies is decided at that moment. The
 * loop runs on its own strand until the token is cancelled or the watcher closes.
 */
#include "vorn-backend/auto_remove.hpp"

#include <boost/asio/strand.hpp>
#include <string>
#include <utility>
#include <variant>

#include "vorn-backend/containers.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::backend {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAutoRemoveTarget = "vorn_backend::auto_remove";

// Only the exact text "true" counts; a missing label or a value such as "True" keeps the
// container.
bool labelled_for_removal(const core::Service& service) {
  const auto& labels = service.spec.annotations.labels;
  const auto it = labels.find(std::string(containers::kAutoRemoveLabel));
  return it != labels.end() && it->second == "true";
}

// Returns ids without filtering, because auto_removal decides later which tasks qualify. Copying
// them lets the view end with this call.
std::vector<core::Id> every_task(const cluster::ClusterStore& store) {
  std::vector<core::Id> out;
  const cluster::StoreView view = store.view();
  for (const auto& task : view.tasks()) out.push_back(task->id);
  return out;
}

// Proposes the removal of each ended container among `due`, one transaction each so that one
// the store refuses (its task changed in between) leaves the others. False when any was
// refused.
asio::awaitable<bool> remove_ended(const cluster::ClusterStore& store,
                                   const std::vector<core::Id>& due) {
  bool all = true;
  for (const auto& id : due) {
    std::vector<core::StoreAction> actions;
    {
      // The inner scope ends the view before the co_await below, so no view is held while the
      // proposal is pending. A task that is already gone is skipped and does not count as refused.
      const cluster::StoreView view = store.view();
      const auto task = view.task(id);
      if (!task) continue;
      actions = auto_removal(view, *task);
    }
    if (actions.empty()) continue;
    const auto outcome = co_await store.propose(std::move(actions));
    if (!outcome) {
      all = false;
      // A conflict is the usual race with a client removing the container itself.
      const cluster::ProposalRejection* rejection = outcome.error().rejection();
      const bool raced =
          rejection != nullptr &&
          std::holds_alternative<cluster::ProposalRejection::SequenceConflict>(rejection->value);
      VORN_LOG_EVENT(raced ? logging::Level::debug : logging::Level::warn, kAutoRemoveTarget)
          .field("task_id", id.str())
          .field("error", outcome.error().message())
          .message("the ended container could not be removed yet; trying again");
    }
  }
  co_return all;
}

asio::awaitable<void> auto_remove_loop(cluster::ClusterStore store, CancellationToken token,
                                       std::shared_ptr<Clock> clock) {
  // Subscribed before the first sweep: no task that ends in between is missed.
  cluster::StoreWatcher watcher = store.watch();
  // Containers that ended while no leader watched are found by the first sweep.
  std::vector<core::Id> due = every_task(store);
  Deadline retry(clock);
  for (;;) {
    // An empty list skips the call and arms nothing; a single refusal is enough to arm the retry.
    if (!due.empty() && !co_await remove_ended(store, due)) {
      retry.arm_at(clock->now() + kAutoRemoveRetry);
    }
    due.clear();
    auto woke = co_await select(on_cancelled(token), on_deadline(retry), on_recv(watcher));
    // The index follows the argument order of select: 0 is cancellation, 1 the retry deadline, 2
    // the watcher.
    if (woke.index() == 0) break;
    if (woke.index() == 1) {
      // Refused ids were cleared above, so the retry sweeps all tasks again to find them.
      due = every_task(store);
      continue;
    }
    auto item = std::move(std::get<2>(woke));
    // Takes in whatever events are already queued before acting, so a burst leads to one removal
    // pass. If the watcher turns out to be closed, the ids gathered so far are dropped.
    for (;;) {
      if (!item) {
        if (item.error().is_closed()) co_return;
        // Events were missed: any task may have ended.
        due = every_task(store);
      } else if (const core::Task* task = containers::written_task(**item)) {
        if (core::is_terminal(task->status.state)) due.push_back(task->id);
      }
      auto next = watcher.try_recv();
      if (!next) break;
      item = std::move(*next);
    }
  }
}

}  // namespace

std::vector<core::StoreAction> auto_removal(const cluster::StoreView& view,
                                            const core::Task& task) {
  // The comparison relies on Remove and anything ordered after it meaning that removal is already
  // requested. Tasks without a service have no label to consult.
  if (!core::is_terminal(task.status.state) || task.desired_state >= core::DesiredState::Remove ||
      !task.service_id) {
    return {};
  }
  const auto service = view.service(*task.service_id);
  if (!service || !labelled_for_removal(*service)) return {};
  VORN_INFO(kAutoRemoveTarget)
      .field("task_id", task.id.str())
      .field("state", std::string(core::to_string(task.status.state)))
      .message("removing an ended container created with auto-removal");
  return containers::removal_actions(task, service.get(), false);
}

AutoRemoveComponent::AutoRemoveComponent(asio::any_io_executor executor,
                                         std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

JoinHandle<void> AutoRemoveComponent::start(cluster::ClusterStore store,
                                            CancellationToken token) const {
  // The loop gets its own store, token and shared clock, so it does not refer back to this
  // component while it runs.
  return vorn::spawn<void>(asio::make_strand(executor_),
                           auto_remove_loop(std::move(store), std::move(token), clock_));
}

}  // namespace vorn::backend
