// ContainerBackend: the container family of the engine backend. Create, start, remove and wait
// are in containers.cpp; stop and kill in containers_stop.cpp; list and inspect in
// containers_inspect.cpp; logs and exec sessions in logs_exec.cpp; the prune in
// containers_prune.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/backend_access.hpp"
#include "vorn-backend/container_index.hpp"
#include "vorn-backend/containers.hpp"

namespace vorn::backend {

class VolumeBackend;

// Points inside a container wait where tests and benchmarks step in; the daemon sets none.
struct WaitSeams {
  // Runs once the container is resolved, before the store is taken again for the watch.
  std::function<void()> before_watch;
  // Runs after every lookup of the waited task (its view already released), before the answer is
  // decided.
  std::function<boost::asio::awaitable<void>()> after_lookup;
};

class ContainerBackend final : public api::ContainerOperations {
 public:
  // A container's volumes are made, listed and removed through `volumes`.
  ContainerBackend(const BackendAccess& access, const VolumeBackend& volumes, WaitSeams wait_seams);

  VORN_CONTAINER_OPERATIONS(VORN_OVERRIDE_OPERATION)

  // The task ids of the visible standalone containers that are stopped and whose service has no
  // live visible task.
  std::set<std::string> stopped_container_ids() const;

 private:
  // Proposes a new container's service with its name claimed; the name it was created with. When
  // the store refused it, the `volumes` made for it go again before the refusal is thrown.
  Op<std::string> propose_container_service(core::Service service, bool generated_name,
                                            const std::vector<std::string>& volumes) const;
  // Removes the service of a container the orchestrator made no task for, and then the `volumes`
  // made for it; a failed removal is logged and leaves the volumes with the service.
  Op<void> roll_back_container(const core::Id& service_id, const std::vector<std::string>& volumes,
                               const logging::Span& span) const;
  // Not found when the image store holds `reference` for another platform than `platform`.
  Op<void> check_stored_platform(const image::ImageReference& reference,
                                 const core::Platform& platform) const;
  // The image store's listing; empty when it cannot be read.
  Op<std::shared_ptr<const std::vector<image::PulledImage>>> stored_images() const;
  // Stored reference text to what the container records show of its image, from a listing.
  static containers::ImageFactsMap image_facts(const std::vector<image::PulledImage>& stored);
  // This node's address plan, or none when it cannot be opened.
  Op<std::shared_ptr<const LocalIpam>> ipam() const;
  // The id `docker images` shows for the image a container names; empty when none is recorded.
  Op<std::string> image_id_of(const std::string& image) const;
  // The run defaults of the stored image a container names; none when the store holds no such
  // image or cannot be read.
  Op<std::optional<image::ImageConfig>> image_config_of(const std::string& image) const;

  // Sends a signal other than KILL to the main process of a live container of this node through
  // its agent; the container keeps running. Refused (400) for a container of another node.
  Op<void> deliver_signal(
      const std::string& reference, int number,
      const std::function<cluster::Shared<core::Task>(const cluster::StoreView&)>& live_task) const;
  // The store could not take the stop or kill of a container (`refusal`: its log cannot be
  // written, or no leader is known): a live container of this node is stopped here all the
  // same, with `signal` and, unless that was KILL, KILL after `grace`. The store learns of the
  // exit from the agent once it takes writes again. False, doing nothing, for a container that
  // runs elsewhere or is not live.
  Op<bool> stop_on_this_node(const std::string& reference, int signal,
                             std::chrono::nanoseconds grace, const BackendError& refusal) const;
  // Where the end of task `id`'s container is now: what the store shows, or, with
  // `ask_this_node`, for a task of this node, this node's own record of it when the store has not
  // heard of its end yet (or cannot be read).
  Op<containers::TaskEnd> task_end(const core::Id& id, bool ask_this_node) const;
  // Looks at the store every 100 ms, for at most `bound`, until the task's end has come as far
  // as `wanted`; how far it came (this node's own record asked last when the store never told).
  Op<containers::TaskEnd> await_end(core::Id id, std::chrono::nanoseconds bound,
                                    containers::TaskEnd wanted) const;

  const BackendAccess& access_;
  const VolumeBackend& volumes_;
  WaitSeams wait_seams_;
  ContainerListCache container_lists_;
};

}  // namespace vorn::backend
