#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>

#include "vorn-agent/controller.hpp"
#include "vorn-base/async/runtime.hpp"

namespace vorn::agent {

namespace {

// How often a running container's log files are looked at for the time index.
constexpr auto kLogIndexPeriod = std::chrono::milliseconds(100);

}  // namespace

void LogTimeIndex::look() {
  std::lock_guard lock(mutex);
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock->wall_now().time_since_epoch())
          .count();
  const char* names[] = {"stdout.log", "stderr.log"};
  for (std::size_t i = 0; i < 2; ++i) {
    std::error_code error;
    const auto size = std::filesystem::file_size(dir / names[i], error);
    if (error || size <= indexed_sizes[i]) continue;
    const std::string line = fmt::format("{} {}\n", size, now);
    const std::filesystem::path index = dir / (std::string(names[i]) + ".times");
    const int fd = ::open(index.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (written) indexed_sizes[i] = size;
  }
}

const std::shared_ptr<LogTimeIndex>& Controller::log_time_index() {
  if (!log_index_) {
    log_index_ = std::make_shared<LogTimeIndex>();
    log_index_->dir = executor_->log_dir(task_id_);
    log_index_->clock = executor_->parts().clock;
  }
  return log_index_;
}

boost::asio::awaitable<ExitOutcome> Controller::wait_inner() {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await reapply_limits_if_resized();
  co_await ensure_prober();
  if (!exit_watch_) throw ControllerError::no_exit_watch(task_id_.str());
  ExitOutcome outcome;
  // The log files are looked at while the container runs, so the time index stays close to when
  // each line was written; an acting health check is watched beside the exit.
  const bool health_acts = prober_ && !health_reported_only();
  for (;;) {
    std::optional<ExitOutcome> exited;
    if (health_acts) {
      auto raced = co_await (prober_->wait_until_unhealthy() || await_exit(kLogIndexPeriod));
      if (raced.index() == 0) {
        if (std::get<0>(raced)) {
          // Named: g++ 12 destroys the awaited temporary of a throw expression before the throw.
          ControllerError unhealthy = co_await fail_unhealthy();
          throw unhealthy;
        }
        co_await stop_prober();
        throw ControllerError::prober_stopped(task_id_.str());
      }
      exited = std::move(std::get<1>(raced));
    } else {
      exited = co_await await_exit(kLogIndexPeriod);
    }
    auto index = [held = log_time_index()] { held->look(); };
    co_await run_blocking(std::move(index), "indexing the log times");
    if (exited) {
      outcome = std::move(*exited);
      break;
    }
  }
  exit_outcome_ = outcome;
  co_await detach_overlay();
  co_return outcome;
}

}  // namespace vorn::agent
