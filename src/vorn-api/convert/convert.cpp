/*
 * Turns request bodies, query values and headers of a Docker-style API into the option types the
 * backend works with, or into an Invalid error whose text goes back to the client. Container
 * creation is the main path: helpers check the body, then move its parts one after another into a
 * single CreateContainerOptions, and the first refusal ends the work. Helpers that return an
 * optional error use nullopt for success, and those that yield a value return Converted. Because
 * values are moved out, a check on a field must run before the step that takes it. Mounts and
 * health checks go through the service conversion, so both kinds of request obey the same rules.
 */
#include "vorn-api/convert/convert.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/timefmt.hpp"
#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/naming.hpp"
#include "vorn-core/signals.hpp"

namespace vorn::api::convert {

namespace {

// The X-Registry-Auth document.
struct AuthConfigBody {
  // All members are optional, so one the client did not send stays unset through to RegistryAuth
  // instead of becoming an empty string.
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> auth;
  std::optional<std::string> email;
  std::optional<std::string> serveraddress;
  std::optional<std::string> identitytoken;
  std::optional<std::string> registrytoken;
};
// Pairs each JSON name with the member it fills. The names are the wire spelling, all lower case,
// and changing one would stop that member from being read.
constexpr auto fields(rec::tag<AuthConfigBody>) {
  using T = AuthConfigBody;
  return rec::record("AuthConfigBody", rec::field("username", &T::username),
                     rec::field("password", &T::password), rec::field("auth", &T::auth),
                     rec::field("email", &T::email), rec::field("serveraddress", &T::serveraddress),
                     rec::field("identitytoken", &T::identitytoken),
                     rec::field("registrytoken", &T::registrytoken));
}

BackendError invalid(std::string message) { return BackendError::invalid(std::move(message)); }

// Keeps empty pieces, so the result has one part more than there are separators: "/a::ro" gives
// "/a", "" and "ro", and an empty text gives one empty part. parse_bind and parse_platform count
// the parts, and the option loops and check_user skip the empty ones.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// An optional "+" then one or more decimal digits, without overflow.
template <class U>
std::optional<U> parse_unsigned(std::string_view s) {
  // std::from_chars does not accept a leading plus, so one is removed first. A text of just "+" is
  // then empty and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Refuses a minus sign, inner spaces, a second plus and ranges such as "80-90" before any
  // conversion.
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  U value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // With digits assured, what is left to catch is a number too large for U: 65536 read as a 16-bit
  // port gives result_out_of_range and not a wrapped 0.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Clients send "" for fields they leave alone, and this makes that the same as an absent field. A
// string of spaces is not empty and is kept.
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Changes only A to Z and does not consult the locale, so protocol names compare the same on every
// host.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The smallest memory limit a create may ask for: below it a process could not even start.
constexpr std::int64_t kMinimumMemory = 6 * 1024 * 1024;

// What a jail cannot be given: privileges, Linux capabilities and security modules, devices,
// cgroups, sysctls, ulimits and shared namespaces.
std::optional<BackendError> check_jail_confinement(const types::HostConfigBody& hc) {
  // CapAdd and CapDrop share one path and one reason, so a client sees the same text whichever it
  // set.
  constexpr std::string_view kCaps = "HostConfig.CapAdd/CapDrop";
  constexpr std::string_view kCapsWhy = "Linux capabilities do not exist on FreeBSD";
  if (hc.privileged) {
    return reject_unsupported_host_config("HostConfig.Privileged", "jails have no privileged mode");
  }
  if (!hc.cap_add.empty()) return reject_unsupported_host_config(kCaps, kCapsWhy);
  if (!hc.cap_drop.empty()) return reject_unsupported_host_config(kCaps, kCapsWhy);
  if (!hc.security_opt.empty()) {
    return reject_unsupported_host_config("HostConfig.SecurityOpt",
                                          "seccomp/apparmor/selinux do not exist on FreeBSD");
  }
  if (!hc.devices.empty()) {
    return reject_unsupported_host_config("HostConfig.Devices",
                                          "device mapping is governed by the jail devfs ruleset");
  }
  if (!hc.cgroup_parent.empty()) {
    return reject_unsupported_host_config("HostConfig.CgroupParent",
                                          "resource limits are enforced by rctl(8), not cgroups");
  }
  if (!hc.sysctls.empty()) {
    return reject_unsupported_host_config("HostConfig.Sysctls",
                                          "per-jail sysctls are not configurable");
  }
  if (!hc.ulimits.empty()) {
    return reject_unsupported_host_config("HostConfig.Ulimits",
                                          "use Memory/NanoCpus, which map to rctl(8) rules");
  }
  // Any text in one of these is refused, whatever it says, because there is no mode a jail could
  // be switched to. One message names all four fields and does not tell which was set.
  if (!hc.pid_mode.empty() || !hc.ipc_mode.empty() || !hc.uts_mode.empty() ||
      !hc.userns_mode.empty()) {
    return reject_unsupported_host_config("HostConfig.PidMode/IpcMode/UTSMode/UsernsMode",
                                          "namespace sharing does not exist on FreeBSD jails");
  }
  return std::nullopt;
}

// The resource controls rctl(8) has no rule for.
std::optional<BackendError> check_unmapped_controls(const types::HostConfigBody& hc) {
  // Fields Vorn cannot apply: any value but the one clients send for "unset" is refused, a
  // negative one as much as a positive one.
  if (hc.shm_size != 0) {
    return reject_unsupported_host_config("HostConfig.ShmSize", "jails have no /dev/shm tmpfs");
  }
  // One reason serves the four CPU controls below, as each has the same replacement.
  constexpr std::string_view kCpuWhy = "use NanoCpus, which maps to an rctl(8) pcpu limit";
  if (hc.cpu_shares != 0) return reject_unsupported_host_config("HostConfig.CpuShares", kCpuWhy);
  if (hc.cpu_quota != 0) return reject_unsupported_host_config("HostConfig.CpuQuota", kCpuWhy);
  if (hc.cpu_period != 0) return reject_unsupported_host_config("HostConfig.CpuPeriod", kCpuWhy);
  if (!hc.cpuset_cpus.empty()) {
    return reject_unsupported_host_config("HostConfig.CpusetCpus", kCpuWhy);
  }
  // -1 asks for no cap, as 0 does.
  if (hc.pids_limit > 0 || hc.pids_limit < -1) {
    return reject_unsupported_host_config("HostConfig.PidsLimit",
                                          "process caps are not mapped to rctl(8)");
  }
  if (hc.memory_reservation != 0) {
    return reject_unsupported_host_config("HostConfig.MemoryReservation",
                                          "rctl(8) has no soft memory limit; use Memory");
  }
  if (hc.blkio_weight != 0) {
    return reject_unsupported_host_config("HostConfig.BlkioWeight",
                                          "block I/O weights are not mapped to rctl(8)");
  }
  if (hc.oom_score_adj != 0) {
    return reject_unsupported_host_config("HostConfig.OomScoreAdj",
                                          "FreeBSD has no per-process OOM score");
  }
  return std::nullopt;
}

// The memory, CPU and swap limits: values rctl(8) can apply.
std::optional<BackendError> check_limits(const types::HostConfigBody& hc) {
  // A negative limit means nothing rctl(8) could apply: refused by its field, never dropped.
  if (hc.memory < 0) {
    // Runs before the minimum check further down, so a negative value is told about its sign and
    // not about the 6 MiB floor.
    return invalid(fmt::format("invalid HostConfig.Memory {}: must not be negative", hc.memory));
  }
  // Only the sign is examined here. The range depends on how many CPUs the host has, which this
  // function does not know; check_cpus compares against that.
  if (hc.nano_cpus < 0) {
    return invalid(
        fmt::format("invalid HostConfig.NanoCpus {}: must not be negative", hc.nano_cpus));
  }
  // -1 asks for unlimited swap, as 0 leaves it unset.
  if (hc.memory_swap > 0 || hc.memory_swap < -1) {
    return reject_unsupported_host_config("HostConfig.MemorySwap",
                                          "FreeBSD accounts swap separately from memory");
  }
  // Zero means no limit and must skip this test. The floor is 6 * 1024 * 1024 = 6291456 bytes:
  // 6291455 is refused and 6291456 passes.
  if (hc.memory > 0 && hc.memory < kMinimumMemory) {
    return invalid(
        fmt::format("invalid HostConfig.Memory {}: the smallest memory limit is 6 MiB "
                    "({} bytes)",
                    hc.memory, kMinimumMemory));
  }
  return std::nullopt;
}

// The log driver and its options: only the json-file driver, with none.
std::optional<BackendError> check_log_config(const types::HostConfigBody& hc) {
  // No LogConfig at all, or one with an empty type, is accepted as the default driver.
  if (hc.log_config) {
    const auto& type = hc.log_config->type;
    if (!type.empty() && type != types::kLogDriver) {
      return reject_unsupported_host_config(
          fmt::format("HostConfig.LogConfig.Type {}", vorn::quoted(type)),
          "a container's output is always kept in its log files, which `docker logs` reads "
          "(the json-file driver)");
    }
    // Options are refused even for the accepted driver, since ignoring them would let a client
    // believe its logs are limited. The message quotes one key; the emptiness test above it makes
    // begin() valid to read.
    if (!hc.log_config->config.empty()) {
      return reject_unsupported_host_config(
          fmt::format("HostConfig.LogConfig.Config {}",
                      vorn::quoted(hc.log_config->config.begin()->first)),
          "the log files take no options (no size limit, no rotation)");
    }
  }
  return std::nullopt;
}

// Links, init, the volume driver, isolation, the runtime and the network mode: what a jail is run
// with.
std::optional<BackendError> check_jail_runtime(const types::HostConfigBody& hc) {
  if (!hc.links.empty()) {
    return reject_unsupported_host_config(
        "HostConfig.Links", "Vorn has no container links; a container reaches another by address");
  }
  // Null and false both pass, so only an explicit request for an init process is refused.
  if (hc.init.value_or(false)) {
    return reject_unsupported_host_config(
        "HostConfig.Init", "no init process is put into a jail; the command is its first process");
  }
  if (!hc.cgroupns_mode.empty()) {
    return reject_unsupported_host_config("HostConfig.CgroupnsMode", "jails have no cgroups");
  }
  if (!hc.volume_driver.empty() && hc.volume_driver != "local") {
    return invalid(
        fmt::format("volume driver {} is not supported: Vorn volumes are ZFS datasets served by "
                    "the local driver",
                    vorn::quoted(hc.volume_driver)));
  }
  // -1 (the stock CLI's value) leaves the kernel's choice, as null does.
  if (hc.memory_swappiness && *hc.memory_swappiness != -1) {
    return reject_unsupported_host_config("HostConfig.MemorySwappiness",
                                          "FreeBSD has no per-process swappiness");
  }
  if (!hc.isolation.empty() && hc.isolation != "default") {
    return reject_unsupported_host_config(
        fmt::format("HostConfig.Isolation {}", vorn::quoted(hc.isolation)),
        "a container is always a jail");
  }
  if (!hc.device_cgroup_rules.empty()) {
    return reject_unsupported_host_config("HostConfig.DeviceCgroupRules",
                                          "device mapping is governed by the jail devfs ruleset");
  }
  if (!hc.runtime.empty() && hc.runtime != "ocijail") {
    return invalid(fmt::format("unknown runtime {}: Vorn only drives {}", vorn::quoted(hc.runtime),
                               "ocijail"));
  }
  const auto& mode = hc.network_mode;
  // The empty string and these three names pass and are all served by the one bridge network. The
  // mode is only checked: it is not copied into CreateContainerOptions.
  if (!mode.empty() && mode != "vorn" && mode != "bridge" && mode != "default") {
    return invalid(fmt::format(
        "network mode {} is not supported: Vorn attaches containers to its own bridge network",
        vorn::quoted(mode)));
  }
  return std::nullopt;
}

// The first field of the host configuration Vorn refuses, in the order they are checked.
std::optional<BackendError> check_host_config(const types::HostConfigBody& hc) {
  // The order decides which message a client gets when several fields are wrong: Privileged
  // together with a negative Memory is reported as Privileged. A new check belongs in one of the
  // groups, or at the place where its message should rank.
  if (auto refused = check_jail_confinement(hc)) return refused;
  if (auto refused = check_unmapped_controls(hc)) return refused;
  if (hc.publish_all_ports) {
    return reject_unsupported_host_config(
        "HostConfig.PublishAllPorts",
        "ports are published only with an explicit host port (-p 8080:80)");
  }
  if (auto refused = check_limits(hc)) return refused;
  if (auto refused = check_log_config(hc)) return refused;
  return check_jail_runtime(hc);
}

// "uid", "uid:gid", "name" or "name:group": a part given as a number must be an id a process
// can hold (0 to 4294967294; 4294967295 is no id at all). Names are looked up when it starts.
std::optional<BackendError> check_user(std::string_view user) {
  for (const auto& part : split(user, ':')) {
    // Signs count as numeric, so "-1" is judged as an id and refused instead of being looked up as
    // a name. One letter is enough to make a part a name, as in "build-1". An empty part is
    // neither and is skipped.
    const bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+';
    });
    if (!numeric) continue;
    const auto id = core::parse_numeric_id(part);
    // The largest 32-bit value has to be excluded separately because it fits the type. In
    // "1000:wheel" the first part passes this test and the second was already skipped as a name.
    if (!id || *id == std::numeric_limits<std::uint32_t>::max()) {
      return invalid(fmt::format("invalid User {}: {} is not a user or group id (0 to {})",
                                 vorn::quoted(user), vorn::quoted(part),
                                 std::numeric_limits<std::uint32_t>::max() - 1));
    }
  }
  return std::nullopt;
}

// Starts from a complete policy of no restarts, a five-second delay, no window and no attempt
// limit, then changes only what the named policy calls for. An absent body returns that start
// value as it is.
Converted<core::RestartPolicy> restart_policy(const std::optional<types::RestartPolicyBody>& body) {
  core::RestartPolicy policy;
  policy.delay = Duration::from_seconds(5);
  policy.window = Duration::zero();
  policy.max_attempts = 0;
  policy.condition = core::RestartCondition::None;
  if (!body) return policy;
  const auto& name = body->name;
  // Set by the on-failure branch alone, so a single test after the chain can refuse a retry count
  // sent with any other accepted name.
  bool retries_allowed = false;
  if (name.empty() || name == "no") {
    policy.condition = core::RestartCondition::None;
  } else if (name == "always") {
    policy.condition = core::RestartCondition::Any;
  } else if (name == "unless-stopped") {
    return tl::unexpected(invalid(
        "invalid restart policy \"unless-stopped\": unless-stopped has no equivalent in Vorn's "
        "restart supervisor (use always or on-failure)"));
  } else if (name == "on-failure") {
    policy.condition = core::RestartCondition::OnFailure;
    policy.max_attempts = body->maximum_retry_count;
    retries_allowed = true;
  } else {
    return tl::unexpected(invalid(fmt::format(
        "invalid restart policy {}: must be one of no, always, unless-stopped, on-failure",
        vorn::quoted(name))));
  }
  // A count of 0 is what clients send for "unset" and passes with every accepted policy. A count
  // of 3 with "always" or "no" is refused, because it would otherwise be dropped without notice.
  if (!retries_allowed && body->maximum_retry_count != 0) {
    return tl::unexpected(
        invalid("maximum retry count can only be used with restart policy \"on-failure\""));
  }
  return policy;
}

// One entry of HostConfig.Mounts, in the form a service's mounts take.
Converted<core::Mount> host_config_mount(const nlohmann::json& entry) {
  // Gives every failure of an entry the same beginning, whether it comes from the JSON reader or
  // from the mount rules.
  const auto refused = [](std::string_view why) {
    return tl::unexpected(invalid(fmt::format("invalid HostConfig.Mounts entry: {}", why)));
  };
  types::MountWire wire;
  try {
    // The entry is still generic JSON, so it is written back to text and read again as a
    // MountWire. Members of the wrong shape surface as a JsonError and become an ordinary refusal.
    wire = json::from_json<types::MountWire, json::Engine>(entry.dump());
  } catch (const json::JsonError& e) {
    return refused(e.what());
  }
  // The conversion used for service mounts, so bad types, targets and sources are refused in the
  // same words for containers and services.
  auto mount = cluster::mount(std::move(wire));
  if (!mount) return refused(mount.error().message());
  return mount;
}

}  // namespace

