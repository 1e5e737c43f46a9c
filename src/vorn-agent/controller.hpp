// The per-task controller: the fields its operations share and the small operations the large
// ones stand on (the step span, health lookup, reported container and port status, re-attaching
// to a running container, stop signal, host ports, probe settings, dependency lookup, the wait
// for the exit under a bound).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-agent/controller_error.hpp"
#include "vorn-agent/executor.hpp"
#include "vorn-agent/exit_watch.hpp"
#include "vorn-agent/health.hpp"
#include "vorn-agent/prober.hpp"
#include "vorn-base/log.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/task.hpp"

namespace vorn::agent {

inline constexpr std::string_view kControllerTarget = "vorn_agent::controller";

struct ResolvedDependencies {
  std::vector<std::shared_ptr<const core::Secret>> secrets;
  std::vector<std::shared_ptr<const core::Config>> configs;
};

struct HostPorts {
  std::vector<net::PortPublish> publishes;
  std::vector<core::PortConfig> ports;
};

class Controller {
 public:
  Controller(std::shared_ptr<const Executor> executor, core::Task task);

  // The INFO span "task_step" of one operation.
  logging::Span span(std::string_view step) const;
  std::optional<TaskHealth> health() const;
  std::optional<core::ContainerStatus> container_status() const;
  std::vector<core::PortConfig> port_status() const { return ports_; }
  // Adopts a running container: records `pid` and watches it (an older watch is released).
  void reattach_running(std::int32_t pid);
  int stop_signal() const;
  HostPorts host_ports(core::Ipv4Addr address) const;
  // None when the task has no health check, or one of an unknown kind (logged).
  std::optional<ProbeSettings> probe_settings() const;
  // Throws ControllerError DependencyNotDelivered for the first one not in the store.
  ResolvedDependencies resolved_dependencies() const;
  // The exit outcome once the watch holds it; none without a watch or when `bound` passes first.
  boost::asio::awaitable<std::optional<ExitOutcome>> await_exit(Clock::duration bound) const;

  // Stores the newer task; a change of resources marks the live jail for a resize.
  void update(core::Task task);
  // The stored task's limits through rctl; a skip is kept as the limits note.
  boost::asio::awaitable<void> apply_limits();
  // Replaces the jail's rules when an update changed the resources. The mark is cleared once the
  // resize ended, by success or error: a resize abandoned part-way (its wait step cut by a
  // command) is tried again by the next wait, so the jail is not left without its rules.
  boost::asio::awaitable<void> reapply_limits_if_resized();
  // Starts the task's prober once (none without usable settings). Throws ControllerError Health.
  boost::asio::awaitable<void> ensure_prober();
  boost::asio::awaitable<void> stop_prober();
  // Stops the unhealthy container and answers the error that reports it.
  boost::asio::awaitable<ControllerError> fail_unhealthy();
  // Delivers `signal` to the jail's init; a jail ocijail does not know counts as gone.
  boost::asio::awaitable<void> signal(std::int32_t signal);
  // Stop signal, grace period, SIGKILL, then ports withdrawn and overlay detached.
  boost::asio::awaitable<void> shutdown_inner();
  boost::asio::awaitable<void> detach_overlay();
  // Waits, while the container runs, for its exit or the prober's condemnation.
  boost::asio::awaitable<ExitOutcome> wait_inner();

  bool resize_pending() const noexcept { return resize_pending_; }
  bool has_prober() const noexcept { return prober_ != nullptr; }

  const core::Task& task() const noexcept { return task_; }
  const core::Id& task_id() const noexcept { return task_id_; }
  const Executor& executor() const noexcept { return *executor_; }
  const std::optional<std::int32_t>& pid() const noexcept { return pid_; }
  const std::optional<ExitWatch>& exit_watch() const noexcept { return exit_watch_; }
  const std::optional<ExitOutcome>& exit_outcome() const noexcept { return exit_outcome_; }
  const std::optional<std::string>& limits_note() const noexcept { return limits_note_; }

 protected:
  std::shared_ptr<const Executor> executor_;
  core::Task task_;
  core::Id task_id_;
  std::vector<core::PortConfig> ports_;
  std::optional<std::int32_t> pid_;
  std::optional<std::string> jail_id_;
  std::optional<ExitWatch> exit_watch_;
  std::optional<ExitOutcome> exit_outcome_;
  std::optional<std::chrono::system_clock::time_point> started_at_;
  bool resize_pending_ = false;
  std::optional<std::string> limits_note_;
  std::unique_ptr<Prober> prober_;
  std::vector<net::PortPublish> published_;
};

}  // namespace vorn::agent
