// Engine API records of containers and exec instances that the command-line program exchanges
// with the daemon.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-cli/api/common.hpp"

namespace vorn::cli::api {

// One published port of a container in the container list.
struct PortSummary {
  std::string ip;
  std::uint16_t private_port = 0;
  std::optional<std::uint16_t> public_port;
  std::string port_type;
  bool operator==(const PortSummary&) const = default;
};

constexpr auto fields(rec::tag<PortSummary>) {
  using T = PortSummary;
  return rec::record("PortSummary", rec::field("IP", &T::ip),
                     rec::field("PrivatePort", &T::private_port),
                     optional("PublicPort", &T::public_port), rec::field("Type", &T::port_type));
}

// One container in the answer of GET /containers/json.
struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;
  std::string image;
  std::string command;
  std::int64_t created = 0;
  std::vector<PortSummary> ports;
  std::string state;
  std::string status;
  std::string platform;
  bool operator==(const ContainerSummary&) const = default;
};

constexpr auto fields(rec::tag<ContainerSummary>) {
  using T = ContainerSummary;
  return rec::record("ContainerSummary", rec::field("Id", &T::id), rec::field("Names", &T::names),
                     rec::field("Image", &T::image), rec::field("Command", &T::command),
                     rec::field("Created", &T::created), rec::field("Ports", &T::ports),
                     rec::field("State", &T::state), rec::field("Status", &T::status),
                     rec::field("Platform", &T::platform));
}

// The engine restart policy inside a container's host configuration.
struct RestartPolicy {
  std::string name;
  std::uint32_t maximum_retry_count = 0;
  bool operator==(const RestartPolicy&) const = default;
};

constexpr auto fields(rec::tag<RestartPolicy>) {
  using T = RestartPolicy;
  return rec::record("RestartPolicy", rec::field("Name", &T::name),
                     rec::field("MaximumRetryCount", &T::maximum_retry_count));
}

// One host binding of a container port.
struct PortBinding {
  std::string host_ip;
  std::string host_port;
  bool operator==(const PortBinding&) const = default;
};

constexpr auto fields(rec::tag<PortBinding>) {
  using T = PortBinding;
  return rec::record("PortBinding", rec::field("HostIp", &T::host_ip),
                     rec::field("HostPort", &T::host_port));
}

// The host part of a container creation.
struct HostConfig {
  std::vector<std::string> binds;
  std::map<std::string, std::vector<PortBinding>> port_bindings;
  std::map<std::string, std::string> tmpfs;
  std::optional<RestartPolicy> restart_policy;
  std::int64_t memory = 0;
  std::int64_t nano_cpus = 0;
  bool auto_remove = false;
  bool operator==(const HostConfig&) const = default;
};

constexpr auto fields(rec::tag<HostConfig>) {
  using T = HostConfig;
  return rec::record(
      "HostConfig", when_not_empty("Binds", &T::binds),
      when_not_empty("PortBindings", &T::port_bindings), when_not_empty("Tmpfs", &T::tmpfs),
      optional("RestartPolicy", &T::restart_policy), when_not_zero("Memory", &T::memory),
      when_not_zero("NanoCpus", &T::nano_cpus), when_not_zero("AutoRemove", &T::auto_remove));
}

// The body of POST /containers/create.
struct CreateContainerBody {
  std::string image;
  std::optional<std::vector<std::string>> cmd;
  std::optional<std::vector<std::string>> entrypoint;
  std::vector<std::string> env;
  std::string working_dir;
  std::string user;
  std::string hostname;
  std::map<std::string, std::string> labels;
  std::map<std::string, EmptyObject> exposed_ports;
  // The targets of anonymous volumes.
  std::map<std::string, EmptyObject> volumes;
  bool open_stdin = false;
  bool tty = false;
  HostConfig host_config;
  bool operator==(const CreateContainerBody&) const = default;
};

