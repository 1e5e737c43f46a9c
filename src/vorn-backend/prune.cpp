// The prunes: stopped standalone containers (one transaction through the leader), unclaimed
// volumes of this node, unused networks (one removal each), and the image collection behind its
// seam.
#include <fmt/format.h>

#include <map>
#include <set>

#include "vorn-backend/containers.hpp"
#include "vorn-backend/daemon_backend.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/prune_images.hpp"

namespace vorn::backend {

using api::Backend;

namespace {

inline constexpr std::string_view kPruneTarget = image_prune::kTarget;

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

std::set<std::string> DaemonBackend::stopped_container_ids() const {
  const ManagerCore manager_now = manager();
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

Backend::Op<api::PrunedVolumes> DaemonBackend::prune_containers() const {
  const logging::Span span("prune_containers");
  const std::set<std::string> stopped = stopped_container_ids();
  if (stopped.empty()) co_return api::PrunedVolumes{};
  std::map<std::string, std::uint64_t> sizes;
  try {
    sizes = root_sizes(co_await node_->space->list_space(node_->datasets.containers),
                       node_->datasets.containers);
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
  auto removed =
      co_await propose_from_view<std::vector<std::string>>("prune stopped containers", decide);
  api::PrunedVolumes out;
  for (const auto& id : removed) {
    if (auto parsed = core::Id::parse(id)) {
      node_->execs->forget_container(*parsed);
    }
    if (const auto it = sizes.find(id); it != sizes.end()) out.space_reclaimed += it->second;
  }
  out.removed = std::move(removed);
  co_return out;
}

Backend::Op<api::PrunedVolumes> DaemonBackend::prune_volumes(bool all) const {
  const logging::Span span("prune_volumes", {{"all", all}});
  co_return co_await prune_volumes_impl(all);
}

Backend::Op<api::PrunedVolumes> DaemonBackend::prune_volumes_impl(bool all) const {
  const auto claimed = co_await volume_users(true);
  std::vector<VolumeEntry> volumes;
  try {
    volumes = co_await node_->volumes->list();
  } catch (const std::exception& e) {
    throw BackendError::internal(fmt::format("cannot list volumes: {}", e.what()));
  }
  api::PrunedVolumes out;
  for (const auto& volume : volumes) {
    if (claimed.contains(volume.name)) continue;
    // A named volume holds what its user put there on purpose: only a prune of all takes it.
    if (!all && !volume.anonymous()) continue;
    std::uint64_t bytes = 0;
    try {
      const auto rows = co_await node_->space->list_space(
          fmt::format("{}/{}", node_->volumes->root(), volume.name));
      for (const auto& row : rows) bytes += row.used;
    } catch (const std::exception&) {
      bytes = 0;
    }
    try {
      co_await node_->volumes->remove(volume.name);
    } catch (const std::exception& e) {
      VORN_WARN(kPruneTarget)
          .field("volume", volume.name)
          .field("error", logging::display(e.what()))
          .message("cannot prune this volume; leaving it alone");
      continue;
    }
    out.removed.push_back(volume.name);
    out.space_reclaimed += bytes;
  }
  co_return out;
}

Backend::Op<api::PrunedNetworks> DaemonBackend::prune_networks() const {
  const logging::Span span("prune_networks");
  co_return co_await prune_networks_impl();
}

Backend::Op<api::PrunedNetworks> DaemonBackend::prune_networks_impl() const {
  std::vector<std::pair<std::string, std::string>> candidates;
  {
    const ManagerCore manager_now = manager();
    const cluster::StoreView view = manager_now.store.view();
    for (const auto& network : view.networks()) {
      if (!network->spec.ingress) {
        candidates.emplace_back(network->id.str(), network->spec.annotations.name);
      }
    }
  }
  api::PrunedNetworks out;
  for (const auto& [id, name] : candidates) {
    try {
      co_await remove_network_impl(id);
    } catch (const BackendError& e) {
      if (e.kind() == BackendError::Kind::NotFound) continue;
      if (e.kind() != BackendError::Kind::Conflict) throw;
      VORN_DEBUG(kPruneTarget)
          .field("network", name)
          .field("reason", e.message())
          .message("network still in use; not pruned");
      continue;
    }
    out.removed.push_back(name);
  }
  co_return out;
}

Backend::Op<api::PrunedImages> DaemonBackend::prune_images(bool all) const {
  const logging::Span span("prune_images", {{"all", all}});
  const image_prune::ImagePrune pruner(image_prune::cluster_image_claims(*this), node_->images,
                                       node_->layers, clock_);
  co_return co_await pruner.prune_images_impl(all);
}

}  // namespace vorn::backend
