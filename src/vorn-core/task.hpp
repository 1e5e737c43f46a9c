// Task records: the store object of one run of one container, and its specification (also a
// service's task template).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/cbor_time.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/container.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/placement.hpp"
#include "vorn-core/task_state.hpp"

namespace vorn::core {

// The two parts are independent: either may be absent, and absent differs from a present Resources
// with default values when records are compared.
struct ResourceRequirements {
  std::optional<Resources> limits;
  std::optional<Resources> reservations;
  bool operator==(const ResourceRequirements&) const = default;
};
// The quoted names are the keys of the encoded map, in the order listed here. Renaming a C++
// member is harmless as long as the string stays; changing a string changes the encoded form.
constexpr auto fields(rec::tag<ResourceRequirements>) {
  using T = ResourceRequirements;
  return rec::record("ResourceRequirements", rec::field("limits", &T::limits),
                     rec::field("reservations", &T::reservations));
}

enum class RestartCondition { None, OnFailure, Any };
// The middle column is the text an encoded condition is written as and read from, so OnFailure
// travels as "on-failure". The enumerators' numeric values do not appear in the encoding.
constexpr auto enum_table(rec::tag<RestartCondition>) {
  return rec::enum_names<RestartCondition>(
      "RestartCondition", {{RestartCondition::None, "none", "None"},
                           {RestartCondition::OnFailure, "on-failure", "OnFailure"},
                           {RestartCondition::Any, "any", "Any"}});
}

// A default policy restarts on any exit, with no limit on attempts and no window.
struct RestartPolicy {
  RestartCondition condition = RestartCondition::Any;
  Duration delay;
  std::uint64_t max_attempts = 0;  // 0: no limit
  Duration window;                 // zero: every earlier restart counts
  bool operator==(const RestartPolicy&) const = default;
};
constexpr auto fields(rec::tag<RestartPolicy>) {
  using T = RestartPolicy;
  return rec::record("RestartPolicy", rec::field("condition", &T::condition),
                     rec::field("delay", &T::delay), rec::field("max_attempts", &T::max_attempts),
                     rec::field("window", &T::window));
}

// A network as the specification asks for it, named by free text; NetworkAttachment is the
// counterpart on the task itself, which holds a network's id and concrete addresses.
struct NetworkAttachmentConfig {
  std::string target;
  std::vector<std::string> aliases;
  bool operator==(const NetworkAttachmentConfig&) const = default;
};
constexpr auto fields(rec::tag<NetworkAttachmentConfig>) {
  using T = NetworkAttachmentConfig;
  return rec::record("NetworkAttachmentConfig", rec::field("target", &T::target),
                     rec::field("aliases", &T::aliases));
}

struct NetworkAttachment {
  Id network_id;
  // Address and prefix length together as text; the type itself does not check the form.
  std::vector<std::string> addresses;  // "10.0.1.5/24"
  std::vector<std::string> aliases;
  bool operator==(const NetworkAttachment&) const = default;
};
constexpr auto fields(rec::tag<NetworkAttachment>) {
  using T = NetworkAttachment;
  return rec::record("NetworkAttachment", rec::field("network_id", &T::network_id),
                     rec::field("addresses", &T::addresses), rec::field("aliases", &T::aliases));
}

// The part of a task that a service's template shares. A new member needs an entry in the field
// table below, and the static_assert on six entries in task.cpp then has to change too. A member
// left out of the table would still count in operator== but be lost in encoding, and the assertion
// would not notice, since it counts table entries and not members.
struct TaskSpec {
  ContainerSpec container;
  ResourceRequirements resources;
  RestartPolicy restart;
  Placement placement;
  std::vector<NetworkAttachmentConfig> networks;
  // Takes part in operator==, so two specifications that differ in nothing but this number compare
  // unequal.
  std::uint64_t force_update = 0;
  bool operator==(const TaskSpec&) const = default;
};
constexpr auto fields(rec::tag<TaskSpec>) {
  using T = TaskSpec;
  return rec::record("TaskSpec", rec::field("container", &T::container),
                     rec::field("resources", &T::resources), rec::field("restart", &T::restart),
                     rec::field("placement", &T::placement), rec::field("networks", &T::networks),
                     rec::field("force_update", &T::force_update));
}

// The task-template writer: appends `key` and then the task template as one value to an
// enclosing record map, always all 6 entries of the template and all 22 of its container map.
// The Task writer writes its template under "spec", the ServiceSpec writer under "task"; both
// go through the same field tables, so the bytes are the same as this writer's.
void write_task_template(cbor::Writer& w, std::string_view key, const TaskSpec& spec);

// One store object: the specification asked for, next to what has become of it. The desired state
// and the reached state are separate fields, desired_state and status.state; as_task_state() puts
// them on one scale for comparison.
struct Task {
  Id id;
  Meta meta;
  TaskSpec spec;
  std::optional<std::uint64_t> spec_version;
  // Absent for a task without a service; the template context then gets an empty service id.
  std::optional<Id> service_id;
  std::uint64_t slot = 0;
  // Absent while no node is set, which gives templates an empty node id.
  std::optional<Id> node_id;
  Annotations annotations;
  // The service's name and labels as held on the task, so context_of() can fill a template context
  // from the task without looking up the service.
  Annotations service_annotations;
  TaskStatus status;
  // Starts at the lowest desired state, which leaves room to raise it.
  DesiredState desired_state = DesiredState::Ready;
  std::vector<NetworkAttachment> networks;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint64_t> job_iteration;
  bool operator==(const Task&) const = default;
};
constexpr auto fields(rec::tag<Task>) {
  using T = Task;
  return rec::record(
      "Task", rec::field("id", &T::id), rec::field("meta", &T::meta), rec::field("spec", &T::spec),
      rec::field("spec_version", &T::spec_version), rec::field("service_id", &T::service_id),
      rec::field("slot", &T::slot), rec::field("node_id", &T::node_id),
      rec::field("annotations", &T::annotations),
      rec::field("service_annotations", &T::service_annotations), rec::field("status", &T::status),
      rec::field("desired_state", &T::desired_state), rec::field("networks", &T::networks),
      rec::field("endpoint", &T::endpoint), rec::field("job_iteration", &T::job_iteration));
}

}  // namespace vorn::core

// These names match the VORN_CBOR_INSTANTIATE lines in task.cpp one for one; keep both lists in
// step.
VORN_CBOR_EXTERN(vorn::core::ResourceRequirements);
VORN_CBOR_EXTERN(vorn::core::RestartPolicy);
VORN_CBOR_EXTERN(vorn::core::NetworkAttachmentConfig);
VORN_CBOR_EXTERN(vorn::core::NetworkAttachment);
VORN_CBOR_EXTERN(vorn::core::TaskSpec);
VORN_CBOR_EXTERN(vorn::core::Task);
