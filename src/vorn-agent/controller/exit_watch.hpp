// A container's exit watch: one outcome, published once by a detached coroutine that waits for
// the container's main process to end, read by any number of waiters (the controller's wait and
// the health prober). No thread is held while it waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vorn-base/async/watch.hpp"

namespace vorn::agent {

inline constexpr std::string_view kExitWatchTarget = "vorn_agent::executor";

inline constexpr std::string_view kNotHarvested =
    "container exit status could not be harvested (the process was already reaped before the "
    "exit watch attached)";
inline constexpr std::string_view kWatchTaskEnded =
    "exit watch task ended before the container did";
inline constexpr std::string_view kWatchNoOutcome = "exit watch produced no outcome";

struct ExitOutcome {
  std::optional<std::string> message;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  // When the process was seen to end (wall-clock time); absent when the end was not watched.
  std::optional<std::chrono::system_clock::time_point> ended_at = std::nullopt;
  // The same end: message, code and signal (the time it was seen is not part of it).
  bool operator==(const ExitOutcome& other) const {
    return message == other.message && exit_code == other.exit_code && signal == other.signal;
  }

  // "container exited with code N", "container was killed by signal N", the message, or
  // "container terminated", first match wins.
  std::string describe() const;
  // The exit code, else 128 plus the signal, else none.
  std::optional<std::int64_t> status_code() const;
};

class ExitWatch {
 public:
  using Cell = Watch<std::optional<ExitOutcome>>;

  // Starts the detached watcher of `pid` on `executor`.
  static ExitWatch arm(const boost::asio::any_io_executor& executor, std::int32_t pid);
  // A watch fed by the caller (an outcome known without a process to watch, or tests).
  static std::pair<Cell::Sender, ExitWatch> channel();

  // The outcome once published; never fails (a watcher that ended without one gives an outcome
  // with a message).
  boost::asio::awaitable<ExitOutcome> wait() const;
  // The outcome when it is already there.
  std::optional<ExitOutcome> peek() const { return receiver_.borrow(); }

  // The watch as a select branch: ready once the outcome is there or the watcher is gone.
  struct Branch {
    using output_type = ExitOutcome;
    Cell::Receiver receiver;
    std::optional<ExitOutcome> try_take();
    boost::asio::awaitable<void> ready() const { return receiver.ready(); }
  };
  Branch branch() const { return Branch{receiver_}; }

 private:
  explicit ExitWatch(Cell::Receiver receiver) : receiver_(std::move(receiver)) {}
  Cell::Receiver receiver_;
};

}  // namespace vorn::agent
