#include "vorn-orchestrator/allocator.hpp"

#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/assert.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-orchestrator/frame.hpp"
#include "vorn-orchestrator/propose.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAllocateLabel = "allocate";

// Kinds whose change can make a deferred allocation possible, so deferrals are dropped.
bool clears_deferred(core::ObjectKind kind) {
  return kind == core::ObjectKind::Cluster || kind == core::ObjectKind::Service ||
         kind == core::ObjectKind::Network;
}

// The deferred objects whose stored version is still the one they failed at: the plan skipped
// them.
std::map<std::string, std::uint64_t> still_deferred(
    const cluster::StoreView& view, const std::map<std::string, std::uint64_t>& deferred) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [text, version] : deferred) {
    const auto id = core::Id::parse(text);
    if (!id) continue;
    std::optional<std::uint64_t> stored;
    if (const auto network = view.network(*id)) {
      stored = network->meta.version.value;
    } else if (const auto service = view.service(*id)) {
      stored = service->meta.version.value;
    } else if (const auto task = view.task(*id)) {
      stored = task->meta.version.value;
    }
    if (stored == version) out.emplace(text, version);
  }
  return out;
}

}  // namespace

Allocator::Allocator(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
                     Clock::duration reconcile_interval, Clock::duration retry_interval,
                     PlanFunction plan, std::function<core::Id()> new_id)
    : store_(std::move(store)),
      clock_(std::move(clock)),
      reconcile_interval_(reconcile_interval),
      retry_interval_(retry_interval),
      plan_(std::move(plan)),
      new_id_(std::move(new_id)),
      span_("orchestrator.allocator") {}

asio::awaitable<void> Allocator::run(Allocator self, CancellationToken token) {
  // Subscribed before the first pass: every change applied from then on reaches the loop.
  cluster::StoreWatcher watcher = self.store_.watch();
  Interval reconcile(self.clock_, self.reconcile_interval_);
  Interval retry(self.clock_, self.retry_interval_);
  for (bool running = true; running;) {
    auto ready =
        co_await select(on_cancelled(token), on_tick(reconcile), on_tick(retry), on_recv(watcher));
    switch (ready.index()) {
      case 0:
        running = false;
        break;
      case 1:
        co_await self.allocate();
        break;
      case 2:
        if (self.deferred_.empty()) break;
        VORN_DEBUG(kAllocatorTarget)
            .in(self.span_)
            .field("deferred", std::uint64_t{self.deferred_.size()})
            .message("retrying deferred allocations");
        self.deferred_.clear();
        co_await self.allocate();
        break;
      default: {
        const std::function<asio::awaitable<void>(const core::StoreEvent&)> observe =
            [&](const core::StoreEvent& event) { return self.observe(event); };
        auto rest = co_await fold_queued(watcher, std::move(std::get<3>(ready)), observe);
        if (!rest) break;
        auto item = std::move(*rest);
        if (item && *item) {
          co_await self.observe(**item);
        } else if (!item && item.error().is_closed()) {
          running = false;
        } else {
          // Lost events, or a store replaced by a snapshot (a change of unknown extent): as if
          // every event had been seen.
          VORN_WARN(kAllocatorTarget)
              .in(self.span_)
              .field("missed", item ? std::uint64_t{1} : item.error().missed)
              .message("watch feed lagged; re-syncing from a full pass");
          self.dirty_ = false;
          self.deferred_.clear();
          co_await self.allocate();
        }
      }
    }
  }
  VORN_DEBUG(kAllocatorTarget).in(self.span_).message("allocator stopped");
}

