// What every mapping of the deployment plan shares: the planning input, the names one service may
// refer to, the one-line refusal "{file}: {path}: {reason}", the check of the keys a record did
// not recognise against one constant catalogue of supported keys and known reasons, and the
// key-value and duration conversions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/compose/model.hpp"

namespace vorn::cli::compose::plan {

// A path's whole text; a failure carries only the operating system's text (the caller adds the
// context).
using FileReader = std::function<std::string(const std::filesystem::path&)>;

// The planning input, built once per command and lent to every mapping.
struct PlanInput {
  std::string file;  // the compose file, as refusals show it
  std::filesystem::path project_dir;
  std::string project;
  EnvLookup env;
  FileReader read_file;
  // Deployed by `vorn stack deploy`: a service with no restart setting keeps the swarm's default
  // policy. Under `vorn compose up` it is not restarted, which is what compose means by it.
  bool stack = false;
  // The project directory's `.env`, when there is one. Only its COMPOSE_PROJECT_NAME is read
  // (when the project is named): a bare environment name left unset may have been meant to come
  // from it, so the plan names such names in a warning.
  std::optional<std::string> dot_env;
};

// The names one service may refer to, each map ordered by compose key.
struct DeclaredNames {
  std::string service;
  std::map<std::string, std::string> networks;
  std::map<std::string, std::string> volumes;
  std::map<std::string, std::string> secrets;
  std::map<std::string, std::string> configs;
  std::set<std::string> services;
};

// Complete one-line warnings, in the order they arose.
using Warnings = std::vector<std::string>;

// One known key with a reason of its own.
struct KnownKey {
  std::string_view key;
  std::string_view reason;
};

// One row of the catalogue: the supported-keys text and the known keys of one kind of record, and
// the known keys whose `false` asks for nothing, so that it passes.
struct Row {
  std::string_view supported;
  std::span<const KnownKey> known;
  std::span<const std::string_view> harmless_when_false = {};
};

// The catalogue every record's leftover keys are judged by.
namespace rows {

inline constexpr KnownKey kTopLevel[] = {
    {"include", "include is not implemented: no file is merged into another. Write the keys out"},
};

inline constexpr KnownKey kService[] = {
    {"build",
     "compose build: is not supported: build the image with `vorn build` (or any builder that "
     "can push to a registry) and name the result with `image:`"},
    {"privileged",
     "a task never runs privileged: securelevel and the devfs ruleset are the jail's isolation "
     "and Vorn will not weaken them"},
    {"cap_add", "FreeBSD jails have no capability model, so a capability cannot be granted"},
    {"cap_drop", "FreeBSD jails have no capability model, so a capability cannot be dropped"},
    {"devices",
     "device passthrough is not implemented: a jail's /dev comes from Vorn's own devfs ruleset"},
    {"device_cgroup_rules", "there are no cgroups on FreeBSD"},
    {"cgroup", "there are no cgroups on FreeBSD"},
    {"cgroup_parent", "there are no cgroups on FreeBSD"},
    {"network_mode",
     "every task is attached to Vorn networks; host, none and container network modes do not "
     "exist. Use `networks:`"},
    {"profiles",
     "profiles are not implemented: every service in the file would be deployed, which is not "
     "what a profile means"},
    {"extends", "extends is not implemented: no file is merged into another. Write the keys out"},
    {"container_name",
     "a container is a task of a service and its name is derived from the service"},
    {"scale", "use `deploy.replicas:`"},
    {"cpus", "use `deploy.resources.limits.cpus:`"},
    {"cpu_shares", "relative CPU shares have no rctl equivalent"},
    {"cpu_quota", "use `deploy.resources.limits.cpus:`"},
    {"cpuset", "CPU pinning is not implemented"},
    {"mem_limit", "use `deploy.resources.limits.memory:`"},
    {"mem_reservation", "use `deploy.resources.reservations.memory:`"},
    {"memswap_limit", "there is no swap accounting in rctl for a jail"},
    {"pids_limit", "a process cap has no rctl mapping yet"},
    {"sysctls", "per-jail sysctls are not implemented"},
    {"ulimits", "per-task ulimits are not implemented"},
    {"init", "there is no init shim: the entrypoint is the jail's own process"},
    {"pid", "a jail has no PID namespace to share"},
    {"ipc", "SysV IPC sharing is not implemented"},
    {"uts", "a jail's hostname is its own; use `hostname:`"},
    {"userns_mode", "there is no user-namespace remapping"},
    {"security_opt", "there is no seccomp, AppArmor or SELinux"},
    {"shm_size", "the /dev/shm tmpfs size is not configurable yet"},
    {"tmpfs",
     "the `tmpfs:` key is not read: write the mount as a `volumes:` entry with `type: tmpfs` and "
     "a `target:`"},
    {"links", "container links do not exist; use `networks:`"},
    {"external_links", "container links do not exist"},
    {"volumes_from", "there is no volume inheritance between containers"},
    {"expose",
     "`expose:` has no effect anywhere (docker dropped it with the linking model): publish the "
     "port with `ports:` or remove the key"},
    {"dns", "a task's resolver is its node's DNS responder"},
    {"dns_search", "a task's resolver is its node's DNS responder"},
    {"extra_hosts", "extra /etc/hosts entries are not exposed through compose yet"},
    {"logging", "the log driver is not configurable"},
    {"platform", "the platform is chosen from the image's manifest"},
    {"tty", "Vorn never allocates a TTY"},
    {"stdin_open", "stdin is not attached to a task"},
    {"stop_timeout", "use `stop_grace_period:`, which is what swarm carries"},
    {"develop", "there is no file-watch/sync mode"},
    {"pull_policy", "an image is pulled when a node does not have it"},
    {"runtime", "the runtime is always ocijail"},
};

inline constexpr KnownKey kNetwork[] = {
    {"attachable", "every container is a task of a service, so there is nothing to attach by hand"},
    {"internal", "every Vorn network has egress through the node's pf NAT anchor"},
    {"enable_ipv6", "v1's IPAM and data plane are IPv4-only"},
};

inline constexpr KnownKey kIpamEntry[] = {
    {"ip_range", "a sub-range of the subnet is not implemented"},
};

inline constexpr KnownKey kVolume[] = {
    {"driver_opts", "a volume is a ZFS dataset with no tunables of its own"},
};

inline constexpr KnownKey kDependency[] = {
    {"environment",
     "a payload from the environment is not accepted: it would put the value in `vorn`'s own "
     "process environment on the way in"},
    {"template_driver",
     "there is no template engine, so `{{ }}` placeholders would arrive unexpanded"},
    {"driver", "secret drivers are not supported"},
};

inline constexpr KnownKey kDependsOn[] = {
    {"restart", "a task is not restarted because a dependency was replaced"},
};

// Serves the `deploy` record and its `placement`. The second row is reachable by no single key;
// it is kept as the catalogue has it.
inline constexpr KnownKey kDeploy[] = {
    {"preferences", "placement preferences are read under `deploy.placement.preferences:`"},
    {"resources.reservations.generic_resources", "generic resources are not modelled"},
};

inline constexpr KnownKey kPort[] = {
    {"name", "a port name is not carried by vorn compose"},
    {"app_protocol", "the application protocol is not modelled"},
};

inline constexpr KnownKey kQuantities[] = {
    {"pids", "a process cap has no rctl mapping yet"},
    {"devices", "device reservations are not modelled"},
    {"generic_resources", "generic resources are not modelled"},
};

inline constexpr KnownKey kAttachment[] = {
    {"ipv4_address", "the cluster allocator owns addresses"},
    {"ipv6_address", "v1 is IPv4-only"},
    {"priority", "attachment order is the order this file declares"},
};

inline constexpr KnownKey kMount[] = {
    {"bind", "bind options apply to a bind mount only"},
    {"volume", "a volume has no options of its own"},
    {"tmpfs",
     "a size or mode is not applied to a task's tmpfs: vornd refuses the service spec's "
     "`TmpfsOptions`, and every tmpfs of a task has mode 1777 and no size limit of its own. "
     "Remove `tmpfs:` to mount it so"},
    {"consistency", "mount consistency has no FreeBSD equivalent"},
};

inline constexpr KnownKey kHealthcheck[] = {
    {"start_interval",
     "the service spec has no start interval; Vorn probes every min(interval, 5s) while a "
     "container has never been healthy"},
};

inline constexpr std::string_view kServiceHarmlessWhenFalse[] = {"init", "privileged", "stdin_open",
                                                                 "tty"};

inline constexpr Row top_level{"name, services, networks, volumes, secrets, configs", kTopLevel};
inline constexpr Row service{
    "command, configs, depends_on, deploy, entrypoint, env_file, environment, healthcheck, "
    "hostname, image, labels, networks, ports, read_only, restart, secrets, stop_grace_period, "
    "stop_signal, user, volumes, working_dir",
    kService, kServiceHarmlessWhenFalse};
inline constexpr Row network{"driver, name, external, labels, ipam, driver_opts", kNetwork};
inline constexpr Row ipam{"driver, config", {}};
inline constexpr Row ipam_entry{"subnet, gateway", kIpamEntry};
inline constexpr Row volume{"driver, name, external", kVolume};
inline constexpr Row dependency{"external, name", kDependency};
inline constexpr Row depends_on{"condition, required", kDependsOn};
inline constexpr Row deploy{
    "mode, replicas, labels, resources, placement, restart_policy, endpoint_mode, "
    "update_config, rollback_config",
    kDeploy};
inline constexpr Row port{"target, published, protocol, mode, host_ip", kPort};
inline constexpr Row resources{"limits, reservations", {}};
inline constexpr Row quantities{"cpus, memory", kQuantities};
inline constexpr Row restart_policy{"condition, delay, max_attempts, window", {}};
inline constexpr Row placement{"constraints, max_replicas_per_node", kDeploy};
inline constexpr Row preference{"spread", {}};
inline constexpr Row update{"parallelism, delay, failure_action, monitor, max_failure_ratio, order",
                            {}};
inline constexpr Row attachment{"aliases", kAttachment};
inline constexpr Row mount{"type, source, target, read_only", kMount};
inline constexpr Row healthcheck{"test, interval, timeout, retries, start_period, disable",
                                 kHealthcheck};
inline constexpr Row file_ref{"source, target, uid, gid, mode", {}};
inline constexpr Row env_file{"path, required", {}};

}  // namespace rows

// The refusal: "{file}: {path}: {reason}".
Error refuse(std::string_view file, std::string_view path, std::string_view reason);

// Every refusal of one plan, in the order found. Planning goes on past a refusal wherever the
// rest of the file can still be judged, so that one run names every refusal of a file.
class Refusals {
 public:
  void add(const Error& refusal) { lines_.push_back(refusal.message()); }
  // Runs `judge`; a refusal it throws is kept, and planning goes on after it.
  template <class F>
  void check(F&& judge) {
    try {
      std::forward<F>(judge)();
    } catch (const Error& refusal) {
      add(refusal);
    }
  }
  bool empty() const { return lines_.empty(); }
  const std::vector<std::string>& lines() const { return lines_; }
  // Throws one error naming them all, a line each; returns when there is none.
  void raise() const;

 private:
  std::vector<std::string> lines_;
};

// `path` and `key` joined by a point; the key alone at the top level (an empty path).
std::string child(std::string_view path, std::string_view key);

// A published port as the services planned so far hold it, by (protocol, port).
struct Published {
  std::string path;  // services.S.ports[i]
  std::string service;
  std::string mode;  // ingress or host
};

// What planning collects as it goes, lent to every mapping.
struct Notes {
  Warnings warnings;
  Refusals refusals;
  std::map<std::pair<std::string, std::uint32_t>, Published> published;
};

// Refuses each leftover key, in byte order, that does not begin with "x-" and is not a harmless
// `false`: with its known reason, else "not supported by vorn compose; supported keys are
// {row.supported}".
void refuse_rest(Refusals& refusals, std::string_view file, std::string_view path, const Rest& rest,
                 const Row& row);

// The pairs in file order, a missing value as the empty text; an empty key is refused at `path`.
std::vector<std::pair<std::string, std::string>> key_values(std::string_view file,
                                                            std::string_view path,
                                                            const KeyValues& pairs);

// A duration text in nanoseconds; the parser's message is refused at `path`.
std::int64_t duration(std::string_view file, std::string_view path, std::string_view text);

}  // namespace vorn::cli::compose::plan
