/*
 * Keeps the state that the steps of one task's container share: pid, jail id, exit watch, exit
 * outcome and what is derived from the task. Each coroutine operation here first replaces the step
 * span, then awaits its inner body, so the span belongs to the controller and not to a coroutine
 * frame. Adoption and state reads feed the pid and the exit watch, which the status report and the
 * wait then rely on. Templates are expanded during construction, so every later reader of the
 * stored task sees the expanded text.
 */
#include "vorn-agent/controller/controller.hpp"

#include "vorn-core/templates.hpp"

namespace vorn::agent {

namespace {

std::string service_name_of(const core::Task& task) { return task.service_annotations.name; }

}  // namespace

// The id is copied from the member, not from the parameter, which has been moved from by then;
// this relies on task_ being declared before task_id_.
Controller::Controller(std::shared_ptr<const Executor> executor, core::Task task)
    : executor_(std::move(executor)), task_(std::move(task)), task_id_(task_.id) {
  expand_templates();
}

void Controller::expand_templates() {
  // Cleared first, so that a refusal of an earlier text cannot outlive a new expansion.
  template_refusal_.reset();
  if (health_reported_only()) return;
  const auto context = core::templates::context_of(task_, executor_->parts().node_hostname);
  if (auto expanded = core::templates::expand_spec(task_.spec.container, context); !expanded) {
    template_refusal_ = std::move(expanded.error());
  }
}

logging::Span Controller::span(std::string_view step) const {
  return logging::Span("task_step", {{"step", std::string(step)},
                                     {"task_id", task_id_.str()},
                                     {"service", service_name_of(task_)}});
}

std::optional<TaskHealth> Controller::health() const {
  return executor_->health()->task_health(task_id_.str());
}

std::optional<core::ContainerStatus> Controller::container_status() const {
  // Any one of the three is enough for a status; a controller that has seen nothing of its
  // container reports none.
  if (!pid_ && !exit_outcome_ && !jail_id_) return std::nullopt;
  core::ContainerStatus status;
  // Jail id 7 is reported as "7"; until one is known the task id takes its place.
  status.jail_id = jail_id_ ? std::to_string(*jail_id_) : task_id_.str();
  if (pid_) status.pid = *pid_;
  if (exit_outcome_) status.exit_code = exit_outcome_->status_code();
  if (started_at_) status.started_at = Timestamp::from_system_clock(*started_at_);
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

void Controller::record_state(const runtime::RuntimeState& state) {
  jail_id_ = state.jid();
  if (!state.pid) return;
  // Recorded for a stopped container too, so a set pid does not prove a live process.
  pid_ = *state.pid;
  // An armed watch is kept, so a repeated state read does not replace the one a wait depends on.
  if (exit_watch_) return;
  if (state.status == runtime::RuntimeStatus::Stopped) {
    // The outcome is sent before the watch is stored, so a later wait has its answer without any
    // process ending.
    auto [sender, watch] = ExitWatch::channel();
    sender.send(ExitOutcome{std::string(kNotHarvested), std::nullopt, std::nullopt});
    exit_watch_ = std::move(watch);
    return;
  }
  exit_watch_ = ExitWatch::arm(executor_->parts().io, *state.pid);
}

boost::asio::awaitable<void> Controller::prepare() {
  step_span_ = span("prepare");
  // Set before the body is awaited, so it holds even when the preparation fails part-way.
  prepared_here_ = true;
  co_await prepare_inner();
}

boost::asio::awaitable<void> Controller::start() {
  step_span_ = span("start");
  start_tried_ = true;
  co_await start_inner();
}

boost::asio::awaitable<ExitOutcome> Controller::wait() {
  step_span_ = span("wait");
  co_return co_await wait_inner();
}

boost::asio::awaitable<void> Controller::shutdown() {
  step_span_ = span("shutdown");
  co_await shutdown_inner();
}

boost::asio::awaitable<void> Controller::remove() {
  step_span_ = span("remove");
  co_await remove_inner();
}

boost::asio::awaitable<void> Controller::teardown() {
  step_span_ = span("teardown");
  co_await teardown_inner();
}

int Controller::stop_signal() const { return stop_signal_of(task_.spec.container.stop_signal); }

HostPorts Controller::host_ports(core::Ipv4Addr address) const {
  HostPorts out;
  if (!task_.endpoint) return out;
  for (const core::PortConfig& port : task_.endpoint->ports) {
    // A host-mode port still without a number (0) is left out of both lists; the two therefore
    // stay parallel, entry i of each describing the same port.
    if (port.publish_mode != core::PublishMode::Host || port.published_port == 0) continue;
    out.publishes.push_back(
        net::PortPublish{port.published_port, address, port.target_port, port.protocol});
    out.ports.push_back(port);
  }
  return out;
}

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
  // A result that is neither settings nor an unknown kind ends here without a log line.
  return std::nullopt;
}

ResolvedDependencies Controller::resolved_dependencies() const {
  ResolvedDependencies out;
  const auto& store = *executor_->parts().deps;
  for (const auto& ref : task_.spec.container.secrets) {
    auto secret = store.secret(ref.secret_id);
    if (!secret) {
      throw ControllerError::dependency_not_delivered(task_id_.str(), "secret", ref.secret_name);
    }
    // Pushed in the order of the references, so index i here belongs to reference i of the spec.
    out.secrets.push_back(std::move(secret));
  }
  for (const auto& ref : task_.spec.container.configs) {
    auto config = store.config(ref.config_id);
    if (!config) {
      throw ControllerError::dependency_not_delivered(task_id_.str(), "config", ref.config_name);
    }
    out.configs.push_back(std::move(config));
  }
  return out;
}

}  // namespace vorn::agent