asio::awaitable<void> Allocator::observe(const core::StoreEvent& event) {
  const auto changed = [&](const core::StoreObject& object) {
    const core::ObjectKind kind = object.kind();
    if (clears_deferred(kind)) {
      deferred_.clear();
      dirty_ = true;
    } else if (kind == core::ObjectKind::Task) {
      dirty_ = true;
    }
  };
  bool applied = false;
  std::visit(Overloaded{
                 [&](const core::StoreEvent::Created& e) { changed(e.object); },
                 [&](const core::StoreEvent::Updated& e) { changed(e.object); },
                 [&](const core::StoreEvent::Removed& e) {
                   if (e.kind == core::ObjectKind::Service || e.kind == core::ObjectKind::Task ||
                       e.kind == core::ObjectKind::Network) {
                     deferred_.clear();
                     dirty_ = true;
                   }
                 },
                 [&](const core::StoreEvent::Applied&) { applied = true; },
             },
             event.value);
  if (!applied || !dirty_) co_return;
  dirty_ = false;
  co_await allocate();
}

asio::awaitable<void> Allocator::allocate() {
  for (int passes = 1;; ++passes) {
    VORN_ASSERT(passes <= kMaxAllocatePasses, "allocate ran {} passes", passes);
    if (!co_await pass()) break;
    // Something was given back: it may be what a deferred object waits for.
    deferred_.clear();
    if (passes == kMaxAllocatePasses) break;
  }
}

asio::awaitable<bool> Allocator::pass() {
  const std::map<std::string, std::uint64_t> deferred = std::exchange(deferred_, {});
  std::map<std::string, std::string> reasons = std::exchange(reasons_, {});
  std::vector<allocator::Failure> failures;
  std::set<std::string> noted;
  std::map<std::string, std::uint64_t> skipped;
  bool again = false;
  // The pass reads its inputs under the view and plans after dropping it: a pass over a large
  // store takes long enough that holding the read lock would stall every write and read meanwhile.
  ReadForDecision read = [&](const cluster::StoreView& view) -> Decision {
    skipped = still_deferred(view, deferred);
    return [&, inputs = allocator::PlanInputs::read(view)]() mutable {
      const allocator::PlanContext context{Timestamp::from_system_clock(clock_->wall_now()),
                                           new_id_, span_, reasons};
      allocator::Plan plan = plan_(std::move(inputs), deferred, context);
      VORN_ASSERT(plan.actions.size() <= cluster::kMaxProposalActions,
                  "the plan proposes {} actions", plan.actions.size());
      // The outcome of the last attempt is the one that counts.
      failures = std::move(plan.failures);
      noted = std::move(plan.noted_tasks);
      again = plan.again;
      return std::move(plan.actions);
    };
  };
  auto outcome = co_await propose_with_retry_outside_view(store_, std::string(kAllocateLabel),
                                                          std::move(read), span_);
  if (!outcome) {
    VORN_WARN(kAllocatorTarget)
        .in(span_)
        .field("error", outcome.error().message())
        .message("allocation transaction not committed");
  }
  for (const allocator::Failure& failure : failures) {
    VORN_WARN(kAllocatorTarget)
        .in(span_)
        .field("kind", core::to_string(failure.kind))
        .field("id", failure.id)
        .field("name", failure.name)
        .field("error", failure.error.to_string())
        .message("allocation failed; deferred until the next deallocation or retry window");
    // A task whose error the committed transaction wrote is at that transaction's version now:
    // deferred at the one it failed at, it would be tried (and logged) once more for the write.
    const bool noted_now = outcome && *outcome && noted.contains(failure.id);
    deferred_.insert_or_assign(failure.id, noted_now ? **outcome : failure.version);
    reasons_.try_emplace(failure.id, failure.error.to_string());
  }
  // An object the plan skipped as deferred stays deferred: without this it would be tried and
  // logged again on every other pass instead of waiting for a change or the retry tick.
  for (const auto& [id, version] : skipped) {
    if (!deferred_.emplace(id, version).second) continue;
    if (auto reason = reasons.find(id); reason != reasons.end()) {
      reasons_.emplace(id, std::move(reason->second));
    }
  }
  co_return outcome.has_value() && again;
}

}  // namespace vorn::orchestrator