// Judges a CPU limit against the host. An unset limit passes, and so does any limit when the
// number of CPUs is not known (zero or less), since there is no upper bound to compare with.
std::optional<BackendError> check_cpus(std::optional<std::int64_t> nano_cpus,
                                       std::int64_t host_cpus) {
  constexpr std::int64_t kNanosPerCpu = 1'000'000'000;
  if (!nano_cpus || host_cpus <= 0) return std::nullopt;
  // The bounds are inclusive and in billionths of a CPU. On a host with 4 CPUs they are 10000000
  // (0.01 CPU) and 4000000000, so 5000000 is refused and the message reads "from 0.01 to 4.00".
  if (*nano_cpus >= kNanosPerCpu / 100 && *nano_cpus <= host_cpus * kNanosPerCpu) {
    return std::nullopt;
  }
  return invalid(
      fmt::format("Range of CPUs is from 0.01 to {}.00, as there are only {} CPUs "
                  "available",
                  host_cpus, host_cpus));
}

// Fixes the sentence used for features that do not exist here: path, "is not supported by Vorn",
// reason. Values that are merely malformed use invalid() with a text of their own.
BackendError reject_unsupported_host_config(std::string_view path, std::string_view reason) {
  return invalid(fmt::format("{} is not supported by Vorn: {}", path, reason));
}

