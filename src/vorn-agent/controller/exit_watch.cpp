/*
 * Turns the end of one process into a single published outcome that waiters read at their own
 * pace. arm() opens a channel and starts a coroutine that owns the sender; the coroutine awaits
 * the process, builds an outcome and sends it. Readers work on copies of the receiver, so one
 * waiter's progress does not use up the outcome for another.
 */
#include "vorn-agent/controller/exit_watch.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-platform/exit_watch.hpp"

namespace vorn::agent {

namespace {

ExitOutcome outcome_of(const platform::ExitStatus& status) {
  if (!status.code && !status.signal) return ExitOutcome{std::string(kNotHarvested), {}, {}};
  return ExitOutcome{std::nullopt, status.code, status.signal};
}

boost::asio::awaitable<void> feed_exit_watch(ExitWatch::Cell::Sender sender, std::int32_t pid) {
  ExitOutcome outcome;
  try {
    outcome = outcome_of(co_await platform::wait_for_exit(pid));
    outcome.ended_at = std::chrono::system_clock::now();
  } catch (const platform::ExitWatchError& e) {
    VORN_ERROR(kExitWatchTarget)
        .field("pid", pid)
        .field("error", std::string(e.what()))
        .message("exit watch failed");
    // A failed watch is published too, as an outcome with just a message, so waiters get an answer
    // instead of waiting on.
    outcome = ExitOutcome{std::string(e.what()), {}, {}};
  }
  sender.send(std::move(outcome));
}

}  // namespace

std::string ExitOutcome::describe() const {
  if (exit_code) return fmt::format("container exited with code {}", *exit_code);
  if (signal) return fmt::format("container was killed by signal {}", *signal);
  if (message) return *message;
  return "container terminated";
}

std::optional<std::int64_t> ExitOutcome::status_code() const {
  if (exit_code) return *exit_code;
  // Follows the shell convention: signal 9 gives 128 + 9 = 137.
  if (signal) return 128 + static_cast<std::int64_t>(*signal);
  return std::nullopt;
}

ExitWatch ExitWatch::arm(const boost::asio::any_io_executor& executor, std::int32_t pid) {
  auto [sender, watch] = channel();
  boost::asio::co_spawn(executor, feed_exit_watch(std::move(sender), pid), boost::asio::detached);
  return std::move(watch);
}

std::pair<ExitWatch::Cell::Sender, ExitWatch> ExitWatch::channel() {
  auto [sender, receiver] = Cell::channel(std::nullopt);
  return {std::move(sender), ExitWatch(std::move(receiver))};
}

std::optional<ExitOutcome> ExitWatch::Branch::try_take() {
  // Read before borrow_and_update(), which marks the value as seen. The cell starts as nullopt, so
  // a change without a value means an empty outcome was sent.
  const bool changed = receiver.has_changed();
  if (auto value = receiver.borrow_and_update()) return value;
  if (changed) return ExitOutcome{std::string(kWatchNoOutcome), {}, {}};
  // Tested after the value, so an outcome that was read above wins over a sender that has since
  // gone.
  if (receiver.is_closed()) return ExitOutcome{std::string(kWatchTaskEnded), {}, {}};
  return std::nullopt;
}

boost::asio::awaitable<ExitOutcome> ExitWatch::wait() const {
  // Each waiter reads through its own copy of the receiver, starting from the beginning.
  Branch branch{receiver_};
  for (;;) {
    if (auto outcome = branch.try_take()) co_return std::move(*outcome);
    co_await branch.ready();
  }
}

}  // namespace vorn::agent
