// Engine API service specification records (read from service create and update bodies and
// written back under "Spec" and "PreviousSpec" of a service and "Spec" of a task), and the
// service and task answers.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/types/common.hpp"

namespace vorn::api::types {

using TextMap = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Modes and policies

struct ReplicatedModeWire {
  // Absent and 0 differ: no `Replicas` key leaves this unset, while an explicit 0 is a value and
  // is written back. Only whole numbers are read, so `2.0` is refused as a floating point.
  std::optional<std::uint64_t> replicas;
};
constexpr auto fields(rec::tag<ReplicatedModeWire>) {
  return record("ReplicatedModeWire",
                field("Replicas", &ReplicatedModeWire::replicas).write_rule(Rule::OmitWhenAbsent));
}

// Both counts are optional, so a job that sent neither is written back as an empty object and not
// as zeros.
struct ReplicatedJobModeWire {
  std::optional<std::uint64_t> max_concurrent;
  std::optional<std::uint64_t> total_completions;
};
constexpr auto fields(rec::tag<ReplicatedJobModeWire>) {
  using T = ReplicatedJobModeWire;
  return record("ReplicatedJobModeWire",
                field("MaxConcurrent", &T::max_concurrent).write_rule(Rule::OmitWhenAbsent),
                field("TotalCompletions", &T::total_completions).write_rule(Rule::OmitWhenAbsent));
}

// The global and global-job modes: no keys; any object (its members skipped) or an empty array.
struct GlobalModeWire {};
constexpr auto fields(rec::tag<GlobalModeWire>) {
  // A record without fields still accepts input: `{"skipped":[1,{}]}` reads as this mode with its
  // member dropped, but `[1]` is refused at its first element as trailing characters.
  return rec::empty_record<GlobalModeWire>("GlobalModeWire");
}

// python3-docker (5.x) writes the replicated and global modes with lower-case keys.
struct ServiceModeWire {
  // Presence alone selects a mode, so `"Global":{}` matters although it carries no data. Nothing
  // here stops two modes from being set together, or none; a caller that needs exactly one has to
  // check for it.
  std::optional<ReplicatedModeWire> replicated;
  std::optional<GlobalModeWire> global;
  std::optional<ReplicatedJobModeWire> replicated_job;
  std::optional<GlobalModeWire> global_job;
};
constexpr auto fields(rec::tag<ServiceModeWire>) {
  using T = ServiceModeWire;
  // Just the first two keys have an alias. Under the engine reading, other spellings that differ
  // in case, such as `replicatedJob`, match as well, but `replicated_job` is a different key and
  // is skipped.
  return record(
      "ServiceModeWire",
      field("Replicated", &T::replicated).alias("replicated").write_rule(Rule::OmitWhenAbsent),
      field("Global", &T::global).alias("global").write_rule(Rule::OmitWhenAbsent),
      field("ReplicatedJob", &T::replicated_job).write_rule(Rule::OmitWhenAbsent),
      field("GlobalJob", &T::global_job).write_rule(Rule::OmitWhenAbsent));
}

// The rolling-update policy; `RollbackConfig` uses the same record.
struct UpdateConfigWire {
  // The fields are plain values, so a missing key and an explicit zero or empty text look the same
  // here. Whether a policy was sent at all is known from the optional that holds this record in
  // ServiceSpecWire.
  std::uint64_t parallelism = 0;
  std::int64_t delay = 0;
  std::string failure_action;
  std::int64_t monitor = 0;
  float max_failure_ratio = 0;
  std::string order;
};
constexpr auto fields(rec::tag<UpdateConfigWire>) {
  using T = UpdateConfigWire;
  // No field has a write rule, and the order is part of the input format: the array
  // `[1,0,"pause"]` sets parallelism 1, delay 0 and the failure action, and leaves the rest at
  // their defaults.
  return record("UpdateConfigWire", field("Parallelism", &T::parallelism),
                field("Delay", &T::delay), field("FailureAction", &T::failure_action),
                field("Monitor", &T::monitor), field("MaxFailureRatio", &T::max_failure_ratio),
                field("Order", &T::order));
}

// ---------------------------------------------------------------------------------------------
// Endpoint and networks

struct PortConfigWire {
  // The record serves three places: the ports of an endpoint specification, those of a service's
  // endpoint, and those in a task's status. A change to its keys shows in all of them.
  std::string name;
  std::string protocol;
  std::uint32_t target_port = 0;
  std::uint32_t published_port = 0;
  std::string publish_mode;
};
constexpr auto fields(rec::tag<PortConfigWire>) {
  using T = PortConfigWire;
  return record("PortConfigWire", field("Name", &T::name).write_rule(Rule::OmitWhenEmpty),
                field("Protocol", &T::protocol), field("TargetPort", &T::target_port),
                field("PublishedPort", &T::published_port), field("PublishMode", &T::publish_mode));
}

// Used as an optional in ServiceSpecWire but as a plain record in EndpointWire. With both fields
// under the omit rule, an unfilled one is written as an empty object.
struct EndpointSpecWire {
  std::string mode;
  std::vector<PortConfigWire> ports;
};
constexpr auto fields(rec::tag<EndpointSpecWire>) {
  using T = EndpointSpecWire;
  return record("EndpointSpecWire", field("Mode", &T::mode).write_rule(Rule::OmitWhenEmpty),
                field("Ports", &T::ports).write_rule(Rule::OmitWhenEmpty));
}

// A bare network name such as `"a"` in a `Networks` list is refused; the entry has to be a record.
// Both TaskTemplateWire and ServiceSpecWire hold a list of these.
struct NetworkAttachmentConfigWire {
  std::string target;
  Strings aliases;
};
constexpr auto fields(rec::tag<NetworkAttachmentConfigWire>) {
  using T = NetworkAttachmentConfigWire;
  return record("NetworkAttachmentConfigWire", field("Target", &T::target),
                field("Aliases", &T::aliases).write_rule(Rule::OmitWhenEmpty));
}

// ---------------------------------------------------------------------------------------------
// Resources, restart policy, placement

struct LimitWire {
  std::int64_t nano_cpus = 0;
  std::int64_t memory_bytes = 0;
  std::int64_t pids = 0;
};
constexpr auto fields(rec::tag<LimitWire>) {
  using T = LimitWire;
  // `Pids` of 0 is left out when written, so a client that sent 0 gets back a specification
  // without the key; the CPU and memory fields have no such rule.
  return record("LimitWire", field("NanoCPUs", &T::nano_cpus),
                field("MemoryBytes", &T::memory_bytes),
                field("Pids", &T::pids).write_rule(Rule::OmitWhenZero));
}

// Reservations of a task; also a node's resources.
struct ResourcesWire {
  std::int64_t nano_cpus = 0;
  std::int64_t memory_bytes = 0;
};
constexpr auto fields(rec::tag<ResourcesWire>) {
  using T = ResourcesWire;
  return record("ResourcesWire", field("NanoCPUs", &T::nano_cpus),
                field("MemoryBytes", &T::memory_bytes));
}

struct ResourceRequirementsWire {
  // Each half is optional on its own. A present half with missing keys holds zeros, so
  // `"Limits":{}` gives a limits record of zeros, which is not the same as no limits record.
  std::optional<LimitWire> limits;
  std::optional<ResourcesWire> reservations;
};
constexpr auto fields(rec::tag<ResourceRequirementsWire>) {
  using T = ResourceRequirementsWire;
  return record("ResourceRequirementsWire",
                field("Limits", &T::limits).write_rule(Rule::OmitWhenAbsent),
                field("Reservations", &T::reservations).write_rule(Rule::OmitWhenAbsent));
}

// Missing keys end as an empty condition and zeros. The record gives them no further meaning, so
// the code that uses the policy has to interpret a 0.
struct TaskRestartPolicyWire {
  std::string condition;
  std::int64_t delay = 0;
  std::uint64_t max_attempts = 0;
  std::int64_t window = 0;
};
constexpr auto fields(rec::tag<TaskRestartPolicyWire>) {
  using T = TaskRestartPolicyWire;
  return record("TaskRestartPolicyWire", field("Condition", &T::condition),
                field("Delay", &T::delay), field("MaxAttempts", &T::max_attempts),
                field("Window", &T::window));
}

struct SpreadPreferenceWire {
  std::string spread_descriptor;
};
constexpr auto fields(rec::tag<SpreadPreferenceWire>) {
  return record("SpreadPreferenceWire",
                field("SpreadDescriptor", &SpreadPreferenceWire::spread_descriptor));
}

// The extra level follows the JSON, `{"Spread":{"SpreadDescriptor":"..."}}`. A preference without
// `Spread` still reads as a list entry with nothing set, so check the optional before using it.
struct PlacementPreferenceWire {
  std::optional<SpreadPreferenceWire> spread;
};
constexpr auto fields(rec::tag<PlacementPreferenceWire>) {
  return record("PlacementPreferenceWire",
                field("Spread", &PlacementPreferenceWire::spread).write_rule(Rule::OmitWhenAbsent));
}

// A platform of a placement; also a node's platform.
struct PlatformWire {
  std::string architecture;
  std::string os;
};
constexpr auto fields(rec::tag<PlatformWire>) {
  using T = PlatformWire;
  return record("PlatformWire", field("Architecture", &T::architecture), field("OS", &T::os));
}

struct PlacementWire {
  Strings constraints;
  std::vector<PlacementPreferenceWire> preferences;
  std::uint64_t max_replicas = 0;
  std::vector<PlatformWire> platforms;
};
constexpr auto fields(rec::tag<PlacementWire>) {
  using T = PlacementWire;
  // The three lists vanish when empty, but `MaxReplicas` has no write rule, so a placement with
  // nothing set still shows that key.
  return record("PlacementWire",
                field("Constraints", &T::constraints).write_rule(Rule::OmitWhenEmpty),
                field("Preferences", &T::preferences).write_rule(Rule::OmitWhenEmpty),
                field("MaxReplicas", &T::max_replicas),
                field("Platforms", &T::platforms).write_rule(Rule::OmitWhenEmpty));
}

// ---------------------------------------------------------------------------------------------
// Container specification

struct MountWire {
  std::string type;
  std::string source;
  std::string target;
  bool read_only = false;
  std::string consistency;
  // The three option blocks are kept as raw JSON, so members unknown to this code survive being
  // written back. Unknown keys next to them, at the level of the mount itself, are skipped on
  // reading and lost.
  std::optional<nlohmann::json> bind_options;
  std::optional<nlohmann::json> volume_options;
  std::optional<nlohmann::json> tmpfs_options;
};
constexpr auto fields(rec::tag<MountWire>) {
  using T = MountWire;
  return record("MountWire", field("Type", &T::type),
                field("Source", &T::source).write_rule(Rule::OmitWhenEmpty),
                field("Target", &T::target), field("ReadOnly", &T::read_only),
                field("Consistency", &T::consistency).write_rule(Rule::OmitWhenEmpty),
                field("BindOptions", &T::bind_options).write_rule(Rule::OmitWhenAbsent),
                field("VolumeOptions", &T::volume_options).write_rule(Rule::OmitWhenAbsent),
                field("TmpfsOptions", &T::tmpfs_options).write_rule(Rule::OmitWhenAbsent));
}

// The words of `test` are kept as sent, a leading `NONE` or `CMD` included, so its meaning is left
// to the user of the record. A negative `Retries` is refused, since the field is unsigned.
struct HealthcheckWire {
  Strings test;
  std::int64_t interval = 0;
  std::int64_t timeout = 0;
  std::uint32_t retries = 0;
  std::int64_t start_period = 0;
};
constexpr auto fields(rec::tag<HealthcheckWire>) {
  using T = HealthcheckWire;
  return record("HealthcheckWire", field("Test", &T::test), field("Interval", &T::interval),
                field("Timeout", &T::timeout), field("Retries", &T::retries),
                field("StartPeriod", &T::start_period));
}

struct DnsConfigWire {
  Strings nameservers;
  Strings search;
  Strings options;
};
constexpr auto fields(rec::tag<DnsConfigWire>) {
  using T = DnsConfigWire;
  // Since each list is dropped when empty, `"DNSConfig":{}` in a request comes back as the same
  // empty object, kept visible by the optional around it.
  return record("DnsConfigWire",
                field("Nameservers", &T::nameservers).write_rule(Rule::OmitWhenEmpty),
                field("Search", &T::search).write_rule(Rule::OmitWhenEmpty),
                field("Options", &T::options).write_rule(Rule::OmitWhenEmpty));
}

// The file a secret or config reference is mounted as. A key missing from the object keeps the
// default target: name empty, UID and GID "0", mode 292 (octal 444).
struct FileTargetWire {
  std::string name;
  std::string uid = "0";
  std::string gid = "0";
  // Octal 444 is 4*64 + 4*8 + 4 = 292. Requests carry the decimal number: the text `"0444"` is
  // refused. An explicit 0 stays 0.
  std::uint32_t mode = 292;
  bool operator==(const FileTargetWire&) const = default;
};
constexpr auto fields(rec::tag<FileTargetWire>) {
  using T = FileTargetWire;
  return record("FileTargetWire", field("Name", &T::name), field("UID", &T::uid),
                field("GID", &T::gid), field("Mode", &T::mode));
}

struct SecretReferenceWire {
  // `"File":{}` gives a present target filled with defaults, while a missing `File` gives none;
  // code that uses the reference must handle both.
  std::optional<FileTargetWire> file;
  std::string secret_id;
  std::string secret_name;
};
constexpr auto fields(rec::tag<SecretReferenceWire>) {
  using T = SecretReferenceWire;
  return record("SecretReferenceWire", field("File", &T::file).write_rule(Rule::OmitWhenAbsent),
                field("SecretID", &T::secret_id), field("SecretName", &T::secret_name));
}

// Same shape as SecretReferenceWire with other keys. A key of the other kind, such as `ConfigID`
// inside a secret, is skipped as unknown, not refused.
struct ConfigReferenceWire {
  std::optional<FileTargetWire> file;
  std::string config_id;
  std::string config_name;
};
constexpr auto fields(rec::tag<ConfigReferenceWire>) {
  using T = ConfigReferenceWire;
  return record("ConfigReferenceWire", field("File", &T::file).write_rule(Rule::OmitWhenAbsent),
                field("ConfigID", &T::config_id), field("ConfigName", &T::config_name));
}

struct ContainerSpecWire {
  std::string image;
  TextMap labels;
  Strings command;
  Strings args;
  std::string hostname;
  Strings env;
  std::string dir;
  std::string user;
  Strings groups;
  bool tty = false;
  bool open_stdin = false;
  bool read_only = false;
  std::vector<MountWire> mounts;
  std::string stop_signal;
  // Zero is dropped when written, and a missing key reads as zero, so the two cannot be told apart
  // after reading.
  std::int64_t stop_grace_period = 0;
  std::optional<HealthcheckWire> healthcheck;
  Strings hosts;
  std::optional<DnsConfigWire> dns_config;
  std::vector<SecretReferenceWire> secrets;
  std::vector<ConfigReferenceWire> configs;
  std::optional<nlohmann::json> privileges;
  // Three states: unset, false and true. An explicit false is written back because the rule looks
  // at presence and not at the value.
  std::optional<bool> init;
  std::string isolation;
  TextMap sysctls;
  Strings capability_add;
  Strings capability_drop;
  // Entries stay raw JSON, so their members are neither checked nor dropped on reading.
  std::vector<nlohmann::json> ulimits;
};
// "Command" and "Args" take null as empty: python3-docker sends both as null for a service whose
// image supplies its own command.
constexpr auto fields(rec::tag<ContainerSpecWire>) {
  using T = ContainerSpecWire;
  constexpr auto omit_empty = Rule::OmitWhenEmpty;
  constexpr auto omit_absent = Rule::OmitWhenAbsent;
  // `Image` and the three flags carry no write rule; the other fields are dropped when empty, zero
  // or absent. `Healthcheck` and its alias fill one field, so a body with both is refused as a
  // duplicate even if the first is null. For `Command` and `Args` the two calls act at different
  // times: null becomes an empty list on reading, and the empty list is left out on writing.
  return record("ContainerSpecWire", field("Image", &T::image),
                field("Labels", &T::labels).write_rule(omit_empty),
                field("Command", &T::command).write_rule(omit_empty).null_as_default(),
                field("Args", &T::args).write_rule(omit_empty).null_as_default(),
                field("Hostname", &T::hostname).write_rule(omit_empty),
                field("Env", &T::env).write_rule(omit_empty),
                field("Dir", &T::dir).write_rule(omit_empty),
                field("User", &T::user).write_rule(omit_empty),
                field("Groups", &T::groups).write_rule(omit_empty), field("TTY", &T::tty),
                field("OpenStdin", &T::open_stdin), field("ReadOnly", &T::read_only),
                field("Mounts", &T::mounts).write_rule(omit_empty),
                field("StopSignal", &T::stop_signal).write_rule(omit_empty),
                field("StopGracePeriod", &T::stop_grace_period).write_rule(Rule::OmitWhenZero),
                field("Healthcheck", &T::healthcheck).alias("HealthCheck").write_rule(omit_absent),
                field("Hosts", &T::hosts).write_rule(omit_empty),
                field("DNSConfig", &T::dns_config).write_rule(omit_absent),
                field("Secrets", &T::secrets).write_rule(omit_empty),
                field("Configs", &T::configs).write_rule(omit_empty),
                field("Privileges", &T::privileges).write_rule(omit_absent),
                field("Init", &T::init).write_rule(omit_absent),
                field("Isolation", &T::isolation).write_rule(omit_empty),
                field("Sysctls", &T::sysctls).write_rule(omit_empty),
                field("CapabilityAdd", &T::capability_add).write_rule(omit_empty),
                field("CapabilityDrop", &T::capability_drop).write_rule(omit_empty),
                field("Ulimits", &T::ulimits).write_rule(omit_empty));
}

// ---------------------------------------------------------------------------------------------
// Task template and service specification

struct TaskTemplateWire {
  // A plain record, so `"ContainerSpec":null` and a missing key both leave a default specification
  // with an empty image.
  ContainerSpecWire container_spec;
  std::optional<ResourceRequirementsWire> resources;
  std::optional<TaskRestartPolicyWire> restart_policy;
  std::optional<PlacementWire> placement;
  // A second network list stands in ServiceSpecWire. The records keep the two apart and do not
  // merge them; code that wants a service's attachments must decide how they combine.
  std::vector<NetworkAttachmentConfigWire> networks;
  std::uint64_t force_update = 0;
  std::string runtime;
  std::optional<nlohmann::json> log_driver;
};
constexpr auto fields(rec::tag<TaskTemplateWire>) {
  using T = TaskTemplateWire;
  return record("TaskTemplateWire", field("ContainerSpec", &T::container_spec),
                field("Resources", &T::resources).write_rule(Rule::OmitWhenAbsent),
                field("RestartPolicy", &T::restart_policy).write_rule(Rule::OmitWhenAbsent),
                field("Placement", &T::placement).write_rule(Rule::OmitWhenAbsent),
                field("Networks", &T::networks).write_rule(Rule::OmitWhenEmpty),
                field("ForceUpdate", &T::force_update),
                field("Runtime", &T::runtime).write_rule(Rule::OmitWhenEmpty),
                field("LogDriver", &T::log_driver).write_rule(Rule::OmitWhenAbsent));
}

// The body of POST /services/create and /services/{id}/update.
struct ServiceSpecWire {
  std::string name;
  TextMap labels;
  // Plain, like `mode`: a null or missing `TaskTemplate` reads as a template of defaults, so a
  // body that lacks it is not refused at this stage.
  TaskTemplateWire task_template;
  ServiceModeWire mode;
  std::optional<UpdateConfigWire> update_config;
  std::optional<UpdateConfigWire> rollback_config;
  std::vector<NetworkAttachmentConfigWire> networks;
  std::optional<EndpointSpecWire> endpoint_spec;
};
constexpr auto fields(rec::tag<ServiceSpecWire>) {
  using T = ServiceSpecWire;
  // Eight fields in this order define the array form: `["web"]` sets just the name, and a ninth
  // element is refused as trailing characters. `Name`, `Labels`, `TaskTemplate` and `Mode` carry
  // no write rule; the other four are dropped when absent or empty.
  return record("ServiceSpecWire", field("Name", &T::name), field("Labels", &T::labels),
                field("TaskTemplate", &T::task_template), field("Mode", &T::mode),
                field("UpdateConfig", &T::update_config).write_rule(Rule::OmitWhenAbsent),
                field("RollbackConfig", &T::rollback_config).write_rule(Rule::OmitWhenAbsent),
                field("Networks", &T::networks).write_rule(Rule::OmitWhenEmpty),
                field("EndpointSpec", &T::endpoint_spec).write_rule(Rule::OmitWhenAbsent));
}

// ---------------------------------------------------------------------------------------------
// Service answers

struct EndpointWire {
  // The specification has a port list of its own, so an answer can carry two, `Spec.Ports` and
  // `Ports`. They are separate fields, and nothing here keeps them equal.
  EndpointSpecWire spec;
  std::vector<PortConfigWire> ports;
  std::vector<nlohmann::json> virtual_ips;
};
constexpr auto fields(rec::tag<EndpointWire>) {
  using T = EndpointWire;
  return record("EndpointWire", field("Spec", &T::spec),
                field("Ports", &T::ports).write_rule(Rule::OmitWhenEmpty),
                field("VirtualIPs", &T::virtual_ips).write_rule(Rule::OmitWhenEmpty));
}

struct UpdateStatusWire {
  std::string state;
  // The two times are plain text in which empty stands for not set; the omit rule then drops the
  // key, so no empty time is written.
  std::string started_at;
  std::string completed_at;
  std::string message;
};
constexpr auto fields(rec::tag<UpdateStatusWire>) {
  using T = UpdateStatusWire;
  return record("UpdateStatusWire", field("State", &T::state),
                field("StartedAt", &T::started_at).write_rule(Rule::OmitWhenEmpty),
                field("CompletedAt", &T::completed_at).write_rule(Rule::OmitWhenEmpty),
                field("Message", &T::message));
}

struct ServiceStatusWire {
  // A count of 0 has no omit rule; it is the whole record that can be missing, through the
  // optional in ServiceResponse.
  std::uint64_t running_tasks = 0;
  std::uint64_t desired_tasks = 0;
  std::uint64_t completed_tasks = 0;
};
constexpr auto fields(rec::tag<ServiceStatusWire>) {
  using T = ServiceStatusWire;
  return record("ServiceStatusWire", field("RunningTasks", &T::running_tasks),
                field("DesiredTasks", &T::desired_tasks),
                field("CompletedTasks", &T::completed_tasks));
}

// A job's run: the service version whose specification started it, and when it started.
struct JobStatusWire {
  ObjectVersionWire job_iteration;
  std::string last_execution;
};
constexpr auto fields(rec::tag<JobStatusWire>) {
  using T = JobStatusWire;
  return record("JobStatusWire", field("JobIteration", &T::job_iteration),
                field("LastExecution", &T::last_execution).write_rule(Rule::OmitWhenEmpty));
}

struct ServiceResponse {
  std::string id;
  ObjectVersionWire version;
  std::string created_at;
  std::string updated_at;
  ServiceSpecWire spec;
  // Holds a full ServiceSpecWire, so the previous specification is written under the same rules as
  // the current one.
  std::optional<ServiceSpecWire> previous_spec;
  EndpointWire endpoint;
  std::optional<UpdateStatusWire> update_status;
  std::optional<ServiceStatusWire> service_status;
  std::optional<JobStatusWire> job_status;  // job modes only
};
constexpr auto fields(rec::tag<ServiceResponse>) {
  using T = ServiceResponse;
  // `Endpoint` has no write rule, so it appears even for a service without ports, then as an
  // object holding an empty `Spec`.
  return record("ServiceResponse", field("ID", &T::id), field("Version", &T::version),
                field("CreatedAt", &T::created_at), field("UpdatedAt", &T::updated_at),
                field("Spec", &T::spec),
                field("PreviousSpec", &T::previous_spec).write_rule(Rule::OmitWhenAbsent),
                field("Endpoint", &T::endpoint),
                field("UpdateStatus", &T::update_status).write_rule(Rule::OmitWhenAbsent),
                field("ServiceStatus", &T::service_status).write_rule(Rule::OmitWhenAbsent),
                field("JobStatus", &T::job_status).write_rule(Rule::OmitWhenAbsent));
}

struct ServiceCreateResponse {
  std::string id;
  std::optional<Strings> warnings;
};
constexpr auto fields(rec::tag<ServiceCreateResponse>) {
  using T = ServiceCreateResponse;
  // Unset warnings are written as null and an empty list as a list, so whoever fills the answer
  // chooses between the two. The key itself stays, unlike the optionals that are left out
  // elsewhere.
  return record("ServiceCreateResponse", field("ID", &T::id),
                field("Warnings", &T::warnings).write_rule(Rule::NullWhenAbsent));
}

struct ServiceUpdateResponse {
  std::optional<Strings> warnings;
};
constexpr auto fields(rec::tag<ServiceUpdateResponse>) {
  // Uses the same null rule as the create answer, so `{"Warnings":null}` is the whole body when
  // the warnings are unset.
  return record(
      "ServiceUpdateResponse",
      field("Warnings", &ServiceUpdateResponse::warnings).write_rule(Rule::NullWhenAbsent));
}

// ---------------------------------------------------------------------------------------------
// Task answers

struct TaskContainerStatusWire {
  std::string container_id;
  std::int64_t pid = 0;
  // An exit code of 0 is also the default, so this record cannot tell a 0 that was set from one
  // that was not filled in; leaving the record out of TaskStatusWire says that there is no
  // container status.
  std::int64_t exit_code = 0;
};
constexpr auto fields(rec::tag<TaskContainerStatusWire>) {
  using T = TaskContainerStatusWire;
  return record("TaskContainerStatusWire", field("ContainerID", &T::container_id),
                field("PID", &T::pid), field("ExitCode", &T::exit_code));
}

struct TaskPortStatusWire {
  std::vector<PortConfigWire> ports;
};
constexpr auto fields(rec::tag<TaskPortStatusWire>) {
  return record("TaskPortStatusWire",
                field("Ports", &TaskPortStatusWire::ports).write_rule(Rule::OmitWhenEmpty));
}

struct TaskStatusWire {
  std::string timestamp;
  std::string state;
  std::string message;
  std::string err;
  std::optional<TaskContainerStatusWire> container_status;
  // Plain, so `PortStatus` appears even without ports; its own list is dropped when empty, which
  // leaves `{}`.
  TaskPortStatusWire port_status;
};
constexpr auto fields(rec::tag<TaskStatusWire>) {
  using T = TaskStatusWire;
  return record("TaskStatusWire", field("Timestamp", &T::timestamp), field("State", &T::state),
                field("Message", &T::message),
                field("Err", &T::err).write_rule(Rule::OmitWhenEmpty),
                field("ContainerStatus", &T::container_status).write_rule(Rule::OmitWhenAbsent),
                field("PortStatus", &T::port_status));
}

// One name in an object of its own: an `overlay` driver is written as `{"Name":"overlay"}`.
struct NetworkDriverWire {
  std::string name;
};
constexpr auto fields(rec::tag<NetworkDriverWire>) {
  return record("NetworkDriverWire", field("Name", &NetworkDriverWire::name));
}

// A network's specification as a task's attachment shows it.
struct NetworkRefSpecWire {
  std::string name;
  TextMap labels;
  NetworkDriverWire driver_configuration;
  bool internal = false;
  bool attachable = false;
  bool ingress = false;
};
constexpr auto fields(rec::tag<NetworkRefSpecWire>) {
  using T = NetworkRefSpecWire;
  return record("NetworkRefSpecWire", field("Name", &T::name), field("Labels", &T::labels),
                field("DriverConfiguration", &T::driver_configuration),
                field("Internal", &T::internal), field("Attachable", &T::attachable),
                field("Ingress", &T::ingress));
}

struct NetworkRefWire {
  // The ID stays even when `spec` is absent, so a task still shows which network it referred to.
  std::string id;
  // Absent when the network is no longer known.
  std::optional<NetworkRefSpecWire> spec;
};
constexpr auto fields(rec::tag<NetworkRefWire>) {
  return record("NetworkRefWire", field("ID", &NetworkRefWire::id),
                field("Spec", &NetworkRefWire::spec).write_rule(Rule::OmitWhenAbsent));
}

struct NetworkAttachmentWire {
  NetworkRefWire network;
  Strings addresses;
};
constexpr auto fields(rec::tag<NetworkAttachmentWire>) {
  using T = NetworkAttachmentWire;
  return record("NetworkAttachmentWire", field("Network", &T::network),
                field("Addresses", &T::addresses).write_rule(Rule::OmitWhenEmpty));
}

struct TaskResponse {
  std::string id;
  ObjectVersionWire version;
  std::string created_at;
  std::string updated_at;
  std::string name;
  TextMap labels;
  // Holds the task template alone, not the service's whole specification, although both go under
  // the key `Spec`.
  TaskTemplateWire spec;
  std::string service_id;
  // Has no write rule, so a slot of 0 is written and not left out.
  std::uint64_t slot = 0;
  std::string node_id;
  TaskStatusWire status;
  std::string desired_state;
  std::vector<NetworkAttachmentWire> networks_attachments;
  std::optional<ObjectVersionWire> job_iteration;  // a job's run: its service's job iteration
};
constexpr auto fields(rec::tag<TaskResponse>) {
  using T = TaskResponse;
  return record(
      "TaskResponse", field("ID", &T::id), field("Version", &T::version),
      field("CreatedAt", &T::created_at), field("UpdatedAt", &T::updated_at),
      field("Name", &T::name), field("Labels", &T::labels), field("Spec", &T::spec),
      field("ServiceID", &T::service_id), field("Slot", &T::slot), field("NodeID", &T::node_id),
      field("Status", &T::status), field("DesiredState", &T::desired_state),
      field("NetworksAttachments", &T::networks_attachments).write_rule(Rule::OmitWhenEmpty),
      field("JobIteration", &T::job_iteration).write_rule(Rule::OmitWhenAbsent));
}

}  // namespace vorn::api::types

// Covers the service body, the answers and the two lists of answers. TaskTemplateWire and other
// nested records have no line of their own; read_test.cpp still reads several of them directly, so
// a line here is not a condition for reading.
VORN_API_JSON_RECORD(vorn::api::types::ServiceSpecWire);
VORN_API_JSON_RECORD(vorn::api::types::ServiceResponse);
VORN_API_JSON_RECORD(std::vector<vorn::api::types::ServiceResponse>);
VORN_API_JSON_RECORD(vorn::api::types::ServiceCreateResponse);
VORN_API_JSON_RECORD(vorn::api::types::ServiceUpdateResponse);
VORN_API_JSON_RECORD(vorn::api::types::TaskResponse);
VORN_API_JSON_RECORD(std::vector<vorn::api::types::TaskResponse>);
