// The global orchestrator: keeps one wanted task (slot 0, bound to its node) on every node that
// can run a global service, and stops the wanted tasks of nodes that are gone, drained, down or no
// longer eligible. Ended tasks are the restart supervisor's, outdated ones the rolling updater's,
// and the tasks of a deleted service the replicated orchestrator's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-orchestrator/frame.hpp"
#include "vorn-orchestrator/service_marks.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kGlobalTarget = "vorn_orchestrator::global";
extern const LoopTexts kGlobalTexts;

namespace global {

// The decision for one global service on one view: stops of the wanted tasks on nodes that no
// longer keep them, then one new task per eligible node without one; at most one transaction's
// worth, the rest is decided again after the commit.
std::vector<core::StoreAction> reconcile_actions(const cluster::StoreView& view,
                                                 const core::Id& service_id, Timestamp now,
                                                 const logging::Span& span = {});

}  // namespace global

class GlobalOrchestrator final : public LoopBody {
 public:
  GlobalOrchestrator(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
                     Clock::duration reconcile_interval);

  // The loop; returns when `token` is cancelled or the feed closes.
  static boost::asio::awaitable<void> run(GlobalOrchestrator self, CancellationToken token);

  // Folds one event into the marks; at a transaction's end reconciles what it marked.
  boost::asio::awaitable<void> observe(const core::StoreEvent& event);
  boost::asio::awaitable<void> full_pass() override;
  boost::asio::awaitable<void> on_event(const core::StoreEvent& event) override {
    return observe(event);
  }
  void on_lag() override { marks_.dirty.clear(); }
  // Decides and proposes one service's actions; a final failure is logged and dropped.
  boost::asio::awaitable<void> reconcile(core::Id service_id);
  // The ids of every global service, from one fresh view.
  std::vector<core::Id> global_services() const;

  const std::set<core::Id>& dirty() const noexcept { return marks_.dirty; }
  bool nodes_changed() const noexcept { return marks_.nodes_changed; }

 private:
  Clock::duration reconcile_interval_;
  cluster::ClusterStore store_;
  std::shared_ptr<Clock> clock_;
  logging::Span span_;
  ServiceMarks marks_;
};

}  // namespace vorn::orchestrator
