// The container and image counts of the system information answer.
#include <fmt/format.h>

#include "vorn-backend/daemon_backend.hpp"
#include "vorn-backend/names.hpp"

namespace vorn::backend {

using api::Backend;

Backend::Op<api::Counts> DaemonBackend::system_counts() const {
  api::Counts counts;
  if (node_->images) {
    try {
      const auto images = co_await node_->images->list();
      counts.images = static_cast<std::int64_t>(images.size());
    } catch (const std::exception& e) {
      VORN_WARN(kTarget).field("error", logging::display(e.what())).message("cannot count images");
      counts.images = 0;
    }
  }
  const auto core = cluster();
  std::vector<core::TaskState> states;
  if (core->manager) {
    const cluster::StoreView view = core->manager->store.view();
    for (const auto& [service, task] : names::visible_containers(view)) {
      states.push_back(task->status.state);
    }
  } else {
    for (const auto& task : co_await local_tasks()) states.push_back(task.status.state);
  }
  std::int64_t running = 0;
  for (const auto state : states) {
    if (state == core::TaskState::Starting || state == core::TaskState::Running) ++running;
  }
  counts.containers = static_cast<std::int64_t>(states.size());
  counts.containers_running = running;
  counts.containers_paused = 0;
  counts.containers_stopped = counts.containers - running;
  co_return counts;
}

}  // namespace vorn::backend
