/*
 * Decides whether a published port is free by scanning a store view, and words the refusal when it
 * is not. Ports are compared by number and protocol together. Two lookups do the work: one goes
 * through the services for routing-mesh ports, the other through the live tasks for host-mode
 * ports, and each returns the text naming the first holder it meets, or nothing. The service check
 * and the container start check combine them with different exclusions, so that a workload does
 * not collide with itself. Nothing is reserved here: the answer holds for the view passed in.
 */
#include "vorn-backend/port_holders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "vorn-orchestrator/task.hpp"

namespace vorn::backend::port_holders {

using api::BackendError;
using core::PortConfig;
using core::PublishMode;

namespace {

using Key = std::pair<std::uint16_t, core::PortProtocol>;

// "8080", or "53/udp": the engine names a port by its number.
std::string port_text(const Key& key) {
  if (key.second == core::PortProtocol::Tcp) return std::to_string(key.first);
  return fmt::format("{}/{}", key.first, core::to_string(key.second));
}

// All three must match: 53/udp held in host mode answers neither for 53/tcp nor for 53/udp on the
// mesh.
bool holds(const std::vector<PortConfig>& ports, const Key& key, PublishMode mode) {
  return std::any_of(ports.begin(), ports.end(), [&](const PortConfig& p) {
    return p.publish_mode == mode && p.published_port == key.first && p.protocol == key.second;
  });
}

// A task that was started and has not ended: a created container holds no port until it starts.
bool live(const core::Task& task) {
  // Both halves are needed. A task that ended on its own may still be desired Running, and one
  // whose desired state is only Ready has not been told to start.
  return !core::is_terminal(task.status.state) &&
         (task.desired_state == core::DesiredState::Running ||
          task.desired_state == core::DesiredState::Complete);
}

// A container is named by its task id. A service's task is named by the service id, falling back
// to the task id when it has no service.
std::string task_holder(const core::Task& task) {
  if (orchestrator::is_container_task(task)) {
    return fmt::format("container '{}' ({})", task.service_annotations.name, task.id);
  }
  return fmt::format("service '{}' ({})", task.service_annotations.name,
                     task.service_id ? task.service_id->str() : task.id.str());
}

std::string service_holder(const core::Service& service) {
  return fmt::format("service '{}' ({})", service.spec.annotations.name, service.id);
}

// Shared by check_service and ingress_port_taken, so a port found taken early and one lost at
// commit read the same.
std::string ingress_taken_text(const Key& key, const std::string& holder) {
  return fmt::format("port '{}' is already in use by {} as an ingress port", port_text(key),
                     holder);
}

// The service other than `except` that holds `key` for the routing mesh: in its stored endpoint
// (a port the allocator chose included) or in its spec (a port asked for, not yet allocated).
std::optional<std::string> ingress_holder(const cluster::StoreView& view, const Key& key,
                                          const std::optional<core::Id>& except) {
  for (const auto& service : view.services()) {
    // An update would otherwise be refused for the ports its own stored service already holds.
    if (except && service->id == *except) continue;
    const bool stored =
        service->endpoint && holds(service->endpoint->ports, key, PublishMode::Ingress);
    const bool asked =
        service->spec.endpoint && holds(service->spec.endpoint->ports, key, PublishMode::Ingress);
    if (stored || asked) return service_holder(*service);
  }
  return std::nullopt;
}

// A live task that holds `key` in host mode, on `node` when one is given; tasks of the service
// `except_service` and the task `except_task` do not count.
std::optional<std::string> host_holder(const cluster::StoreView& view, const Key& key,
                                       const std::optional<core::Id>& node,
                                       const std::optional<core::Id>& except_service,
                                       const std::optional<core::Id>& except_task) {
  for (const auto& task : view.tasks()) {
    if (!live(*task) || !task->endpoint || !holds(task->endpoint->ports, key, PublishMode::Host))
      continue;
    if (except_task && task->id == *except_task) continue;
    // The first test is not redundant: two empty optionals compare equal, so without it a task
    // with no service would be skipped whenever no exclusion was given.
    if (except_service && task->service_id == except_service) continue;
    // With a node given, a task not yet placed does not match it and is passed over; with none
    // given, a holder on any node counts.
    if (node && task->node_id != node) continue;
    return task_holder(*task);
  }
  return std::nullopt;
}

// The node a container runs on: where it was placed, else the node its engine pinned it to.
std::optional<core::Id> container_node(const core::Task& task) {
  if (task.node_id) return task.node_id;
  constexpr std::string_view kPinned = "node.id==";
  for (const auto& constraint : task.spec.placement.constraints) {
    // Only this exact spelling, without spaces, is recognised. The id is validated before
    // Id::checked sees it, and a malformed one just moves the search to the next constraint.
    if (constraint.starts_with(kPinned)) {
      const std::string id = constraint.substr(kPinned.size());
      if (core::is_valid_id(id)) return core::Id::checked(id);
    }
  }
  return std::nullopt;
}

}  // namespace

void check_service(const cluster::StoreView& view, const core::ServiceSpec& spec,
                   const std::optional<core::Id>& self) {
  if (!spec.endpoint) return;
  std::set<Key> seen;
  for (const PortConfig& port : spec.endpoint->ports) {
    // Zero means no particular number was asked for, so several such entries may stand in one spec
    // without being duplicates.
    if (port.published_port == 0) continue;
    const Key key{port.published_port, port.protocol};
    // The key leaves out the publish mode: 9000 on the mesh and 9000 in host mode clash, while
    // 9000/tcp and 9000/udp do not.
    if (!seen.insert(key).second) {
      throw BackendError::invalid(
          fmt::format("duplicate published ports provided: {} is listed twice", port_text(key)));
    }
    // Asked for both modes, because a mesh port is taken on every node and so blocks a host-mode
    // port too.
    if (auto holder = ingress_holder(view, key, self)) {
      throw BackendError::conflict(ingress_taken_text(key, *holder));
    }
    // Two host-mode ports may share a number on different nodes, and a service spec does not say
    // where its tasks will land, so that pair is not judged here.
    if (port.publish_mode != PublishMode::Ingress) continue;
    if (auto holder = host_holder(view, key, std::nullopt, self, std::nullopt)) {
      throw BackendError::conflict(
          fmt::format("port '{}' is already in use by {} as a host port", port_text(key), *holder));
    }
  }
}

BackendError ingress_port_taken(const cluster::StoreView& view, std::uint16_t port,
                                core::PortProtocol protocol, const core::Id& holder) {
  // The holder may be absent from this view; the message then gives its bare id.
  const auto service = view.service(holder);
  const std::string named = service ? service_holder(*service) : fmt::format("service {}", holder);
  return BackendError::conflict(ingress_taken_text(Key{port, protocol}, named));
}

void check_container_start(const cluster::StoreView& view, const core::Task& task,
                           const std::vector<PortConfig>& ports) {
  const std::optional<core::Id> node = container_node(task);
  for (const PortConfig& port : ports) {
    if (port.publish_mode != PublishMode::Host || port.published_port == 0) continue;
    const Key key{port.published_port, port.protocol};
    std::optional<std::string> holder = ingress_holder(view, key, task.service_id);
    if (holder) {
      *holder += " as an ingress port";
    } else if (node) {
      // Only the starting task itself is excluded, so another live task of the same service on
      // this node still counts. When the node is unknown this lookup is skipped and only the mesh
      // is consulted.
      holder = host_holder(view, key, node, std::nullopt, task.id);
    }
    if (holder) {
      throw BackendError::conflict(fmt::format(
          "Bind for 0.0.0.0:{} failed: port is already allocated to {}", port_text(key), *holder));
    }
  }
}

}  // namespace vorn::backend::port_holders
