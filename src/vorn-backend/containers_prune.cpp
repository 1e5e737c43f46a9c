// The prune of stopped standalone containers: one transaction through the leader. The prunes of
// the other families are beside their verbs (volumes.cpp, networks.cpp, images.cpp).
#include <fmt/format.h>

#include <map>
#include <set>

#include "vorn-backend/container_backend.hpp"
#include "vorn-backend/containers.hpp"
#include "vorn-backend/names.hpp"

namespace vorn::backend {

namespace {

using Pairs = std::vector<std::pair<cluster::Shared<core::Service>, cluster::Shared<core::Task>>>;

// The visible containers of the standalone containers' own services: a prune never removes a
// service of another kind, nor a task of one (a job that has completed, a service whose task was
// stopped).
Pairs prunable_containers(const cluster::StoreView& view) {
  Pairs pairs = names::visible_containers(view);
  std::erase_if(pairs, [](const auto& pair) { return !names::is_container_service(*pair.first); });
  return pairs;
}

// The services of the pairs that have a live task among them.
std::set<std::string> services_with_live_tasks(const Pairs& pairs) {
  std::set<std::string> live;
  for (const auto& [service, task] : pairs) {
    if (containers::is_live(*task)) live.insert(service->id.str());
  }
  return live;
}

// The sizes of the container root file systems (and their snapshots) by task id.
std::map<std::string, std::uint64_t> root_sizes(const std::vector<DatasetSpace>& rows,
                                                const std::string& containers_root) {
  std::map<std::string, std::uint64_t> out;
  const std::string prefix = containers_root + "/";
  for (const auto& row : rows) {
    if (!row.name.starts_with(prefix)) continue;
    std::string rest = row.name.substr(prefix.size());
    if (const auto at = rest.find('@'); at != std::string::npos) rest.resize(at);
    out[rest] += row.used;
  }
  return out;
}

}  // namespace

std::set<std::string> ContainerBackend::stopped_container_ids() const {
  const ManagerCore manager_now = access_.manager();
  const cluster::StoreView view = manager_now.store.view();
  const Pairs pairs = prunable_containers(view);
  const std::set<std::string> live = services_with_live_tasks(pairs);
  std::set<std::string> stopped;
  for (const auto& [service, task] : pairs) {
    if (!containers::is_live(*task) && !live.contains(service->id.str())) {
      stopped.insert(task->id.str());
    }
  }
  return stopped;
}

ContainerBackend::Op<api::PrunedVolumes> ContainerBackend::prune_containers() const {
  const logging::Span span("prune_containers");
  const std::set<std::string> stopped = stopped_container_ids();
  if (stopped.empty()) co_return api::PrunedVolumes{};
  std::map<std::string, std::uint64_t> sizes;
  try {
    sizes =
        root_sizes(co_await access_.node().space->list_space(access_.node().datasets.containers),
                   access_.node().datasets.containers);
  } catch (const std::exception&) {
    // Not measured: the prune goes on with 0 bytes.
    sizes.clear();
  }
  // Every attempt judges its own view: a pair is pruned only while its id is in the stopped set
  // and its service has no live visible task there, so a service restarted since the set was
  // taken is kept.
  const std::function<Decision<std::vector<std::string>>(const cluster::StoreView&)> decide =
      [&stopped](const cluster::StoreView& view) {
        const Pairs pairs = prunable_containers(view);
        const std::set<std::string> live = services_with_live_tasks(pairs);
        Decision<std::vector<std::string>> decision;
        std::set<std::string> seen;
        const auto now = Timestamp::now();
        for (const auto& [service, task] : pairs) {
          if (!stopped.contains(task->id.str()) || live.contains(service->id.str())) continue;
          if (task->desired_state < core::DesiredState::Remove) {
            core::Task copy = *task;
            copy.desired_state = core::DesiredState::Remove;
            copy.meta.updated_at = now;
            decision.actions.push_back(
                core::StoreAction::update(core::StoreObject{std::move(copy)}));
          }
          if (seen.insert(service->id.str()).second) {
            decision.actions.push_back(
                core::StoreAction::remove(core::ObjectKind::Service, service->id));
          }
          decision.value.push_back(task->id.str());
        }
        return decision;
      };
  auto removed = co_await access_.propose_from_view<std::vector<std::string>>(
      "prune stopped containers", decide);
  api::PrunedVolumes out;
  for (const auto& id : removed) {
    if (auto parsed = core::Id::parse(id)) {
      access_.node().execs->forget_container(*parsed);
    }
    if (const auto it = sizes.find(id); it != sizes.end()) out.space_reclaimed += it->second;
  }
  out.removed = std::move(removed);
  co_return out;
}

}  // namespace vorn::backend
