// Cluster records of the service specification tree (container specification, task template,
// modes, update policy, endpoint), the service record and the create and update answers.
//
// ContainerSpec, TaskTemplate, TaskRestartPolicy, Placement, EndpointSpec and PortConfig keep
// the keys they do not name in `extra`, so that a fetched specification goes back whole.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/api/common.hpp"

namespace vorn::cli::api::cluster {

using Extra = std::map<std::string, nlohmann::json>;

// The field that keeps a record's unknown keys.
template <class T>
constexpr auto keep_extra(Extra T::*member) {
  return rec::field("", member).extra();
}

struct FileTarget {
  std::string name;
  std::string uid;
  std::string gid;
  std::uint32_t mode = 0;
  bool operator==(const FileTarget&) const = default;
};

constexpr auto fields(rec::tag<FileTarget>) {
  using T = FileTarget;
  return rec::record("FileTarget", rec::field("Name", &T::name), rec::field("UID", &T::uid),
                     rec::field("GID", &T::gid), rec::field("Mode", &T::mode));
}

struct SecretReference {
  FileTarget file;
  std::string secret_id;
  std::string secret_name;
  bool operator==(const SecretReference&) const = default;
};

constexpr auto fields(rec::tag<SecretReference>) {
  using T = SecretReference;
  return rec::record("SecretReference", rec::field("File", &T::file),
                     rec::field("SecretID", &T::secret_id),
                     rec::field("SecretName", &T::secret_name));
}

struct ConfigReference {
  FileTarget file;
  std::string config_id;
  std::string config_name;
  bool operator==(const ConfigReference&) const = default;
};

constexpr auto fields(rec::tag<ConfigReference>) {
  using T = ConfigReference;
  return rec::record("ConfigReference", rec::field("File", &T::file),
                     rec::field("ConfigID", &T::config_id),
                     rec::field("ConfigName", &T::config_name));
}

struct ContainerSpec {
  std::string image;
  std::map<std::string, std::string> labels;
  std::vector<std::string> command;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  std::string user;
  std::string hostname;
  std::vector<nlohmann::json> mounts;
  std::vector<SecretReference> secrets;
  std::vector<ConfigReference> configs;
  Extra extra;
  bool operator==(const ContainerSpec&) const = default;
};

constexpr auto fields(rec::tag<ContainerSpec>) {
  using T = ContainerSpec;
  return rec::record("ContainerSpec", rec::field("Image", &T::image),
                     when_not_empty("Labels", &T::labels), when_not_empty("Command", &T::command),
                     when_not_empty("Args", &T::args), when_not_empty("Env", &T::env),
                     when_not_empty("Dir", &T::dir), when_not_empty("User", &T::user),
                     when_not_empty("Hostname", &T::hostname), when_not_empty("Mounts", &T::mounts),
                     when_not_empty("Secrets", &T::secrets), when_not_empty("Configs", &T::configs),
                     keep_extra(&T::extra));
}

struct Resources {
  std::int64_t nano_cpus = 0;
  std::int64_t memory_bytes = 0;
  bool operator==(const Resources&) const = default;
};

constexpr auto fields(rec::tag<Resources>) {
  using T = Resources;
  return rec::record("Resources", when_not_zero("NanoCPUs", &T::nano_cpus),
                     when_not_zero("MemoryBytes", &T::memory_bytes));
}

struct ResourceRequirements {
  std::optional<Resources> limits;
  std::optional<Resources> reservations;
  bool operator==(const ResourceRequirements&) const = default;
};

constexpr auto fields(rec::tag<ResourceRequirements>) {
  using T = ResourceRequirements;
  return rec::record("ResourceRequirements", optional("Limits", &T::limits),
                     optional("Reservations", &T::reservations));
}

// The one record with a key that must be present: a spread names its descriptor.
struct SpreadPreference {
  std::string spread_descriptor;
  bool operator==(const SpreadPreference&) const = default;
};

constexpr auto fields(rec::tag<SpreadPreference>) {
  return rec::record(
      "SpreadPreference",
      rec::field("SpreadDescriptor", &SpreadPreference::spread_descriptor).required());
}

struct PlacementPreference {
  std::optional<SpreadPreference> spread;
  bool operator==(const PlacementPreference&) const = default;
};

constexpr auto fields(rec::tag<PlacementPreference>) {
  return rec::record("PlacementPreference", optional("Spread", &PlacementPreference::spread));
}

struct Placement {
  std::vector<std::string> constraints;
  std::uint64_t max_replicas = 0;
  std::vector<PlacementPreference> preferences;
  Extra extra;
  bool operator==(const Placement&) const = default;
};

constexpr auto fields(rec::tag<Placement>) {
  using T = Placement;
  return rec::record("Placement", when_not_empty("Constraints", &T::constraints),
                     when_not_zero("MaxReplicas", &T::max_replicas),
                     when_not_empty("Preferences", &T::preferences), keep_extra(&T::extra));
}

struct TaskRestartPolicy {
  std::string condition;
  std::int64_t delay = 0;
  std::uint64_t max_attempts = 0;
  Extra extra;
  bool operator==(const TaskRestartPolicy&) const = default;
};

constexpr auto fields(rec::tag<TaskRestartPolicy>) {
  using T = TaskRestartPolicy;
  return rec::record("TaskRestartPolicy", rec::field("Condition", &T::condition),
                     when_not_zero("Delay", &T::delay), rec::field("MaxAttempts", &T::max_attempts),
                     keep_extra(&T::extra));
}

struct NetworkAttachmentConfig {
  std::string target;
  std::vector<std::string> aliases;
  bool operator==(const NetworkAttachmentConfig&) const = default;
};

constexpr auto fields(rec::tag<NetworkAttachmentConfig>) {
  using T = NetworkAttachmentConfig;
  return rec::record("NetworkAttachmentConfig", rec::field("Target", &T::target),
                     when_not_empty("Aliases", &T::aliases));
}

struct TaskTemplate {
  ContainerSpec container_spec;
  std::optional<ResourceRequirements> resources;
  std::optional<TaskRestartPolicy> restart_policy;
  std::optional<Placement> placement;
  std::vector<NetworkAttachmentConfig> networks;
  Extra extra;
  bool operator==(const TaskTemplate&) const = default;
};

constexpr auto fields(rec::tag<TaskTemplate>) {
  using T = TaskTemplate;
  return rec::record("TaskTemplate", rec::field("ContainerSpec", &T::container_spec),
                     optional("Resources", &T::resources),
                     optional("RestartPolicy", &T::restart_policy),
                     optional("Placement", &T::placement), when_not_empty("Networks", &T::networks),
                     keep_extra(&T::extra));
}

struct ReplicatedMode {
  std::optional<std::uint64_t> replicas;
  bool operator==(const ReplicatedMode&) const = default;
};

constexpr auto fields(rec::tag<ReplicatedMode>) {
  return rec::record("ReplicatedMode", optional("Replicas", &ReplicatedMode::replicas));
}

// A mode without settings: read from any object or an empty list, written as {}.
struct GlobalMode {
  bool operator==(const GlobalMode&) const = default;
};

struct ReplicatedJobMode {
  std::optional<std::uint64_t> max_concurrent;
  std::optional<std::uint64_t> total_completions;
  bool operator==(const ReplicatedJobMode&) const = default;
};

constexpr auto fields(rec::tag<ReplicatedJobMode>) {
  using T = ReplicatedJobMode;
  return rec::record("ReplicatedJobMode", optional("MaxConcurrent", &T::max_concurrent),
                     optional("TotalCompletions", &T::total_completions));
}

struct ServiceMode {
  std::optional<ReplicatedMode> replicated;
  std::optional<GlobalMode> global;
  std::optional<ReplicatedJobMode> replicated_job;
  std::optional<GlobalMode> global_job;
  bool operator==(const ServiceMode&) const = default;
};

constexpr auto fields(rec::tag<ServiceMode>) {
  using T = ServiceMode;
  return rec::record("ServiceMode", optional("Replicated", &T::replicated),
                     optional("Global", &T::global), optional("ReplicatedJob", &T::replicated_job),
                     optional("GlobalJob", &T::global_job));
}

// The tolerated fraction of failed tasks: any JSON number, held as a 32-bit float. A number
// beyond the float range reads as the largest finite float of its sign, so that a fetched
// "tolerate everything" (1e39) is not sent back as null, which the daemon would read as 0.
struct FailureRatio {
  float value = 0;
  bool empty() const { return value == 0.0f; }
  bool operator==(const FailureRatio&) const = default;
};

struct UpdateConfig {
  std::uint64_t parallelism = 0;
  std::int64_t delay = 0;
  std::string failure_action;
  std::int64_t monitor = 0;
  FailureRatio max_failure_ratio;
  std::string order;
  bool operator==(const UpdateConfig&) const = default;

