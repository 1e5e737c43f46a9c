// The frame every leader loop runs in: subscribe to the store's change feed, start the periodic
// full pass (its first tick is immediate), then wait for the first ready of, in this order, the
// cancellation token, the loop's own deadline (when it has one), the tick and the next feed item.
// Lost events and a closed feed are handled here; what a pass, an event or a deadline does is the
// loop's own. Queued transactions are folded into one (fold_queued below).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::orchestrator {

// The texts of one loop's frame.
struct LoopTexts {
  std::string_view target;    // the loop's module path, the target of its events
  std::string_view span;      // "orchestrator.<short name>"
  std::string_view stopped;   // DEBUG when the loop returns
  std::string_view lagged;    // WARN with `missed` when the feed lost events
  std::string_view label;     // the label of its proposals
  std::string_view deferred;  // WARN when a proposal finally failed
};

// What a loop does inside the frame. Work is strictly sequential: one call at a time.
class LoopBody {
 public:
  virtual ~LoopBody() = default;
  // A tick: re-decide everything from a fresh view.
  virtual boost::asio::awaitable<void> full_pass() = 0;
  // One change event.
  virtual boost::asio::awaitable<void> on_event(const core::StoreEvent& event) = 0;
  // The feed lost events; called before the full pass that follows.
  virtual void on_lag() {}
  // The loop's own wake-up, or null when it has none.
  virtual Deadline* deadline() { return nullptr; }
  // The deadline was reached (it is cleared already).
  virtual boost::asio::awaitable<void> on_deadline() { co_return; }
};

// Runs `body` in the frame until `token` is cancelled or the feed closes. `watcher` is the loop's
// subscription, taken before anything else (pass store.watch()). Events of the frame belong to
// `span`.
boost::asio::awaitable<void> run_frame(cluster::StoreWatcher watcher, CancellationToken token,
                                       std::shared_ptr<Clock> clock, Clock::duration period,
                                       const LoopTexts& texts, logging::Span span, LoopBody& body);

using FeedItem = tl::expected<cluster::SharedEvent, RecvError>;

// What a loop handles after `item`, read from its feed. A loop that fell behind finds the next
// transactions queued when one closes, and their decisions would all read the same fresh view.
// So when `item` closes a transaction (an `Applied` event) and more is queued, the closing event is
// dropped and `on_event` gets the queued object events at once; the last closing event, or a lost
// events report, is returned for the loop to handle as usual (after at most
// kMaxMergedTransactions dropped, so a feed that never runs dry still gets its decisions). Nothing
// is returned when the last queued transaction is still incomplete: its closing event comes
// through the next wait.
boost::asio::awaitable<std::optional<FeedItem>> fold_queued(
    cluster::StoreWatcher& watcher, FeedItem item,
    const std::function<boost::asio::awaitable<void>(const core::StoreEvent&)>& on_event);

// `at + d`, or the latest representable moment when that overflows: settings may be huge.
Clock::time_point saturating_add(Clock::time_point at, Clock::duration d);

}  // namespace vorn::orchestrator
