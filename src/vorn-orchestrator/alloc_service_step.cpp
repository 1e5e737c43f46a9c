// The service step of an allocation pass: published ports of the stored endpoints first, then
// each service's endpoint resolved from its spec.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vorn-base/log/log.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"

namespace vorn::orchestrator::allocator {

namespace ae = alloc_errors;
using core::PortConfig;
using core::PublishMode;

namespace {

std::set<std::pair<std::uint16_t, core::PortProtocol>> published_set(
    const std::optional<core::Endpoint>& endpoint) {
  std::set<std::pair<std::uint16_t, core::PortProtocol>> out;
  if (!endpoint) return out;
  for (const PortConfig& port : endpoint->ports) {
    if (port.publish_mode == PublishMode::Ingress && port.published_port != 0) {
      out.emplace(port.published_port, port.protocol);
    }
  }
  return out;
}

bool endpoint_settled(const core::Service& service, const std::optional<core::Endpoint>& wanted) {
  const auto& spec = service.spec.endpoint;
  if (!wanted) return !spec || spec->ports.empty();
  if (!spec || wanted->spec.ports != spec->ports) return false;
  return std::all_of(spec->ports.begin(), spec->ports.end(), [&](const PortConfig& requested) {
    if (requested.publish_mode != PublishMode::Ingress) return true;
    return std::any_of(wanted->ports.begin(), wanted->ports.end(), [&](const PortConfig& got) {
      return got.name == requested.name && got.protocol == requested.protocol &&
             got.target_port == requested.target_port && got.publish_mode == PublishMode::Ingress &&
             got.published_port != 0;
    });
  });
}

std::string port_texts(const std::optional<core::Endpoint>& endpoint) {
  std::string out;
  if (!endpoint) return out;
  for (const PortConfig& port : endpoint->ports) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}:{}/{}", port.published_port, port.target_port,
                       core::to_string(port.protocol));
  }
  return out;
}

AllocError service_port_error(const core::Service& service, const ServicePortError& error) {
  const std::string& name = service.spec.annotations.name;
  switch (error.kind) {
    case ServicePortError::Kind::Duplicate:
      return ae::DuplicatePort{name, service.id, error.port, error.protocol};
    case ServicePortError::Kind::InUse:
      return ae::PortInUse{error.port, error.protocol, name, service.id,
                           core::Id::checked(error.holder)};
    case ServicePortError::Kind::Exhausted:
      break;
  }
  return ae::IngressPortsExhausted{error.protocol, kFirstDynamicPort, kLastDynamicPort, name,
                                   service.id};
}

}  // namespace

void Pass::claim_endpoints(const std::vector<Shared<core::Service>>& services) {
  for (const auto& service : services) {
    if (!service->endpoint) continue;
    for (const auto& refused : ports.claim_endpoint(service->id.str(), *service->endpoint)) {
      if (refused.error.kind != SpaceError::Kind::Held) continue;
      fail(core::ObjectKind::Service, service->id.str(), service->spec.annotations.name,
           service->meta.version.value,
           ae::PortInUse{refused.port.published_port, refused.port.protocol,
                         service->spec.annotations.name, service->id,
                         core::Id::checked(refused.error.holder)});
    }
  }
}

void Pass::hold_host_ports(const std::vector<Shared<core::Task>>& tasks) {
  for (const auto& task : tasks) {
    // Started and not ended: a created container holds no port until it starts.
    const bool started = task->desired_state == core::DesiredState::Running ||
                         task->desired_state == core::DesiredState::Complete;
    if (!task->service_id || !task->endpoint || core::is_terminal(task->status.state) || !started)
      continue;
    for (const PortConfig& port : task->endpoint->ports) {
      if (port.publish_mode != PublishMode::Host || port.published_port == 0) continue;
      (void)ports.of(port.protocol).claim(port.published_port, task->service_id->str());
    }
  }
}

std::optional<core::Endpoint> Pass::wanted_endpoint(const core::Service& service) {
  const std::string& id = service.id.str();
  const auto d = deferred.find(id);
  if (failed.contains(id) || (d != deferred.end() && d->second == service.meta.version.value)) {
    return service.endpoint;
  }
  if (!service.spec.endpoint) return std::nullopt;
  auto resolved = ports.allocate_service(id, service.spec.endpoint->ports,
                                         service.endpoint ? &*service.endpoint : nullptr);
  if (!resolved) {
    fail(core::ObjectKind::Service, id, service.spec.annotations.name, service.meta.version.value,
         service_port_error(service, resolved.error()));
    return service.endpoint;
  }
  return core::Endpoint{*service.spec.endpoint, std::move(*resolved)};
}

void Pass::allocate_services(const std::vector<Shared<core::Service>>& services,
                             const PlanContext& context) {
  for (const auto& shared : services) {
    const core::Service& service = *shared;
    std::optional<core::Endpoint> wanted = wanted_endpoint(service);
    if (!endpoint_settled(service, wanted)) unsettled_endpoints.insert(service.id.str());
    if (wanted != service.endpoint) {
      const auto kept = published_set(wanted);
      const auto stored = published_set(service.endpoint);
      // A port given up may be what another service is waiting for.
      if (!std::includes(kept.begin(), kept.end(), stored.begin(), stored.end())) again = true;
      VORN_INFO(kPlanTarget)
          .in(span)
          .field("service_id", service.id.str())
          .field("service", service.spec.annotations.name)
          .field("ports", port_texts(wanted))
          .message("service endpoint allocated");
      core::Service updated = service;
      updated.endpoint = wanted;
      updated.meta.updated_at = context.now;
      actions.push_back(core::StoreAction::update(core::StoreObject{std::move(updated)}));
    }
    endpoints.insert_or_assign(service.id.str(), std::move(wanted));
  }
}

}  // namespace vorn::orchestrator::allocator
