// Engine API container and exec records: the create, exec create and exec start bodies with the
// host configuration, and the container list, inspect, create, wait and prune answers and the
// exec answers.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/types/common.hpp"
#include "vorn-api/types/service.hpp"

namespace vorn::api::types {

using TextMap = std::map<std::string, std::string>;
using ValueMap = std::map<std::string, nlohmann::json>;

// ---------------------------------------------------------------------------------------------
// Requests

struct RestartPolicyBody {
  // Has the same two members as RestartPolicyResponse but is a separate type, read from the create
  // body; the two do not convert into each other. {"Name":"on-failure"} alone leaves the count at
  // 0.
  std::string name;
  std::uint64_t maximum_retry_count = 0;
};
constexpr auto fields(rec::tag<RestartPolicyBody>) {
  using T = RestartPolicyBody;
  return record("RestartPolicyBody", field("Name", &T::name),
                field("MaximumRetryCount", &T::maximum_retry_count));
}

// One host port binding; also written back in the inspect answer.
struct PortBindingBody {
  std::string host_ip;
  // Text, not a number: port 8080 arrives as "8080". Nothing here checks that it is numeric or in
  // range, so the code that uses it has to parse it.
  std::string host_port;
  bool operator==(const PortBindingBody&) const = default;
};
constexpr auto fields(rec::tag<PortBindingBody>) {
  using T = PortBindingBody;
  // This table serves both directions, so renaming a key changes what create accepts as well as
  // what inspect shows.
  return record("PortBindingBody", field("HostIp", &T::host_ip), field("HostPort", &T::host_port));
}

// HostConfig.LogConfig: the stock CLI sends {"Type":"","Config":{}} when no log option is given.
struct LogConfigBody {
  std::string type;
  TextMap config;
};
constexpr auto fields(rec::tag<LogConfigBody>) {
  using T = LogConfigBody;
  // A null has the same result as a missing key: {"Type":null,"Config":null} and {} both give an
  // empty type and an empty map.
  return record("LogConfigBody", field("Type", &T::type).null_as_default(),
                field("Config", &T::config).null_as_default());
}

// Every list and map member reads JSON null as empty: common clients send
// "Binds":null,"CapAdd":null,... on every create.
struct HostConfigBody {
  std::vector<std::string> binds;
  // Entries stay raw JSON, so reading checks that there is a list but not what a mount looks like;
  // that check belongs where the entry is used. The same holds for devices and ulimits.
  std::vector<nlohmann::json> mounts;
  // Keyed by the path in the container, with the mount options as the value. Iteration follows the
  // sorted keys, not the order sent.
  TextMap tmpfs;
  // A port whose value is null is listed without bindings.
  std::map<std::string, std::optional<std::vector<PortBindingBody>>> port_bindings;
  // For the plain number members a missing key and a sent 0 both end as 0, so they cannot be told
  // apart after reading.
  std::int64_t memory = 0;
  // Signed, so a client's -1 can be held as sent.
  std::int64_t memory_swap = 0;
  // Counts billionths of a CPU: 1.5 CPUs arrive as 1500000000.
  std::int64_t nano_cpus = 0;
  std::int64_t cpu_shares = 0;
  std::int64_t cpu_quota = 0;
  std::int64_t cpu_period = 0;
  std::string cpuset_cpus;
  std::int64_t memory_reservation = 0;
  std::int64_t blkio_weight = 0;
  std::int64_t oom_score_adj = 0;
  bool publish_all_ports = false;
  // Unset when no policy was sent, which differs from a sent policy with an empty name. Check it
  // before use.
  std::optional<RestartPolicyBody> restart_policy;
  bool auto_remove = false;
  // As with the other plain texts here, an empty value covers both a missing key and a sent "", so
  // empty has to be treated as "nothing chosen".
  std::string network_mode;
  bool privileged = false;
  std::vector<std::string> cap_add;
  std::vector<std::string> cap_drop;
  std::vector<std::string> security_opt;
  std::vector<nlohmann::json> devices;
  std::string cgroup_parent;
  TextMap sysctls;
  std::vector<nlohmann::json> ulimits;
  std::string pid_mode;
  std::string ipc_mode;
  std::string uts_mode;
  std::string userns_mode;
  std::int64_t shm_size = 0;
  std::string runtime;
  std::int64_t pids_limit = 0;  // null, 0 and -1 mean no cap
  bool readonly_rootfs = false;
  std::vector<std::string> dns;
  std::vector<std::string> dns_search;
  std::vector<std::string> dns_options;
  std::vector<std::string> extra_hosts;
  // The stock form with an empty type still sets this optional, so has_value() alone does not show
  // that a log driver was chosen; look at the type as well.
  std::optional<LogConfigBody> log_config;
  std::vector<std::string> group_add;
  std::vector<std::string> links;
  // Three states: unset, false and true. A plain bool would lose the difference between no choice
  // and an explicit false.
  std::optional<bool> init;
  std::string cgroupns_mode;
  std::string volume_driver;
  std::optional<std::int64_t> memory_swappiness;  // null and -1 leave the kernel's
  std::string isolation;
  std::vector<std::string> device_cgroup_rules;
};
constexpr auto fields(rec::tag<HostConfigBody>) {
  using T = HostConfigBody;
  // Links wire keys to members; a member missing from this table is not filled from the body. Keys
  // cannot be derived from member names by one rule (uts_mode is "UTSMode", ipc_mode is
  // "IpcMode"), so their exact spelling matters. null_as_default is chosen field by field: with
  // it, "PidsLimit":null leaves 0, the same as a missing key.
  return record(
      "HostConfigBody", field("Binds", &T::binds).null_as_default(),
      field("Mounts", &T::mounts).null_as_default(), field("Tmpfs", &T::tmpfs).null_as_default(),
      field("PortBindings", &T::port_bindings).null_as_default(), field("Memory", &T::memory),
      field("MemorySwap", &T::memory_swap), field("NanoCpus", &T::nano_cpus),
      field("CpuShares", &T::cpu_shares), field("CpuQuota", &T::cpu_quota),
      field("CpuPeriod", &T::cpu_period).null_as_default(), field("CpusetCpus", &T::cpuset_cpus),
      field("MemoryReservation", &T::memory_reservation).null_as_default(),
      field("BlkioWeight", &T::blkio_weight).null_as_default(),
      field("OomScoreAdj", &T::oom_score_adj).null_as_default(),
      field("PublishAllPorts", &T::publish_all_ports).null_as_default(),
      field("RestartPolicy", &T::restart_policy), field("AutoRemove", &T::auto_remove),
      field("NetworkMode", &T::network_mode), field("Privileged", &T::privileged),
      field("CapAdd", &T::cap_add).null_as_default(),
      field("CapDrop", &T::cap_drop).null_as_default(),
      field("SecurityOpt", &T::security_opt).null_as_default(),
      field("Devices", &T::devices).null_as_default(), field("CgroupParent", &T::cgroup_parent),
      field("Sysctls", &T::sysctls).null_as_default(),
      field("Ulimits", &T::ulimits).null_as_default(), field("PidMode", &T::pid_mode),
      field("IpcMode", &T::ipc_mode), field("UTSMode", &T::uts_mode),
      field("UsernsMode", &T::userns_mode), field("ShmSize", &T::shm_size),
      field("Runtime", &T::runtime), field("PidsLimit", &T::pids_limit).null_as_default(),
      field("ReadonlyRootfs", &T::readonly_rootfs), field("Dns", &T::dns).null_as_default(),
      field("DnsSearch", &T::dns_search).null_as_default(),
      field("DnsOptions", &T::dns_options).null_as_default(),
      field("ExtraHosts", &T::extra_hosts).null_as_default(), field("LogConfig", &T::log_config),
      field("GroupAdd", &T::group_add), field("Links", &T::links), field("Init", &T::init),
      field("CgroupnsMode", &T::cgroupns_mode), field("VolumeDriver", &T::volume_driver),
      field("MemorySwappiness", &T::memory_swappiness), field("Isolation", &T::isolation),
      field("DeviceCgroupRules", &T::device_cgroup_rules));
}

// The body of POST /containers/create.
struct ContainerCreateBody {
  // The optional texts keep "not sent" apart from "sent empty": without a Hostname key this is
  // unset, while "Hostname":"" sets it to an empty text. Code that falls back on another value
  // needs that difference.
  std::optional<std::string> hostname;
  std::optional<std::string> domainname;
  std::optional<std::string> user;
  bool open_stdin = false;
  bool attach_stdin = false;
  bool tty = false;
  // The ports are the keys; the values, normally {}, are kept as raw JSON.
  // {"80/tcp":{},"443/tcp":{}} gives two entries in text order, so "443/tcp" comes first.
  ValueMap exposed_ports;
  // An empty list is still a set value, so [] and a missing key stay distinct.
  std::optional<std::vector<std::string>> env;
  // A single text is not split into words: "ls -l" becomes the one-element list ["ls -l"] through
  // StringOrList::into_vec, while ["ls","-l"] stays two elements.
  std::optional<StringOrList> cmd;
  // Unset, [] and "" are three different values. Through into_vec [] stays an empty list but ""
  // becomes [""], which is not empty, so a test for an empty list does not catch it.
  std::optional<StringOrList> entrypoint;
  std::optional<std::string> image;
  // As in exposed_ports, the information is in the keys, here paths in the container.
  ValueMap volumes;
  std::optional<std::string> working_dir;
  std::optional<TextMap> labels;
  std::optional<std::string> stop_signal;
  // Optional because 0 is a timeout a client can send; without the unset state it would look like
  // a missing key.
  std::optional<std::int64_t> stop_timeout;
  std::optional<HealthcheckWire> healthcheck;
  // The initialisers of HostConfigBody take effect just when an object is sent. Without one there
  // is nothing to read limits or bindings from, so test this before reaching into it.
  std::optional<HostConfigBody> host_config;
  std::optional<std::string> mac_address;
};
constexpr auto fields(rec::tag<ContainerCreateBody>) {
  using T = ContainerCreateBody;
  // ExposedPorts and Volumes accept null as an empty map, because they are plain maps with no
  // unset state of their own.
  return record("ContainerCreateBody", field("Hostname", &T::hostname),
                field("Domainname", &T::domainname), field("User", &T::user),
                field("OpenStdin", &T::open_stdin), field("AttachStdin", &T::attach_stdin),
                field("Tty", &T::tty), field("ExposedPorts", &T::exposed_ports).null_as_default(),
                field("Env", &T::env), field("Cmd", &T::cmd), field("Entrypoint", &T::entrypoint),
                field("Image", &T::image), field("Volumes", &T::volumes).null_as_default(),
                field("WorkingDir", &T::working_dir), field("Labels", &T::labels),
                field("StopSignal", &T::stop_signal), field("StopTimeout", &T::stop_timeout),
                field("Healthcheck", &T::healthcheck), field("HostConfig", &T::host_config),
                field("MacAddress", &T::mac_address));
}

// The body of POST /containers/{id}/exec.
struct ExecCreateBody {
  // A body of {} parses and leaves this unset, so reading does not prove that there is a command.
  // The code that creates the exec has to handle both an unset value and an empty list.
  std::optional<StringOrList> cmd;
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> working_dir;
  std::optional<std::string> user;
  bool tty = false;
  // The attach flags start false, so a body that names none of them asks for no stream.
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool privileged = false;
  // Unset means the client made no choice; the exec inspect answer holds this as plain text and
  // has no such state.
  std::optional<std::string> detach_keys;
};
constexpr auto fields(rec::tag<ExecCreateBody>) {
  using T = ExecCreateBody;
  return record("ExecCreateBody", field("Cmd", &T::cmd), field("Env", &T::env),
                field("WorkingDir", &T::working_dir), field("User", &T::user),
                field("Tty", &T::tty), field("AttachStdin", &T::attach_stdin),
                field("AttachStdout", &T::attach_stdout), field("AttachStderr", &T::attach_stderr),
                field("Privileged", &T::privileged), field("DetachKeys", &T::detach_keys));
}

// The body of POST /exec/{id}/start.
struct ExecStartBody {
  // An empty object reads as an attached start without a terminal.
  bool detach = false;
  bool tty = false;
};
constexpr auto fields(rec::tag<ExecStartBody>) {
  using T = ExecStartBody;
  return record("ExecStartBody", field("Detach", &T::detach), field("Tty", &T::tty));
}

// ---------------------------------------------------------------------------------------------
// Container list

struct PortSummary {
  // Set together with public_port for a published port; nothing in the record ties the two, so the
  // code that fills it must.
  std::optional<std::string> ip;
  // Sixteen bits hold the whole port range, 0 to 65535; a wider value has to be checked before it
  // is stored here, or it would wrap.
  std::uint16_t private_port = 0;
  std::optional<std::uint16_t> public_port;
  std::string type;
};
constexpr auto fields(rec::tag<PortSummary>) {
  using T = PortSummary;
  // An unpublished port has neither IP nor PublicPort: with private_port 80 and type "tcp" the
  // object is {"PrivatePort":80,"Type":"tcp"}. Clients test for the missing keys, so null or 0
  // would mean something else to them.
  return record("PortSummary", field("IP", &T::ip).write_rule(Rule::OmitWhenAbsent),
                field("PrivatePort", &T::private_port),
                field("PublicPort", &T::public_port).write_rule(Rule::OmitWhenAbsent),
                field("Type", &T::type));
}

// One container's place in one network, used by both the list rows and the inspect answer, so a
// change to its keys shows in both.
struct EndpointSettings {
  std::string network_id;
  std::string ip_address;
  std::uint8_t ip_prefix_len = 0;
  std::string gateway;
  std::string mac_address;
};
constexpr auto fields(rec::tag<EndpointSettings>) {
  using T = EndpointSettings;
  return record("EndpointSettings", field("NetworkID", &T::network_id),
                field("IPAddress", &T::ip_address), field("IPPrefixLen", &T::ip_prefix_len),
                field("Gateway", &T::gateway), field("MacAddress", &T::mac_address));
}

// A list row carries just the network mode under HostConfig; the inspect answer uses the fuller
// InspectHostConfig under the same key.
struct SummaryHostConfig {
  std::string network_mode;
};
constexpr auto fields(rec::tag<SummaryHostConfig>) {
  return record("SummaryHostConfig", field("NetworkMode", &SummaryHostConfig::network_mode));
}

struct SummaryNetworkSettings {
  // Keyed by network name, so a container has at most one entry for a name; one without networks
  // has an empty map.
  std::map<std::string, EndpointSettings> networks;
};
constexpr auto fields(rec::tag<SummaryNetworkSettings>) {
  return record("SummaryNetworkSettings", field("Networks", &SummaryNetworkSettings::networks));
}

// Shared by the list rows and the inspect answer.
struct MountPoint {
  std::string type;
  // When unset the Name key is left out, so a mount without a name is not shown with an empty one.
  std::optional<std::string> name;
  std::string source;
  std::string destination;
  std::string mode;
  // Starts false, which tells clients the mount is read-only; a writable mount has to set it
  // explicitly.
  bool rw = false;
  std::string propagation;
};
constexpr auto fields(rec::tag<MountPoint>) {
  using T = MountPoint;
  return record("MountPoint", field("Type", &T::type),
                field("Name", &T::name).write_rule(Rule::OmitWhenAbsent),
                field("Source", &T::source), field("Destination", &T::destination),
                field("Mode", &T::mode), field("RW", &T::rw),
                field("Propagation", &T::propagation));
}

// One row of GET /containers/json.
struct ContainerSummaryResponse {
  std::string id;
  std::vector<std::string> names;
  std::string image;
  std::string image_id;
  std::string command;
  // A number here, in Unix seconds, while ContainerInspectResponse carries text under the same key
  // "Created". The two need different conversions.
  std::int64_t created = 0;
  std::vector<PortSummary> ports;
  TextMap labels;
  // A short state word for programs; status is the longer text shown to people. The record does
  // not derive one from the other.
  std::string state;
  std::string status;
  SummaryHostConfig host_config;
  SummaryNetworkSettings network_settings;
  std::vector<MountPoint> mounts;
  // Written as null when unset, so the key stays in each row.
  std::optional<std::string> platform;
};
constexpr auto fields(rec::tag<ContainerSummaryResponse>) {
  using T = ContainerSummaryResponse;
  // Nested records are written through their own tables, so their keys and write rules apply
  // inside a row. Routes answer with a vector of these rows, which is why the instantiation names
  // the vector and not the row.
  return record("ContainerSummaryResponse", field("Id", &T::id), field("Names", &T::names),
                field("Image", &T::image), field("ImageID", &T::image_id),
                field("Command", &T::command), field("Created", &T::created),
                field("Ports", &T::ports), field("Labels", &T::labels), field("State", &T::state),
                field("Status", &T::status), field("HostConfig", &T::host_config),
                field("NetworkSettings", &T::network_settings), field("Mounts", &T::mounts),
                field("Platform", &T::platform).write_rule(Rule::NullWhenAbsent));
}

// ---------------------------------------------------------------------------------------------
// Container inspect

struct HealthLogEntryResponse {
  // Both times are text formatted before they get here; the record neither parses nor checks them.
  std::string start;
  std::string end;
  std::int32_t exit_code = 0;
  std::string output;
};
constexpr auto fields(rec::tag<HealthLogEntryResponse>) {
  using T = HealthLogEntryResponse;
  return record("HealthLogEntryResponse", field("Start", &T::start), field("End", &T::end),
                field("ExitCode", &T::exit_code), field("Output", &T::output));
}

struct ContainerHealthResponse {
  std::string status;
  // Unsigned and 0 from the start, so a container that has not failed a check needs no special
  // value.
  std::uint32_t failing_streak = 0;
  std::vector<HealthLogEntryResponse> log;
};
constexpr auto fields(rec::tag<ContainerHealthResponse>) {
  using T = ContainerHealthResponse;
  return record("ContainerHealthResponse", field("Status", &T::status),
                field("FailingStreak", &T::failing_streak), field("Log", &T::log));
}

struct ContainerStateResponse {
  // The status text and the flags below are independent members. Nothing here keeps them in step,
  // so the code that fills them must not set the status to "running" and leave running false.
  std::string status;
  bool running = false;
  bool paused = false;
  bool restarting = false;
  bool oom_killed = false;
  bool dead = false;
  // Stays 0 when no process id is filled in.
  std::int64_t pid = 0;
  // 0 is also the initialiser, so it does not by itself show a successful end; it has to be read
  // together with the status.
  std::int64_t exit_code = 0;
  std::string error;
  std::string started_at;
  std::string finished_at;
  // Unset leaves the Health key out altogether, which is how a client tells a container without a
  // health check from one whose check has no results yet.
  std::optional<ContainerHealthResponse> health;
};
constexpr auto fields(rec::tag<ContainerStateResponse>) {
  using T = ContainerStateResponse;
  return record("ContainerStateResponse", field("Status", &T::status),
                field("Running", &T::running), field("Paused", &T::paused),
                field("Restarting", &T::restarting), field("OOMKilled", &T::oom_killed),
                field("Dead", &T::dead), field("Pid", &T::pid), field("ExitCode", &T::exit_code),
                field("Error", &T::error), field("StartedAt", &T::started_at),
                field("FinishedAt", &T::finished_at),
                field("Health", &T::health).write_rule(Rule::OmitWhenAbsent));
}

// The answer-side twin of RestartPolicyBody. A key added to one has to be added to the other if
// clients are to see what they sent.
struct RestartPolicyResponse {
  std::string name;
  std::uint64_t maximum_retry_count = 0;
};
constexpr auto fields(rec::tag<RestartPolicyResponse>) {
  using T = RestartPolicyResponse;
  return record("RestartPolicyResponse", field("Name", &T::name),
                field("MaximumRetryCount", &T::maximum_retry_count));
}

// A port key whose value is null has no host binding.
using PortBindingMap = std::map<std::string, std::optional<std::vector<PortBindingBody>>>;

// The log driver the inspect answer names: the node keeps every container's output in its own
// files, which docker clients read as json-file logs.
inline constexpr std::string_view kLogDriver = "json-file";
struct LogConfigResponse {
  // A default-constructed value already names the driver, so InspectHostConfig shows it without
  // any assignment. The explicit std::string is needed because a string_view does not convert
  // implicitly.
  std::string type = std::string(kLogDriver);
  TextMap config;
};
constexpr auto fields(rec::tag<LogConfigResponse>) {
  using T = LogConfigResponse;
  return record("LogConfigResponse", field("Type", &T::type), field("Config", &T::config));
}

struct InspectHostConfig {
  std::vector<std::string> binds;
  TextMap tmpfs;
  // A port with an unset list and one with an empty list are different values: the first is
  // written as null, the second as [].
  PortBindingMap port_bindings;
  RestartPolicyResponse restart_policy;
  bool auto_remove = false;
  std::string network_mode;
  std::int64_t memory = 0;
  std::int64_t nano_cpus = 0;
  LogConfigResponse log_config;
  bool readonly_rootfs = false;
  // Unset is written as null and an empty list as [], so whoever fills this decides which of the
  // two a client sees.
  std::optional<std::vector<std::string>> group_add;
  std::string runtime;
  // Settings a container keeps none of (create accepts only the values that mean "none"),
  // shown with the values an engine shows for a container created without them.
  std::optional<bool> init;  // null: no init process put in
  std::string cgroupns_mode;
  std::string isolation;
  std::string volume_driver;
  std::optional<std::int64_t> memory_swappiness;  // null: the kernel's choice
};
constexpr auto fields(rec::tag<InspectHostConfig>) {
  using T = InspectHostConfig;
  // The optionals here use NullWhenAbsent: the key remains and its value is null. Changing one to
  // OmitWhenAbsent would remove the key for clients that look it up by name.
  return record(
      "InspectHostConfig", field("Binds", &T::binds), field("Tmpfs", &T::tmpfs),
      field("PortBindings", &T::port_bindings), field("RestartPolicy", &T::restart_policy),
      field("AutoRemove", &T::auto_remove), field("NetworkMode", &T::network_mode),
      field("Memory", &T::memory), field("NanoCpus", &T::nano_cpus),
      field("LogConfig", &T::log_config), field("ReadonlyRootfs", &T::readonly_rootfs),
      field("GroupAdd", &T::group_add).write_rule(Rule::NullWhenAbsent),
      field("Runtime", &T::runtime), field("Init", &T::init).write_rule(Rule::NullWhenAbsent),
      field("CgroupnsMode", &T::cgroupns_mode), field("Isolation", &T::isolation),
      field("VolumeDriver", &T::volume_driver),
      field("MemorySwappiness", &T::memory_swappiness).write_rule(Rule::NullWhenAbsent));
}

struct InspectConfig {
  std::string hostname;
  std::string user;
  bool open_stdin = false;
  bool tty = false;
  // Same shape as in the create body: ports as keys, raw JSON as values.
  ValueMap exposed_ports;
  std::vector<std::string> env;
  // Has just the list form, unlike the request, so a command sent as one text is shown as a list:
  // "date" becomes ["date"] through into_vec. Unset is written as null, which differs from [].
  std::optional<std::vector<std::string>> cmd;
  std::optional<std::vector<std::string>> entrypoint;
  std::string image;
  std::string working_dir;
  TextMap labels;
  // Left out when unset, whereas cmd and entrypoint become null. A 0 is still written, as it is a
  // set value.
  std::optional<std::int64_t> stop_timeout;
};
constexpr auto fields(rec::tag<InspectConfig>) {
  using T = InspectConfig;
  return record("InspectConfig", field("Hostname", &T::hostname), field("User", &T::user),
                field("OpenStdin", &T::open_stdin), field("Tty", &T::tty),
                field("ExposedPorts", &T::exposed_ports), field("Env", &T::env),
                field("Cmd", &T::cmd).write_rule(Rule::NullWhenAbsent),
                field("Entrypoint", &T::entrypoint).write_rule(Rule::NullWhenAbsent),
                field("Image", &T::image), field("WorkingDir", &T::working_dir),
                field("Labels", &T::labels),
                field("StopTimeout", &T::stop_timeout).write_rule(Rule::OmitWhenAbsent));
}

struct InspectNetworkSettings {
  std::string bridge;
  // Nullness has two levels: an unset map makes Ports itself null, a set but empty map gives {},
  // and a set map may hold a port whose own value is null, as in {"80/tcp":null}.
  std::optional<PortBindingMap> ports;
  // The address members at this level repeat what an entry of networks can hold. They are separate
  // copies, so both have to be filled for a client to find the address in either place.
  std::string ip_address;
  std::uint8_t ip_prefix_len = 0;
  std::string gateway;
  std::string mac_address;
  std::map<std::string, EndpointSettings> networks;
};
constexpr auto fields(rec::tag<InspectNetworkSettings>) {
  using T = InspectNetworkSettings;
  return record("InspectNetworkSettings", field("Bridge", &T::bridge),
                field("Ports", &T::ports).write_rule(Rule::NullWhenAbsent),
                field("IPAddress", &T::ip_address), field("IPPrefixLen", &T::ip_prefix_len),
                field("Gateway", &T::gateway), field("MacAddress", &T::mac_address),
                field("Networks", &T::networks));
}

// GET /containers/{id}/json.
struct ContainerInspectResponse {
  std::string id;
  // Text here, unlike the number in the list row.
  std::string created;
  // The program alone; its arguments go in args. For the command ["sh","-c","date"] that means
  // "sh" here and ["-c","date"] there.
  std::string path;
  std::vector<std::string> args;
  ContainerStateResponse state;
  std::string image;
  std::string name;
  std::uint64_t restart_count = 0;
  std::string driver;
  std::string platform;
  // Left out when unset, so a client sees no JailID key rather than a null one.
  std::optional<std::string> jail_id;
  // This and the next two members are held by value, so the sections exist even if nothing fills
  // them, with their initialisers as content. A forgotten assignment shows up as empty texts and
  // zeros, not as a missing section.
  InspectHostConfig host_config;
  InspectConfig config;
  InspectNetworkSettings network_settings;
  std::vector<MountPoint> mounts;
};
constexpr auto fields(rec::tag<ContainerInspectResponse>) {
  using T = ContainerInspectResponse;
  return record("ContainerInspectResponse", field("Id", &T::id), field("Created", &T::created),
                field("Path", &T::path), field("Args", &T::args), field("State", &T::state),
                field("Image", &T::image), field("Name", &T::name),
                field("RestartCount", &T::restart_count), field("Driver", &T::driver),
                field("Platform", &T::platform),
                field("JailID", &T::jail_id).write_rule(Rule::OmitWhenAbsent),
                field("HostConfig", &T::host_config), field("Config", &T::config),
                field("NetworkSettings", &T::network_settings), field("Mounts", &T::mounts));
}

// ---------------------------------------------------------------------------------------------
// Other container answers

struct ContainerCreateResponse {
  std::string id;
  // A plain list without an omit rule, so no warnings means [] and clients can loop over it
  // without a null check.
  std::vector<std::string> warnings;
};
constexpr auto fields(rec::tag<ContainerCreateResponse>) {
  using T = ContainerCreateResponse;
  return record("ContainerCreateResponse", field("Id", &T::id), field("Warnings", &T::warnings));
}

struct WaitError {
  // The key is "Message" with a capital, unlike the "message" of ErrorBody, so the two records
  // cannot stand in for each other.
  std::string message;
};
constexpr auto fields(rec::tag<WaitError>) {
  return record("WaitError", field("Message", &WaitError::message));
}

struct WaitResponse {
  std::int64_t status_code = 0;
  // Unset is written as null: a container that ended with 0 gives {"StatusCode":0,"Error":null}.
  // Clients check Error before trusting the status code.
  std::optional<WaitError> error;
};
constexpr auto fields(rec::tag<WaitResponse>) {
  using T = WaitResponse;
  return record("WaitResponse", field("StatusCode", &T::status_code),
                field("Error", &T::error).write_rule(Rule::NullWhenAbsent));
}

struct ContainersPruneResponse {
  std::vector<std::string> containers_deleted;
  // A byte count; the initialiser 0 fits an empty list of deleted containers.
  std::uint64_t space_reclaimed = 0;
};
constexpr auto fields(rec::tag<ContainersPruneResponse>) {
  using T = ContainersPruneResponse;
  return record("ContainersPruneResponse", field("ContainersDeleted", &T::containers_deleted),
                field("SpaceReclaimed", &T::space_reclaimed));
}

// ---------------------------------------------------------------------------------------------
// Exec answers

struct ExecCreateResponse {
  // The key is "Id" here but "ID" in IdResponse and in ExecInspectResponse, which is why
  // IdResponse cannot be reused for this answer.
  std::string id;
};
constexpr auto fields(rec::tag<ExecCreateResponse>) {
  return record("ExecCreateResponse", field("Id", &ExecCreateResponse::id));
}

struct ProcessConfig {
  bool tty = false;
  // The program as one text, with its arguments in the list that follows, the same split as path
  // and args in the container inspect answer.
  std::string entrypoint;
  std::vector<std::string> arguments;
  bool privileged = false;
  std::string user;
};
constexpr auto fields(rec::tag<ProcessConfig>) {
  using T = ProcessConfig;
  // These keys are lower case, unlike those of the enclosing ExecInspectResponse, and must stay so
  // for clients to find them.
  return record("ProcessConfig", field("tty", &T::tty), field("entrypoint", &T::entrypoint),
                field("arguments", &T::arguments), field("privileged", &T::privileged),
                field("user", &T::user));
}

struct ExecInspectResponse {
  std::string id;
  std::string container_id;
  bool running = false;
  // Not optional, so 0 is shown until a code is stored; it has to be read together with running.
  std::int64_t exit_code = 0;
  std::int64_t pid = 0;
  bool open_stdin = false;
  bool open_stdout = false;
  bool open_stderr = false;
  bool can_remove = false;
  // Plain text, so an unset value from ExecCreateBody has to be turned into "" before it is stored
  // here.
  std::string detach_keys;
  ProcessConfig process_config;
};
constexpr auto fields(rec::tag<ExecInspectResponse>) {
  using T = ExecInspectResponse;
  return record("ExecInspectResponse", field("ID", &T::id), field("ContainerID", &T::container_id),
                field("Running", &T::running), field("ExitCode", &T::exit_code),
                field("Pid", &T::pid), field("OpenStdin", &T::open_stdin),
                field("OpenStdout", &T::open_stdout), field("OpenStderr", &T::open_stderr),
                field("CanRemove", &T::can_remove), field("DetachKeys", &T::detach_keys),
                field("ProcessConfig", &T::process_config));
}

}  // namespace vorn::api::types

// Each line here needs its partner in container.cpp: the extern declaration keeps other
// translation units from emitting the code, so without the partner the link fails with an
// undefined symbol. Records that occur just inside others need no line of their own.
VORN_API_JSON_RECORD(vorn::api::types::ContainerCreateBody);
VORN_API_JSON_RECORD(vorn::api::types::ExecCreateBody);
VORN_API_JSON_RECORD(vorn::api::types::ExecStartBody);
VORN_API_JSON_RECORD(std::vector<vorn::api::types::ContainerSummaryResponse>);
VORN_API_JSON_RECORD(vorn::api::types::ContainerInspectResponse);
VORN_API_JSON_RECORD(vorn::api::types::ContainerCreateResponse);
VORN_API_JSON_RECORD(vorn::api::types::WaitResponse);
VORN_API_JSON_RECORD(vorn::api::types::ContainersPruneResponse);
VORN_API_JSON_RECORD(vorn::api::types::ExecCreateResponse);
VORN_API_JSON_RECORD(vorn::api::types::ExecInspectResponse);
