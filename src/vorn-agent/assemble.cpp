/*
 * Wires the agent together from the node's runtime settings and the opened stores. The executor is
 * built first, since the controller factory handed to the worker captures it, and the session
 * worker wraps that worker last. Status reports go through a slot that starts empty, so the worker
 * can exist before there is a dispatcher session.
 */
#include "vorn-agent/assemble.hpp"

#include "vorn-agent/controller/controller.hpp"
#include "vorn-base/assert.hpp"

namespace vorn::agent {

void ReporterSlot::install(std::shared_ptr<StatusReporter> reporter) {
  std::lock_guard lock(mutex_);
  reporter_ = std::move(reporter);
}

boost::asio::awaitable<void> ReporterSlot::report(core::Id task_id, core::TaskStatus status) {
  std::shared_ptr<StatusReporter> reporter;
  {
    // The lock covers only the pointer copy, so it is not held across the co_await below. The
    // local copy also keeps this reporter alive if install() swaps in another mid-report.
    std::lock_guard lock(mutex_);
    reporter = reporter_;
  }
  if (!reporter) {
    VORN_DEBUG(kManagerTarget)
        .field("task_id", task_id.str())
        .message("no dispatcher session yet; the status is kept in the task db");
    co_return;
  }
  co_await reporter->report(std::move(task_id), std::move(status));
}

ControllerFactory controller_factory(std::shared_ptr<const Executor> executor) {
  return [executor = std::move(executor)](
             const core::Task& task,
             std::optional<std::int32_t> pid) -> std::unique_ptr<TaskController> {
    auto controller = std::make_unique<Controller>(executor, task);
    // With a pid, the controller takes over a process that is already running; without one, it is
    // returned as constructed.
    if (pid) controller->reattach_running(*pid);
    return controller;
  };
}

Agent assemble_agent(const node::NodeRuntime& node, AgentStores stores) {
  Agent agent;
  ExecutorParts parts;
  parts.root = node.state_dir;
  parts.datasets = node.datasets;
  parts.images = std::move(stores.images);
  parts.layers = std::move(stores.layers);
  parts.container_fs = std::move(stores.container_fs);
  parts.zfs = std::move(stores.zfs);
  parts.volumes = node.volumes;
  parts.runtime = std::move(stores.runtime);
  parts.jails = std::move(stores.jails);
  parts.rctl = std::move(stores.rctl);
  parts.network = std::move(stores.network);
  parts.overlay = std::move(stores.overlay);
  agent.deps = std::make_shared<DependencyStore>();
  // Shared with the executor, so both see the same dependency entries.
  parts.deps = agent.deps;
  parts.linux_emulation = node.linux_emulation;
  parts.racct_enabled = node.racct_enabled;
  parts.io = stores.io;
  parts.clock = stores.clock;
  parts.node_hostname = std::move(stores.node_hostname);
  // Copied before parts is moved from on the next line, because the worker needs the same runtime.
  auto container_runtime = parts.runtime;
  agent.executor = Executor::create(std::move(parts));

  agent.reporter = std::make_shared<ReporterSlot>();
  // Must precede the dereference of task_db below.
  VORN_ASSERT(stores.task_db != nullptr, "the agent is assembled after the task db is opened");
  agent.worker = std::make_shared<Worker>(
      WorkerParts{*stores.task_db, agent.reporter, std::move(container_runtime),
                  controller_factory(agent.executor), stores.io, stores.clock});
  agent.session = std::make_shared<SessionWorker>(agent.worker);
  return agent;
}

}  // namespace vorn::agent