namespace {

// The image, the name and the platform a create asks for.
std::optional<BackendError> read_image_name_platform(CreateContainerOptions& out,
                                                     types::ContainerCreateBody& body,
                                                     const std::optional<std::string>& name,
                                                     const std::optional<std::string>& platform) {
  if (!body.image || trim_whitespace(*body.image).empty()) return invalid("no image specified");
  out.image = std::move(*body.image);
  // A blank name, like an absent one, leaves out.name unset and is no error.
  if (name) {
    const auto trimmed = trim_whitespace(*name);
    if (!trimmed.empty()) {
      // Containers are held to the naming rule for networks, so a change to that rule changes
      // which container names pass.
      if (auto ok = core::naming::validate_network_name(trimmed); !ok) {
        return invalid(fmt::format("invalid container name {}: {}", vorn::quoted(trimmed),
                                   ok.error().message()));
      }
      out.name = std::string(trimmed);
    }
  }
  if (platform) {
    const auto trimmed = trim_whitespace(*platform);
    if (!trimmed.empty()) {
      auto parsed = parse_platform(trimmed);
      // The error is moved out of the Converted result into the optional this function returns,
      // which is how the helpers below pass on a refusal too.
      if (!parsed) return std::move(parsed.error());
      out.platform = std::move(*parsed);
    }
  }
  return std::nullopt;
}

// What a container's body may ask for that a jail cannot give: standard input, a terminal, a MAC
// address, a domain name; and a user id no process can hold.
std::optional<BackendError> check_create_body(const types::ContainerCreateBody& body) {
  if (body.open_stdin || body.attach_stdin) {
    return invalid("standard input (-i) is not supported");
  }
  if (body.tty) {
    return reject_unsupported_host_config("Tty",
                                          "containers run without a terminal; run without -t");
  }
  // Clients send these strings empty by default, so only a non-empty one counts as a request.
  if (body.mac_address && !body.mac_address->empty()) {
    return reject_unsupported_host_config("MacAddress",
                                          "a jail's interface addresses are chosen by Vorn");
  }
  if (body.domainname && !body.domainname->empty()) {
    return reject_unsupported_host_config(
        "Domainname", "a container's domain name is not configurable; use Hostname");
  }
  // The last check, so its answer is returned directly. It has to see body.user before
  // read_process moves it away.
  if (body.user) return check_user(*body.user);
  return std::nullopt;
}

// The restart policy and auto-removal, which exclude each other.
std::optional<BackendError> read_restart(CreateContainerOptions& out,
                                         const types::HostConfigBody& hc) {
  auto policy = restart_policy(hc.restart_policy);
  if (!policy) return std::move(policy.error());
  // Compares the converted condition and not the name sent, so "no", an empty name and an absent
  // policy all go with AutoRemove. A policy that restarts would contradict removing the container
  // at its exit.
  if (policy->condition != core::RestartCondition::None && hc.auto_remove) {
    return invalid("conflicting options: AutoRemove and RestartPolicy cannot both be set");
  }
  // Written only after the conflict test, so a refused create leaves neither value behind in the
  // options.
  out.restart_policy = *policy;
  out.auto_remove = hc.auto_remove;
  return std::nullopt;
}

// The process: its command and entrypoint, environment, working directory, user, host name,
// labels and health check.
std::optional<BackendError> read_process(CreateContainerOptions& out,
                                         types::ContainerCreateBody& body) {
  // The client may leave the command out, in which case out.cmd keeps its initial value. The value
  // is moved out, so body.cmd must not be read after this.
  if (body.cmd) out.cmd = std::move(*body.cmd).into_vec();
  if (body.entrypoint) out.entrypoint = std::move(*body.entrypoint).into_vec();
  // An entrypoint of one empty word clears the image's, and its cmd with it: the create's own
  // command is all that runs.
  if (out.entrypoint == std::vector<std::string>{""} && out.cmd.empty()) {
    // Only the list with exactly one empty word is caught. A create that leaves Entrypoint out
    // passes with an empty Cmd, because the image can still supply both.
    return invalid(
        "no command specified: the entrypoint is cleared (Entrypoint [\"\"]) and Cmd is "
        "empty");
  }
  if (body.env) out.env = std::move(*body.env);
  // An empty working directory, user or host name means that the client set none.
  out.working_dir = non_empty(std::move(body.working_dir));
  out.user = non_empty(std::move(body.user));
  out.hostname = non_empty(std::move(body.hostname));
  if (body.labels) out.labels = std::move(*body.labels);
  if (body.healthcheck) {
    // Shares the service rules for tests, durations and retries, so a negative timeout is refused
    // here too.
    auto health = cluster::healthcheck(std::move(*body.healthcheck));
    if (!health) return std::move(health.error());
    out.healthcheck = std::move(*health);
  }
  return std::nullopt;
}

// The binds, tmpfs mounts, supplementary groups, mounts and anonymous volumes, in that order.
std::optional<BackendError> read_mounts_and_groups(CreateContainerOptions& out,
                                                   const types::ContainerCreateBody& body,
                                                   types::HostConfigBody& hc) {
  // The order of the steps matters at the end: the anonymous volumes must come last, because they
  // are compared with the mounts collected before them.
  for (const auto& bind : hc.binds) {
    auto mount = parse_bind(bind);
    if (!mount) return std::move(mount.error());
    out.binds.push_back(std::move(*mount));
  }
  auto tmpfs = tmpfs_mounts(hc.tmpfs);
  if (!tmpfs) return std::move(tmpfs.error());
  out.tmpfs = std::move(*tmpfs);
  // The path is passed along only for the message, so that a refusal names the field the client
  // wrote.
  auto groups = group_ids(std::move(hc.group_add), "HostConfig.GroupAdd");
  if (!groups) return std::move(groups.error());
  out.groups = std::move(*groups);
  for (const auto& wire : hc.mounts) {
    auto mount = host_config_mount(wire);
    if (!mount) return std::move(mount.error());
    // Sorts each converted mount into one of three lists. A tmpfs joins those from
    // HostConfig.Tmpfs, a volume without a source is anonymous, and the rest, host paths and named
    // volumes, go with the binds.
    if (mount->type == core::MountType::Tmpfs) {
      out.tmpfs.push_back(std::move(*mount));
    } else if (mount->type == core::MountType::Volume && !mount->source) {
      out.volumes.push_back(std::move(*mount));
    } else {
      out.binds.push_back(std::move(*mount));
    }
  }
  // out.mounts() is read after all other mounts are in place. Called earlier, a target listed
  // under both Volumes and Mounts would get a second, anonymous volume.
  auto volumes = anonymous_volumes(body.volumes, out.mounts());
  if (!volumes) return std::move(volumes.error());
  // Appended and not assigned, because the loop above may have put anonymous volumes from
  // HostConfig.Mounts into the list already.
  out.volumes.insert(out.volumes.end(), volumes->begin(), volumes->end());
  return std::nullopt;
}

// The published ports, the resolver configuration and the extra host lines.
std::optional<BackendError> read_network(CreateContainerOptions& out, types::HostConfigBody& hc) {
  auto mappings = port_bindings(hc.port_bindings);
  if (!mappings) return std::move(mappings.error());
  out.port_bindings = std::move(*mappings);
  // The resolver block is created only if at least one of its lists has an entry. Otherwise
  // out.dns stays unset, which is different from a configuration with three empty lists.
  if (!hc.dns.empty() || !hc.dns_search.empty() || !hc.dns_options.empty()) {
    out.dns =
        core::DnsConfig{std::move(hc.dns), std::move(hc.dns_search), std::move(hc.dns_options)};
  }
  for (const auto& entry : hc.extra_hosts) {
    auto line = extra_host(entry);
    if (!line) return std::move(line.error());
    out.hosts.push_back(std::move(*line));
  }
  return std::nullopt;
}

// The stop signal and the stop timeout.
std::optional<BackendError> read_stop(CreateContainerOptions& out,
                                      const types::ContainerCreateBody& body) {
  // A blank signal is treated as not given.
  if (body.stop_signal && !trim_whitespace(*body.stop_signal).empty()) {
    if (!core::signal_number(*body.stop_signal)) {
      return invalid(fmt::format("invalid stop signal {}", vorn::quoted(*body.stop_signal)));
    }
    out.stop_signal = std::string(trim_whitespace(*body.stop_signal));
  }
  // Must come before the cast below: converted to unsigned, -1 would become 18446744073709551615
  // seconds. Zero passes and is stored as a timeout of its own, distinct from none.
  if (body.stop_timeout && *body.stop_timeout < 0) {
    return invalid(fmt::format("invalid StopTimeout {}: must not be negative", *body.stop_timeout));
  }
  if (body.stop_timeout) {
    out.stop_timeout = Duration::from_seconds(static_cast<std::uint64_t>(*body.stop_timeout));
  }
  return std::nullopt;
}

}  // namespace

