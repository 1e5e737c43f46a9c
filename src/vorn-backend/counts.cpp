// The container and image counts of the system information answer.
#include <fmt/format.h>

#include "vorn-backend/daemon_backend.hpp"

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
  std::size_t containers = 0;
  std::size_t running = 0;
  if (core->manager) {
    std::shared_ptr<const ContainerIndex> index;
    {
      const cluster::StoreView view = core->manager->store.view();
      index = container_index(view);
    }
    containers = index->entries.size();
    running = index->running;
  } else {
    for (const auto& task : co_await local_tasks()) {
      ++containers;
      if (is_running_container(task)) ++running;
    }
  }
  counts.containers = static_cast<std::int64_t>(containers);
  counts.containers_running = static_cast<std::int64_t>(running);
  counts.containers_paused = 0;
  counts.containers_stopped = counts.containers - counts.containers_running;
  co_return counts;
}

}  // namespace vorn::backend
