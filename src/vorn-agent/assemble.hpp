// The node agent as the daemon builds it: the executor over the stores the daemon opened, the
// dependency store, the worker with one controller per task and its shape for the session; the
// node runtime's builder publishes the executor, worker and health registry. Every store is
// required: the executor refuses to be built without one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>

#include "vorn-agent/deps.hpp"
#include "vorn-agent/executor.hpp"
#include "vorn-agent/store_seams.hpp"
#include "vorn-agent/worker/worker.hpp"
#include "vorn-agent/worker/worker_sink.hpp"
#include "vorn-node/node_runtime.hpp"

namespace vorn::agent {

// Hands statuses to the dispatcher session's reporter once the session installed one. Before
// that a status is only on disk (the task manager writes it first), and the DEBUG says so.
class ReporterSlot final : public StatusReporter {
 public:
  void install(std::shared_ptr<StatusReporter> reporter);
  boost::asio::awaitable<void> report(core::Id task_id, core::TaskStatus status) override;

 private:
  std::mutex mutex_;
  std::shared_ptr<StatusReporter> reporter_;
};

// What the agent is built over: every member is required, except the overlay (held weakly).
struct AgentStores {
  // The node's task database, which the worker's task managers write.
  std::shared_ptr<const TaskDb> task_db;
  std::shared_ptr<const image::ImageSeam> images;
  std::shared_ptr<const LayerSeam> layers;
  std::shared_ptr<const ContainerFsSeam> container_fs;
  std::shared_ptr<const storage::Zfs> zfs;
  std::shared_ptr<const TaskNetwork> network;
  std::weak_ptr<const TaskOverlay> overlay;
  // The node's container runtime.
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<const runtime::Jails> jails;
  std::shared_ptr<const Rctl> rctl;
  boost::asio::any_io_executor io;
  std::shared_ptr<Clock> clock = Clock::system();
  // The node's name, as a task's {{.Node.Hostname}} reads it.
  std::string node_hostname;
};

struct Agent {
  std::shared_ptr<Executor> executor;
  std::shared_ptr<DependencyStore> deps;
  std::shared_ptr<ReporterSlot> reporter;
  std::shared_ptr<Worker> worker;
  // The worker as the dispatcher session's sink drives it.
  std::shared_ptr<SessionWorker> session;
};

// Controllers over `executor`; with a pid, one re-attached to that running container.
ControllerFactory controller_factory(std::shared_ptr<const Executor> executor);

// Builds the agent over `stores` and the node's volumes, datasets and host facts.
Agent assemble_agent(const node::NodeRuntime& node, AgentStores stores);

}  // namespace vorn::agent
