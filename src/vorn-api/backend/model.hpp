// The records that cross the Backend seam: the arguments the route layer builds from a request
// and the results the daemon's backend answers. Plain values; every record owns its texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-base/async/async_stream.hpp"
#include "vorn-base/async/oneshot.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/container.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/network.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"
#include "vorn-core/task_state.hpp"

namespace vorn::api {

// A point of the system clock, with nanosecond precision.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Labels = std::map<std::string, std::string>;

// ---- Argument records ----

struct ExposedPort {
  std::uint16_t port = 0;  // never 0
  core::PortProtocol protocol = core::PortProtocol::Tcp;
  bool operator==(const ExposedPort&) const = default;
};

// One published port of a container.
struct PortMapping {
  std::optional<std::string> host_ip;
  std::uint16_t host_port = 0;  // 0: no host port asked for
  std::uint16_t container_port = 0;
  core::PortProtocol protocol = core::PortProtocol::Tcp;
  bool operator==(const PortMapping&) const = default;
};

struct CreateContainerOptions {
  std::optional<std::string> name;
  std::string image;
  std::optional<core::Platform> platform;
  std::vector<std::string> cmd;
  std::vector<std::string> entrypoint;
  std::vector<std::string> env;
  std::optional<std::string> working_dir;
  std::optional<std::string> user;
  std::optional<std::string> hostname;
  Labels labels;
  std::vector<ExposedPort> exposed_ports;
  std::vector<core::Mount> binds;
  std::vector<core::Mount> volumes;
  std::vector<core::Mount> tmpfs;
  std::vector<PortMapping> port_bindings;
  std::optional<std::int64_t> memory;
  std::optional<std::int64_t> nano_cpus;
  core::RestartPolicy restart_policy;
  bool auto_remove = false;
  std::optional<core::HealthConfig> healthcheck;
  bool read_only = false;
  std::optional<core::DnsConfig> dns;
  std::vector<std::string> hosts;  // "address name", one per extra host
  std::optional<std::string> stop_signal;
  std::optional<Duration> stop_timeout;
  std::vector<std::string> groups;  // supplementary group ids, in decimal

