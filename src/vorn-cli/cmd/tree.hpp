// The command tree of `vorn`: the argument records of the 26 verbs, the top-level record `Cli`,
// and the parsing of a command line into it. Help, version and usage errors are settled here and
// come back as texts and an exit status, so that nothing in the parser prints or ends the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::cli {

// The value the program reports for `vorn -V` and the client half of `vorn version`.
inline constexpr std::string_view kVersion = "0.1.0";
// Where the daemon listens unless --host or DOCKER_HOST say otherwise.
inline constexpr std::string_view kDefaultHost = "unix:///var/run/vorn.sock";

namespace cmd::run {
enum class PullPolicy { Always, Missing, Never };

struct RunArgs {
  bool detach = false;
  std::optional<std::string> name;
  std::vector<std::string> publish;
  std::vector<std::string> volume;
  std::vector<std::string> tmpfs;
  std::vector<std::string> env;
  std::vector<std::string> env_file;
  std::optional<std::string> workdir;
  std::optional<std::string> user;
  std::optional<std::string> hostname;
  std::optional<std::string> memory;
  std::optional<std::string> cpus;
  std::optional<std::string> restart;
  std::optional<std::string> platform;
  bool rm = false;
  std::vector<std::string> label;
  std::optional<std::string> entrypoint;
  PullPolicy pull = PullPolicy::Missing;
  bool interactive = false;
  bool tty = false;
  std::string image;
  std::vector<std::string> command;
};
}  // namespace cmd::run

namespace cmd::ps {
struct PsArgs {
  bool all = false;
  bool no_trunc = false;
  bool quiet = false;
};
}  // namespace cmd::ps

namespace cmd::containers {
struct StopArgs {
  std::optional<std::uint32_t> time;
  std::vector<std::string> containers;
};
struct KillArgs {
  std::optional<std::string> signal;
  std::vector<std::string> containers;
};
struct RmArgs {
  bool force = false;
  bool volumes = false;
  std::vector<std::string> containers;
};
struct WaitArgs {
  std::vector<std::string> containers;
};
}  // namespace cmd::containers

namespace cmd::logs {
struct LogsArgs {
  bool follow = false;
  std::string tail = "all";
  bool timestamps = false;
  std::string container;
};
}  // namespace cmd::logs

namespace cmd::exec {
struct ExecArgs {
  bool interactive = false;
  bool tty = false;
  std::vector<std::string> env;
  std::optional<std::string> workdir;
  std::optional<std::string> user;
  std::string container;
  std::vector<std::string> command;
};
}  // namespace cmd::exec

namespace cmd::inspect {
struct InspectArgs {
  std::vector<std::string> containers;
};
}  // namespace cmd::inspect

namespace cmd::pull {
struct PullArgs {
  std::optional<std::string> platform;
  std::string image;
};
}  // namespace cmd::pull

namespace cmd::push {
struct PushArgs {
  std::string image;
  std::optional<std::string> username;
  bool password_stdin = false;
  std::string store = "/var/db/vorn/images";
};
}  // namespace cmd::push

namespace cmd::tag {
struct TagArgs {
  std::string source;
  std::string target;
};
}  // namespace cmd::tag

namespace cmd::build {
struct BuildArgs {
  std::string tag;
  std::optional<std::string> file;
  std::string pkg_abi = "FreeBSD:15:amd64";
  // Absent: the daemon's own (see cmd::build::kDefaultStore and kDefaultCacheDir).
  std::optional<std::string> store;
  bool no_cache = false;
  std::optional<std::string> cache_dir;
  bool push = false;
  std::optional<std::string> username;
  bool password_stdin = false;
};
}  // namespace cmd::build

namespace cmd::images {
struct ImagesArgs {
  bool no_trunc = false;
  bool quiet = false;
};
}  // namespace cmd::images

namespace cmd::volume {
struct LsArgs {
  bool quiet = false;
};
struct CreateArgs {
  std::optional<std::string> driver;
  std::vector<std::string> label;
  std::optional<std::string> name;
};
struct RmArgs {
  bool force = false;
  std::vector<std::string> volumes;
};
using VolumeCommand = std::variant<LsArgs, CreateArgs, RmArgs>;
}  // namespace cmd::volume

namespace cmd::network {
struct LsArgs {
  bool no_trunc = false;
  bool quiet = false;
};
struct CreateArgs {
  std::optional<std::string> driver;
  std::optional<std::string> subnet;
  std::optional<std::string> gateway;
  std::vector<std::string> label;
  std::vector<std::string> opt;
  std::string name;
};
struct InspectArgs {
  std::vector<std::string> networks;
};
struct RmArgs {
  std::vector<std::string> networks;
};
using NetworkCommand = std::variant<LsArgs, CreateArgs, InspectArgs, RmArgs>;
}  // namespace cmd::network

namespace cmd::system {
struct PruneArgs {
  bool all = false;
  bool volumes = false;
  bool force = false;
};
using SystemCommand = std::variant<PruneArgs>;
}  // namespace cmd::system

