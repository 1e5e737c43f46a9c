// The log time index of running containers and the node's one watch that keeps it.
//
// A container writes its stdout.log and stderr.log itself; the agent learns when from the host:
// one write watch (vorn-platform/write_watch.hpp) covers the log files of every running
// container, its descriptor is awaited through Asio, and when the host reports files written the
// watcher marks each grown file's new size with the time, all files of one report in one job of
// the blocking pool. A container that writes nothing costs nothing; a line is marked about a
// millisecond after it was written.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn-base/async/clock.hpp"

namespace vorn::agent {

inline constexpr std::string_view kLogWatchTarget = "vorn_agent::log_watch";

// The time index of a container's log files. Each look appends "<size> <unix nanoseconds>" to
// stdout.log.times and stderr.log.times for each log file grown since the last look: the time
// its lines were written, for logs -t and --since. A look runs on the blocking pool and may
// outlive the wait that started it (a cancelled wait stops waiting, the job runs on), so it
// holds the index, not the controller.
struct LogTimeIndex {
  std::filesystem::path dir;
  std::shared_ptr<Clock> clock;
  std::mutex mutex;  // one look at a time
  // The log file sizes marked so far, standard output then standard error.
  std::array<std::uint64_t, 2> indexed_sizes{};
  // The looks taken so far.
  std::atomic<std::uint64_t> looks{0};

  void look();
};

class LogWatcher {
 public:
  // While a Watching lives, writes to its index's log files are marked.
  class Watching {
   public:
    // What the watcher and its watchings share.
    struct State;

    Watching() = default;
    Watching(Watching&& other) noexcept = default;
    Watching& operator=(Watching&& other) noexcept;
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
    ~Watching();

   private:
    friend class LogWatcher;
    std::shared_ptr<State> state_;
    std::vector<std::int64_t> keys_;
    std::shared_ptr<LogTimeIndex> index_;
  };

  // The watch loop runs on `io`; nothing is opened before the first watch.
  explicit LogWatcher(boost::asio::any_io_executor io);
  LogWatcher(const LogWatcher&) = delete;
  LogWatcher& operator=(const LogWatcher&) = delete;
  // Stops the watch loop.
  ~LogWatcher();

  // Watches the index's two log files and marks what they hold now, on the blocking pool. A file
  // that is not there is not watched; one the host will not watch is a WARN, and its lines are
  // then marked only by the index's later looks.
  boost::asio::awaitable<Watching> watch(std::shared_ptr<LogTimeIndex> index);

 private:
  std::shared_ptr<Watching::State> state_;
};

}  // namespace vorn::agent
