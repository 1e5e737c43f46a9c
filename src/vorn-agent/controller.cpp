/*
 * Runs the container side of one task: it arms limits, probes health, waits for the exit and shuts
 * the container down, using the services held by the executor. An update only stores the new task
 * and marks a resize; the next wait applies it, starts the prober and then races the prober
 * against the exit watch. An exit seen by either the wait or the shutdown is recorded, and a later
 * shutdown then sends no signals. Failures of rctl, runtime, health and network calls are wrapped
 * as ControllerError, while overlay failures are only logged.
 */
#include "vorn-agent/controller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <csignal>

#include "vorn-base/select.hpp"

namespace vorn::agent {

namespace {

// Used when the task sets no grace period; the second bound limits the wait after SIGKILL.
constexpr auto kDefaultGrace = std::chrono::seconds(10);
constexpr auto kAfterKill = std::chrono::seconds(5);

std::string resources_text(const std::optional<core::Resources>& resources) {
  if (!resources) return "None";
  return fmt::format("nano_cpus={} memory_bytes={}", resources->nano_cpus, resources->memory_bytes);
}

std::string service_name_of(const core::Task& task) { return task.service_annotations.name; }

}  // namespace

// `task_id_` is copied from `task_`, so it relies on `task_` being declared before it. It stays
// fixed when update() later replaces the task.
Controller::Controller(std::shared_ptr<const Executor> executor, core::Task task)
    : executor_(std::move(executor)), task_(std::move(task)), task_id_(task_.id) {}

logging::Span Controller::span(std::string_view step) const {
  return logging::Span("task_step", {{"step", std::string(step)},
                                     {"task_id", task_id_.str()},
                                     {"service", service_name_of(task_)}});
}

std::optional<TaskHealth> Controller::health() const {
  return executor_->health()->task_health(task_id_.str());
}

// Answers none until there is a pid, an exit or a jail id to report. The reported jail id is the
// task id, which is also the name the runtime and rctl calls use. The pid is kept after an exit,
// so both it and the exit code can be present.
std::optional<core::ContainerStatus> Controller::container_status() const {
  if (!pid_ && !exit_outcome_ && !jail_id_) return std::nullopt;
  core::ContainerStatus status;
  status.jail_id = task_id_.str();
  if (pid_) status.pid = *pid_;
  if (exit_outcome_) status.exit_code = exit_outcome_->status_code();
  return status;
}

void Controller::reattach_running(std::int32_t pid) {
  pid_ = pid;
  exit_watch_ = ExitWatch::arm(executor_->parts().io, pid);
  VORN_INFO(kControllerTarget)
      .field("task_id", task_id_.str())
      .field("pid", pid)
      .message("re-armed exit watch on adopted container");
}

int Controller::stop_signal() const { return stop_signal_of(task_.spec.container.stop_signal); }

// Keeps only host-mode ports with a published port other than 0, and fills both lists in the same
// order. A host port 8080 with target 80 gives one publish of 8080 to `address` and port 80; any
// protocol other than UDP is mapped to TCP.
HostPorts Controller::host_ports(core::Ipv4Addr address) const {
  HostPorts out;
  if (!task_.endpoint) return out;
  for (const core::PortConfig& port : task_.endpoint->ports) {
    if (port.publish_mode != core::PublishMode::Host || port.published_port == 0) continue;
    out.publishes.push_back(net::PortPublish{port.published_port, address, port.target_port,
                                             port.protocol == core::PortProtocol::Udp
                                                 ? net::PortProtocol::udp
                                                 : net::PortProtocol::tcp});
    out.ports.push_back(port);
  }
  return out;
}

// Resolving has more than one way to yield no settings, and only the unknown kind is worth a
// warning; the rest end in a silent none.
std::optional<ProbeSettings> Controller::probe_settings() const {
  const auto& check = task_.spec.container.healthcheck;
  if (!check) return std::nullopt;
  auto resolved = ProbeSettings::resolve(*check);
  if (auto* settings = std::get_if<ProbeSettings>(&resolved)) return std::move(*settings);
  if (auto* unknown = std::get_if<ProbeSettings::UnknownKind>(&resolved)) {
    VORN_WARN(kControllerTarget)
        .field("task_id", task_id_.str())
        .field("probe_kind", unknown->kind)
        .message("unknown healthcheck type (expected CMD or CMD-SHELL); this task is not probed");
  }
  return std::nullopt;
}

// Looks up secrets before configs, so a missing secret is reported ahead of a missing config.
// Results gather in a local, so a throw leaves no partial list behind, and the shared pointers
// keep the found objects alive for the caller.
ResolvedDependencies Controller::resolved_dependencies() const {
  ResolvedDependencies out;
  const auto& store = *executor_->parts().deps;
  for (const auto& ref : task_.spec.container.secrets) {
    auto secret = store.secret(ref.secret_id);
    if (!secret) {
      throw ControllerError::dependency_not_delivered(task_id_.str(), "secret",
                                                      ref.secret_id.str());
    }
    out.secrets.push_back(std::move(secret));
  }
  for (const auto& ref : task_.spec.container.configs) {
    auto config = store.config(ref.config_id);
    if (!config) {
      throw ControllerError::dependency_not_delivered(task_id_.str(), "config",
                                                      ref.config_id.str());
    }
    out.configs.push_back(std::move(config));
  }
  return out;
}

boost::asio::awaitable<std::optional<ExitOutcome>> Controller::await_exit(
    Clock::duration bound) const {
  if (!exit_watch_) co_return std::nullopt;
  Deadline deadline(executor_->parts().clock);
  deadline.arm_at(executor_->parts().clock->now() + bound);
  // Index 0 is the exit and index 1 the deadline. A timeout leaves `exit_watch_` in place, so
  // shutdown_inner can wait on it again after SIGKILL.
  auto winner = co_await select(exit_watch_->branch(), on_deadline(deadline));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::nullopt;
}

// The comparison has to run before `task_` is replaced. The mark is only ever set here, so
// changing the limits and then changing them back before the next wait still causes a resize.
void Controller::update(core::Task task) {
  const auto& now = task_.spec.resources;
  const auto& next = task.spec.resources;
  if (now.limits != next.limits || now.reservations != next.reservations) {
    VORN_INFO(kControllerTarget)
        .field("task_id", task_id_.str())
        .field("limits", resources_text(next.limits))
        .field("reservations", resources_text(next.reservations))
        .message("hot resize: rctl limits will be re-applied to the live jail");
    resize_pending_ = true;
  }
  task_ = std::move(task);
}

boost::asio::awaitable<void> Controller::apply_limits() {
  // A task without limits passes a default Resources on to rctl instead of skipping the call.
  const auto limits = task_.spec.resources.limits.value_or(core::Resources{});
  LimitsOutcome outcome;
  try {
    outcome = co_await executor_->parts().rctl->apply_limits(task_id_.str(), limits.memory_bytes,
                                                             limits.nano_cpus);
  } catch (const RctlError& e) {
    throw ControllerError::wrap(ControllerError::Kind::Rctl, e);
  }
  if (auto* skipped = std::get_if<LimitsSkipped>(&outcome)) limits_note_ = skipped->reason;
}

boost::asio::awaitable<void> Controller::reapply_limits_if_resized() {
  if (!resize_pending_) co_return;
  const auto limits = task_.spec.resources.limits.value_or(core::Resources{});
  const Rctl& rctl = *executor_->parts().rctl;
  try {
    // Usage is read only to warn, and the resize goes ahead regardless. With 300 MiB in use and a
    // new limit of 256 MiB, the warning is logged and the lower rule is still applied.
    if (limits.memory_bytes > 0) {
      std::optional<JailUsage> usage;
      try {
        usage = co_await rctl.usage(task_id_.str());
      } catch (const RctlError& e) {
        throw ControllerError::wrap(ControllerError::Kind::Rctl, e);
      }
      if (usage && usage->memoryuse > limits.memory_bytes) {
        VORN_WARN(kControllerTarget)
            .field("memory_bytes", limits.memory_bytes)
            .field("memoryuse", usage->memoryuse)
            .message(
                "hot resize shrinks memory below current usage: the sigkill rule is armed "
                "under the watermark and the kernel may kill the jail at any time");
      }
    }
    try {
      // Old rules go first so that none of them remains beside the new ones. The jail is without
      // rules until apply_limits() finishes, which is why the mark is still set across both
      // awaits.
      co_await rctl.remove_limits(task_id_.str());
    } catch (const RctlError& e) {
      throw ControllerError::wrap(ControllerError::Kind::Rctl, e);
    }
    co_await apply_limits();
  } catch (const ControllerError&) {
    // A reported failure counts as the end of this resize, so the next wait does not repeat it.
    // Anything else that unwinds the coroutine passes this handler and leaves the mark set.
    resize_pending_ = false;
    throw;
  }
  resize_pending_ = false;
  VORN_INFO(kControllerTarget)
      .field("task_id", task_id_.str())
      .field("limits", resources_text(task_.spec.resources.limits))
      .message("hot resize applied to the live jail");
}

// Safe to call on each wait, since an existing prober is kept. The process to run is derived from
// the task's bundle directory, so the bundle must be there by now.
boost::asio::awaitable<void> Controller::ensure_prober() {
  if (prober_) co_return;
  auto settings = probe_settings();
  if (!settings) co_return;
  runtime::ProcessSpec process;
  try {
    process = co_await probe_process(task_id_.str(), executor_->bundle_dir(task_id_));
  } catch (const HealthError& e) {
    throw ControllerError::wrap(ControllerError::Kind::Health, e);
  }
  const auto& parts = executor_->parts();
  auto runner = std::make_shared<OcijailProbeRunner>(parts.runtime->ocijail(), task_id_.str(),
                                                     std::move(process),
                                                     executor_->health_dir(task_id_), parts.clock);
  // Set once, so a prober started later for the same task measures from the first start and not
  // from its own.
  if (!started_at_) started_at_ = parts.clock->wall_now();
  prober_ = Prober::spawn(parts.io, parts.clock, task_id_.str(), std::move(runner),
                          std::move(*settings), executor_->health(), *started_at_);
}

boost::asio::awaitable<void> Controller::stop_prober() {
  if (!prober_) co_return;
  co_await Prober::stop(std::move(prober_));
}

boost::asio::awaitable<ControllerError> Controller::fail_unhealthy() {
  // Read before the prober is stopped, so the streak and exit code describe the state that
  // condemned the container. Both fall back to 0 when there is no entry, and the exit code also
  // when no result was recorded.
  const auto entry = health();
  const std::uint32_t streak = entry ? entry->failing_streak : 0;
  const std::int32_t exit_code =
      entry && !entry->results.empty() ? entry->results.back().exit_code : 0;
  VORN_WARN(kControllerTarget)
      .field("task_id", task_id_.str())
      .field("streak", streak)
      .field("exit_code", exit_code)
      .message(
          "the container is unhealthy; stopping it and failing the task so it can be "
          "replaced");
  co_await stop_prober();
  // A shutdown error is kept and logged, not thrown, because the caller must receive the unhealthy
  // error as the task's outcome.
  std::optional<std::string> failure;
  try {
    co_await shutdown_inner();
  } catch (const ControllerError& e) {
    failure = e.what();
  }
  if (failure) {
    VORN_WARN(kControllerTarget)
        .field("task_id", task_id_.str())
        .field("error", *failure)
        .message("stopping the unhealthy container failed; reporting the failure anyway");
  }
  co_return ControllerError::unhealthy(task_id_.str(), streak, exit_code);
}

boost::asio::awaitable<void> Controller::signal(std::int32_t number) {
  std::optional<runtime::RuntimeError> failure;
  try {
    co_await executor_->parts().runtime->kill(task_id_.str(), number);
  } catch (const runtime::RuntimeError& e) {
    failure = e;
  }
  if (!failure) co_return;
  // The container can exit between the decision to signal it and the kill call, so not-found is
  // treated as success. Other runtime errors reach the caller.
  if (failure->is_not_found()) {
    VORN_DEBUG(kControllerTarget)
        .field("error", std::string(failure->what()))
        .message("container already gone; nothing to signal");
    co_return;
  }
  throw ControllerError::wrap(ControllerError::Kind::Runtime, *failure);
}

boost::asio::awaitable<void> Controller::shutdown_inner() {
  // Probing ends first, so no probe runs against a container that is being taken down.
  co_await stop_prober();
  if (exit_outcome_) {
    VORN_DEBUG(kControllerTarget)
        .message("container already terminated: {}", exit_outcome_->describe());
  } else if (exit_watch_ || pid_) {
    // A grace period of zero is used as given; only an absent one falls back to the default. With
    // 3 seconds, the exit waits last at most 3 seconds after the stop signal and 5 more after
    // SIGKILL.
    const auto& grace_period = task_.spec.container.stop_grace_period;
    const Clock::duration grace =
        grace_period
            ? std::chrono::duration_cast<Clock::duration>(grace_period->to_chrono_saturated())
            : Clock::duration(kDefaultGrace);
    co_await signal(stop_signal());
    auto outcome = co_await await_exit(grace);
    if (!outcome) {
      VORN_WARN(kControllerTarget)
          .field("grace_secs", std::chrono::duration_cast<std::chrono::seconds>(grace).count())
          .message("stop grace period expired; sending SIGKILL");
      co_await signal(SIGKILL);
      outcome = co_await await_exit(kAfterKill);
      if (!outcome) {
        VORN_WARN(kControllerTarget)
            .message("container did not die after SIGKILL; jail_remove at delete will reap it");
      }
    }
    if (outcome) {
      VORN_INFO(kControllerTarget).message("shutdown complete: {}", outcome->describe());
      // Recording the exit makes a repeated shutdown take the first branch. If the container
      // outlived both waits, nothing is recorded and the ports are still withdrawn below.
      exit_outcome_ = std::move(outcome);
    }
  }
  // Reached even when the container never started. `published_` is cleared only after the network
  // call succeeds, so a failure leaves the record intact and also skips the overlay detach.
  if (const auto& network = executor_->parts().network) {
    try {
      co_await network->unpublish_ports(task_id_.str());
    } catch (const NetError& e) {
      throw ControllerError::wrap(ControllerError::Kind::Net, e);
    }
  }
  published_.clear();
  co_await detach_overlay();
}

// Best effort: a missing overlay or a failed detach must not hide the exit or stop the shutdown.
// Both wait_inner() and shutdown_inner() call this, so one task may be detached twice.
boost::asio::awaitable<void> Controller::detach_overlay() {
  auto overlay = executor_->parts().overlay.lock();
  if (!overlay) co_return;
  try {
    co_await overlay->detach(task_id_.str());
  } catch (const std::exception& e) {
    VORN_WARN(kControllerTarget)
        .field("task_id", task_id_.str())
        .field("error", std::string(e.what()))
        .message("detaching the overlay failed");
  }
}

boost::asio::awaitable<ExitOutcome> Controller::wait_inner() {
  using namespace boost::asio::experimental::awaitable_operators;
  // The resize and the prober come before the wait, because the wait can last as long as the
  // container does.
  co_await reapply_limits_if_resized();
  co_await ensure_prober();
  if (!exit_watch_) throw ControllerError::no_exit_watch(task_id_.str());
  ExitOutcome outcome;
  if (prober_) {
    // The first side to finish wins and the other is cancelled. Index 0 is the prober, where true
    // means unhealthy and false means it ended without that verdict; index 1 is the exit.
    auto raced = co_await (prober_->wait_until_unhealthy() || exit_watch_->wait());
    if (raced.index() == 0) {
      if (std::get<0>(raced)) {
        // Named: g++ 12 destroys the awaited temporary of a throw expression before the throw.
        ControllerError unhealthy = co_await fail_unhealthy();
        throw unhealthy;
      }
      co_await stop_prober();
      throw ControllerError::prober_stopped(task_id_.str());
    }
    outcome = std::move(std::get<1>(raced));
  } else {
    outcome = co_await exit_watch_->wait();
  }
  // Stored before the overlay is detached, so container_status() can report the exit code and a
  // later shutdown sends no signal to a container that is gone.
  exit_outcome_ = outcome;
  co_await detach_overlay();
  co_return outcome;
}

}  // namespace vorn::agent
