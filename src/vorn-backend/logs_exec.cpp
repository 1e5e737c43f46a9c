// Container logs and exec: both act on this node only. A task that runs on another node keeps
// its log files there and can only exec there, so such a request is refused with where it runs.
#include <fmt/format.h>

#include <chrono>

#include "vorn-backend/container_backend.hpp"
#include "vorn-backend/containers.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/node_parts.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/state_layout.hpp"

namespace vorn::backend {

namespace {

// The node's spec name, else its host name, else its id.
std::string node_display(const cluster::StoreView& view, const core::Id& node_id) {
  const auto node = view.node(node_id);
  if (!node) return node_id.str();
  if (node->spec.name && !node->spec.name->empty()) return *node->spec.name;
  if (node->description && !node->description->hostname.empty()) {
    return node->description->hostname;
  }
  return node_id.str();
}

// Refuses a task that runs on another node than `this_node`.
void refuse_remote(const cluster::StoreView& view, const core::Task& task,
                   const std::string& this_node, std::string_view what) {
  if (!task.node_id || task.node_id->str() == this_node) return;
  throw BackendError::conflict(fmt::format("container {} runs on node {}: {}",
                                           containers::display_name(task),
                                           node_display(view, *task.node_id), what));
}

// How long an exec waits for a starting container to run, and how often it looks.
constexpr auto kExecStartWait = std::chrono::seconds(5);
constexpr auto kExecStartPoll = std::chrono::milliseconds(5);

constexpr std::string_view kLogsElsewhere = "its logs are kept there";
constexpr std::string_view kExecElsewhere = "exec runs only on that node";

std::string tail_text(const std::optional<std::uint64_t>& tail) {
  return text_or_none(tail, [](std::uint64_t n) { return std::to_string(n); });
}

}  // namespace

ContainerBackend::Op<AsyncStream<api::LogFrame>> ContainerBackend::container_logs(
    std::string_view container, api::LogOptions options) const {
  const std::string reference(container);
  const logging::Span span("container_logs", {{"container", reference},
                                              {"follow", options.follow},
                                              {"tail", logging::display(tail_text(options.tail))}});
  const auto cluster_now = access_.cluster();
  core::Id task_id;
  std::function<bool()> probe;
  if (cluster_now->manager) {
    {
      const cluster::StoreView view = cluster_now->manager->store.view();
      const auto task = names::resolve_task(view, reference);
      refuse_remote(view, *task, cluster_now->node_id, kLogsElsewhere);
      task_id = task->id;
    }
    probe = [store = access_.store(), task_id]() {
      const cluster::StoreView view = store.view();
      const auto task = view.task(task_id);
      return !task || core::is_terminal(task->status.state);
    };
  } else {
    const core::Task task = co_await access_.local_task(reference);
    task_id = task.id;
    probe = [db = access_.task_db(), task_id]() {
      const auto record = db->record_blocking(task_id);
      return !record || core::is_terminal(record->status.state);
    };
  }
  co_return to_api(
      access_.node().logs->stream(access_.node().executor->log_dir(task_id), to_node(options),
                                  std::make_shared<const std::function<bool()>>(std::move(probe))));
}

ContainerBackend::Op<api::ExecId> ContainerBackend::create_exec(std::string_view container,
                                                                api::ExecConfig config) const {
  const std::string reference(container);
  const logging::Span span("create_exec", {{"container", reference}});
  const auto cluster_now = access_.cluster();
  const auto look = [&](const std::string& name) -> boost::asio::awaitable<core::Task> {
    if (cluster_now->manager) {
      const cluster::StoreView view = cluster_now->manager->store.view();
      core::Task found = *names::resolve_task(view, name);
      refuse_remote(view, found, cluster_now->node_id, kExecElsewhere);
      co_return found;
    }
    co_return co_await access_.local_task(name);
  };
  core::Task task = co_await look(reference);
  // A container whose start is under way is already shown running; its exec waits for the
  // node's report that the process runs, which follows within milliseconds.
  const auto deadline = access_.clock()->now() + kExecStartWait;
  while (task.status.state == core::TaskState::Starting && access_.clock()->now() < deadline) {
    co_await access_.clock()->sleep(kExecStartPoll);
    task = co_await look(task.id.str());
  }
  if (task.status.state != core::TaskState::Running) {
    throw BackendError::conflict(fmt::format("Container {} is not running", task.id.str()));
  }
  try {
    co_return api::ExecId{access_.node().execs->create(task, to_node(std::move(config)))};
  } catch (const node::ExecError& e) {
    throw to_api(e);
  }
}

ContainerBackend::Op<api::ExecStream> ContainerBackend::start_exec(std::string_view exec) const {
  const std::string id(exec);
  const logging::Span span("start_exec", {{"exec", id}});
  try {
    co_return to_api(co_await access_.node().execs->start(
        id, core::StateLayout(access_.node().state_dir).scratch()));
  } catch (const node::ExecError& e) {
    throw to_api(e);
  }
}

ContainerBackend::Op<api::ExecInspect> ContainerBackend::inspect_exec(std::string_view exec) const {
  try {
    co_return to_api(access_.node().execs->inspect(exec));
  } catch (const node::ExecError& e) {
    throw to_api(e);
  }
}

}  // namespace vorn::backend
