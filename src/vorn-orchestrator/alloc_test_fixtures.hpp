// Objects the allocator tests build their store views from.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-core/network.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"

namespace vorn::orchestrator::allocator::testutil {

// An overlay network with the id id_n(n), version 5 and the given creation second.
inline std::shared_ptr<core::Network> overlay_network(std::uint64_t n, std::string name,
                                                      std::int64_t created = 0) {
  auto network = std::make_shared<core::Network>();
  network->id = cluster::testutil::id_n(n);
  network->meta.version.value = 5;
  network->meta.created_at.seconds = created;
  network->spec.annotations.name = std::move(name);
  network->spec.driver = core::NetworkDriver::Overlay;
  return network;
}

// A service "s<n>" with the id id_n(n), version 2, created at second n; it publishes `target`/tcp
// in ingress mode (published port 0) when `target` is given.
inline std::shared_ptr<core::Service> plan_service(std::uint64_t n,
                                                   std::optional<std::uint16_t> target = {}) {
  auto service = std::make_shared<core::Service>();
  service->id = cluster::testutil::id_n(n);
  service->meta.version.value = 2;
  service->meta.created_at.seconds = static_cast<std::int64_t>(n);
  service->spec.annotations.name = "s" + std::to_string(n);
  if (target) {
    service->spec.endpoint = core::EndpointSpec{};
    service->spec.endpoint->ports.push_back(core::PortConfig{"p" + std::to_string(*target),
                                                             core::PortProtocol::Tcp, *target, 0,
                                                             core::PublishMode::Ingress});
  }
  return service;
}

// A task "t<n>" with the id id_n(n), version 3, created at second n, in state `new` wanting to
// run, asking for the networks `targets` (ids or names).
inline std::shared_ptr<core::Task> new_task(std::uint64_t n, std::vector<std::string> targets = {},
                                            std::optional<std::uint64_t> service = {}) {
  auto task = std::make_shared<core::Task>();
  task->id = cluster::testutil::id_n(n);
  task->meta.version.value = 3;
  task->meta.created_at.seconds = static_cast<std::int64_t>(n);
  task->annotations.name = "t" + std::to_string(n);
  task->status.state = core::TaskState::New;
  task->desired_state = core::DesiredState::Running;
  if (service) task->service_id = cluster::testutil::id_n(*service);
  for (auto& target : targets) task->spec.networks.push_back({std::move(target), {}});
  return task;
}

inline PlanInputs inputs(std::vector<Shared<core::Network>> networks,
                         std::vector<Shared<core::Service>> services = {},
                         std::vector<Shared<core::Task>> tasks = {},
                         std::vector<Shared<core::Node>> nodes = {},
                         Shared<core::Cluster> cluster = nullptr) {
  return PlanInputs{std::move(networks), std::move(services), std::move(tasks), std::move(nodes),
                    std::move(cluster)};
}

// The fixed clock reading and id source of the allocator tests.
inline PlanContext fixed_context(std::int64_t now = 1000, std::uint64_t first_id = 900) {
  PlanContext context;
  context.now.seconds = now;
  context.new_id = [next = first_id]() mutable { return cluster::testutil::id_n(next++); };
  return context;
}

// The object of an update or create action.
template <class T>
const T& action_object(const core::StoreAction& action) {
  if (const auto* update = std::get_if<core::StoreAction::Update>(&action.value)) {
    return std::get<T>(update->object.value);
  }
  return std::get<T>(std::get<core::StoreAction::Create>(action.value).object.value);
}

// The tasks a plan updates, by id.
inline std::map<std::string, core::Task> planned_tasks(const Plan& plan) {
  std::map<std::string, core::Task> out;
  for (const auto& action : plan.actions) {
    const auto* update = std::get_if<core::StoreAction::Update>(&action.value);
    if (update == nullptr) continue;
    if (const auto* task = std::get_if<core::Task>(&update->object.value)) {
      out.emplace(task->id.str(), *task);
    }
  }
  return out;
}

}  // namespace vorn::orchestrator::allocator::testutil