// Takes the body by value because the helpers empty it as they go. Nothing is returned until every
// step has succeeded, so a caller gets a full set of options or one error.
Converted<CreateContainerOptions> create_container_options(
    types::ContainerCreateBody body, const std::optional<std::string>& name,
    const std::optional<std::string>& platform) {
  CreateContainerOptions out;
  if (auto refused = read_image_name_platform(out, body, name, platform)) {
    return tl::unexpected(std::move(*refused));
  }
  // Runs before read_process, which moves the user and the other process fields out of the body.
  if (auto refused = check_create_body(body)) return tl::unexpected(std::move(*refused));
  // Without a HostConfig the later steps still run, on this default object, and so yield the
  // default restart policy and empty lists. check_host_config is needed only for values a client
  // sent.
  types::HostConfigBody hc;
  if (body.host_config) {
    hc = std::move(*body.host_config);
    if (auto refused = check_host_config(hc)) return tl::unexpected(std::move(*refused));
  }
  if (auto refused = read_restart(out, hc)) return tl::unexpected(std::move(*refused));
  if (auto refused = read_process(out, body)) return tl::unexpected(std::move(*refused));
  // Only the keys carry information, such as "80/tcp". The values are ignored.
  for (const auto& [key, value] : body.exposed_ports) {
    auto port = parse_port_key(key);
    if (!port) return tl::unexpected(std::move(port.error()));
    out.exposed_ports.push_back(ExposedPort{port->first, port->second});
  }
  if (auto refused = read_mounts_and_groups(out, body, hc)) {
    return tl::unexpected(std::move(*refused));
  }
  if (auto refused = read_network(out, hc)) return tl::unexpected(std::move(*refused));
  // Zero means no limit and leaves the option unset. Negative values cannot get here, as
  // check_limits has refused them.
  if (hc.memory > 0) out.memory = hc.memory;
  if (hc.nano_cpus > 0) out.nano_cpus = hc.nano_cpus;
  out.read_only = hc.readonly_rootfs;
  if (auto refused = read_stop(out, body)) return tl::unexpected(std::move(*refused));
  return out;
}

