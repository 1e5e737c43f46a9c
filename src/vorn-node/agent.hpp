// The node agent's parts: the executor that runs this node's tasks, the worker that manages them,
// the health its probers keep and the log streamer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/async_stream.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/task.hpp"
#include "vorn-image/platform.hpp"

namespace vorn::node {

// Wall-clock time to the nanosecond.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// One probe run as the probers kept it.
struct HealthProbeRun {
  std::string output;
  Time start;
  Time end;
  std::int32_t exit_code = 0;
};

// A task's health: the probes' health word ("starting", "healthy", "unhealthy"), the last runs,
// oldest first, and how many of the latest failed in a row.
struct HealthReport {
  std::string status;
  std::vector<HealthProbeRun> log;
  std::uint32_t failing_streak = 0;
};

// The health the node's probers keep for the tasks this node runs.
class HealthRegistry {
 public:
  virtual ~HealthRegistry() = default;
  // None when the probers hold no entry for the task.
  virtual std::optional<HealthReport> get(const core::Id& task_id) const = 0;
  // A number that changes with every change of the entries: a reader that kept what it saw
  // at one number knows it current while the number stays.
  virtual std::uint64_t version() const = 0;
};

// Runs this node's tasks in their jails.
class Executor {
 public:
  virtual ~Executor() = default;
  // <root>/logs/<task id>: where the task's stdout.log and stderr.log lie. No file access.
  virtual std::filesystem::path log_dir(const core::Id& task_id) const = 0;
  // <root>/bundles/<task id>: the task's OCI bundle, its config.json among it. No file access.
  virtual std::filesystem::path bundle_dir(const core::Id& task_id) const = 0;
  // The one platform rule of this node, for a task's image and for a pull alike: the host's
  // policy (freebsd/amd64, Linux images for amd64 as a fallback where the host runs them), or
  // exactly the requested platform when there is one.
  virtual image::PlatformPolicy platform_policy(
      const std::optional<core::Platform>& requested) const = 0;
};

// The node agent's worker: the task managers of the tasks assigned to this node.
class Worker {
 public:
  virtual ~Worker() = default;
  // Ends every task manager at the daemon's stop; running containers are left in place.
  virtual boost::asio::awaitable<void> finish_task_managers() = 0;
  // The ids of the tasks the agent drives now: what the sweeps must leave alone.
  virtual boost::asio::awaitable<std::set<std::string>> task_ids() = 0;
  // Delivers `signal` (the host's number) to the main process of a task the agent drives; false
  // when it drives no such task. Throws runtime::RuntimeError when the runtime refuses.
  virtual boost::asio::awaitable<bool> signal_task(std::string task_id, int signal) = 0;
};

// Answers true once the container has finished; never fails.
using FinishedProbe = std::shared_ptr<const std::function<bool()>>;

// What a log stream reads of a task's output.
struct LogOptions {
  bool follow = false;
  bool std_out = false;  // "stdout" is a macro of <cstdio>
  bool std_err = false;
  bool timestamps = false;
  std::optional<std::uint64_t> tail;  // absent: every line
  std::optional<Time> since;
  std::optional<Time> until;  // lines written later are left out
};

// One line of a task's output (an unfinished last line too).
struct LogFrame {
  Time timestamp;           // when the line was written, as far as the node knows
  std::string data;         // raw bytes: not necessarily text
  std::uint8_t stream = 1;  // 1 standard output, 2 standard error
  // The data is whole lines, each already preceded by its own time ("<RFC 3339> line").
  bool stamped = false;
  bool operator==(const LogFrame&) const = default;
};

class LogStreamer {
 public:
  virtual ~LogStreamer() = default;
  // The task's output from `log_dir`; with `follow` the stream asks `finished` whenever it has
  // caught up and ends after a last read once it answers true.
  virtual AsyncStream<LogFrame> stream(std::filesystem::path log_dir, LogOptions options,
                                       FinishedProbe finished) const = 0;
};

}  // namespace vorn::node
