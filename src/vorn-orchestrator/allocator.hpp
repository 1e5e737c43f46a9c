// The network allocator loop: on the leader, after every change that can affect allocations, on
// its periodic full pass and on its retry tick, it plans one allocation pass from a fresh store
// view and proposes the plan as one transaction. Objects whose allocation failed are remembered
// with the version they failed at (deferred) and skipped until they change, something is given
// back, or the retry tick comes, so a failure is logged once instead of on every pass.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kAllocatorTarget = "vorn_orchestrator::allocator";
// Passes one allocation runs at most while each pass gives something back.
inline constexpr int kMaxAllocatePasses = 4;

using PlanFunction = std::function<allocator::Plan(allocator::PlanInputs&&,
                                                   const std::map<std::string, std::uint64_t>&,
                                                   const allocator::PlanContext&)>;

class Allocator {
 public:
  // `plan` and `new_id` are the pass and the default ingress network's id source; tests script
  // and count passes through them.
  Allocator(
      cluster::ClusterStore store, std::shared_ptr<Clock> clock, Clock::duration reconcile_interval,
      Clock::duration retry_interval,
      PlanFunction plan =
          [](allocator::PlanInputs&& inputs, const auto& deferred, const auto& context) {
            return allocator::plan(std::move(inputs), deferred, context);
          },
      std::function<core::Id()> new_id = core::Id::generate);

  // The loop; returns when `token` is cancelled (looked at between iterations only) or the feed
  // closes.
  static boost::asio::awaitable<void> run(Allocator self, CancellationToken token);

  // One store event: notes whether allocations may have changed and, at the end of a
  // transaction that changed them, allocates.
  boost::asio::awaitable<void> observe(const core::StoreEvent& event);
  // One to four passes: another follows at once while a committed pass gave something back.
  boost::asio::awaitable<void> allocate();
  // One pass; true when another should follow at once.
  boost::asio::awaitable<bool> pass();

  const std::map<std::string, std::uint64_t>& deferred() const noexcept { return deferred_; }
  bool dirty() const noexcept { return dirty_; }
  const logging::Span& span() const noexcept { return span_; }

 private:
  cluster::ClusterStore store_;
  std::shared_ptr<Clock> clock_;
  Clock::duration reconcile_interval_;
  Clock::duration retry_interval_;
  PlanFunction plan_;
  std::function<core::Id()> new_id_;
  logging::Span span_;
  // Object id to the version its allocation last failed at.
  std::map<std::string, std::uint64_t> deferred_;
  // Why each deferred object failed (the same ids): the tasks waiting for one are told.
  std::map<std::string, std::string> reasons_;
  bool dirty_ = false;
};

}  // namespace vorn::orchestrator