// Produces one line in hosts-file order, with the address first and the name after it, the reverse
// of the entry's order.
Converted<std::string> extra_host(std::string_view entry) {
  // "name:address"; the address may itself hold colons (IPv6), the name never does.
  const auto colon = entry.find(':');
  const auto equals = entry.find('=');
  // The separator is whichever of "=" and ":" comes first: in "a=b:c" the equals sign at 1
  // precedes the colon at 2, so the name is "a" and the address "b:c". With no colon the colon
  // position is npos, the largest value, so an equals sign still wins.
  const auto cut = equals != std::string_view::npos && equals < colon ? equals : colon;
  // Refuses an entry with no separator, with nothing before it or with nothing after it.
  if (cut == std::string_view::npos || cut == 0 || cut + 1 == entry.size()) {
    return tl::unexpected(invalid(
        fmt::format("invalid extra host {}: expected \"name:address\"", vorn::quoted(entry))));
  }
  std::string_view address = entry.substr(cut + 1);
  // An IPv6 address may come in brackets, and a hosts line takes it without them.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  return fmt::format("{} {}", address, entry.substr(0, cut));
}

// Reads "source:destination" with optional options. The first character of the source decides
// between a host path and a volume name.
Converted<core::Mount> parse_bind(std::string_view bind) {
  auto refuse = [&](std::string_view reason) {
    return tl::unexpected(
        invalid(fmt::format("invalid bind mount {}: {}", vorn::quoted(bind), reason)));
  };
  // Splits at every colon, so a path that contains one cannot be written in this form: "/a:b:/c"
  // gives the destination "b", which is refused as not absolute.
  const auto parts = split(bind, ':');
  if (parts.size() != 2 && parts.size() != 3) {
    return refuse("expected \"source:destination\" or \"source:destination:options\"");
  }
  const auto& source = parts[0];
  const auto& target = parts[1];
  if (source.empty()) return refuse("the source is empty");
  if (target.empty() || target.front() != '/') {
    return refuse("the destination must be an absolute path");
  }
  bool read_only = false;
  if (parts.size() == 3) {
    // Options are applied from left to right and the later one wins, so "ro,rw" is writable. Empty
    // pieces are skipped, which makes "/a:/b:" the same as "/a:/b".
    for (const auto& piece : split(parts[2], ',')) {
      if (piece.empty()) continue;
      if (piece == "ro") {
        read_only = true;
      } else if (piece == "rw") {
        read_only = false;
      } else {
        return refuse(fmt::format("unsupported mount option {} (Vorn understands ro and rw)",
                                  vorn::quoted(piece)));
      }
    }
  }
  // A bind's source is an absolute path: the daemon has no directory a relative one could
  // mean. Anything else names a volume.
  core::Mount mount;
  // "/srv" is a bind and "data" a volume. "./data" counts as a volume as well, and the name check
  // below is what refuses it.
  mount.type = source.front() == '/' ? core::MountType::Bind : core::MountType::Volume;
  if (mount.type == core::MountType::Volume) {
    // Returns the reason when the name breaks a rule and nothing when it is good, so a value here
    // means refusal.
    if (auto reason = core::naming::volume_name_violation(source)) {
      return refuse(
          fmt::format("the source must be an absolute path or a volume name, and {} is "
                      "no volume name: it {}",
                      vorn::quoted(source), *reason));
    }
  }
  mount.source = source;
  mount.target = target;
  mount.read_only = read_only;
  return mount;
}

