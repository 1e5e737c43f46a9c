/*
 * Builds the list of visible containers for one state of the store, and keeps the last result so
 * that unchanged contents are not walked again. The index is keyed by the store's objects stamp;
 * the finished rows built on it are keyed by their whole set of sources. Both caches follow one
 * pattern: look under the lock, build without it, then swap the new result in. What they hand out
 * is shared and const, so a reader keeps its result after the cache has moved on.
 */
#include "vorn-backend/container_index.hpp"

#include <algorithm>
#include <numeric>

#include "vorn-backend/backend_access.hpp"
#include "vorn-backend/containers.hpp"
#include "vorn-backend/names.hpp"

namespace vorn::backend {

// The index's count and the list cache's running rows both go by this test, so the two agree.
bool is_running_state(core::TaskState state) {
  return state == core::TaskState::Starting || state == core::TaskState::Running;
}

bool is_running_container(const core::Task& task) { return is_running_state(task.status.state); }

std::shared_ptr<const ContainerIndex> make_container_index(const cluster::StoreView& view) {
  auto index = std::make_shared<ContainerIndex>();
  index->stamp = view.contents().objects_stamp();
  auto visible = names::visible_containers(view);
  index->entries.reserve(visible.size());
  for (auto& [service, task] : visible) {
    // The id and the creation time are read before `service` and `task` are moved into the entry
    // below.
    std::string shown_id = names::container_id(view, *task);
    if (is_running_container(*task)) ++index->running;
    const Timestamp created = containers::container_created(*task, service.get());
    index->entries.push_back(
        ContainerIndex::Entry{std::move(service), std::move(task), std::move(shown_id), created});
  }
  // The list order: creation time as the answer shows it, newest first, then the shown id.
  std::vector<api::Time> created;
  created.reserve(index->entries.size());
  for (const auto& entry : index->entries) {
    created.push_back(to_api_time(entry.created));
  }
  index->listed.resize(index->entries.size());
  std::iota(index->listed.begin(), index->listed.end(), std::size_t{0});
  // Sorts positions and leaves the entries in place: creation times 10, 30, 20 give `listed` = 1,
  // 2, 0.
  std::stable_sort(index->listed.begin(), index->listed.end(), [&](std::size_t a, std::size_t b) {
    if (created[a] != created[b]) return created[a] > created[b];
    return index->entries[a].shown_id < index->entries[b].shown_id;
  });
  return index;
}

std::shared_ptr<const ContainerIndex> ContainerIndexCache::of(
    const cluster::StoreView& view) const {
  const std::uint64_t stamp = view.contents().objects_stamp();
  {
    const std::lock_guard lock(mutex_);
    if (kept_ && kept_->stamp == stamp) return kept_;
  }
  // Made without the lock, so callers that miss together may each build one.
  std::shared_ptr<const ContainerIndex> made = make_container_index(view);
  // Stamps only grow: an index made from older contents does not replace a newer one. The one
  // replaced is let go outside the lock.
  std::shared_ptr<const ContainerIndex> replaced = made;
  {
    const std::lock_guard lock(mutex_);
    // With stamp 7 kept and 5 just made, 7 stays and this caller still gets the index of its own
    // view.
    if (!kept_ || kept_->stamp < stamp) std::swap(kept_, replaced);
  }
  return made;
}

api::SharedContainerList ContainerListCache::of(
    const ContainerListSources& sources, bool all,
    const std::function<std::vector<api::ContainerSummary>()>& make) const {
  std::shared_ptr<const Kept> kept;
  {
    const std::lock_guard lock(mutex_);
    kept = kept_;
  }
  // The shared pointers compare by identity, so a new object with equal contents also causes a
  // rebuild.
  if (!kept || kept->sources != sources) {
    auto every = std::make_shared<api::ContainerList>();
    every->rows = make();
    auto running = std::make_shared<api::ContainerList>();
    for (const api::ContainerSummary& row : every->rows) {
      if (is_running_state(row.state.state)) running->rows.push_back(row);
    }
    kept = std::make_shared<const Kept>(Kept{sources, std::move(every), std::move(running)});
    // The one replaced is let go outside the lock.
    std::shared_ptr<const Kept> replaced = kept;
    {
      const std::lock_guard lock(mutex_);
      // Sources have no order among them, so the list stored last stays, whichever it was made
      // from.
      std::swap(kept_, replaced);
    }
  }
  return all ? kept->all : kept->running;
}

}  // namespace vorn::backend