  // One host-mode port per binding, in order; the host address is not carried.
  std::vector<core::PortConfig> port_configs() const;
  // The binds, then the anonymous volumes, then the tmpfs mounts.
  std::vector<core::Mount> mounts() const;
};

struct ExecConfig {
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::optional<std::string> working_dir;
  std::optional<std::string> user;
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
};

struct LogOptions {
  bool follow = false;
  bool std_out = false;  // "stdout" is a macro of <cstdio>
  bool std_err = false;
  bool timestamps = false;
  std::optional<std::uint64_t> tail;  // absent: every line
  std::optional<Time> since;
  std::optional<Time> until;  // lines written later are left out
};

enum class WaitCondition { NotRunning = 0, NextExit = 1, Removed = 2 };

struct CreateVolumeOptions {
  std::string name;  // may be empty
  std::string driver;
  Labels driver_opts;
  Labels labels;
};

// Registry credentials. Never printed: they hold passwords and tokens.
struct RegistryAuth {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> auth;
  std::optional<std::string> email;
  std::optional<std::string> server_address;
  std::optional<std::string> identity_token;
  std::optional<std::string> registry_token;
};

struct ServiceCreateOptions {
  core::ServiceSpec spec;
  std::optional<RegistryAuth> registry_auth;
};

struct ServiceUpdateOptions {
  core::ServiceSpec spec;
  std::optional<RegistryAuth> registry_auth;
  bool rollback = false;  // return to the previous specification
};

struct NodeSpecUpdate {
  std::optional<std::string> name;
  Labels labels;
  core::NodeRole role = core::NodeRole::Worker;
  core::Availability availability = core::Availability::Active;
};

struct NetworkConnectOptions {
  std::string container;
  std::vector<std::string> aliases;
};

struct SwarmInitOptions {
  std::optional<std::string> advertise_addr;
  std::optional<std::string> listen_addr;
  bool force_new_cluster = false;
  bool autolock = false;
};

struct SwarmJoinOptions {
  std::vector<std::string> remote_addrs;
  std::string join_token;
  std::optional<std::string> advertise_addr;
  std::optional<std::string> listen_addr;
};

struct TaskFilters {
  std::vector<std::string> ids;
  std::vector<std::string> names;
  std::vector<std::string> services;
  std::vector<std::string> nodes;
  std::vector<core::DesiredState> desired_states;
  std::map<std::string, std::optional<std::string>> labels;
  // Only tasks of their service's current specification ("_up-to-date", the filter the docker
  // CLI's progress display sends while it waits for a service to converge).
  bool up_to_date = false;
};

// ---- Stream item ----

// One chunk of output of a container or an exec process.
struct LogFrame {
  Time timestamp;           // when the chunk was read
  std::string data;         // raw bytes: not necessarily one line, not necessarily text
  std::uint8_t stream = 1;  // 1 standard output, 2 standard error
  // The data is whole lines, each already preceded by its own time ("<RFC 3339> line"): the
  // frame goes out as it is, timestamps asked or not.
  bool stamped = false;
  bool operator==(const LogFrame&) const = default;
};

// ---- Results of the container side ----

struct HealthLogEntry {
  std::string output;
  Time start;
  Time end;
  std::int32_t exit_code = 0;
};

struct ContainerHealth {
  std::string status;  // the probes' health word, "starting" for example
  std::vector<HealthLogEntry> log;
  std::uint32_t failing_streak = 0;
};

struct ContainerRuntimeState {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> pid;
  std::optional<std::string> error;
  std::optional<ContainerHealth> health;
  std::optional<Time> started_at;
  std::optional<Time> finished_at;
  core::TaskState state = core::TaskState::New;
};

struct ContainerConfig {
  std::vector<std::string> env;
  std::vector<std::string> cmd;
  std::vector<std::string> entrypoint;
  std::string image;
  std::vector<ExposedPort> exposed_ports;
  std::optional<std::string> hostname;
  std::optional<std::string> user;
  std::optional<std::string> working_dir;
  Labels labels;
  bool tty = false;
  bool open_stdin = false;
  std::optional<Duration> stop_timeout;
};

struct HostConfig {
  std::vector<std::string> binds;
  std::vector<PortMapping> port_bindings;
  std::string network_mode;
  core::RestartPolicy restart_policy;
  std::map<std::string, std::string> tmpfs;  // path to option text
  std::int64_t memory = 0;                   // 0: no limit
  std::int64_t nano_cpus = 0;                // 0: no limit
  bool auto_remove = false;
  bool readonly_rootfs = false;
  std::vector<std::string> group_add;  // supplementary group ids
};

// One more network a container is on (a task's overlay networks), with its address there.
struct NetworkEndpoint {
  std::string network;  // its name
  std::string network_id;
  std::string ip_address;
  std::uint8_t prefix_len = 0;
  std::string gateway;
  std::string mac_address;
  bool operator==(const NetworkEndpoint&) const = default;
};

struct NetworkSettings {
  std::string network;  // the network the container is attached to
  std::vector<PortMapping> ports;
  std::optional<std::string> network_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> gateway;
  std::optional<std::string> mac_address;
  std::uint8_t prefix_len = 0;
  std::vector<NetworkEndpoint> other_networks;
};

struct ContainerInspect {
  ContainerRuntimeState state;
  std::string id;
  std::string name;
  std::string image;  // the image reference
  std::string image_id;
  std::string path;  // the executable
  std::vector<std::string> args;
  ContainerConfig config;
  HostConfig host_config;
  NetworkSettings network_settings;
  std::vector<core::Mount> mounts;
  // The mount point of each volume the mounts name that this node holds, by volume name.
  Labels volume_mountpoints;
  std::optional<core::Platform> platform;
  std::optional<std::string> jail_id;
  Time created;
  std::uint64_t restart_count = 0;
};

struct ContainerSummary {
  ContainerRuntimeState state;
  std::string id;
  std::string name;
  std::string image;
  std::string image_id;
  std::vector<std::string> command;
  std::vector<PortMapping> ports;
  std::vector<core::Mount> mounts;
  std::string network;
  std::optional<std::string> ip_address;
  std::optional<core::Platform> platform;
  Time created;
  Labels labels;
};

// The rows of one container list, in list order, as one state of the node shows them. The
// backend makes one per change of that state and hands the same object to every reader until the
// next, so nothing in it changes once it is shared: the text a route renders of its rows
// (render::listed_rows) is made once and kept beside them.
struct ContainerList {
  // A row's answer text around its `Status`, the one value that moves with the clock.
  struct RowText {
    std::string before_status;  // from "{" to the `"Status":` key
    std::string after_status;   // from the value's end to "}"
  };