// Makes one unnamed volume for each destination listed under Volumes. Only the keys count. A
// std::map holds each key once and in sorted order, so no destination is repeated and the result
// is in order of target.
Converted<std::vector<core::Mount>> anonymous_volumes(
    const std::map<std::string, nlohmann::json>& volumes, const std::vector<core::Mount>& covered) {
  std::vector<core::Mount> out;
  for (const auto& [key, value] : volumes) {
    if (key.empty() || key.front() != '/') {
      return tl::unexpected(invalid(fmt::format(
          "invalid volume {}: the destination must be an absolute path", vorn::quoted(key))));
    }
    // Clients name the target of each bind here too (python3-docker does): that target is the
    // bind's, not a second, anonymous volume's.
    const bool is_covered = std::any_of(covered.begin(), covered.end(),
                                        [&](const core::Mount& m) { return m.target == key; });
    if (is_covered) continue;
    // The missing source marks the volume as anonymous. read_mounts_and_groups recognizes the same
    // form when it sorts HostConfig.Mounts.
    out.push_back(core::Mount{core::MountType::Volume, std::nullopt, key, false});
  }
  return out;
}

Converted<std::vector<core::Mount>> tmpfs_mounts(const std::map<std::string, std::string>& tmpfs) {
  std::vector<core::Mount> out;
  for (const auto& [target, options] : tmpfs) {
    bool ro = false;
    // An empty option text splits into one empty piece, which passes and leaves the mount
    // writable, as "rw" does. "size=1m" matches nothing and is refused with its target.
    for (const auto& option : split(options, ',')) {
      if (option == "ro") {
        ro = true;
      } else if (!option.empty() && option != "rw") {
        // A size, mode or mount flag that is not applied would be a promise not kept.
        return tl::unexpected(reject_unsupported_host_config(
            fmt::format("HostConfig.Tmpfs option {} of {}", vorn::quoted(option), target),
            "a tmpfs mount takes only ro or rw (its size is not limited)"));
      }
    }
    out.push_back(core::Mount{core::MountType::Tmpfs, std::nullopt, target, ro});
  }
  return out;
}

// Rewrites each entry in plain decimal, so " 20 " becomes "20". The list is taken by value and
// changed in place, and an entry that fails ends the whole conversion.
Converted<std::vector<std::string>> group_ids(std::vector<std::string> groups,
                                              std::string_view path) {
  for (auto& group : groups) {
    // The trimmed text is a copy, since the refusal below quotes the entry as the client wrote it.
    const auto trimmed = std::string(trim_whitespace(group));
    const auto id = core::parse_numeric_id(trimmed);
    // The largest 32-bit value parses but is not a usable id, the same rule check_user applies.
    if (!id || *id == std::numeric_limits<std::uint32_t>::max()) {
      return tl::unexpected(invalid(
          fmt::format("invalid {} entry {}: a supplementary group is a numeric group id (0 to {}); "
                      "group names are not resolved from the image",
                      path, vorn::quoted(group), std::numeric_limits<std::uint32_t>::max() - 1)));
    }
    group = std::to_string(*id);
  }
  return groups;
}

// Reads "port" or "port/protocol" for exposed and for published ports. "53/UDP" gives 53 with Udp,
// and "80" gives 80 with Tcp. The protocol is judged first, so a key wrong in both parts is
// refused for its protocol.
Converted<std::pair<std::uint16_t, core::PortProtocol>> parse_port_key(std::string_view key) {
  std::string_view port_text = key;
  std::string protocol = "tcp";
  if (const auto slash = key.find('/'); slash != std::string_view::npos) {
    port_text = key.substr(0, slash);
    // A key ending in a slash gives an empty protocol here, not the default, and is refused below.
    protocol = ascii_lower(key.substr(slash + 1));
  }
  core::PortProtocol proto;
  if (protocol == "tcp") {
    proto = core::PortProtocol::Tcp;
  } else if (protocol == "udp") {
    proto = core::PortProtocol::Udp;
  } else {
    return tl::unexpected(invalid(fmt::format(
        "invalid port specification {}: unsupported protocol {} (Vorn supports tcp and udp)",
        vorn::quoted(key), vorn::quoted(protocol))));
  }
  // The 16-bit type is the range check: "65536" does not fit and "8000-8010" is not all digits, so
  // both give no value.
  const auto port = parse_unsigned<std::uint16_t>(port_text);
  if (!port) {
    return tl::unexpected(invalid(fmt::format(
        "invalid port specification {}: {} is not a port number (port ranges are not supported)",
        vorn::quoted(key), vorn::quoted(port_text))));
  }
  // Zero fits the type, so it needs its own refusal. A container port must be a real one, while
  // the host port in port_bindings may be 0.
  if (*port == 0) {
    return tl::unexpected(invalid(fmt::format(
        "invalid port specification {}: port 0 is not a valid container port", vorn::quoted(key))));
  }
  return std::pair{*port, proto};
}

