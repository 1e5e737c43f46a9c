// The container and image counts of the system information answer, and the swarm status read
// with them.
#include <fmt/format.h>

#include "vorn-backend/images.hpp"
#include "vorn-backend/swarm_backend.hpp"
#include "vorn-backend/system_backend.hpp"

namespace vorn::backend {

namespace {

// Stopped is what remains after running, so 5 containers with 2 running give 3 stopped, and one
// not yet started counts as stopped too. `running` must not exceed `containers`, or the signed
// result goes negative.
api::Counts container_counts(std::size_t containers, std::size_t running) {
  api::Counts counts;
  counts.containers = static_cast<std::int64_t>(containers);
  counts.containers_running = static_cast<std::int64_t>(running);
  counts.containers_paused = 0;
  counts.containers_stopped = counts.containers - counts.containers_running;
  return counts;
}

}  // namespace

// A listing that throws is logged and answered as 0, so the container counts and swarm status are
// still answered; the caller cannot tell this 0 from a node with no images.
SystemBackend::Op<std::int64_t> SystemBackend::image_count() const {
  try {
    // Images, not their names: an image tagged twice counts once.
    const auto images = co_await access_.node().images->list();
    co_return static_cast<std::int64_t>(images::group_by_image(images).size());
  } catch (const std::exception& e) {
    VORN_WARN(kTarget).field("error", logging::display(e.what())).message("cannot count images");
  }
  co_return 0;
}

// Stands in for the store's index on a node with no manager, and counts this node's tasks only.
SystemBackend::Op<api::Counts> SystemBackend::local_container_counts() const {
  std::size_t containers = 0;
  std::size_t running = 0;
  for (const auto& task : co_await access_.local_tasks()) {
    ++containers;
    if (is_running_container(task)) ++running;
  }
  co_return container_counts(containers, running);
}

SystemBackend::Op<api::Counts> SystemBackend::system_counts() const {
  // Awaited before the cluster is read, so on a manager nothing suspends between reading the
  // cluster and taking its view.
  const std::int64_t images = co_await image_count();
  const auto cluster_now = access_.cluster();
  api::Counts counts;
  if (cluster_now->manager) {
    // Declared outside the block so that the index outlives the view, which is released before the
    // counting.
    std::shared_ptr<const ContainerIndex> index;
    {
      const cluster::StoreView view = cluster_now->manager->store.view();
      index = access_.container_index(view);
    }
    counts = container_counts(index->entries.size(), index->running);
  } else {
    counts = co_await local_container_counts();
  }
  // Set last, because either branch assigns a whole new Counts and would overwrite it.
  counts.images = images;
  co_return counts;
}

SystemBackend::Op<api::SystemSummary> SystemBackend::system_summary() const {
  const std::int64_t images = co_await image_count();
  const auto cluster_now = access_.cluster();
  api::SystemSummary summary;
  if (cluster_now->manager) {
    // The counts and the nodes from one view: the answer shows one state of the store.
    std::shared_ptr<const ContainerIndex> index;
    {
      const cluster::StoreView view = cluster_now->manager->store.view();
      index = access_.container_index(view);
      summary.swarm = swarm_.swarm_status_of(*cluster_now, &view);
    }
    summary.counts = container_counts(index->entries.size(), index->running);
  } else {
    summary.counts = co_await local_container_counts();
    // Uses the cluster read before the wait above, so the status matches the branch taken; with no
    // manager there is no view to pass.
    summary.swarm = swarm_.swarm_status_of(*cluster_now, nullptr);
  }
  summary.counts.images = images;
  co_return summary;
}

}  // namespace vorn::backend
