/*
 * Drives a loop body from one wait at a time: each turn of run_frame selects the first ready
 * source and finishes the work for it before waiting again. Feed items pass through handle_feed,
 * which first lets fold_queued merge the transactions already waiting, then hands the rest to the
 * body, turns lost events into a full pass, or ends the loop when the feed is closed.
 */
#include "vorn-orchestrator/frame.hpp"

#include <variant>

#include "vorn-base/async/select.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

Clock::time_point saturating_add(Clock::time_point at, Clock::duration d) {
  // Subtracting from the maximum keeps the test itself from overflowing; it is done only for a
  // positive `d`.
  if (d.count() > 0 && at > Clock::time_point::max() - d) return Clock::time_point::max();
  return at + d;
}

namespace {

// The most queued transactions whose decisions one closing event takes over.
constexpr std::size_t kMaxMergedTransactions = 256;

enum class Next { go_on, stop };

// Holds references only, so the texts, span and body must outlive the frame that uses them.
struct FrameState {
  const LoopTexts& texts;
  const logging::Span& span;
  LoopBody& body;
};

// False for an error, for a null event and for an object event, so those end the folding in
// fold_queued.
bool is_applied(const FeedItem& item) {
  return item && *item && std::holds_alternative<core::StoreEvent::Applied>((**item).value);
}

}  // namespace

asio::awaitable<std::optional<FeedItem>> fold_queued(
    cluster::StoreWatcher& watcher, FeedItem item,
    const std::function<asio::awaitable<void>(const core::StoreEvent&)>& on_event) {
  // Each turn drops one closing event and reads on to the next. With 257 transactions queued, 256
  // closing events are dropped and the last is returned.
  for (std::size_t merged = 0; is_applied(item) && merged < kMaxMergedTransactions; ++merged) {
    auto next = watcher.try_recv();
    if (!next) break;
    item = std::move(*next);
    // Leaves at the next closing event, but also at an error or a null event, which then ends the
    // outer loop and is returned.
    while (item && *item && !is_applied(item)) {
      co_await on_event(**item);
      auto more = watcher.try_recv();
      // The queued transaction is not complete yet: its closing event comes through the wait.
      if (!more) co_return std::nullopt;
      item = std::move(*more);
    }
  }
  co_return item;
}

namespace {

asio::awaitable<Next> handle_feed(FrameState& frame, cluster::StoreWatcher& watcher,
                                  FeedItem item) {
  const std::function<asio::awaitable<void>(const core::StoreEvent&)> on_event =
      [&](const core::StoreEvent& event) { return frame.body.on_event(event); };
  auto rest = co_await fold_queued(watcher, std::move(item), on_event);
  if (!rest) co_return Next::go_on;
  item = std::move(*rest);
  if (item && *item) {
    co_await frame.body.on_event(**item);
    co_return Next::go_on;
  }
  // A null event has a value and so skips this test; it goes on to the lag path with a count of 1.
  if (!item && item.error().is_closed()) co_return Next::stop;
  // Lost events (a null event is a store replaced by a snapshot: a change of unknown extent).
  const std::uint64_t missed = item ? 1 : item.error().missed;
  VORN_WARN(frame.texts.target)
      .in(frame.span)
      .field("missed", missed)
      .message("{}", frame.texts.lagged);
  frame.body.on_lag();
  co_await frame.body.full_pass();
  co_return Next::go_on;
}

}  // namespace

asio::awaitable<void> run_frame(cluster::StoreWatcher watcher, CancellationToken token,
                                std::shared_ptr<Clock> clock, Clock::duration period,
                                const LoopTexts& texts, logging::Span span, LoopBody& body) {
  // Subscribed before the timer and the first pass: every change applied from then on reaches
  // the loop through the feed.
  Interval interval(std::move(clock), period);
  FrameState frame{texts, span, body};
  for (;;) {
    Next next = Next::go_on;
    // Asked again on each turn, since the body's work may have set or cleared it. Without one the
    // select has three sources, and the tick and feed indexes move down by one.
    if (Deadline* deadline = body.deadline()) {
      auto ready = co_await select(on_cancelled(token), on_deadline(*deadline), on_tick(interval),
                                   on_recv(watcher));
      switch (ready.index()) {
        case 0:
          next = Next::stop;
          break;
        case 1:
          co_await body.on_deadline();
          break;
        case 2:
          co_await body.full_pass();
          break;
        default:
          next = co_await handle_feed(frame, watcher, std::move(std::get<3>(ready)));
      }
    } else {
      auto ready = co_await select(on_cancelled(token), on_tick(interval), on_recv(watcher));
      switch (ready.index()) {
        case 0:
          next = Next::stop;
          break;
        case 1:
          co_await body.full_pass();
          break;
        default:
          next = co_await handle_feed(frame, watcher, std::move(std::get<2>(ready)));
      }
    }
    if (next == Next::stop) break;
  }
  VORN_DEBUG(texts.target).in(span).message("{}", texts.stopped);
}

}  // namespace vorn::orchestrator
