#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>
#include <utility>

#include "vorn-agent/controller/controller.hpp"
#include "vorn-core/defaults.hpp"

namespace vorn::agent {

namespace {

std::string publish_text(const std::vector<net::PortPublish>& ports) {
  std::vector<std::string> parts;
  for (const auto& port : ports) {
    parts.push_back(fmt::format("{}->{}/{}", port.published_port, port.target_port,
                                core::to_string(port.protocol)));
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

}  // namespace

boost::asio::awaitable<void> Controller::discard_stale_attachment() {
  const TaskNetwork& network = *executor_->parts().network;
  std::vector<OwnedIface> owned;
  std::optional<NetError> failure;
  try {
    owned = co_await network.list_owned();
  } catch (const NetError& e) {
    failure = e;
  }
  if (failure) throw ControllerError::wrap(ControllerError::Kind::Net, *failure);
  // Both ends of a pair carry the task's tag, but detaching one end destroys the pair: the other
  // end's name is free again at once and another task's attach may already have taken it.
  std::set<std::string> discarded;
  for (const OwnedIface& iface : owned) {
    if (iface.task_id != task_id_.str() || discarded.contains(iface.name)) continue;
    const auto peer = epair_peer(iface.name);
    if (!peer) continue;
    discarded.insert(iface.name);
    discarded.insert(*peer);
    VORN_WARN(kControllerTarget)
        .in(step_span_)
        .field("iface", iface.name)
        .message("discarding epair left by an interrupted attach");
    try {
      co_await network.detach_task(task_id_.str(), iface.name, core::Ipv4Addr{});
    } catch (const NetError& e) {
      failure = e;
    }
    if (failure) throw ControllerError::wrap(ControllerError::Kind::Net, *failure);
  }
}

boost::asio::awaitable<void> Controller::start_container() {
  const auto& parts = executor_->parts();
  const std::optional<runtime::RuntimeState> state = co_await query_state(false);
  std::optional<runtime::RuntimeError> failure;
  if (state->status != runtime::RuntimeStatus::Created) {
    VORN_INFO(kControllerTarget)
        .in(step_span_)
        .field("status", state->status == runtime::RuntimeStatus::Running ? "Running" : "Stopped")
        .message("container already started");
    co_return;
  }
  try {
    co_await parts.runtime->start(task_id_.str());
  } catch (const runtime::RuntimeError& e) {
    failure = e;
  }
  if (failure) throw ControllerError::wrap(ControllerError::Kind::Runtime, *failure);
  started_at_ = parts.clock->wall_now();
}

boost::asio::awaitable<void> Controller::await_first_healthy() {
  using namespace boost::asio::experimental::awaitable_operators;
  VORN_INFO(kControllerTarget)
      .in(step_span_)
      .field("task_id", task_id_.str())
      .message("waiting for the first healthcheck probe to pass");
  std::optional<HealthStatus> verdict;
  std::optional<ExitOutcome> exited;
  if (exit_watch_) {
    auto raced = co_await (prober_->wait_until_decided() || exit_watch_->wait());
    if (raced.index() == 0) {
      verdict = std::get<0>(raced);
    } else {
      exited = std::get<1>(raced);
    }
  } else {
    verdict = co_await prober_->wait_until_decided();
  }
  if (exited) {
    exit_outcome_ = *exited;
    co_await detach_overlay();
    co_await stop_prober();
    throw ControllerError::exited_before_healthy(task_id_.str(), exited->describe());
  }
  if (verdict == HealthStatus::Healthy) {
    VORN_INFO(kControllerTarget)
        .in(step_span_)
        .field("task_id", task_id_.str())
        .message("the container passed its first healthcheck");
    co_return;
  }
  if (verdict == HealthStatus::Unhealthy) {
    // Named before the throw (docs/conventions.md).
    ControllerError unhealthy = co_await fail_unhealthy();
    throw unhealthy;
  }
  co_await stop_prober();
  throw ControllerError::prober_stopped(task_id_.str());
}

boost::asio::awaitable<void> Controller::start_inner() {
  const auto& parts = executor_->parts();
  if (!attachment_) {
    // An attach runs only from the starting state, which is recorded before it: a jail this
    // controller created itself has had none, unless this controller tried one already.
    if (!std::exchange(fresh_jail_, false)) co_await discard_stale_attachment();
    const logging::Span attach_span =
        step_span_.child("attach_task", {{"task_id", task_id_.str()}, {"jail", task_id_.str()}});
    std::optional<NetError> failure;
    try {
      // A container joins the node-local network; a service's task has it as its way out only.
      const bool isolated =
          !task_.service_annotations.labels.contains(std::string(core::defaults::kAutostartLabel));
      attachment_ = co_await parts.network->attach_task(task_id_.str(), task_id_.str(), isolated);
    } catch (const NetError& e) {
      failure = e;
    }
    if (failure) throw ControllerError::wrap(ControllerError::Kind::Net, *failure);
  }
  const core::Ipv4Addr address = attachment_ ? attachment_->address : core::Ipv4Addr{};
  co_await write_hosts(address);
  HostPorts ports = host_ports(address);
  if (!ports.publishes.empty() &&
      !core::defaults::proxy_protocol_enabled(task_.service_annotations.labels)) {
    const logging::Span publish_span = step_span_.child(
        "publish_ports", {{"task_id", task_id_.str()}, {"ports", publish_text(ports.publishes)}});
    std::optional<NetError> failure;
    try {
      co_await parts.network->publish_ports(task_id_.str(), ports.publishes);
    } catch (const NetError& e) {
      failure = e;
    }
    if (failure) throw ControllerError::wrap(ControllerError::Kind::Net, *failure);
  }
  published_ = std::move(ports.publishes);
  ports_ = std::move(ports.ports);
  if (auto overlay = parts.overlay.lock()) {
    std::optional<std::string> failure;
    try {
      co_await overlay->attach(task_, task_id_.str());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      throw ControllerError::wrap(ControllerError::Kind::Overlay, Error(std::move(*failure)));
    }
  }
  // Watched before the container runs: its first lines are marked as they come.
  co_await watch_logs();
  co_await start_container();
  const std::optional<runtime::RuntimeState> state = co_await query_state(false);
  // A task resumed after a restart has a fresh controller: its running container gets its watch
  // here, or the first wait would find none while the container runs on.
  record_state(*state);
  co_await ensure_prober();
  if (!prober_ || health_reported_only()) co_return;
  co_await await_first_healthy();
}

}  // namespace vorn::agent
