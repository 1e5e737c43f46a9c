/*
 * Builds the two seams through which the cluster code starts a dispatcher and a node agent. Each
 * builder returns a callable that holds what it needs by value, so the work happens when the
 * callable is invoked, once per start. An agent start combines the per-start data (node id,
 * managers, channels, token) with the parts that last as long as the node: runtime, status outbox,
 * assignment sink and host description. Two small adapters present the task db and the host
 * describer through the dispatcher's interfaces.
 */
#include "vornd/agent_wiring.hpp"

#include "vorn-base/assert.hpp"
#include "vorn-dispatcher/agent/node_sink.hpp"
#include "vorn-dispatcher/agent/reporter.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vornd/node_runtime.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;

std::shared_ptr<grpc::Channel> AgentChannels::mtls(const std::string& addr) const {
  return mtls_.channel(addr);
}

std::shared_ptr<grpc::Channel> AgentChannels::local(const std::string& path) const {
  // A socket given at construction overrides the path asked for; the argument counts only when
  // none was given.
  return local_channel(socket_.value_or(path));
}

namespace {

// The node's task records as the agent re-reports them: each task's last persisted status.
class TaskDbRecords final : public dispatcher::PersistedTaskStatuses {
 public:
  explicit TaskDbRecords(std::shared_ptr<const node::TaskRecords> db) : db_(std::move(db)) {}
  asio::awaitable<std::vector<dispatcher::StatusEntry>> list() const override {
    std::vector<dispatcher::StatusEntry> out;
    // A node without a task db reports no statuses instead of failing.
    if (!db_) co_return out;
    auto records = co_await db_->records();
    out.reserve(records.size());
    for (auto& record : records) out.emplace_back(record.task.id, std::move(record.status));
    co_return out;
  }

 private:
  std::shared_ptr<const node::TaskRecords> db_;
};

class HostDescription final : public dispatcher::NodeDescriber {
 public:
  explicit HostDescription(std::shared_ptr<HostDescriber> host) : host_(std::move(host)) {}
  core::NodeDescription describe() const override { return host_->describe(); }

 private:
  std::shared_ptr<HostDescriber> host_;
};

using NodeAgent = dispatcher::Agent<AgentChannels>;

}  // namespace

std::function<DispatcherParts(cluster::ClusterStore, std::string)> built_dispatcher_seam(
    asio::any_io_executor executor) {
  return [executor](cluster::ClusterStore store, std::string node_id) {
    // The defaults are the daemon's fixed settings.
    const dispatcher::Dispatcher built = dispatcher::Dispatcher::create(
        std::move(store), core::Id::checked(std::move(node_id)), dispatcher::DispatcherSettings{});
    DispatcherParts parts;
    parts.service = built.service();
    // The callables hold their own copies of built and the executor, so they stay usable after
    // this lambda has returned.
    parts.spawn = [executor, built](CancellationToken token) {
      return built.spawn(executor, std::move(token));
    };
    parts.open_sessions = [built] { return built.open_sessions(); };
    return parts;
  };
}

AgentSeam built_agent_seam(asio::any_io_executor executor, const BuiltNode& node,
                           std::shared_ptr<HostDescriber> describer) {
  // One outbox for the daemon's life, shared by every agent and the node agent's task managers.
  VORN_ASSERT(node.reporter != nullptr, "the node's builder made its status outbox");
  // Captures single members instead of node, which is only a reference and may be gone when an
  // agent is started.
  return [executor, runtime = node.runtime, reporter = node.reporter,
          assignment_sink = node.assignment_sink, describer](const AgentStart& start) {
    std::optional<std::string> socket;
    if (start.dispatcher_socket) socket = start.dispatcher_socket->string();
    dispatcher::AgentConfig config;
    config.node_id = start.node_id;
    config.managers = start.managers;
    config.local_socket = socket;
    std::shared_ptr<dispatcher::AssignmentSink> sink = assignment_sink;
    // The agent is handed a non-null sink in either case; IdleSink stands in on a node that runs
    // no tasks.
    if (!sink) sink = std::make_shared<dispatcher::IdleSink>();
    // config already has its own copy of the socket path, so the original can be moved into the
    // channels here.
    NodeAgent agent(std::move(config), std::move(sink),
                    AgentChannels(start.channels, std::move(socket)),
                    std::make_shared<TaskDbRecords>(runtime->task_db), reporter,
                    std::make_shared<HostDescription>(describer));
    // Subscribe first: the next line moves the agent into its run coroutine, after which this
    // object must not be used.
    AgentStarted started{{}, agent.subscribe()};
    started.handles.push_back(spawn<void>(executor, NodeAgent::run(std::move(agent), start.token)));
    return started;
  };
}

}  // namespace vorn::daemon
