/*
 * Turns a task's health config into a command with timings, folds probe results into a status, and
 * keeps the outcome per task for reporting. ProbeSettings::resolve decides whether there is
 * anything to run; a HealthTracker built from the settings then takes one result at a time and
 * says how long to wait for the next. The tracker has no lock and needs a single owner, while
 * HealthRegistry guards its table with a mutex and hands out copies.
 */
#include "vorn-agent/health/health.hpp"

#include <fmt/format.h>

#include <atomic>
#include <limits>

namespace vorn::agent {

namespace {

using namespace std::chrono_literals;

constexpr HealthDuration kDefaultProbeTiming = 30s;
constexpr HealthDuration kStartPeriodPace = 5s;
constexpr std::uint32_t kDefaultRetries = 3;

// Null until a recorder is installed. It is loaded once into a local, so the null test and the
// call see the same pointer even if another thread stores one in between.
std::atomic<HealthCheckRecorder> g_health_check_recorder{nullptr};

// An explicit zero counts as unset, so an interval of 0 becomes 30s. The start period does not
// come through here, because zero there means no grace.
HealthDuration timing_or_default(const std::optional<Duration>& value) {
  if (!value || value->is_zero()) return kDefaultProbeTiming;
  return value->to_chrono_saturated();
}

// Zero or more: a moment before `from` counts as zero elapsed.
HealthDuration elapsed_since(WallTime from, WallTime to) {
  return to > from ? std::chrono::duration_cast<HealthDuration>(to - from) : HealthDuration{};
}

}  // namespace

void install_health_check_recorder(HealthCheckRecorder recorder) noexcept {
  g_health_check_recorder.store(recorder, std::memory_order_release);
}

void record_health_check(bool failed) noexcept {
  if (auto recorder = g_health_check_recorder.load(std::memory_order_acquire)) recorder(failed);
}

std::string_view health_status_text(HealthStatus status) noexcept {
  switch (status) {
    case HealthStatus::Starting:
      return "starting";
    case HealthStatus::Healthy:
      return "healthy";
    case HealthStatus::Unhealthy:
      return "unhealthy";
  }
  return "starting";
}

ProbeSettings::Resolved ProbeSettings::resolve(const core::HealthConfig& config) {
  const auto& test = config.test;
  if (test.empty() || test[0].empty() || test[0] == "NONE") return NoProbe{};
  ProbeSettings settings;
  if (test[0] == "CMD") {
    settings.argv.assign(test.begin() + 1, test.end());
  } else if (test[0] == "CMD-SHELL") {
    // Has to be tested before argv is filled: with `/bin/sh -c` in place, the empty check further
    // down would not catch a missing command.
    if (test.size() == 1) return NoProbe{};
    settings.argv = {"/bin/sh", "-c"};
    settings.argv.insert(settings.argv.end(), test.begin() + 1, test.end());
  } else {
    return UnknownKind{test[0]};
  }
  if (settings.argv.empty()) return NoProbe{};
  settings.interval = timing_or_default(config.interval);
  settings.timeout = timing_or_default(config.timeout);
  settings.start_period =
      config.start_period ? config.start_period->to_chrono_saturated() : HealthDuration{};
  settings.retries = config.retries == 0 ? kDefaultRetries : config.retries;
  return settings;
}

ProbeResult ProbeResult::unrunnable(WallTime start, WallTime end, std::string output) {
  return ProbeResult{truncate_output(std::move(output)), start, end, -1};
}

bool HealthTracker::within_start_period(WallTime at) const {
  // The period is half open: with 60s, a probe started at 59s is inside and one at 60s is outside.
  if (settings_.start_period == HealthDuration{} || at < started_) return false;
  return elapsed_since(started_, at) < settings_.start_period;
}

HealthDuration HealthTracker::next_delay(WallTime now) const {
  // The faster pace lasts while the task is starting and inside its period. An interval of 30s is
  // cut to 5s; one of 2s stays.
  if (status_ == HealthStatus::Starting && settings_.start_period != HealthDuration{} &&
      now >= started_ && elapsed_since(started_, now) < settings_.start_period) {
    return std::min(settings_.interval, kStartPeriodPace);
  }
  return settings_.interval;
}

HealthTracker::Recorded HealthTracker::record(ProbeResult result) {
  if (results_.size() >= kKeptResults) {
    results_.erase(results_.begin(), results_.end() - (kKeptResults - 1));
  }
  // Judged by the start of the probe, so one begun at 59s of a 60s period is still excused if it
  // ends at 62s. Read before the result is moved away.
  const bool inside = within_start_period(result.start);
  const bool failed = result.exit_code != 0;
  results_.push_back(std::move(result));
  record_health_check(failed);
  const HealthStatus before = status_;
  if (!failed) {
    failing_streak_ = 0;
    status_ = HealthStatus::Healthy;
  } else if (!(status_ == HealthStatus::Starting && inside)) {
    // Stops at the maximum; wrapping would report a long failing task with a streak of 0.
    if (failing_streak_ < std::numeric_limits<std::uint32_t>::max()) ++failing_streak_;
    if (failing_streak_ >= settings_.retries) status_ = HealthStatus::Unhealthy;
  }
  Recorded recorded{std::nullopt, status_};
  if (status_ != before) recorded.previous = before;
  return recorded;
}

std::optional<TaskHealth> HealthRegistry::task_health(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(task_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void HealthRegistry::set(std::string_view task_id, TaskHealth health) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(task_id), std::move(health));
  ++version_;
}

std::uint64_t HealthRegistry::version() const { return version_.load(); }

void HealthRegistry::clear(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(task_id); found != entries_.end()) {
    entries_.erase(found);
    ++version_;
  }
}

