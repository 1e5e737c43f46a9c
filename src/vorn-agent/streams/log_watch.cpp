#include "vorn-agent/streams/log_watch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <optional>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-platform/exit_watch.hpp"
#include "vorn-platform/write_watch.hpp"

namespace vorn::agent {

namespace asio = boost::asio;

namespace {

constexpr const char* kLogNames[] = {"stdout.log", "stderr.log"};

// After each report the watch rests this long before taking the next: writes that come
// meanwhile are marked together, so a file written without pause costs at most about a thousand
// marks a second, each line marked within a few milliseconds of its writing.
constexpr auto kReportPause = std::chrono::milliseconds(1);

}  // namespace

void LogTimeIndex::look() {
  std::lock_guard lock(mutex);
  looks.fetch_add(1, std::memory_order_relaxed);
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock->wall_now().time_since_epoch())
          .count();
  for (std::size_t i = 0; i < 2; ++i) {
    std::error_code error;
    const auto size = std::filesystem::file_size(dir / kLogNames[i], error);
    if (error || size <= indexed_sizes[i]) continue;
    const std::string line = fmt::format("{} {}\n", size, now);
    const std::filesystem::path index = dir / (std::string(kLogNames[i]) + ".times");
    const UniqueFd fd(::open(index.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) continue;
    if (::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      indexed_sizes[i] = size;
    }
  }
}

struct LogWatcher::Watching::State {
  std::mutex mutex;
  asio::any_io_executor io;
  // Where the loop runs and is stopped; made with the watch.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::optional<platform::WriteWatch> watch;
  // The watch could not be opened (warned once): nothing is watched.
  bool broken = false;
  bool stopped = false;
  // The indexes of each watched file (one file may be watched by several waits).
  std::map<platform::WriteWatch::Key, std::vector<std::shared_ptr<LogTimeIndex>>> indexes;
  asio::cancellation_signal cancel;
};

namespace {

using LogWatchState = LogWatcher::Watching::State;

// The indexes of what the watch reports written, each once; all of them when it lost count.
std::vector<std::shared_ptr<LogTimeIndex>> take_written_logs(LogWatchState& state) {
  std::vector<std::shared_ptr<LogTimeIndex>> out;
  const platform::WriteWatch::Written written = state.watch->take();
  if (written.all) {
    for (const auto& [key, indexes] : state.indexes) {
      out.insert(out.end(), indexes.begin(), indexes.end());
    }
  } else {
    for (const auto key : written.keys) {
      if (auto it = state.indexes.find(key); it != state.indexes.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

asio::awaitable<void> log_watch_loop(std::shared_ptr<LogWatchState> state, int fd) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor descriptor(executor, fd);
  asio::steady_timer pause(executor);
  for (;;) {
    boost::system::error_code ec;
    co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // stopped
    std::vector<std::shared_ptr<LogTimeIndex>> written;
    try {
      std::lock_guard lock(state->mutex);
      if (state->stopped) co_return;
      written = take_written_logs(*state);
    } catch (const platform::WriteWatchError& e) {
      VORN_ERROR(kLogWatchTarget)
          .field("error", std::string(e.what()))
          .message("the log watch failed: log lines are marked only when their container ends");
      co_return;
    }
    if (!written.empty()) {
      auto mark = [written = std::move(written)] {
        for (const auto& index : written) index->look();
      };
      try {
        co_await run_blocking(std::move(mark), "marking the log times");
      } catch (const BlockingTaskError& e) {
        VORN_WARN(kLogWatchTarget)
            .field("error", std::string(e.what()))
            .message("marking the log times failed");
      }
    }
    pause.expires_after(kReportPause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Opens the watch and starts its loop on first use. Called with the state's lock held.
bool ensure_log_watch(const std::shared_ptr<LogWatchState>& state) {
  if (state->watch) return true;
  if (state->broken || state->stopped) return false;
  try {
    state->watch.emplace();
  } catch (const platform::WriteWatchError& e) {
    state->broken = true;
    VORN_WARN(kLogWatchTarget)
        .field("error", std::string(e.what()))
        .message("cannot watch the log files: log lines are marked only when their container ends");
    return false;
  }
  // The loop's descriptor is its own; the watch's stays for take.
  const int fd = ::fcntl(state->watch->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    state->watch.reset();
    state->broken = true;
    VORN_WARN(kLogWatchTarget)
        .field("error", platform::errno_text(errno))
        .message("cannot watch the log files: log lines are marked only when their container ends");
    return false;
  }
  state->strand.emplace(asio::make_strand(state->io));
  asio::co_spawn(*state->strand, log_watch_loop(state, fd),
                 asio::bind_cancellation_slot(state->cancel.slot(), asio::detached));
  return true;
}

}  // namespace

LogWatcher::Watching& LogWatcher::Watching::operator=(Watching&& other) noexcept {
  if (this != &other) {
    Watching gone(std::move(*this));
    state_ = std::move(other.state_);
    keys_ = std::move(other.keys_);
    index_ = std::move(other.index_);
  }
  return *this;
}

LogWatcher::Watching::~Watching() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  for (const auto key : keys_) {
    if (auto it = state_->indexes.find(key); it != state_->indexes.end()) {
      auto& indexes = it->second;
      if (auto held = std::find(indexes.begin(), indexes.end(), index_); held != indexes.end()) {
        indexes.erase(held);
      }
      if (indexes.empty()) state_->indexes.erase(it);
    }
    if (state_->watch) state_->watch->remove(key);
  }
}

LogWatcher::LogWatcher(asio::any_io_executor io) : state_(std::make_shared<Watching::State>()) {
  state_->io = std::move(io);
}

LogWatcher::~LogWatcher() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  if (state_->strand) {
    asio::post(*state_->strand,
               [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
  }
}

asio::awaitable<LogWatcher::Watching> LogWatcher::watch(std::shared_ptr<LogTimeIndex> index) {
  // Made in the job: a cancelled wait drops it with the job's answer, and its files are
  // unwatched.
  auto start = [state = state_, index]() {
    Watching watching;
    watching.state_ = state;
    watching.index_ = index;
    {
      std::lock_guard lock(state->mutex);
      if (ensure_log_watch(state)) {
        for (const char* name : kLogNames) {
          const std::filesystem::path path = index->dir / name;
          try {
            const auto key = state->watch->add(path);
            state->indexes[key].push_back(index);
            watching.keys_.push_back(key);
          } catch (const platform::WriteWatchError& e) {
            // A container without the file writes nothing there.
            if (e.error_number() == ENOENT) continue;
            VORN_WARN(kLogWatchTarget)
                .field("error", std::string(e.what()))
                .message(
                    "cannot watch a log file: its lines are marked only when the container "
                    "ends");
          }
        }
      }
    }
    // Watched first, then looked at: nothing written in between goes unmarked.
    index->look();
    return watching;
  };
  co_return co_await run_blocking(std::move(start), "watching the log files");
}

}  // namespace vorn::agent
