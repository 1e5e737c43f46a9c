// Health checks, the part without processes: the probe settings resolved from a task's health
// check, the tracker that turns probe results into starting / healthy / unhealthy, and the node's
// registry of every probed task's health.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/container.hpp"
#include "vorn-node/agent.hpp"

namespace vorn::agent {

inline constexpr std::string_view kHealthTarget = "vorn_agent::health";

using HealthDuration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kKeptResults = 5;
inline constexpr std::size_t kMaxProbeOutput = 4096;

// Counts one health check (and one failed check) in the metrics once they exist. Installed by
// the daemon; until then counting does nothing. Called from any thread; must not throw.
using HealthCheckRecorder = void (*)(bool failed) noexcept;
void install_health_check_recorder(HealthCheckRecorder recorder) noexcept;
void record_health_check(bool failed) noexcept;

enum class HealthStatus { Starting, Healthy, Unhealthy };
// "starting", "healthy", "unhealthy".
std::string_view health_status_text(HealthStatus status) noexcept;

struct ProbeSettings {
  std::vector<std::string> argv;
  HealthDuration interval{};
  HealthDuration timeout{};
  HealthDuration start_period{};
  std::uint32_t retries = 0;
  bool operator==(const ProbeSettings&) const = default;

  struct NoProbe {
    bool operator==(const NoProbe&) const = default;
  };
  struct UnknownKind {
    std::string kind;
    bool operator==(const UnknownKind&) const = default;
  };
  using Resolved = std::variant<ProbeSettings, NoProbe, UnknownKind>;
  static Resolved resolve(const core::HealthConfig& config);
};

struct ProbeResult {
  std::string output;
  WallTime start;
  WallTime end;
  std::int32_t exit_code = 0;
  bool operator==(const ProbeResult&) const = default;
  // A probe that could not be run, observed or finished in time.
  static ProbeResult unrunnable(WallTime start, WallTime end, std::string output);
};

struct TaskHealth {
  std::vector<ProbeResult> results;
  std::uint32_t failing_streak = 0;
  HealthStatus status = HealthStatus::Starting;
  bool operator==(const TaskHealth&) const = default;
};

class HealthTracker {
 public:
  HealthTracker(ProbeSettings settings, WallTime started)
      : settings_(std::move(settings)), started_(started) {}

  HealthDuration next_delay(WallTime now) const;
  struct Recorded {
    std::optional<HealthStatus> previous;  // set when the status changed
    HealthStatus status;
  };
  Recorded record(ProbeResult result);

  const ProbeSettings& settings() const noexcept { return settings_; }
  const std::vector<ProbeResult>& results() const noexcept { return results_; }
  std::uint32_t failing_streak() const noexcept { return failing_streak_; }
  HealthStatus status() const noexcept { return status_; }

 private:
  bool within_start_period(WallTime at) const;

  ProbeSettings settings_;
  std::vector<ProbeResult> results_;
  std::uint32_t failing_streak_ = 0;
  HealthStatus status_ = HealthStatus::Starting;
  WallTime started_;
};

// The node's table of task health; each operation holds the lock for one map operation.
class HealthRegistry final : public node::HealthRegistry {
 public:
  std::optional<TaskHealth> task_health(std::string_view task_id) const;
  void set(std::string_view task_id, TaskHealth health);
  void clear(std::string_view task_id);
  // The entry as the node reports it.
  std::optional<node::HealthReport> get(const core::Id& task_id) const override;
  std::uint64_t version() const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TaskHealth, std::less<>> entries_;
  // Counts the changes of `entries_` (raised under `mutex_`, read without it).
  std::atomic<std::uint64_t> version_{0};
};

class HealthError : public Error {
 public:
  enum class Kind { ReadBundle, ParseBundle };
  // "task {}: cannot read the OCI bundle config at {} to build a health probe: {}"
  static HealthError read_bundle(std::string_view task, const std::filesystem::path& path,
                                 std::error_code error);
  // "task {}: the OCI bundle config at {} does not parse: {}"
  static HealthError parse_bundle(std::string_view task, const std::filesystem::path& path,
                                  std::string_view error);
  Kind kind() const noexcept { return kind_; }

 private:
  HealthError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// At most 4096 bytes, cut back to a character boundary.
std::string truncate_output(std::string text);
// "0ms", "250ms", "5s", "1.500s", "1m5.250s", "120m0s".
std::string go_duration(HealthDuration duration);

}  // namespace vorn::agent