  std::vector<ContainerSummary> rows;
  mutable std::once_flag rendered_once;
  mutable std::vector<RowText> rendered;
};
using SharedContainerList = std::shared_ptr<const ContainerList>;

// The result of wait_container.
struct WaitResult {
  std::int64_t status_code = 0;
  std::optional<std::string> error;
};

// The result of create_container and create_service.
struct CreatedWithWarnings {
  std::string id;
  std::vector<std::string> warnings;
};

// The result of create_network.
struct CreatedNetwork {
  std::string id;
  std::optional<std::string> warning;
};

struct ExecId {
  std::string id;
};

// The output of a started exec process and, once it ended, its exit code.
struct ExecStream {
  AsyncStream<LogFrame> output;
  OneShot<std::int64_t>::Receiver exit_code;
};

struct ExecInspect {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> pid;
  std::string id;
  std::string container_id;
  std::vector<std::string> command;
  bool running = false;
  bool tty = false;
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
};

struct ImageSummary {
  std::string id;
  std::string parent_id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::optional<core::Platform> platform;
  std::optional<Time> created;
  std::int64_t size = 0;
  std::int64_t shared_size = 0;
  Labels labels;
  std::int64_t containers = 0;
};

enum class PrunedImageKind { Untagged, Deleted };

struct PrunedImages {
  // The reference untagged or the image id deleted, in the order they were removed.
  std::vector<std::pair<PrunedImageKind, std::string>> entries;
  std::vector<std::string> deferred;
  std::uint64_t space_reclaimed = 0;  // bytes
};

// Removed volume names (or container ids, as the answer of prune_containers).
struct PrunedVolumes {
  std::vector<std::string> removed;
  std::uint64_t space_reclaimed = 0;  // bytes
};

struct PrunedNetworks {
  std::vector<std::string> removed;
};

struct ProgressDetail {
  std::optional<std::int64_t> current;
  std::optional<std::int64_t> total;
};

struct PullProgressLine {
  std::optional<ProgressDetail> progress_detail;
  std::string status;  // may be empty
  std::optional<std::string> id;
  std::optional<std::string> progress;
  std::optional<std::string> error;
};

struct EventActor {
  std::string id;
  Labels attributes;
};

struct EventMessage {
  std::string type;
  std::string action;
  EventActor actor;
  std::string scope;
  Time time;
};

struct VolumeInfo {
  std::string name;
  std::string driver;
  std::string mountpoint;
  std::optional<Time> created;
  Labels labels;
  Labels options;
};

// Signed on purpose: the engine API's counts are signed.
struct Counts {
  std::int64_t containers = 0;
  std::int64_t containers_running = 0;
  std::int64_t containers_paused = 0;
  std::int64_t containers_stopped = 0;
  std::int64_t images = 0;
  bool operator==(const Counts&) const = default;
};

// ---- Results of the cluster side ----

enum class LocalNodeState { Inactive, Pending, Active, Error, Locked };

struct SwarmDetail {
  std::string id;
  std::string worker_join_token;
  std::string manager_join_token;
  std::string trust_root;
  core::ClusterSpec spec;
  Time created_at;
  Time updated_at;
  std::uint64_t version = 0;
  bool root_rotation_in_progress = false;
};

struct SwarmStatus {
  std::string node_id;
  std::string node_addr;
  std::string error;
  std::vector<std::pair<std::string, std::string>> remote_managers;  // node id, address
  std::uint64_t nodes = 0;
  std::uint64_t managers = 0;
  bool control_available = false;
  LocalNodeState local_node_state = LocalNodeState::Inactive;
  // On a manager that holds the cluster object: the cluster (its join tokens are never shown
  // with the status).
  std::optional<SwarmDetail> cluster;
};

// What the system information answer reports of the node's state, read at one moment: the
// container and image counts and the swarm status (absent when the backend cannot tell it).
struct SystemSummary {
  Counts counts;
  std::optional<SwarmStatus> swarm;
};

struct NodeDetail {
  core::Node node;
};
struct NodeSummary {
  core::Node node;
};

// A task with the networks it is attached to that the store still holds (in any order).
struct TaskDetail {
  core::Task task;
  std::vector<std::shared_ptr<const core::Network>> networks;
};
struct TaskSummary {
  core::Task task;
  std::vector<std::shared_ptr<const core::Network>> networks;
};

struct ServiceDetail {
  core::Service service;
};
struct ServiceSummary {
  core::Service service;
  std::uint64_t running = 0;
  std::uint64_t desired = 0;
  std::uint64_t completed = 0;
};

struct NetworkEndpointInfo {
  std::string container_id;
  std::string name;
  std::string ipv4_address;
  std::string mac_address;
};

struct NetworkDetail {
  core::Network network;
  std::vector<NetworkEndpointInfo> containers;
  std::optional<std::string> gateway;  // this node's gateway address on the network
};

struct NetworkSummary {
  core::Network network;
  std::optional<std::string> gateway;
};

}  // namespace vorn::api
