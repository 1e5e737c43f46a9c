/*
 * Keeps the stored reachability of manager nodes in step with the leader's live member list.
 * ReachabilityComponent::start spawns a loop that runs one round at once and then one after each
 * period, until its token is cancelled. A round takes a view of the store, lets
 * reachability_updates work out the differences, and proposes them together. No state is carried
 * between rounds, so a failed write needs no clean-up.
 */
#include "vorn-backend/manager_reachability.hpp"

#include <boost/asio/strand.hpp>
#include <utility>

#include "vorn-base/async/select.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::backend {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReachabilityTarget = "vorn_backend::manager_reachability";

asio::awaitable<void> record_reachability(const cluster::ClusterStore& store) {
  std::vector<core::StoreAction> updates;
  {
    // The inner block ends the view before the co_await below, so none is held while the write is
    // under way.
    const cluster::StoreView view = store.view();
    updates = reachability_updates(view, store.raft_members(), Timestamp::now());
  }
  if (updates.empty()) co_return;
  auto outcome = co_await store.propose(std::move(updates));
  if (!outcome) {
    // A node changed meanwhile, or the store takes no write now: the next round looks again.
    VORN_DEBUG(kReachabilityTarget)
        .field("error", outcome.error().message())
        .message("the managers' reachability was not recorded; trying again");
  }
}

// The arguments are taken by value because the coroutine goes on running after the call that
// created it has returned.
asio::awaitable<void> reachability_loop(cluster::ClusterStore store, CancellationToken token,
                                        std::shared_ptr<Clock> clock) {
  Deadline next(clock);
  for (;;) {
    co_await record_reachability(store);
    // The period counts from the end of a round, so a slow write delays the next round and rounds
    // never overlap.
    next.arm_at(clock->now() + kReachabilityPeriod);
    auto woke = co_await select(on_cancelled(token), on_deadline(next));
    // Index 0 is the cancellation, the first argument of select. It is looked at between rounds; a
    // round under way is finished first.
    if (woke.index() == 0) co_return;
  }
}

}  // namespace

std::vector<core::StoreAction> reachability_updates(const cluster::StoreView& view,
                                                    const std::vector<cluster::RaftMember>& members,
                                                    Timestamp now) {
  std::vector<core::StoreAction> out;
  for (const auto& node : view.nodes()) {
    // A node without a manager status is no manager and has nothing to record.
    if (!node->manager_status) continue;
    for (const auto& member : members) {
      if (member.raft_id != node->manager_status->raft_id) continue;
      if (member.reachability == core::Reachability::Unknown ||
          member.reachability == node->manager_status->reachability) {
        break;
      }
      // The change is made on a copy, since the view's node is shared and must stay as it is.
      core::Node updated = *node;
      updated.manager_status->reachability = member.reachability;
      updated.meta.updated_at = now;
      VORN_INFO(kReachabilityTarget)
          .field("node_id", node->id.str())
          .field("raft_id", member.raft_id)
          .field("reachability",
                 member.reachability == core::Reachability::Reachable ? "reachable" : "unreachable")
          .message("recording a manager's reachability as the leader sees it");
      out.push_back(core::StoreAction::update(core::StoreObject{std::move(updated)}));
      break;
    }
  }
  return out;
}

ReachabilityComponent::ReachabilityComponent(asio::any_io_executor executor,
                                             std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

JoinHandle<void> ReachabilityComponent::start(cluster::ClusterStore store,
                                              CancellationToken token) const {
  // The strand keeps the loop's steps from running at the same time on an executor with several
  // threads.
  return vorn::spawn<void>(asio::make_strand(executor_),
                           reachability_loop(std::move(store), std::move(token), clock_));
}

}  // namespace vorn::backend
