// Small node and task records for the scheduler's tests and benchmarks.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-core/task.hpp"
#include "vorn-sched/node_info.hpp"

namespace vorn::sched::testing {

// A valid id that ends with the number, so that ids sort as their numbers do.
inline core::Id numbered_id(char prefix, std::uint64_t n) {
  // Pads the number with zeros on the left to 24 characters, so numbered_id('s', 1) is 's', 23
  // zeros and '1'. The largest 64-bit number has 20 digits and so fits, which keeps ids of one
  // prefix equally long. Without the padding, 10 would sort before 9 as text.
  return core::Id::checked(fmt::format("{}{:0>24}", prefix, n));
}

// The service of most test tasks.
inline const core::Id kService = numbered_id('s', 1);

inline Timestamp at_seconds(std::int64_t seconds) { return Timestamp{seconds, 0}; }

// The defaults describe a ready, active node, so a test sets just the fields it is about. With
// described false, the resources, engine labels, platform, hostname and racct_enabled given here
// are ignored.
struct NodeShape {
  // The LL suffix makes the shift 64 bits wide: 8 << 30 is 8,589,934,592, which a 32-bit int
  // cannot hold.
  core::Resources resources{4'000'000'000, 8LL << 30};
  core::NodeState state = core::NodeState::Ready;
  core::Availability availability = core::Availability::Active;
  core::Labels labels = {};
  core::Labels engine_labels = {};
  core::Platform platform{"freebsd", "amd64"};
  std::string hostname = "host";
  bool described = true;
  bool racct_enabled = true;
};

inline NodeRef make_node(const core::Id& id, const NodeShape& shape = {}) {
  auto node = std::make_shared<core::Node>();
  node->id = id;
  node->spec.labels = shape.labels;
  node->spec.availability = shape.availability;
  node->status.state = shape.state;
  // Otherwise node->description keeps its default value, so a test can present a node whose
  // labels, availability and state are set but nothing more.
  if (shape.described) {
    core::NodeDescription d;
    d.hostname = shape.hostname;
    d.platform = shape.platform;
    d.resources = shape.resources;
    d.engine.labels = shape.engine_labels;
    d.racct_enabled = shape.racct_enabled;
    node->description = d;
  }
  return node;
}

inline core::PortConfig host_port(std::uint16_t published,
                                  core::PortProtocol protocol = core::PortProtocol::Tcp) {
  return core::PortConfig{"p", protocol, 80, published, core::PublishMode::Host};
}

struct TaskShape {
  std::optional<core::Id> service_id = std::nullopt;
  std::optional<std::uint64_t> spec_version = std::nullopt;
  core::DesiredState desired = core::DesiredState::Running;
  std::optional<core::Resources> reservations = std::nullopt;
  std::optional<core::Resources> limits = std::nullopt;
  std::vector<core::PortConfig> ports = {};
  std::vector<std::string> constraints = {};
  std::vector<core::Platform> platforms = {};
  std::uint64_t max_replicas = 0;
  std::vector<std::string> spread = {};  // spread descriptors, in order
};

// Returns a plain value that the caller may still change, whereas make_task freezes the same
// record behind a pointer to const.
inline core::Task task_record(const core::Id& id, const TaskShape& shape = {}) {
  core::Task t;
  t.id = id;
  t.service_id = shape.service_id;
  t.spec_version = shape.spec_version;
  t.desired_state = shape.desired;
  t.spec.resources.reservations = shape.reservations;
  t.spec.resources.limits = shape.limits;
  t.spec.placement.constraints = shape.constraints;
  t.spec.placement.platforms = shape.platforms;
  t.spec.placement.max_replicas = shape.max_replicas;
  for (const auto& descriptor : shape.spread) {
    t.spec.placement.preferences.push_back(
        core::PlacementPreference{core::SpreadPreference{descriptor}});
  }
  // A task without ports keeps its default endpoint instead of getting one with an empty port
  // list.
  if (!shape.ports.empty()) {
    core::Endpoint endpoint;
    endpoint.ports = shape.ports;
    t.endpoint = endpoint;
  }
  return t;
}

inline TaskRef make_task(const core::Id& id, const TaskShape& shape = {}) {
  return std::make_shared<const core::Task>(task_record(id, shape));
}

}  // namespace vorn::sched::testing
