/*
 * Runs a task's health probes on a timer and publishes what they show. Prober::spawn starts a
 * coroutine that waits for the tracker's next delay, has a ProbeRunner run the command, feeds the
 * result to the tracker, writes the registry and then sends the status to waiters. JailProbeRunner
 * starts the command through the runtime and races its exit against the timeout. The prober and
 * its loop share two watch channels, status one way and stop the other. To stop, the flag must be
 * sent before the running probe is killed, or the loop could record the kill as a failure.
 */
#include "vorn-agent/health/prober.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorn-base/async/select.hpp"
#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/exit_watch.hpp"
#include "vorn-runtime/oci.hpp"
#include "vorn-runtime/procs.hpp"
#include "vorn-runtime/runner.hpp"

namespace vorn::agent {

struct BundleProcess {
  runtime::ProcessSpec process;
};

constexpr auto fields(rec::tag<BundleProcess>) {
  using T = BundleProcess;
  return rec::record("BundleProcess", rec::field("process", &T::process).required());
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Shorter than kStopBound, so a stop that arrives while a timed-out probe is being killed can
// still see the loop end in time.
constexpr auto kKillWait = 2s;
constexpr auto kStopBound = 5s;

std::int64_t millis_of(HealthDuration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

WallTime wall_now(const Clock& clock) { return clock.wall_now(); }

// A death by signal follows the shell's convention: SIGKILL, 9, gives 137. With neither a code nor
// a signal the result is -1, which the tracker counts as a failure.
std::int32_t probe_exit_code(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

// Only the head is kept: a few bytes past kMaxProbeOutput, so that the replacement of invalid
// UTF-8 and the cut at a character boundary come out as they would over the whole output.
std::string read_probe_output(const fs::path& path) {
  auto text = read_file_start(path, kMaxProbeOutput + 8);
  // Unreadable output does not fail the probe: the text comes back empty and the exit code still
  // decides.
  if (!text) {
    VORN_DEBUG(kHealthTarget)
        .field("path", path.string())
        .field("error", text.error().message())
        .message("cannot read probe output");
    return {};
  }
  return truncate_output(to_valid_utf8(*text));
}

void log_recorded(const HealthTracker::Recorded& recorded, const HealthTracker& tracker,
                  std::int32_t exit_code, const logging::Span& span) {
  const std::string to(health_status_text(recorded.status));
  if (!recorded.previous) {
    VORN_DEBUG(kHealthTarget)
        .in(span)
        .field("status", to)
        .field("streak", tracker.failing_streak())
        .field("exit_code", exit_code)
        .message("health probe finished");
    return;
  }
  const std::string from(health_status_text(*recorded.previous));
  if (recorded.status == HealthStatus::Unhealthy) {
    VORN_WARN(kHealthTarget)
        .in(span)
        .field("from", from)
        .field("to", to)
        .field("streak", tracker.failing_streak())
        .field("exit_code", exit_code)
        .message("task health changed: the healthcheck failed too many times");
    return;
  }
  VORN_INFO(kHealthTarget)
      .in(span)
      .field("from", from)
      .field("to", to)
      .field("streak", tracker.failing_streak())
      .field("exit_code", exit_code)
      .message("task health changed");
}

// Passed to run_prober by value, so the coroutine frame owns these and does not depend on the
// Prober staying alive.
struct ProberLoop {
  std::string task_id;
  std::shared_ptr<ProbeRunner> runner;
  ProbeSettings settings;
  std::shared_ptr<HealthRegistry> registry;
  std::shared_ptr<Clock> clock;
  WallTime started;
  Watch<HealthStatus>::Sender status;
  Watch<bool>::Receiver stop;
};

boost::asio::awaitable<void> run_prober(ProberLoop loop) {
  const logging::Span span("health", {{"task_id", loop.task_id}});
  HealthTracker tracker(loop.settings, loop.started);
  // Puts the task in the table as starting, so readers find an entry before the first probe, which
  // is one delay away.
  loop.registry->set(loop.task_id, TaskHealth{});
  VORN_INFO(kHealthTarget)
      .in(span)
      .field("interval_ms", millis_of(loop.settings.interval))
      .field("timeout_ms", millis_of(loop.settings.timeout))
      .field("retries", loop.settings.retries)
      .field("start_period_ms", millis_of(loop.settings.start_period))
      .message("health probing started");
  for (;;) {
    Deadline next(loop.clock);
    // Armed anew after a probe has ended, so the pause runs from the end of one probe to the start
    // of the next and the loop's probes never overlap.
    next.arm_at(loop.clock->now() + tracker.next_delay(wall_now(*loop.clock)));
    const auto woke = co_await select(on_deadline(next), on_changed(loop.stop));
    if (woke.index() == 1) break;
    // The timer and a stop can come due together; this look keeps a probe from being started when
    // the stop is already in.
    if (loop.stop.borrow_and_update()) break;
    ProbeResult result = co_await loop.runner->probe(loop.settings);
    // A probe cut short by kill_in_flight() comes back with 137. Leaving before record() keeps
    // that from raising the streak or changing the status.
    if (loop.stop.borrow_and_update()) break;
    const std::int32_t exit_code = result.exit_code;
    const auto recorded = tracker.record(std::move(result));
    // Written before the status is sent, so a waiter woken by the send already finds this result
    // in the registry.
    loop.registry->set(loop.task_id,
                       TaskHealth{tracker.results(), tracker.failing_streak(), tracker.status()});
    log_recorded(recorded, tracker, exit_code, span);
    loop.status.send(tracker.status());
    if (loop.status.receiver_count() == 0) {
      VORN_DEBUG(kHealthTarget).in(span).message("nobody is listening for health changes any more");
    }
  }
  VORN_DEBUG(kHealthTarget).in(span).message("health probing stopped");
}

}  // namespace

// Yields the process section of the bundle's config.json. The job holds its own copies of the id
// and path, and read and parse failures leave it as different kinds of HealthError.
boost::asio::awaitable<runtime::ProcessSpec> probe_process(std::string task_id,
                                                           fs::path bundle_dir) {
  const fs::path path = bundle_dir / "config.json";
  auto job = [task_id, path]() {
    const auto text = read_file(path, runtime::kBundleConfigFileBytes);
    if (!text) throw HealthError::read_bundle(task_id, path, text.error());
    try {
      return json::from_json<BundleProcess>(*text).process;
    } catch (const json::JsonError& e) {
      throw HealthError::parse_bundle(task_id, path, e.what());
    }
  };
  co_return co_await runtime::blocking_call(std::move(job), "reading a bundle's process");
}

JailProbeRunner::JailProbeRunner(std::shared_ptr<runtime::Runtime> runtime, std::string id,
                                 runtime::ProcessSpec process, fs::path health_dir,
                                 std::shared_ptr<Clock> clock)
    : runtime_(std::move(runtime)),
      id_(std::move(id)),
      process_(std::move(process)),
      health_dir_(std::move(health_dir)),
      clock_(std::move(clock)) {}

void JailProbeRunner::set_in_flight(std::optional<std::int32_t> pid) {
  std::lock_guard lock(*in_flight_mutex_);
  in_flight_ = pid;
}

// A probe that cannot be started comes back as a result with code -1 and a text, not as an
// exception, so it still counts against the retries.
boost::asio::awaitable<ProbeResult> JailProbeRunner::probe(const ProbeSettings& settings) {
  const WallTime start = wall_now(*clock_);
  auto unrunnable = [&](std::string text) {
    return ProbeResult::unrunnable(start, wall_now(*clock_), std::move(text));
  };
  const fs::path out_path = health_dir_ / kProbeOutFile;
  const fs::path pid_path = health_dir_ / kProbePidFile;
  std::error_code ec;
  fs::create_directories(health_dir_, ec);
  if (ec) co_return unrunnable("cannot open the probe output file: " + ec.message());
  // Truncated for each probe, so the output of an earlier run cannot show up in this one.
  UniqueFd out(::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out)
    co_return unrunnable(std::string("cannot open the probe output file: ") + std::strerror(errno));
  // A duplicate shares the file offset, so stdout and stderr land one after the other; a second
  // open() would start at 0 and overwrite.
  UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!err)
    co_return unrunnable(std::string("cannot duplicate the probe output file: ") +
                         std::strerror(errno));
  fs::remove(pid_path, ec);

  runtime::ProcessSpec process = process_;
  process.args = settings.argv;
  runtime::CreateStdio stdio;
  stdio.stdin_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  stdio.stdout_fd = std::move(out);
  stdio.stderr_fd = std::move(err);
  std::int32_t pid = 0;
  try {
    pid = co_await runtime_->exec_detached(id_, std::move(process), pid_path, std::move(stdio));
  } catch (const runtime::RuntimeError& e) {
    co_return unrunnable(std::string("health check could not be run: ") + e.what());
  }
  set_in_flight(pid);
  ProbeResult result;
  try {
    // Whichever finishes first cancels the other: index 0 is the exit, index 1 the timeout.
    auto ended = co_await (platform::wait_for_exit(pid) || clock_->sleep(settings.timeout));
    if (ended.index() == 0) {
      set_in_flight(std::nullopt);
      result = ProbeResult{read_probe_output(out_path), start, wall_now(*clock_),
                           probe_exit_code(std::get<0>(ended))};
    } else {
      // The pid stays registered during the kill, so a teardown in that time can still signal the
      // process.
      co_await kill_probe(pid);
      set_in_flight(std::nullopt);
      result = unrunnable("Health check exceeded timeout (" + go_duration(settings.timeout) + ")");
    }
  } catch (const platform::ExitWatchError& e) {
    set_in_flight(std::nullopt);
    result = unrunnable(std::string("cannot harvest the probe exit status: ") + e.what());
  }
  fs::remove(pid_path, ec);
  co_return result;
}

// Sends SIGKILL and waits at most kKillWait for the exit. Failures to signal or to watch are
// logged and not passed on, since the caller reports a timeout either way.
boost::asio::awaitable<void> JailProbeRunner::kill_probe(std::int32_t pid) {
  try {
    if (!runtime::signal_process(pid, SIGKILL)) {
      VORN_DEBUG(kHealthTarget).field("probe_pid", pid).message("timed-out probe was already gone");
      co_return;
    }
  } catch (const std::exception& e) {
    VORN_WARN(kHealthTarget)
        .field("probe_pid", pid)
        .field("error", std::string(e.what()))
        .message("cannot kill a timed-out probe");
    co_return;
  }
  try {
    auto ended = co_await (platform::wait_for_exit(pid) || clock_->sleep(kKillWait));
    if (ended.index() == 0) {
      VORN_DEBUG(kHealthTarget).field("probe_pid", pid).message("timed-out probe was killed");
    } else {
      VORN_WARN(kHealthTarget)
          .field("probe_pid", pid)
          .message("a health probe is still there 2s after it was killed");
    }
  } catch (const platform::ExitWatchError& e) {
    VORN_DEBUG(kHealthTarget)
        .field("probe_pid", pid)
        .field("error", std::string(e.what()))
        .message("cannot watch the killed probe");
  }
}

void JailProbeRunner::kill_in_flight() {
  std::optional<std::int32_t> pid;
  {
    std::lock_guard lock(*in_flight_mutex_);
    // Taking the pid out under the lock makes a repeated call do nothing, as when stop() is
    // followed by the destructor. The signal is sent with the lock released.
    pid = std::exchange(in_flight_, std::nullopt);
  }
  if (!pid) return;
  try {
    const bool killed = runtime::signal_process(*pid, SIGKILL);
    VORN_DEBUG(kHealthTarget)
        .field("probe_pid", *pid)
        .field("killed", killed)
        .message("killed the in-flight health probe before tearing the task down");
  } catch (const std::exception& e) {
    VORN_WARN(kHealthTarget)
        .field("probe_pid", *pid)
        .field("error", std::string(e.what()))
        .message("cannot kill the in-flight health probe");
  }
  set_in_flight(std::nullopt);
}

std::unique_ptr<Prober> Prober::spawn(const boost::asio::any_io_executor& executor,
                                      std::shared_ptr<Clock> clock, std::string task_id,
                                      std::shared_ptr<ProbeRunner> runner, ProbeSettings settings,
                                      std::shared_ptr<HealthRegistry> registry, WallTime started) {
  auto [status_tx, status_rx] = Watch<HealthStatus>::channel(HealthStatus::Starting);
  auto [stop_tx, stop_rx] = Watch<bool>::channel(false);
  // Built first, with copies of the id, runner and clock, because the loop below moves the
  // originals away.
  std::unique_ptr<Prober> prober(
      new Prober(task_id, runner, clock, std::move(status_rx), std::move(stop_tx)));
  ProberLoop loop{std::move(task_id), std::move(runner), std::move(settings),  std::move(registry),
                  std::move(clock),   started,           std::move(status_tx), std::move(stop_rx)};
  prober->handle_ = vorn::spawn(executor, run_prober(std::move(loop)));
  return prober;
}

// A destructor cannot wait, so the loop is aborted. After stop() the handle is already taken and
// nothing is left to abort.
Prober::~Prober() {
  stop_.send(true);
  runner_->kill_in_flight();
  if (handle_) handle_->abort();
}

boost::asio::awaitable<void> Prober::stop(std::unique_ptr<Prober> prober) {
  prober->stop_.send(true);
  prober->runner_->kill_in_flight();
  auto handle = std::exchange(prober->handle_, std::nullopt);
  if (!handle) co_return;
  const auto outcome = co_await (handle->join() || prober->clock_->sleep(kStopBound));
  if (outcome.index() == 1) {
    VORN_WARN(kHealthTarget)
        .field("task_id", prober->task_id_)
        .message("the health prober did not stop within 5s; abandoning it");
    co_return;
  }
  const auto& joined = std::get<0>(outcome);
  if (!joined) {
    VORN_ERROR(kHealthTarget)
        .field("task_id", prober->task_id_)
        .field("error", std::string(joined.error().what()))
        .message("the health prober threw");
  }
}

boost::asio::awaitable<std::optional<HealthStatus>> Prober::wait_until_decided() const {
  auto receiver = status_;
  for (;;) {
    const HealthStatus now = receiver.borrow_and_update();
    if (now != HealthStatus::Starting) co_return now;
    // False means no further change will come, so the last value is looked at once more: a status
    // sent just before the loop ended still counts, while starting gives no answer.
    if (!co_await receiver.changed()) {
      const HealthStatus last = receiver.borrow();
      if (last != HealthStatus::Starting) co_return last;
      co_return std::nullopt;
    }
  }
}

// Healthy does not end this wait. It gives true once it sees unhealthy, and false if probing ends
// in another state.
boost::asio::awaitable<bool> Prober::wait_until_unhealthy() const {
  auto receiver = status_;
  for (;;) {
    if (receiver.borrow_and_update() == HealthStatus::Unhealthy) co_return true;
    if (!co_await receiver.changed()) co_return receiver.borrow() == HealthStatus::Unhealthy;
  }
}

}  // namespace vorn::agent
