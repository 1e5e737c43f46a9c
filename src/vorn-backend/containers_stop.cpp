// The container verbs stop and kill, and a signal delivered to a container's main process.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <limits>

#include "vorn-backend/container_backend.hpp"
#include "vorn-backend/containers.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/networks.hpp"
#include "vorn-backend/port_holders.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/async/spawn_on.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/signals.hpp"
#include "vorn-node/process.hpp"
#include "vorn-node/storage.hpp"

namespace vorn::backend {

namespace asio = boost::asio;

using namespace containers;

namespace {

// A stop's grace period when neither the request nor the container names one.
constexpr std::chrono::seconds kDefaultStopGrace{10};
// How often a stop made on this node looks whether the container has ended.
constexpr std::chrono::milliseconds kStopPoll{100};

// A stop timeout as a grace period: whole nanoseconds, none below zero.
Duration grace_of(std::chrono::nanoseconds timeout) {
  return Duration::from_nanos(
      static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0)));
}

}  // namespace

ContainerBackend::Op<api::StateChange> ContainerBackend::stop_container(
    std::string_view container, std::optional<std::chrono::nanoseconds> timeout) const {
  const std::string reference(container);
  const logging::Span span(
      "stop_container", {{"container", reference},
                         {"timeout", logging::display(text_or_none(timeout, [](auto t) {
                            return fmt::format(
                                "{}s", std::chrono::duration_cast<std::chrono::seconds>(t).count());
                          }))}});
  const std::function<Decision<api::StateChange>(const cluster::StoreView&)> decide =
      [&reference, &timeout](const cluster::StoreView& view) {
        auto task = names::resolve_task(view, reference);
        if (!is_live(*task)) return Decision<api::StateChange>{{}, api::StateChange::Unchanged};
        // The request's timeout is this stop's grace period: the agent reads it from the task
        // it is told to shut down.
        core::Task stopped = *task;
        if (timeout) stopped.spec.container.stop_grace_period = grace_of(*timeout);
        return Decision<api::StateChange>{
            actions_of(shutdown_action(stopped, "stopping container")), api::StateChange::Changed};
      };
  std::optional<BackendError> refused;
  try {
    co_return co_await access_.propose_from_view<api::StateChange>("stop the container", decide);
  } catch (const BackendError& e) {
    if (e.kind() != BackendError::Kind::Unavailable) throw;
    refused = e;
  }
  // A stop acts on this node whatever the store can take.
  std::optional<int> signal;
  std::chrono::nanoseconds grace = kDefaultStopGrace;
  {
    const cluster::StoreView view = access_.store().view();
    const auto task = names::resolve_task(view, reference);
    const auto& container = task->spec.container;
    signal = core::signal_number(container.stop_signal.value_or("SIGTERM"));
    if (timeout) {
      grace = *timeout;
    } else if (container.stop_grace_period) {
      grace = std::chrono::duration_cast<std::chrono::nanoseconds>(
          container.stop_grace_period->to_chrono_saturated());
    }
  }
  if (!co_await stop_on_this_node(reference, signal.value_or(SIGTERM), grace, *refused)) {
    throw *refused;
  }
  co_return api::StateChange::Changed;
}

ContainerBackend::Op<bool> ContainerBackend::stop_on_this_node(const std::string& reference,
                                                               int signal,
                                                               std::chrono::nanoseconds grace,
                                                               const BackendError& refusal) const {
  core::Id task_id;
  {
    const cluster::StoreView view = access_.store().view();
    const auto task = names::resolve_task(view, reference);
    if (!(is_live(*task) || is_stopping(*task)) || !task->node_id ||
        task->node_id->str() != access_.cluster()->node_id) {
      co_return false;
    }
    task_id = task->id;
  }
  const auto send = [&](int number) -> asio::awaitable<bool> {
    try {
      co_return co_await access_.node().worker->signal_task(task_id.str(), number);
    } catch (const std::exception&) {
      co_return false;  // gone meanwhile
    }
  };
  if (!co_await send(signal)) co_return false;
  if (signal != SIGKILL) {
    const auto ended = [&]() -> asio::awaitable<bool> {
      for (const auto& task : co_await access_.local_tasks()) {
        if (task.id == task_id) co_return core::is_terminal(task.status.state);
      }
      co_return true;
    };
    const auto deadline =
        access_.clock()->now() + std::chrono::duration_cast<Clock::duration>(grace);
    while (!co_await ended() && access_.clock()->now() < deadline)
      co_await access_.clock()->sleep(kStopPoll);
    if (!co_await ended()) (void)co_await send(SIGKILL);
  }
  VORN_WARN(kTarget)
      .field("task_id", task_id.str())
      .field("signal", core::signal_name(signal))
      .field("error", refusal.message())
      .message(
          "the cluster store could not record the container's stop; it was stopped on this node, "
          "and the store learns of it from the agent once it takes writes again");
  co_return true;
}