Converted<std::vector<PortMapping>> port_bindings(
    const std::map<std::string, std::optional<std::vector<types::PortBindingBody>>>& bindings) {
  std::vector<PortMapping> out;
  // A host port has one owner: two container ports of one container cannot share it either.
  // One port bound twice (an IPv4 and an IPv6 wildcard) is one binding: every address is bound.
  const auto publish = [&out](PortMapping mapping,
                              std::string_view key) -> std::optional<BackendError> {
    // Host port 0 names no particular port, so two such mappings cannot clash and both are kept.
    if (mapping.host_port != 0) {
      for (const PortMapping& earlier : out) {
        // tcp and udp have separate port spaces, so host port 53 may be published once for each.
        if (earlier.host_port != mapping.host_port || earlier.protocol != mapping.protocol) {
          continue;
        }
        // The protocols already match at this point, so an equal container port means the same
        // binding again and it is dropped as a success. Ports 80/tcp and 443/tcp both on host port
        // 8080 fall through to the refusal.
        if (earlier.container_port == mapping.container_port) return std::nullopt;
        return invalid(fmt::format(
            "host port {}/{} is published twice, for container ports {}/{} and {}: a host port "
            "has one owner",
            mapping.host_port, core::to_string(mapping.protocol), earlier.container_port,
            core::to_string(earlier.protocol), key));
      }
    }
    out.push_back(std::move(mapping));
    return std::nullopt;
  };
  for (const auto& [key, list] : bindings) {
    auto port = parse_port_key(key);
    if (!port) return tl::unexpected(std::move(port.error()));
    // A null list publishes nothing, but its key has been checked by then, so a malformed port is
    // still refused.
    if (!list) continue;
    for (const auto& binding : *list) {
      PortMapping mapping;
      mapping.container_port = port->first;
      mapping.protocol = port->second;
      // An empty HostPort skips the parsing and leaves host_port at its initial value.
      if (!binding.host_port.empty()) {
        const auto host = parse_unsigned<std::uint16_t>(binding.host_port);
        if (!host) {
          return tl::unexpected(invalid(fmt::format(
              "invalid host port {} for container port {}: expected a port number (ranges are "
              "not supported)",
              vorn::quoted(binding.host_port), key)));
        }
        mapping.host_port = *host;
      }
      // Tested for each binding before it is published, so a binding to an address that is refused
      // is reported even if publish would have dropped it as a repeat.
      if (const auto refusal = core::specific_address_refusal(binding.host_ip)) {
        return tl::unexpected(invalid(
            fmt::format("invalid port binding {} of container port {}: {}",
                        vorn::quoted(binding.host_ip + ":" + binding.host_port), key, *refusal)));
      }
      if (auto refused = publish(std::move(mapping), key))
        return tl::unexpected(std::move(*refused));
    }
  }
  return out;
}

// Turns an exec request into its configuration. Unsupported modes are refused first, so a request
// for a terminal gets that message even when it has no command either.
Converted<ExecConfig> exec_config(types::ExecCreateBody body) {
  if (body.tty) return tl::unexpected(invalid("tty not supported yet"));
  if (body.privileged) {
    return tl::unexpected(
        invalid("privileged exec is not supported by Vorn: jails have no privileged mode"));
  }
  ExecConfig out;
  if (body.cmd) out.cmd = std::move(*body.cmd).into_vec();
  // The optional still counts as set after its content was moved, so testing body.cmd here is
  // valid. An absent command and an empty one get the same refusal.
  if (!body.cmd || out.cmd.empty()) return tl::unexpected(invalid("no command specified"));
  if (body.env) out.env = std::move(*body.env);
  out.working_dir = non_empty(std::move(body.working_dir));
  out.user = non_empty(std::move(body.user));
  out.attach_stdin = body.attach_stdin;
  // A request that names no output stream gets both. With only AttachStdout set, `neither` is
  // false and stderr stays off. AttachStdin does not count as naming one.
  const bool neither = !body.attach_stdout && !body.attach_stderr;
  out.attach_stdout = body.attach_stdout || neither;
  out.attach_stderr = body.attach_stderr || neither;
  return out;
}

Converted<LogOptions> log_options(bool follow, bool std_out, bool std_err,
                                  const std::optional<std::string>& tail, bool timestamps,
                                  const std::optional<std::string>& since,
                                  const std::optional<std::string>& until) {
  // Without a stream there would be nothing to return, so this is refused before any other
  // parameter is read.
  if (!std_out && !std_err) {
    return tl::unexpected(invalid("Bad parameters: you must choose at least one stream"));
  }
  LogOptions out;
  out.follow = follow;
  out.std_out = std_out;
  out.std_err = std_err;
  out.timestamps = timestamps;
  if (tail) {
    const auto trimmed = trim_whitespace(*tail);
    // Blank and "all" both leave tail unset, meaning no limit. "0" is a number and is stored as
    // zero lines, and "-1" is refused by the parser.
    if (!trimmed.empty() && trimmed != "all") {
      const auto count = parse_unsigned<std::uint64_t>(trimmed);
      if (!count) {
        return tl::unexpected(invalid(fmt::format(
            "invalid tail {}: expected a line count or \"all\"", vorn::quoted(trimmed))));
      }
      out.tail = *count;
    }
  }
  // The bounds are parsed separately, and the parser's own error text becomes the refusal.
  if (since) {
    auto parsed = timefmt::parse_timestamp(*since);
    if (!parsed) return tl::unexpected(invalid(std::move(parsed.error())));
    out.since = *parsed;
  }
  if (until) {
    auto parsed = timefmt::parse_timestamp(*until);
    if (!parsed) return tl::unexpected(invalid(std::move(parsed.error())));
    out.until = *parsed;
  }
  return out;
}

