#include "vorn-dispatcher/manager/status_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-dispatcher/manager/node_update.hpp"

namespace vorn::dispatcher {

namespace {

std::vector<StatusEntry> take_batch(Inner& inner, std::size_t limit) {
  const std::lock_guard lock(inner.statuses_mutex);
  return inner.statuses.take_first(limit);
}

// Writes the batch in order. A write refused because this manager does not lead ends the pass:
// every later write would fail the same way. The failed status and the untried rest are answered
// for re-queueing.
boost::asio::awaitable<std::vector<StatusEntry>> write_batch(Inner& inner,
                                                             std::vector<StatusEntry> batch) {
  std::vector<StatusEntry> failed;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const WriteOutcome outcome =
        co_await inner.status_writer.apply(batch[i].first, batch[i].second);
    if (outcome.kind != WriteOutcome::Kind::Failed) continue;
    failed.push_back(std::move(batch[i]));
    if (outcome.not_leader) {
      for (std::size_t rest = i + 1; rest < batch.size(); ++rest) {
        failed.push_back(std::move(batch[rest]));
      }
      break;
    }
  }
  co_return failed;
}

void requeue(Inner& inner, std::vector<StatusEntry> failed, const logging::Span& span) {
  VORN_DEBUG(kManagerTarget)
      .in(span)
      .field("count", failed.size())
      .message("re-queueing status updates that failed");
  const std::lock_guard lock(inner.statuses_mutex);
  inner.statuses.requeue(std::move(failed));
}

// Batches until the queue is short or a write failed.
boost::asio::awaitable<void> write_pass(Inner& inner, const logging::Span& span) {
  const std::size_t limit = inner.settings.status_force_at;
  for (;;) {
    std::vector<StatusEntry> batch = take_batch(inner, limit);
    if (batch.empty()) co_return;
    const std::size_t taken = batch.size();
    std::vector<StatusEntry> failed = co_await write_batch(inner, std::move(batch));
    if (!failed.empty()) {
      requeue(inner, std::move(failed), span);
      co_return;
    }
    if (taken < limit) co_return;
  }
}

bool nothing_queued(Inner& inner) {
  const std::lock_guard lock(inner.statuses_mutex);
  return inner.statuses.size() == 0;
}

// The wait before a pass: one interval, cut short by a signal on `status_wake` or the token. With
// nothing queued no timer runs: the loop sleeps until a status is queued, then waits out the
// interval it would have been in had it woken after every interval since this wait began.
boost::asio::awaitable<void> wait_for_pass(Inner& inner, const CancellationToken& token,
                                           Clock::duration interval) {
  using namespace boost::asio::experimental::awaitable_operators;
  Clock::time_point end = inner.clock->now() + interval;
  // A permit left by a status written since is dropped first; a status queued after this still
  // leaves one, and one queued before is seen in the queue.
  inner.status_queued.try_take();
  if (nothing_queued(inner)) {
    const Clock::time_point began = end - interval;
    co_await (token.cancelled() || inner.status_wake.ready() || inner.status_queued.ready());
    if (token.is_cancelled() || inner.status_wake.try_take()) co_return;
    end = period_end_after(began, interval, inner.clock->now());
  }
  co_await (token.cancelled() || inner.status_wake.ready() || inner.clock->sleep_until(end));
  inner.status_wake.try_take();
}

}  // namespace

boost::asio::awaitable<void> status_loop(Dispatcher dispatcher, CancellationToken token) {
  Inner& inner = dispatcher.inner();
  const logging::Span span("dispatcher.status", {{"manager_id", inner.node_id.str()}});
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(inner.settings.status_flush_interval);
  VORN_INFO(kManagerTarget)
      .in(span)
      .field("flush_ms", std::chrono::duration_cast<std::chrono::milliseconds>(interval).count())
      .field("force_at", inner.settings.status_force_at)
      .message("dispatcher status loop started");
  for (;;) {
    if (!token.is_cancelled() && !inner.status_wake.try_take()) {
      co_await wait_for_pass(inner, token, interval);
    }
    if (token.is_cancelled()) break;
    co_await write_pass(inner, span);
  }
  // The stop writes what is still queued once; a failure then is lost. A manager that does not
  // lead stops at its first refusal and keeps the rest queued rather than trying each.
  std::vector<StatusEntry> rest = take_batch(inner, SIZE_MAX);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const WriteOutcome outcome = co_await inner.status_writer.apply(rest[i].first, rest[i].second);
    if (outcome.kind == WriteOutcome::Kind::Failed && outcome.not_leader) {
      const std::lock_guard lock(inner.statuses_mutex);
      inner.statuses.requeue(
          {std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(i) + 1),
           std::make_move_iterator(rest.end())});
      break;
    }
  }
  VORN_INFO(kManagerTarget).in(span).message("dispatcher status loop stopped");
}

}  // namespace vorn::dispatcher
