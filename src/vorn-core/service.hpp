// Service records: specification, mode, update policies, update status and the service object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/cbor_time.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"
#include "vorn-core/task.hpp"

namespace vorn::core {

// How many tasks of a service run and where. Written as the text "global" / "global_job", or as
// a one-entry map {"replicated": {"replicas": n}} / {"replicated_job": {...}}.
struct ReplicatedMode {
  std::uint64_t replicas = 0;
  bool operator==(const ReplicatedMode&) const = default;
};
struct GlobalMode {
  bool operator==(const GlobalMode&) const = default;
};
struct ReplicatedJobMode {
  // Unset and 0 are different values here: comparison tells an empty optional from one holding 0,
  // so passing 0 is not the same as leaving the limit out.
  std::optional<std::uint64_t> max_concurrent;
  std::optional<std::uint64_t> total_completions;
  bool operator==(const ReplicatedJobMode&) const = default;
};
struct GlobalJobMode {
  bool operator==(const GlobalJobMode&) const = default;
};

// Holds exactly one of the four modes. Replicated is the first alternative, so a default-built
// ServiceMode, and with it a default ServiceSpec, is Replicated with 0 replicas; moving another
// type to the front would change that default.
struct ServiceMode {
  using Replicated = ReplicatedMode;
  using Global = GlobalMode;
  using ReplicatedJob = ReplicatedJobMode;
  using GlobalJob = GlobalJobMode;

  std::variant<Replicated, Global, ReplicatedJob, GlobalJob> value;

  static ServiceMode replicated(std::uint64_t replicas) { return {Replicated{replicas}}; }
  static ServiceMode global() { return {Global{}}; }
  static ServiceMode replicated_job(std::optional<std::uint64_t> max_concurrent,
                                    std::optional<std::uint64_t> total_completions) {
    return {ReplicatedJob{max_concurrent, total_completions}};
  }
  static ServiceMode global_job() { return {GlobalJob{}}; }