// Maps the wait condition, with an absent or blank one meaning not-running. The view refers to the
// caller's string, which lives through the call. Names must match exactly, in lower case.
Converted<WaitCondition> wait_condition(const std::optional<std::string>& condition) {
  const std::string_view value = condition ? trim_whitespace(*condition) : std::string_view{};
  if (value.empty() || value == "not-running") return WaitCondition::NotRunning;
  if (value == "next-exit") return WaitCondition::NextExit;
  if (value == "removed") return WaitCondition::Removed;
  return tl::unexpected(
      invalid(fmt::format("invalid condition {}: must be one of not-running, next-exit, removed",
                          vorn::quoted(value))));
}

constexpr std::size_t kMaxVolumeNameBytes = 255;

// Builds the options for a new volume. An absent or empty driver is accepted as "local", the one
// driver there is, and an empty name is passed on and not refused here.
Converted<CreateVolumeOptions> volume_options(types::VolumeCreateBody body) {
  if (body.driver && !body.driver->empty() && *body.driver != "local") {
    return tl::unexpected(invalid(fmt::format(
        "volume driver {} is not supported: Vorn volumes are ZFS datasets served by the local "
        "driver",
        vorn::quoted(*body.driver))));
  }
  // A volume is the dataset <parent>/<name>, and dataset names end at 255 bytes.
  if (body.name.size() > kMaxVolumeNameBytes) {
    // The length is counted in bytes, not characters: 255 pass and 256 do not. A name with
    // multi-byte characters reaches the limit sooner.
    return tl::unexpected(invalid(fmt::format("invalid volume Name: {} bytes, at most {}",
                                              body.name.size(), kMaxVolumeNameBytes)));
  }
  CreateVolumeOptions out;
  out.name = std::move(body.name);
  // Stored as "local" even if the client sent no driver, so later steps need not handle an empty
  // one.
  out.driver = "local";
  out.driver_opts = std::move(body.driver_opts);
  out.labels = std::move(body.labels);
  return out;
}

// Clients differ in alphabet and padding, so four variants are tried and the first that decodes
// the whole text wins. No value means that none of them did.
std::optional<std::string> decode_base64(std::string_view text) {
  const auto trimmed = trim_whitespace(text);
  static constexpr int kVariants[] = {
      sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING,
      sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING};
  // Four characters hold three bytes, and the extra three cover an unfinished last group. Ten
  // characters give a buffer of 10 / 4 * 3 + 3 = 9, enough for the 7 bytes they can hold.
  std::string out(trimmed.size() / 4 * 3 + 3, '\0');
  for (int variant : kVariants) {
    std::size_t len = 0;
    // The null end pointer makes libsodium fail unless it consumed all input, so text after a
    // valid start is not accepted. The null ignore list means that spaces inside the text fail
    // too. Each attempt writes from the start of the buffer.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), trimmed.data(),
                          trimmed.size(), nullptr, &len, nullptr, variant) == 0) {
      // The buffer was sized for the worst case, so it is cut to the decoded length. Otherwise
      // zero bytes would follow the JSON.
      out.resize(len);
      return out;
    }
  }
  return std::nullopt;
}

// Decodes the header in two steps with separate refusals, so a client can tell bad base64 from a
// bad document.
Converted<RegistryAuth> decode_registry_auth(std::string_view header) {
  const auto bytes = decode_base64(header);
  if (!bytes) return tl::unexpected(invalid("invalid X-Registry-Auth header: not valid base64"));
  AuthConfigBody body;
  try {
    body = json::from_json<AuthConfigBody, json::Engine>(*bytes);
  } catch (const json::JsonError& e) {
    return tl::unexpected(invalid(fmt::format(
        "invalid X-Registry-Auth header: not a JSON AuthConfig document ({})", e.what())));
  }
  // Only carries the values over to the backend's type, where some names are spelled differently.
  // Whether the credentials work is not examined here.
  RegistryAuth out;
  out.username = std::move(body.username);
  out.password = std::move(body.password);
  out.auth = std::move(body.auth);
  out.email = std::move(body.email);
  out.server_address = std::move(body.serveraddress);
  out.identity_token = std::move(body.identitytoken);
  out.registry_token = std::move(body.registrytoken);
  return out;
}

// Combines the image and tag parameters of a request. A tag or digest already in the image wins
// and the separate tag is then ignored.
std::string join_reference(std::string_view image, const std::optional<std::string>& tag) {
  const bool digest = image.find('@') != std::string_view::npos;
  bool tagged = false;
  if (const auto colon = image.rfind(':'); colon != std::string_view::npos) {
    // A colon followed later by a slash belongs to a registry port, as in "host:5000/app", and is
    // no tag. In "app:1" nothing follows, so the image is tagged.
    tagged = image.find('/', colon) == std::string_view::npos;
  }
  if (digest || tagged || !tag) return std::string(image);
  const auto t = trim_whitespace(*tag);
  if (t.empty()) return std::string(image);
  // A tag cannot contain a colon, so such a value is a digest like "sha256:..." and must be joined
  // with "@".
  if (t.find(':') != std::string_view::npos) return fmt::format("{}@{}", image, t);
  return fmt::format("{}:{}", image, t);
}

std::string repository_of(std::string_view reference) {
  const auto colon = reference.rfind(':');
  // The port rule of join_reference again: "host:5000/app" comes back whole, while
  // "host:5000/app:1" loses its last part and becomes "host:5000/app".
  if (colon == std::string_view::npos ||
      reference.substr(colon + 1).find('/') != std::string_view::npos) {
    return std::string(reference);
  }
  return std::string(reference.substr(0, colon));
}

// Needs an operating system and an architecture, neither empty. A third part is allowed but not
// kept: "linux/arm64/v8" yields linux and arm64.
Converted<core::Platform> parse_platform(std::string_view text) {
  const auto parts = split(text, '/');
  if ((parts.size() == 2 || parts.size() == 3) && !parts[0].empty() && !parts[1].empty()) {
    return core::Platform{parts[0], parts[1]};
  }
  return tl::unexpected(invalid(fmt::format(
      "invalid platform {}: expected \"os/arch\", e.g. freebsd/amd64", vorn::quoted(text))));
}

}  // namespace vorn::api::convert
