// Nodes and services of the other modes for the loops' tests.
#pragma once

#include <cstdint>
#include <string>

#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/service.hpp"

namespace vorn::orchestrator::testutil {

// An active node in `state` with `zone` as its "zone" label, running FreeBSD on amd64.
inline core::Node cluster_node(std::uint64_t n, core::NodeState state = core::NodeState::Ready,
                               core::Availability availability = core::Availability::Active,
                               std::string zone = "a") {
  core::Node node = cluster::testutil::make_node(n, "node" + std::to_string(n));
  node.status.state = state;
  node.spec.availability = availability;
  node.spec.labels["zone"] = std::move(zone);
  node.description = core::NodeDescription{};
  node.description->hostname = "host" + std::to_string(n);
  node.description->platform = core::Platform{"freebsd", "amd64"};
  return node;
}

inline core::Service service_in_mode(std::uint64_t n, std::string name, core::ServiceMode mode) {
  core::Service service = cluster::testutil::make_service(n, std::move(name));
  service.spec.mode = std::move(mode);
  service.spec.task.container.image = "busybox";
  return service;
}

}  // namespace vorn::orchestrator::testutil