  // The policy Docker applies when none is given.
  static UpdateConfig docker_defaults() { return {1, 0, "pause", 0, {}, "stop-first"}; }
};

constexpr auto fields(rec::tag<UpdateConfig>) {
  using T = UpdateConfig;
  return rec::record(
      "UpdateConfig", rec::field("Parallelism", &T::parallelism), when_not_zero("Delay", &T::delay),
      when_not_empty("FailureAction", &T::failure_action), when_not_zero("Monitor", &T::monitor),
      when_not_empty("MaxFailureRatio", &T::max_failure_ratio), when_not_empty("Order", &T::order));
}

struct PortConfig {
  std::string protocol;
  std::uint32_t target_port = 0;
  std::uint32_t published_port = 0;
  std::string publish_mode;
  Extra extra;
  bool operator==(const PortConfig&) const = default;
};

constexpr auto fields(rec::tag<PortConfig>) {
  using T = PortConfig;
  return rec::record("PortConfig", rec::field("Protocol", &T::protocol),
                     rec::field("TargetPort", &T::target_port),
                     when_not_zero("PublishedPort", &T::published_port),
                     when_not_empty("PublishMode", &T::publish_mode), keep_extra(&T::extra));
}

struct EndpointSpec {
  std::vector<PortConfig> ports;
  Extra extra;
  bool operator==(const EndpointSpec&) const = default;
};

constexpr auto fields(rec::tag<EndpointSpec>) {
  return rec::record("EndpointSpec", when_not_empty("Ports", &EndpointSpec::ports),
                     keep_extra(&EndpointSpec::extra));
}

// The desired state of a service. Copies share nothing.
struct ServiceSpec {
  std::string name;
  std::map<std::string, std::string> labels;
  TaskTemplate task_template;
  ServiceMode mode;
  std::optional<UpdateConfig> update_config;
  std::optional<UpdateConfig> rollback_config;
  std::optional<EndpointSpec> endpoint_spec;
  bool operator==(const ServiceSpec&) const = default;
};

constexpr auto fields(rec::tag<ServiceSpec>) {
  using T = ServiceSpec;
  return rec::record(
      "ServiceSpec", rec::field("Name", &T::name), when_not_empty("Labels", &T::labels),
      rec::field("TaskTemplate", &T::task_template), rec::field("Mode", &T::mode),
      optional("UpdateConfig", &T::update_config), optional("RollbackConfig", &T::rollback_config),
      optional("EndpointSpec", &T::endpoint_spec));
}

struct ServiceStatus {
  std::uint64_t running_tasks = 0;
  std::uint64_t desired_tasks = 0;
  bool operator==(const ServiceStatus&) const = default;
};

constexpr auto fields(rec::tag<ServiceStatus>) {
  using T = ServiceStatus;
  return rec::record("ServiceStatus", rec::field("RunningTasks", &T::running_tasks),
                     rec::field("DesiredTasks", &T::desired_tasks));
}

struct ServiceEndpoint {
  std::vector<PortConfig> ports;
  bool operator==(const ServiceEndpoint&) const = default;
};

constexpr auto fields(rec::tag<ServiceEndpoint>) {
  return rec::record("ServiceEndpoint", rec::field("Ports", &ServiceEndpoint::ports));
}

// A service of GET /services and GET /services/{id}.
struct Service {
  std::string id;
  ObjectVersion version;
  ServiceSpec spec;
  ServiceEndpoint endpoint;
  std::optional<ServiceStatus> service_status;
  bool operator==(const Service&) const = default;
};

constexpr auto fields(rec::tag<Service>) {
  using T = Service;
  return rec::record("Service", rec::field("ID", &T::id), rec::field("Version", &T::version),
                     rec::field("Spec", &T::spec), rec::field("Endpoint", &T::endpoint),
                     optional("ServiceStatus", &T::service_status));
}

// What the listing tables show of a task template: the image, every other key skipped unread
// (see TaskLine).
struct TaskLineContainer {
  std::string_view image;
};

constexpr auto fields(rec::tag<TaskLineContainer>) {
  return rec::record("ContainerSpec", rec::field("Image", &TaskLineContainer::image));
}

struct TaskLineTemplate {
  TaskLineContainer container_spec;
};

constexpr auto fields(rec::tag<TaskLineTemplate>) {
  return rec::record("TaskTemplate",
                     rec::field("ContainerSpec", &TaskLineTemplate::container_spec));
}

// What the service table shows of a service, read from the same GET /services answer: the keys
// Service names for these cells, every other key skipped unread, so that neither the whole
// specification nor its kept unknown keys are built. The record names match Service's, so a shown
// field of the wrong type fails the same way. Its texts are views into the answer (read it with
// decode_json_each): a long list's rows are copied once, into the table.
struct ServiceLineSpec {
  std::string_view name;
  TaskLineTemplate task_template;
  ServiceMode mode;
};

constexpr auto fields(rec::tag<ServiceLineSpec>) {
  using T = ServiceLineSpec;
  return rec::record("ServiceSpec", rec::field("Name", &T::name),
                     rec::field("TaskTemplate", &T::task_template), rec::field("Mode", &T::mode));
}

struct ServiceLine {
  std::string_view id;
  ServiceLineSpec spec;
  ServiceEndpoint endpoint;
  std::optional<ServiceStatus> service_status;
};

constexpr auto fields(rec::tag<ServiceLine>) {
  using T = ServiceLine;
  return rec::record("Service", rec::field("ID", &T::id), rec::field("Spec", &T::spec),
                     rec::field("Endpoint", &T::endpoint),
                     optional("ServiceStatus", &T::service_status));
}

// Reads the service at `pos` of a GET /services answer when it is in the compact form the daemon
// writes (as read_compact of a task: no blanks, strings of printable ASCII without escapes, each
// shown key once with a value of its type or null, published ports of the four keys the daemon
// writes, skipped values without exponents) and moves `pos` past it. Any other form answers
// false, with `pos` where the reading stopped, and is left to the JSON reader.
bool read_compact(std::string_view text, std::size_t& pos, ServiceLine& service);

}  // namespace vorn::cli::api::cluster