std::optional<node::HealthReport> HealthRegistry::get(const core::Id& task_id) const {
  // task_health returns a copy, so the lock is already released here and the outputs can be moved
  // out.
  auto health = task_health(task_id.str());
  if (!health) return std::nullopt;
  node::HealthReport out;
  out.status = std::string(health_status_text(health->status));
  out.failing_streak = health->failing_streak;
  for (auto& result : health->results) {
    out.log.push_back(node::HealthProbeRun{
        std::move(result.output),
        std::chrono::time_point_cast<std::chrono::nanoseconds>(result.start),
        std::chrono::time_point_cast<std::chrono::nanoseconds>(result.end), result.exit_code});
  }
  return out;
}

HealthError HealthError::read_bundle(std::string_view task, const std::filesystem::path& path,
                                     std::error_code error) {
  return {
      Kind::ReadBundle,
      fmt::format("task {}: cannot read the OCI bundle config at {} to build a health probe: {}",
                  task, path.string(), error.message())};
}

HealthError HealthError::parse_bundle(std::string_view task, const std::filesystem::path& path,
                                      std::string_view error) {
  return {Kind::ParseBundle, fmt::format("task {}: the OCI bundle config at {} does not parse: {}",
                                         task, path.string(), error)};
}

std::string truncate_output(std::string text) {
  if (text.size() <= kMaxProbeOutput) return text;
  std::size_t cut = kMaxProbeOutput;
  // Back over continuation bytes (10xxxxxx) to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // For 4095 ASCII bytes and a three-byte character, text[4096] is a continuation byte, so cut
  // steps back to 4095 and the whole character goes.
  text.resize(cut);
  return text;
}

// Anything below a millisecond is dropped, so 500us gives `0ms`. Minutes are not split into hours.
// 65250ms is 65 seconds and 250 ms, hence `1m5.250s`.
std::string go_duration(HealthDuration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          duration - std::chrono::seconds(seconds))
                          .count();
  if (seconds == 0) return fmt::format("{}ms", millis);
  const std::string fraction = millis > 0 ? fmt::format(".{:03}", millis) : "";
  if (seconds < 60) return fmt::format("{}{}s", seconds, fraction);
  return fmt::format("{}m{}{}s", seconds / 60, seconds % 60, fraction);
}

}  // namespace vorn::agent