ContainerBackend::Op<void> ContainerBackend::kill_container(std::string_view container,
                                                            std::string_view signal) const {
  const std::string reference(container);
  const logging::Span span("kill_container",
                           {{"container", reference}, {"signal", std::string(signal)}});
  const std::optional<int> number =
      trim_whitespace(signal).empty() ? std::optional<int>(SIGKILL) : core::signal_number(signal);
  if (!number) {
    throw BackendError::invalid(fmt::format("invalid signal {}", vorn::quoted(signal)));
  }
  // A container in its stop's grace still runs: a kill reaches it.
  const auto live_task = [&reference](const cluster::StoreView& view) {
    auto task = names::resolve_task(view, reference);
    if (!is_live(*task) && !is_stopping(*task)) {
      throw BackendError::conflict(fmt::format(
          "Cannot kill container: {}: Container {} is not running", reference, task->id.str()));
    }
    return task;
  };
  if (*number != SIGKILL) {
    co_await deliver_signal(reference, *number, live_task);
    co_return;
  }
  // KILL ends the container at once: the shutdown sends it instead of the stop signal, also in
  // the middle of a stop's grace.
  const std::function<Decision<std::string>(const cluster::StoreView&)> decide =
      [&live_task](const cluster::StoreView& view) {
        core::Task killed = *live_task(view);
        killed.spec.container.stop_signal = "SIGKILL";
        return Decision<std::string>{actions_of(shutdown_action(killed, "killing container")),
                                     killed.id.str()};
      };
  std::optional<BackendError> refused;
  std::optional<core::Id> killed;
  try {
    killed = core::Id::checked(
        co_await access_.propose_from_view<std::string>("kill the container", decide));
  } catch (const BackendError& e) {
    if (e.kind() != BackendError::Kind::Unavailable) throw;
    refused = e;
  }
  if (killed) {
    // The answer comes once the process has ended, so that what the client reads next (an
    // inspect, a removal) finds the container exited.
    if (co_await await_end(*killed, kKillWait, TaskEnd::Ended) == TaskEnd::Running) {
      throw BackendError::internal(
          fmt::format("container {} was sent SIGKILL but its process has not ended within {} s "
                      "(its node may be unreachable); it ends once its node acts on the kill",
                      reference, kKillWait.count()));
    }
    co_return;
  }
  // A kill acts on this node whatever the store can take.
  const std::chrono::nanoseconds no_grace{0};
  if (!co_await stop_on_this_node(reference, SIGKILL, no_grace, *refused)) throw *refused;
}

ContainerBackend::Op<TaskEnd> ContainerBackend::task_end(const core::Id& id,
                                                         bool ask_this_node) const {
  bool here = false;
  try {
    const cluster::ClusterStore now = access_.store();
    const cluster::StoreView view = now.view();
    const auto task = view.task(id);
    if (!task) co_return TaskEnd::Gone;
    if (core::is_terminal(task->status.state)) co_return TaskEnd::Ended;
    here = task->node_id && task->node_id->str() == access_.cluster()->node_id;
  } catch (const BackendError&) {
    // Without a store to read, this node's own record is all there is.
    here = true;
  }
  if (!here || !ask_this_node) co_return TaskEnd::Running;
  std::vector<core::Task> local;
  try {
    local = co_await access_.local_tasks();
  } catch (const BackendError&) {
    co_return TaskEnd::Running;
  }
  for (const auto& task : local) {
    if (task.id == id) {
      co_return core::is_terminal(task.status.state) ? TaskEnd::Ended : TaskEnd::Running;
    }
  }
  co_return TaskEnd::Running;
}

ContainerBackend::Op<TaskEnd> ContainerBackend::await_end(core::Id id,
                                                          std::chrono::nanoseconds bound,
                                                          TaskEnd wanted) const {
  const auto deadline = access_.clock()->now() + std::chrono::duration_cast<Clock::duration>(bound);
  for (;;) {
    // What the client reads next comes from the store: it is waited for there.
    const TaskEnd end = co_await task_end(id, false);
    if (end >= wanted) co_return end;
    if (access_.clock()->now() >= deadline) break;
    co_await access_.clock()->sleep(kStopPoll);
  }
  // The store has not heard of the end yet (its writes may be refused): this node may know.
  co_return co_await task_end(id, true);
}

ContainerBackend::Op<void> ContainerBackend::deliver_signal(
    const std::string& reference, int number,
    const std::function<cluster::Shared<core::Task>(const cluster::StoreView&)>& live_task) const {
  const std::string name = core::signal_name(number);
  core::Id task_id;
  {
    const cluster::ClusterStore store_now = access_.store();
    const cluster::StoreView view = store_now.view();
    const auto task = live_task(view);
    if (!task->node_id || task->node_id->str() != access_.cluster()->node_id) {
      throw BackendError::invalid(fmt::format(
          "cannot deliver {} to container {}: it runs on another node, and signals other than "
          "SIGKILL reach only the containers of the node asked",
          name, display_name(*task)));
    }
    task_id = task->id;
  }
  bool delivered = false;
  std::optional<std::string> failure;
  try {
    delivered = co_await access_.node().worker->signal_task(task_id.str(), number);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    throw BackendError::internal(
        fmt::format("cannot deliver {} to container {}: {}", name, reference, *failure));
  }
  if (!delivered) {
    throw BackendError::conflict(fmt::format(
        "Cannot kill container: {}: Container {} is not running", reference, task_id.str()));
  }
  VORN_INFO(kTarget)
      .field("task_id", task_id.str())
      .field("signal", name)
      .message("signal delivered to the container's main process");
}

}  // namespace vorn::backend
