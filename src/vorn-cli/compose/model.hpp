// The compose file model: what a compose file says, as typed records. The records add no
// defaults beyond absence and emptiness, refuse no key and check only the shape and kind of each
// value; every key a record does not declare is kept, with its value, in its `rest` map for the
// deployment plan to judge.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/codec/record.hpp"
#include "vorn-cli/compose/read.hpp"

namespace vorn::cli::compose {

// ---------------------------------------------------------------------------------------------
// Value types that may be written in several YAML forms.

// One scalar as text: strings as written, integers in decimal, floats in their shortest form
// without an exponent, booleans as "true"/"false".
struct Scalar {
  std::string text;
  bool operator==(const Scalar&) const = default;
};

// Words from one string or integer, or from a list of scalars (or the bytes of a binary scalar).
struct ScalarList {
  std::vector<std::string> items;
  // Written as one string or integer rather than as a list: the only form a command line is split
  // into words from.
  bool one_text = false;
  bool operator==(const ScalarList&) const = default;
};

// KEY: value pairs in document order, from a mapping or from a list of KEY=value strings.
struct KeyValues {
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  bool operator==(const KeyValues&) const = default;
};

// `external`: a flag, or a mapping held whole as a JSON object.
struct External {
  std::variant<bool, nlohmann::json> value;
};

struct PortLong {
  std::optional<Scalar> target;
  std::optional<Scalar> published;
  std::optional<std::string> protocol;
  std::optional<std::string> mode;
  std::optional<std::string> host_ip;
  Rest rest;
};

struct Port {
  std::variant<std::string, PortLong> value;
};

struct VolumeMountLong {
  std::optional<std::string> type;
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::optional<bool> read_only;
  Rest rest;
};

struct VolumeMount {
  std::variant<std::string, VolumeMountLong> value;
};

// A secret's or config's `mode`. An integer is the mode itself, whatever its notation: 0o440,
// 288, and 0440 as YAML 1.1 (and compose) reads a plain number with a leading zero. A text is
// octal digits, after an optional 0o. `value` is none for anything else.
struct FileMode {
  std::string written;  // the scalar as the file writes it
  std::optional<std::uint64_t> value;
};

struct FileRefLong {
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::optional<Scalar> uid;
  std::optional<Scalar> gid;
  std::optional<FileMode> mode;
  Rest rest;
};

struct FileRef {
  std::variant<std::string, FileRefLong> value;
};

// One `env_file` entry: a path, alone or in a mapping that may say a missing file is no error.
struct EnvFile {
  std::optional<std::string> path;
  std::optional<bool> required;
  Rest rest;
};

// `env_file`: one path, or a list of paths and mappings.
struct EnvFiles {
  std::vector<EnvFile> files;
};

struct PlacementPreference {
  std::optional<std::string> spread;
  Rest rest;
};

struct Attachment {
  std::vector<std::string> aliases;
  Rest rest;
};

struct Attachments {
  std::variant<std::vector<std::string>, std::map<std::string, std::optional<Attachment>>> value;
};

struct Dependence {
  std::optional<std::string> condition;
  std::optional<bool> required;
  Rest rest;
};

struct DependsOn {
  std::variant<std::vector<std::string>, std::map<std::string, std::optional<Dependence>>> value;

  // Every named service with its Dependence, if any: list order for the list form, name order
  // for the mapping form. The pointers point into this value.
  std::vector<std::pair<std::string, const Dependence*>> entries() const;
};

// ---------------------------------------------------------------------------------------------
// Records.

struct UpdatePolicy {
  std::optional<std::uint64_t> parallelism;
  std::optional<Scalar> delay;
  std::optional<std::string> failure_action;
  std::optional<Scalar> monitor;
  std::optional<float> max_failure_ratio;
  std::optional<std::string> order;
  Rest rest;

