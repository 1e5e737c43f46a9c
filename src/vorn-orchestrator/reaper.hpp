// The task reaper: deletes tasks whose desired state is `remove` once they are stopped, and prunes
// each slot's finished tasks beyond its history limit, oldest first. Events only mark work; the
// work is done in batches: the first mark after a flush arms a flush one batch period later, and
// enough marked work (or a full scan) makes it due at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-orchestrator/frame.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kReaperTarget = "vorn_orchestrator::reaper";
extern const LoopTexts kReaperTexts;

// Finished tasks a slot keeps: the restart policy's max_attempts plus one, or 5 when it is 0 or
// the service is gone.
std::uint64_t history_limit(const core::Service* service);

// The deletions for the marked work on one view: removed tasks that may go (in the given order,
// at most a transaction's worth: the rest is left to the next decision), then the prunings of
// each slot's history in slot order. One line a service tells how many go and how many are left.
std::vector<core::StoreAction> reap_actions(const cluster::StoreView& view,
                                            const std::vector<core::Id>& removed,
                                            const std::vector<SlotTuple>& slots,
                                            const logging::Span& span = {});

class TaskReaper final : public LoopBody {
 public:
  TaskReaper(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
             Clock::duration reconcile_interval, Clock::duration batch, std::uint64_t force_at);

  static boost::asio::awaitable<void> run(TaskReaper self, CancellationToken token);

  // Marks the work one event brings and arms the flush.
  void observe(const core::StoreEvent& event);
  // Marks the work of every task in the store and makes the flush due at once.
  void full_scan();
  // Proposes the deletions of the marked work.
  boost::asio::awaitable<void> flush();

  boost::asio::awaitable<void> full_pass() override;
  boost::asio::awaitable<void> on_event(const core::StoreEvent& event) override;
  Deadline* deadline() override { return &deadline_; }
  boost::asio::awaitable<void> on_deadline() override { return flush(); }

  const Deadline& flush_deadline() const noexcept { return deadline_; }
  const std::set<SlotTuple>& dirty_slots() const noexcept { return dirty_slots_; }
  const std::set<core::Id>& removed() const noexcept { return removed_; }
  const logging::Span& span() const noexcept { return span_; }

 private:
  void mark(const core::Task& task);
  void arm();

  Deadline deadline_;
  std::uint64_t force_at_;
  std::set<SlotTuple> dirty_slots_;
  std::set<core::Id> removed_;
  cluster::ClusterStore store_;
  std::shared_ptr<Clock> clock_;
  Clock::duration batch_;
  Clock::duration reconcile_interval_;
  logging::Span span_;
};

}  // namespace vorn::orchestrator