constexpr auto fields(rec::tag<CreateContainerBody>) {
  using T = CreateContainerBody;
  return rec::record(
      "CreateContainerBody", rec::field("Image", &T::image), optional("Cmd", &T::cmd),
      optional("Entrypoint", &T::entrypoint), when_not_empty("Env", &T::env),
      when_not_empty("WorkingDir", &T::working_dir), when_not_empty("User", &T::user),
      when_not_empty("Hostname", &T::hostname), when_not_empty("Labels", &T::labels),
      when_not_empty("ExposedPorts", &T::exposed_ports), when_not_empty("Volumes", &T::volumes),
      rec::field("OpenStdin", &T::open_stdin), rec::field("Tty", &T::tty),
      rec::field("HostConfig", &T::host_config));
}

// The answer of POST /containers/create.
struct CreateContainerResponse {
  std::string id;
  std::vector<std::string> warnings;
  bool operator==(const CreateContainerResponse&) const = default;
};

constexpr auto fields(rec::tag<CreateContainerResponse>) {
  using T = CreateContainerResponse;
  return rec::record("CreateContainerResponse", rec::field("Id", &T::id),
                     rec::field("Warnings", &T::warnings));
}

struct WaitError {
  std::string message;
  bool operator==(const WaitError&) const = default;
};

constexpr auto fields(rec::tag<WaitError>) {
  return rec::record("WaitError", rec::field("Message", &WaitError::message));
}

// The answer of POST /containers/{id}/wait.
struct WaitResponse {
  std::int64_t status_code = 0;
  std::optional<WaitError> error;
  bool operator==(const WaitResponse&) const = default;
};

constexpr auto fields(rec::tag<WaitResponse>) {
  using T = WaitResponse;
  return rec::record("WaitResponse", rec::field("StatusCode", &T::status_code),
                     optional("Error", &T::error));
}

// The body of POST /containers/{id}/exec.
struct ExecCreateBody {
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  bool tty = false;
  std::vector<std::string> env;
  std::string working_dir;
  std::string user;
  std::vector<std::string> cmd;
  bool operator==(const ExecCreateBody&) const = default;
};

constexpr auto fields(rec::tag<ExecCreateBody>) {
  using T = ExecCreateBody;
  return rec::record("ExecCreateBody", rec::field("AttachStdin", &T::attach_stdin),
                     rec::field("AttachStdout", &T::attach_stdout),
                     rec::field("AttachStderr", &T::attach_stderr), rec::field("Tty", &T::tty),
                     when_not_empty("Env", &T::env), when_not_empty("WorkingDir", &T::working_dir),
                     when_not_empty("User", &T::user), rec::field("Cmd", &T::cmd));
}

// The answer of POST /containers/{id}/exec.
struct ExecCreateResponse {
  std::string id;
  bool operator==(const ExecCreateResponse&) const = default;
};

constexpr auto fields(rec::tag<ExecCreateResponse>) {
  return rec::record("ExecCreateResponse", rec::field("Id", &ExecCreateResponse::id));
}

// The body of POST /exec/{id}/start.
struct ExecStartBody {
  bool detach = false;
  bool tty = false;
  bool operator==(const ExecStartBody&) const = default;
};

constexpr auto fields(rec::tag<ExecStartBody>) {
  using T = ExecStartBody;
  return rec::record("ExecStartBody", rec::field("Detach", &T::detach), rec::field("Tty", &T::tty));
}

// The answer of GET /exec/{id}/json.
struct ExecInspect {
  bool running = false;
  std::optional<std::int64_t> exit_code;
  bool operator==(const ExecInspect&) const = default;
};

constexpr auto fields(rec::tag<ExecInspect>) {
  using T = ExecInspect;
  return rec::record("ExecInspect", rec::field("Running", &T::running),
                     optional("ExitCode", &T::exit_code));
}

// The answer of POST /containers/prune. Both values are strict: null is refused.
struct ContainersPruneResponse {
  std::vector<std::string> containers_deleted;
  std::uint64_t space_reclaimed = 0;
  bool operator==(const ContainersPruneResponse&) const = default;
};

constexpr auto fields(rec::tag<ContainersPruneResponse>) {
  using T = ContainersPruneResponse;
  return rec::record("ContainersPruneResponse",
                     rec::field("ContainersDeleted", &T::containers_deleted).strict(),
                     rec::field("SpaceReclaimed", &T::space_reclaimed).strict());
}

}  // namespace vorn::cli::api