  // The held alternative is compared before its contents: replicated(0) and global() differ, while
  // two global() values are equal because GlobalMode has no members.
  bool operator==(const ServiceMode&) const = default;
};
// Only the two modes with members have a field table. The quoted names are the keys of the encoded
// map, so {"replicas": 3} belongs to a Replicated with replicas set to 3; renaming a string
// changes the encoding, renaming a member does not.
constexpr auto fields(rec::tag<ServiceMode::Replicated>) {
  using T = ServiceMode::Replicated;
  return rec::record("Replicated", rec::field("replicas", &T::replicas));
}
constexpr auto fields(rec::tag<ServiceMode::ReplicatedJob>) {
  using T = ServiceMode::ReplicatedJob;
  return rec::record("ReplicatedJob", rec::field("max_concurrent", &T::max_concurrent),
                     rec::field("total_completions", &T::total_completions));
}

enum class FailureAction { Pause, Continue, Rollback };
// Each row pairs an enumerator with its encoded text and its debug name: Pause is written as
// "pause" and shown as "Pause". A new enumerator needs its own row here.
constexpr auto enum_table(rec::tag<FailureAction>) {
  return rec::enum_names<FailureAction>("FailureAction",
                                        {{FailureAction::Pause, "pause", "Pause"},
                                         {FailureAction::Continue, "continue", "Continue"},
                                         {FailureAction::Rollback, "rollback", "Rollback"}});
}

enum class UpdateOrder { StopFirst, StartFirst };
constexpr auto enum_table(rec::tag<UpdateOrder>) {
  return rec::enum_names<UpdateOrder>("UpdateOrder",
                                      {{UpdateOrder::StopFirst, "stop_first", "StopFirst"},
                                       {UpdateOrder::StartFirst, "start_first", "StartFirst"}});
}

// ServiceSpec uses this one type for both its update and its rollback settings. Comparison is
// exact, the float ratio included, so a ratio that is NaN makes a config unequal even to its own
// copy.
struct UpdateConfig {
  std::uint64_t parallelism = 0;
  Duration delay;
  FailureAction failure_action = FailureAction::Pause;
  Duration monitor;
  float max_failure_ratio = 0;
  UpdateOrder order = UpdateOrder::StopFirst;
  bool operator==(const UpdateConfig&) const = default;
};
constexpr auto fields(rec::tag<UpdateConfig>) {
  using T = UpdateConfig;
  return rec::record(
      "UpdateConfig", rec::field("parallelism", &T::parallelism), rec::field("delay", &T::delay),
      rec::field("failure_action", &T::failure_action), rec::field("monitor", &T::monitor),
      rec::field("max_failure_ratio", &T::max_failure_ratio), rec::field("order", &T::order));
}

enum class UpdateStateKind {
  Updating,
  Completed,
  Paused,
  RollbackStarted,
  RollbackCompleted,
  RollbackPaused
};
constexpr auto enum_table(rec::tag<UpdateStateKind>) {
  using K = UpdateStateKind;
  return rec::enum_names<K>("UpdateStateKind",
                            {{K::Updating, "updating", "Updating"},
                             {K::Completed, "completed", "Completed"},
                             {K::Paused, "paused", "Paused"},
                             {K::RollbackStarted, "rollback_started", "RollbackStarted"},
                             {K::RollbackCompleted, "rollback_completed", "RollbackCompleted"},
                             {K::RollbackPaused, "rollback_paused", "RollbackPaused"}});
}

// A default-built status already says Updating, with no times and an empty message. That a service
// has no status at all shows only in an empty Service::update_status.
struct UpdateStatus {
  UpdateStateKind state = UpdateStateKind::Updating;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  std::string message;
  bool operator==(const UpdateStatus&) const = default;
};
constexpr auto fields(rec::tag<UpdateStatus>) {
  using T = UpdateStatus;
  return rec::record(
      "UpdateStatus", rec::field("state", &T::state), rec::field("started_at", &T::started_at),
      rec::field("completed_at", &T::completed_at), rec::field("message", &T::message));
}

struct ServiceSpec {
  Annotations annotations;
  TaskSpec task;
  ServiceMode mode;
  // An empty optional is not the same as a default UpdateConfig: the two specs compare unequal, so
  // filling in defaults changes a spec.
  std::optional<UpdateConfig> update;
  std::optional<UpdateConfig> rollback;
  std::optional<EndpointSpec> endpoint;
  bool operator==(const ServiceSpec&) const = default;
};
constexpr auto fields(rec::tag<ServiceSpec>) {
  using T = ServiceSpec;
  return rec::record("ServiceSpec", rec::field("annotations", &T::annotations),
                     rec::field("task", &T::task), rec::field("mode", &T::mode),
                     rec::field("update", &T::update), rec::field("rollback", &T::rollback),
                     rec::field("endpoint", &T::endpoint));
}

// previous_spec is held by value and ServiceSpec has no predecessor of its own, so at most one
// earlier spec is kept, and copying a service copies both. StoreObject reads the members id and
// meta by name, so they have to keep those names.
struct Service {
  Id id;
  Meta meta;
  ServiceSpec spec;
  std::optional<Endpoint> endpoint;
  std::uint64_t spec_version = 0;
  std::optional<ServiceSpec> previous_spec;
  std::optional<UpdateStatus> update_status;
  bool operator==(const Service&) const = default;
};
constexpr auto fields(rec::tag<Service>) {
  using T = Service;
  // A record without spec_version is accepted and leaves it at 0, its initial value.
  return rec::record("Service", rec::field("id", &T::id), rec::field("meta", &T::meta),
                     rec::field("spec", &T::spec), rec::field("endpoint", &T::endpoint),
                     rec::field("spec_version", &T::spec_version).default_when_missing(),
                     rec::field("previous_spec", &T::previous_spec),
                     rec::field("update_status", &T::update_status));
}

}  // namespace vorn::core

namespace vorn::cbor {
// ServiceMode is a variant with no field table, so its encoding is written by hand. C++ requires
// the specialization to be declared before anything instantiates the codec, and ServiceSpec
// contains a mode, so this has to stay ahead of the declarations at the end.
template <>
struct Codec<core::ServiceMode> {
  static constexpr bool custom = true;
  static void write(Writer& w, const core::ServiceMode& mode);
  static core::ServiceMode read(Reader& r);
  static std::string expecting() { return "enum ServiceMode"; }
};
}  // namespace vorn::cbor

namespace vorn::rec {
template <>
struct Debug<core::ServiceMode> {
  static constexpr bool custom = true;
  static void append(std::string& out, const core::ServiceMode& mode);
};
}  // namespace vorn::rec

VORN_CBOR_EXTERN(vorn::core::ServiceMode::Replicated);
VORN_CBOR_EXTERN(vorn::core::ServiceMode::ReplicatedJob);
VORN_CBOR_EXTERN(vorn::core::UpdateConfig);
VORN_CBOR_EXTERN(vorn::core::UpdateStatus);
VORN_CBOR_EXTERN(vorn::core::ServiceSpec);
VORN_CBOR_EXTERN(vorn::core::Service);