namespace cmd::swarm {
struct InitArgs {
  std::optional<std::string> advertise_addr;
  std::optional<std::string> listen_addr;
  bool force_new_cluster = false;
  bool autolock = false;
};
struct JoinArgs {
  std::string token;
  std::optional<std::string> advertise_addr;
  std::optional<std::string> listen_addr;
  std::string manager;
};
struct LeaveArgs {
  bool force = false;
};
struct UpdateArgs {
  std::optional<bool> autolock;
};
struct JoinTokenArgs {
  bool rotate = false;
  bool quiet = false;
  std::string role;
};
struct UnlockArgs {
  std::optional<std::string> key;
};
struct UnlockKeyArgs {
  bool rotate = false;
  bool quiet = false;
};
using SwarmCommand = std::variant<InitArgs, JoinArgs, LeaveArgs, UpdateArgs, JoinTokenArgs,
                                  UnlockArgs, UnlockKeyArgs>;
}  // namespace cmd::swarm

namespace cmd::ca {
struct RotateArgs {
  bool detach = false;
  bool quiet = false;
};
struct CaArgs {
  bool rotate = false;
  bool detach = false;
  bool quiet = false;
  std::optional<RotateArgs> command;
};
}  // namespace cmd::ca

namespace cmd::node {
struct LsArgs {
  bool quiet = false;
};
struct InspectArgs {
  bool pretty = false;
  std::vector<std::string> nodes;
};
struct UpdateArgs {
  std::vector<std::string> label_add;
  std::vector<std::string> label_rm;
  std::optional<std::string> availability;
  std::optional<std::string> role;
  std::string node;
};
struct RmArgs {
  bool force = false;
  std::vector<std::string> nodes;
};
struct RoleArgs {
  std::vector<std::string> nodes;
};
struct Promote {
  RoleArgs args;
};
struct Demote {
  RoleArgs args;
};
using NodeCommand = std::variant<LsArgs, InspectArgs, UpdateArgs, RmArgs, Promote, Demote>;
}  // namespace cmd::node

namespace cmd::compose {
struct UpArgs {
  bool detach = false;
  bool remove_orphans = false;
};
struct DownArgs {
  bool volumes = false;
  bool remove_orphans = false;
};
struct PsArgs {
  bool no_trunc = false;
  bool quiet = false;
};
struct ConfigArgs {
  bool quiet = false;
};
using ComposeCommand = std::variant<UpArgs, DownArgs, PsArgs, ConfigArgs>;
// The options shared by every verb stand before or after it.
struct ComposeArgs {
  std::vector<std::string> file;
  std::optional<std::string> project_name;
  std::optional<std::string> project_directory;
  ComposeCommand command;
  // Set by `vorn stack`, which runs through these verbs: a service with no restart setting then
  // keeps the swarm's default policy (no flag sets it).
  bool stack = false;
};
}  // namespace cmd::compose

namespace api::cluster {
struct UpdateConfig;
}

namespace cmd::service {
// One half of the update and rollback policy flags, borrowed from PolicyArgs for one merge.
struct PolicyFlags {
  std::optional<std::uint64_t> parallelism;
  std::optional<float> max_failure_ratio;
  // "update" or "rollback", as the option names and messages spell it.
  std::string_view prefix;
  std::optional<std::string_view> delay;
  std::optional<std::string_view> failure_action;
  std::optional<std::string_view> monitor;
  std::optional<std::string_view> order;

  // Leaves an absent configuration absent when no flag of the half was given; otherwise fills
  // it, starting from Docker's defaults when it was absent. Throws the first bad value.
  void apply(std::optional<api::cluster::UpdateConfig>& config) const;
};

// The twelve --update-* and --rollback-* flags that `create` and `update` share.
struct PolicyArgs {
  std::optional<std::uint64_t> update_parallelism;
  std::optional<std::string> update_delay;
  std::optional<std::string> update_failure_action;
  std::optional<std::string> update_monitor;
  std::optional<float> update_max_failure_ratio;
  std::optional<std::string> update_order;
  std::optional<std::uint64_t> rollback_parallelism;
  std::optional<std::string> rollback_delay;
  std::optional<std::string> rollback_failure_action;
  std::optional<std::string> rollback_monitor;
  std::optional<float> rollback_max_failure_ratio;
  std::optional<std::string> rollback_order;