  // An independent copy, `rest` included (the plan converts copies).
  UpdatePolicy copy() const { return *this; }
};

struct RestartPolicy {
  std::optional<std::string> condition;
  std::optional<Scalar> delay;
  std::optional<std::uint64_t> max_attempts;
  std::optional<Scalar> window;
  Rest rest;
};

struct Quantities {
  std::optional<Scalar> cpus;
  std::optional<Scalar> memory;
  Rest rest;
};

struct Resources {
  std::optional<Quantities> limits;
  std::optional<Quantities> reservations;
  Rest rest;
};

struct Placement {
  std::vector<std::string> constraints;
  std::optional<std::uint64_t> max_replicas_per_node;
  std::vector<PlacementPreference> preferences;
  Rest rest;
};

struct Deploy {
  std::optional<std::string> mode;
  std::optional<std::uint64_t> replicas;
  std::optional<KeyValues> labels;
  std::optional<Resources> resources;
  std::optional<Placement> placement;
  std::optional<RestartPolicy> restart_policy;
  std::optional<std::string> endpoint_mode;
  std::optional<UpdatePolicy> update_config;
  std::optional<UpdatePolicy> rollback_config;
  Rest rest;
};

struct Healthcheck {
  std::optional<ScalarList> test;
  std::optional<Scalar> interval;
  std::optional<Scalar> timeout;
  std::optional<std::uint32_t> retries;
  std::optional<Scalar> start_period;
  bool disable = false;
  Rest rest;
};

struct Service {
  std::optional<std::string> image;
  std::optional<ScalarList> command;
  std::optional<ScalarList> entrypoint;
  std::optional<KeyValues> environment;
  std::optional<EnvFiles> env_file;
  std::vector<Port> ports;
  std::vector<VolumeMount> volumes;
  std::vector<FileRef> secrets;
  std::vector<FileRef> configs;
  std::optional<Healthcheck> healthcheck;
  std::optional<KeyValues> labels;
  std::optional<Scalar> user;
  std::optional<std::string> working_dir;
  std::optional<std::string> hostname;
  std::optional<bool> read_only;
  std::optional<std::string> stop_signal;
  std::optional<Scalar> stop_grace_period;
  std::optional<Scalar> restart;
  std::optional<Attachments> networks;
  std::optional<DependsOn> depends_on;
  std::optional<Deploy> deploy;
  Rest rest;
};

struct IpamConfig {
  std::optional<std::string> subnet;
  std::optional<std::string> gateway;
  Rest rest;
};

struct Ipam {
  std::optional<std::string> driver;
  std::vector<IpamConfig> config;
  Rest rest;
};

struct Network {
  std::optional<std::string> driver;
  std::optional<std::string> name;
  std::optional<External> external;
  std::optional<KeyValues> labels;
  std::optional<Ipam> ipam;
  std::optional<KeyValues> driver_opts;
  Rest rest;
};

struct Volume {
  std::optional<std::string> driver;
  std::optional<std::string> name;
  std::optional<External> external;
  std::optional<KeyValues> labels;
  Rest rest;
};

// A top-level secret or config declaration.
struct Dependency {
  std::optional<std::string> file;
  std::optional<std::string> environment;
  std::optional<External> external;
  std::optional<std::string> name;
  Rest rest;
};

struct ComposeFile {
  std::optional<Scalar> version;
  std::optional<std::string> name;
  std::map<std::string, Service> services;
  std::map<std::string, std::optional<Network>> networks;
  std::map<std::string, std::optional<Volume>> volumes;
  std::map<std::string, std::optional<Dependency>> secrets;
  std::map<std::string, std::optional<Dependency>> configs;
  Rest rest;
};

// ---------------------------------------------------------------------------------------------
// Field tables.

constexpr auto fields(rec::tag<PortLong>) {
  using T = PortLong;
  return rec::record("PortLong", rec::field("target", &T::target),
                     rec::field("published", &T::published), rec::field("protocol", &T::protocol),
                     rec::field("mode", &T::mode), rec::field("host_ip", &T::host_ip),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<VolumeMountLong>) {
  using T = VolumeMountLong;
  return rec::record("VolumeMountLong", rec::field("type", &T::type),
                     rec::field("source", &T::source), rec::field("target", &T::target),
                     rec::field("read_only", &T::read_only), rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<FileRefLong>) {
  using T = FileRefLong;
  return rec::record("FileRefLong", rec::field("source", &T::source),
                     rec::field("target", &T::target), rec::field("uid", &T::uid),
                     rec::field("gid", &T::gid), rec::field("mode", &T::mode),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<EnvFile>) {
  using T = EnvFile;
  return rec::record("EnvFile", rec::field("path", &T::path), rec::field("required", &T::required),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<PlacementPreference>) {
  using T = PlacementPreference;
  return rec::record("PlacementPreference", rec::field("spread", &T::spread),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Attachment>) {
  using T = Attachment;
  return rec::record("Attachment", rec::field("aliases", &T::aliases),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Dependence>) {
  using T = Dependence;
  return rec::record("Dependence", rec::field("condition", &T::condition),
                     rec::field("required", &T::required), rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<UpdatePolicy>) {
  using T = UpdatePolicy;
  return rec::record(
      "UpdatePolicy", rec::field("parallelism", &T::parallelism), rec::field("delay", &T::delay),
      rec::field("failure_action", &T::failure_action), rec::field("monitor", &T::monitor),
      rec::field("max_failure_ratio", &T::max_failure_ratio), rec::field("order", &T::order),
      rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<RestartPolicy>) {
  using T = RestartPolicy;
  return rec::record("RestartPolicy", rec::field("condition", &T::condition),
                     rec::field("delay", &T::delay), rec::field("max_attempts", &T::max_attempts),
                     rec::field("window", &T::window), rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Quantities>) {
  using T = Quantities;
  return rec::record("Quantities", rec::field("cpus", &T::cpus), rec::field("memory", &T::memory),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Resources>) {
  using T = Resources;
  return rec::record("Resources", rec::field("limits", &T::limits),
                     rec::field("reservations", &T::reservations),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Placement>) {
  using T = Placement;
  return rec::record("Placement", rec::field("constraints", &T::constraints).optional(),
                     rec::field("max_replicas_per_node", &T::max_replicas_per_node),
                     rec::field("preferences", &T::preferences).optional(),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Deploy>) {
  using T = Deploy;
  return rec::record(
      "Deploy", rec::field("mode", &T::mode), rec::field("replicas", &T::replicas),
      rec::field("labels", &T::labels), rec::field("resources", &T::resources),
      rec::field("placement", &T::placement), rec::field("restart_policy", &T::restart_policy),
      rec::field("endpoint_mode", &T::endpoint_mode),
      rec::field("update_config", &T::update_config),
      rec::field("rollback_config", &T::rollback_config), rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Healthcheck>) {
  using T = Healthcheck;
  return rec::record("Healthcheck", rec::field("test", &T::test),
                     rec::field("interval", &T::interval), rec::field("timeout", &T::timeout),
                     rec::field("retries", &T::retries),
                     rec::field("start_period", &T::start_period),
                     rec::field("disable", &T::disable).default_when_missing(),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Service>) {
  using T = Service;
  return rec::record(
      "Service", rec::field("image", &T::image), rec::field("command", &T::command),
      rec::field("entrypoint", &T::entrypoint), rec::field("environment", &T::environment),
      rec::field("env_file", &T::env_file), rec::field("ports", &T::ports).optional(),
      rec::field("volumes", &T::volumes).optional(), rec::field("secrets", &T::secrets).optional(),
      rec::field("configs", &T::configs).optional(), rec::field("healthcheck", &T::healthcheck),
      rec::field("labels", &T::labels), rec::field("user", &T::user),
      rec::field("working_dir", &T::working_dir), rec::field("hostname", &T::hostname),
      rec::field("read_only", &T::read_only), rec::field("stop_signal", &T::stop_signal),
      rec::field("stop_grace_period", &T::stop_grace_period), rec::field("restart", &T::restart),
      rec::field("networks", &T::networks), rec::field("depends_on", &T::depends_on),
      rec::field("deploy", &T::deploy), rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<IpamConfig>) {
  using T = IpamConfig;
  return rec::record("IpamConfig", rec::field("subnet", &T::subnet),
                     rec::field("gateway", &T::gateway), rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Ipam>) {
  using T = Ipam;
  return rec::record("Ipam", rec::field("driver", &T::driver),
                     rec::field("config", &T::config).optional(),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Network>) {
  using T = Network;
  return rec::record("Network", rec::field("driver", &T::driver), rec::field("name", &T::name),
                     rec::field("external", &T::external), rec::field("labels", &T::labels),
                     rec::field("ipam", &T::ipam), rec::field("driver_opts", &T::driver_opts),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Volume>) {
  using T = Volume;
  return rec::record("Volume", rec::field("driver", &T::driver), rec::field("name", &T::name),
                     rec::field("external", &T::external), rec::field("labels", &T::labels),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<Dependency>) {
  using T = Dependency;
  return rec::record("Dependency", rec::field("file", &T::file),
                     rec::field("environment", &T::environment),
                     rec::field("external", &T::external), rec::field("name", &T::name),
                     rec::field("rest", &T::rest).extra());
}
constexpr auto fields(rec::tag<ComposeFile>) {
  using T = ComposeFile;
  return rec::record(
      "ComposeFile", rec::field("version", &T::version), rec::field("name", &T::name),
      rec::field("services", &T::services).optional(),
      rec::field("networks", &T::networks).optional(),
      rec::field("volumes", &T::volumes).optional(), rec::field("secrets", &T::secrets).optional(),
      rec::field("configs", &T::configs).optional(), rec::field("rest", &T::rest).extra());
}

// ---------------------------------------------------------------------------------------------
// Readers of the value types (found by read_yaml through argument-dependent lookup).

Scalar read_value(rec::tag<Scalar>, const yaml::Node& node);
ScalarList read_value(rec::tag<ScalarList>, const yaml::Node& node);
KeyValues read_value(rec::tag<KeyValues>, const yaml::Node& node);
External read_value(rec::tag<External>, const yaml::Node& node);
Port read_value(rec::tag<Port>, const yaml::Node& node);
VolumeMount read_value(rec::tag<VolumeMount>, const yaml::Node& node);
FileRef read_value(rec::tag<FileRef>, const yaml::Node& node);
EnvFiles read_value(rec::tag<EnvFiles>, const yaml::Node& node);
Attachments read_value(rec::tag<Attachments>, const yaml::Node& node);
DependsOn read_value(rec::tag<DependsOn>, const yaml::Node& node);

// The whole document; throws yaml::Error.
ComposeFile read_compose_file(const yaml::Node& root);

}  // namespace vorn::cli::compose