namespace vorn::json {
template <>
inline constexpr bool reads_in_place<cli::api::cluster::ServiceLine> = true;
}  // namespace vorn::json

namespace vorn::cli::api::cluster {

struct ServiceCreateResponse {
  std::string id;
  std::vector<std::string> warnings;
  bool operator==(const ServiceCreateResponse&) const = default;
};

constexpr auto fields(rec::tag<ServiceCreateResponse>) {
  using T = ServiceCreateResponse;
  return rec::record("ServiceCreateResponse", rec::field("ID", &T::id),
                     rec::field("Warnings", &T::warnings));
}

struct ServiceUpdateResponse {
  std::vector<std::string> warnings;
  bool operator==(const ServiceUpdateResponse&) const = default;
};

constexpr auto fields(rec::tag<ServiceUpdateResponse>) {
  return rec::record("ServiceUpdateResponse",
                     rec::field("Warnings", &ServiceUpdateResponse::warnings));
}

}  // namespace vorn::cli::api::cluster

namespace vorn::json {

template <>
struct Codec<cli::api::cluster::GlobalMode> {
  static constexpr bool custom = true;
  static void write(JsonWriter& w, const cli::api::cluster::GlobalMode& value);
  static cli::api::cluster::GlobalMode read(JsonReader& r, bool redacted);
};

template <>
struct Codec<cli::api::cluster::FailureRatio> {
  static constexpr bool custom = true;
  static void write(JsonWriter& w, const cli::api::cluster::FailureRatio& value);
  static cli::api::cluster::FailureRatio read(JsonReader& r, bool redacted);
};

}  // namespace vorn::json