  PolicyFlags update() const;
  PolicyFlags rollback() const;
};

struct CreateArgs {
  std::optional<std::string> name;
  std::optional<std::uint64_t> replicas;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> max_concurrent;
  std::optional<std::uint64_t> total_completions;
  std::vector<std::string> publish;
  std::vector<std::string> env;
  std::vector<std::string> label;
  std::vector<std::string> constraint;
  std::vector<std::string> placement_pref;
  std::optional<std::string> limit_cpu;
  std::optional<std::string> limit_memory;
  std::optional<std::string> reserve_cpu;
  std::optional<std::string> reserve_memory;
  std::optional<std::string> restart_condition;
  std::vector<std::string> network;
  std::vector<std::string> secret;
  std::vector<std::string> config;
  PolicyArgs policy;
  std::string image;
  std::vector<std::string> command;
};
struct LsArgs {
  bool quiet = false;
};
struct PsArgs {
  std::vector<std::string> services;
  bool no_trunc = false;
  bool quiet = false;
};
struct InspectArgs {
  bool pretty = false;
  std::vector<std::string> services;
};
struct ScaleArgs {
  std::vector<std::string> scales;
};
struct RmArgs {
  std::vector<std::string> services;
};
struct UpdateArgs {
  std::optional<std::string> image;
  std::optional<std::uint64_t> replicas;
  std::vector<std::string> constraint_add;
  std::vector<std::string> constraint_rm;
  std::vector<std::string> placement_pref_add;
  std::vector<std::string> placement_pref_rm;
  std::vector<std::string> label_add;
  std::vector<std::string> label_rm;
  std::optional<std::string> limit_cpu;
  std::optional<std::string> limit_memory;
  std::optional<std::string> reserve_cpu;
  std::optional<std::string> reserve_memory;
  PolicyArgs policy;
  std::string service;
};
using ServiceCommand =
    std::variant<CreateArgs, LsArgs, PsArgs, InspectArgs, ScaleArgs, RmArgs, UpdateArgs>;
}  // namespace cmd::service

namespace cmd::stack {
struct DeployArgs {
  std::vector<std::string> compose_file;
  bool prune = true;
  std::string stack;
};
struct LsArgs {};
struct ServicesArgs {
  std::string stack;
};
struct PsArgs {
  bool no_trunc = false;
  bool quiet = false;
  std::string stack;
};
struct RmArgs {
  std::vector<std::string> stacks;
};
struct ConfigArgs {
  std::vector<std::string> compose_file;
};
using StackCommand = std::variant<DeployArgs, LsArgs, ServicesArgs, PsArgs, RmArgs, ConfigArgs>;
}  // namespace cmd::stack

namespace cmd::secret {
struct CreateArgs {
  std::vector<std::string> label;
  std::string name;
  std::string file;
};
struct LsArgs {
  bool quiet = false;
};
struct InspectArgs {
  std::vector<std::string> secrets;
};
struct RmArgs {
  std::vector<std::string> secrets;
};
using SecretCommand = std::variant<CreateArgs, LsArgs, InspectArgs, RmArgs>;
}  // namespace cmd::secret

namespace cmd::config {
struct CreateArgs {
  std::vector<std::string> label;
  std::string name;
  std::string file;
};
struct LsArgs {
  bool quiet = false;
};
struct InspectArgs {
  std::vector<std::string> configs;
};
struct RmArgs {
  std::vector<std::string> configs;
};
using ConfigCommand = std::variant<CreateArgs, LsArgs, InspectArgs, RmArgs>;
}  // namespace cmd::config

struct VersionArgs {};

// One alternative per verb, in the order of the help listing and of the dispatcher.
using Command =
    std::variant<VersionArgs, cmd::run::RunArgs, cmd::ps::PsArgs, cmd::containers::StopArgs,
                 cmd::containers::KillArgs, cmd::containers::RmArgs, cmd::containers::WaitArgs,
                 cmd::logs::LogsArgs, cmd::exec::ExecArgs, cmd::inspect::InspectArgs,
                 cmd::pull::PullArgs, cmd::push::PushArgs, cmd::tag::TagArgs, cmd::build::BuildArgs,
                 cmd::images::ImagesArgs, cmd::volume::VolumeCommand, cmd::network::NetworkCommand,
                 cmd::system::SystemCommand, cmd::swarm::SwarmCommand, cmd::ca::CaArgs,
                 cmd::node::NodeCommand, cmd::compose::ComposeArgs, cmd::service::ServiceCommand,
                 cmd::stack::StackCommand, cmd::secret::SecretCommand, cmd::config::ConfigCommand>;

struct Cli {
  // --host as given, else DOCKER_HOST, else the default; parsed by Host::parse when the verb
  // runs.
  std::string host;
  Command command;
  // The verb and subcommand names as declared ("volume ls", "swarm init" for `cluster init`).
  std::string verb_path;
};

// The end of a command line that does not run a verb: help, version or a usage error.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// Which part of the command tree a parse builds: the part that declares the verb the arguments
// name (the whole tree when they name none), or the whole tree. Both parse alike.
enum class TreeScope { NamedVerb, Whole };

// Parses the arguments after the program name. Help and version give status 0 with their text
// for standard output; usage errors and a missing verb or subcommand give status 2 with the text
// for standard error.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const EnvironmentLookup& environment,
                                                TreeScope scope = TreeScope::NamedVerb);

}  // namespace vorn::cli
