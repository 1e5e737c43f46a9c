// The replicated orchestrator: keeps every replicated service at exactly its number of occupied
// slots (numbered from 1, each with its task) and retires the tasks of services that no longer
// exist. Ended or outdated tasks are not its business (restart supervisor, rolling updater), nor
// are nodes; it never deletes a task, it raises the desired state to `remove`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-orchestrator/frame.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kReplicatedTarget = "vorn_orchestrator::replicated";
extern const LoopTexts kReplicatedTexts;

// The decision for one service on one view: at most one transaction's worth of actions
// (removals first, then creations); what is cut is decided again after the commit.
std::vector<core::StoreAction> reconcile_actions(const cluster::StoreView& view,
                                                 const core::Id& service_id, Timestamp now,
                                                 const logging::Span& span = {});

class ReplicatedOrchestrator final : public LoopBody {
 public:
  ReplicatedOrchestrator(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
                         Clock::duration reconcile_interval);

  // The loop; returns when `token` is cancelled or the feed closes.
  static boost::asio::awaitable<void> run(ReplicatedOrchestrator self, CancellationToken token);

  boost::asio::awaitable<void> full_pass() override;
  boost::asio::awaitable<void> on_event(const core::StoreEvent& event) override;
  void on_lag() override { dirty_.clear(); }
  // Decides and proposes one service's actions; a final failure is logged and dropped.
  boost::asio::awaitable<void> reconcile(core::Id service_id);

  const logging::Span& span() const noexcept { return span_; }

 private:
  void mark_task(const core::Task& task);

  cluster::ClusterStore store_;
  std::shared_ptr<Clock> clock_;
  Clock::duration reconcile_interval_;
  logging::Span span_;
  // Task id to service id, learned from task events: a removal event carries only the id.
  std::unordered_map<std::string, core::Id> task_service_;
  // Services to re-decide when the current transaction's Applied event arrives.
  std::set<core::Id> dirty_;
};

}  // namespace vorn::orchestrator
