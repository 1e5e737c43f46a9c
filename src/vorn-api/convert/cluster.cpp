/*
 * Converts service specs as received over the Docker API into the core model, refusing whatever
 * Vorn cannot honour instead of dropping it silently. Control runs from service_spec down through
 * task_spec to container_spec, restart_policy and placement, and from container_spec on to mounts,
 * health checks and secret and config references. A converter returns either a core value or a
 * BackendError, and the first error ends the whole conversion, so callers never see a half-built
 * spec. Wire structs are mostly taken by value and emptied by moves, which is why a field has to
 * be checked before it is moved. Empty strings and missing sections generally select a default.
 */
#include "vorn-api/convert/cluster.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "vorn-base/text/text.hpp"
#include "vorn-core/constraint.hpp"
#include "vorn-core/naming.hpp"
#include "vorn-core/templates.hpp"

namespace vorn::api::convert::cluster {

namespace {

// Carries an error from a result of one type into a function returning another. Call it only after
// the result has tested false; the error is moved out, so the result must not be read again.
template <class T>
tl::unexpected<BackendError> fail(Converted<T>& result) {
  return tl::unexpected(std::move(result.error()));
}

constexpr std::uint64_t kNanos = 1'000'000'000;

// Zero on the wire stands for "not set" and becomes an empty optional, so a value that is present
// is always above zero. Negative input is refused by duration() with the given path in the
// message.
Converted<std::optional<Duration>> optional_duration(std::int64_t nanos, std::string_view path) {
  if (nanos == 0) return std::optional<Duration>{};
  auto d = duration(nanos, path);
  if (!d) return tl::unexpected(std::move(d.error()));
  return std::optional<Duration>{*d};
}

bool valid_spread_descriptor(std::string_view d) {
  if (d == "node.id" || d == "node.hostname") return true;
  // The prefix has 12 characters, so 13 demands a label key of at least one: "node.labels.a"
  // passes and "node.labels." does not. The 15 below does the same for the 14 characters of
  // "engine.labels.".
  if (d.starts_with("node.labels.") && d.size() >= 13) return true;
  return d.starts_with("engine.labels.") && d.size() >= 15;
}

Converted<core::RestartPolicy> restart_policy(
    const std::optional<types::TaskRestartPolicyWire>& w) {
  core::RestartPolicy policy;
  // These values are the whole answer when no policy was sent, and the starting point that a sent
  // policy overrides.
  policy.condition = core::RestartCondition::Any;
  policy.delay = Duration::from_seconds(5);
  policy.max_attempts = 0;
  policy.window = Duration::zero();
  if (!w) return policy;
  if (w->condition.empty() || w->condition == "any") {
    policy.condition = core::RestartCondition::Any;
  } else if (w->condition == "none") {
    policy.condition = core::RestartCondition::None;
  } else if (w->condition == "on-failure") {
    policy.condition = core::RestartCondition::OnFailure;
  } else {
    return tl::unexpected(
        invalid(fmt::format("invalid restart condition {}: must be one of none, on-failure, any",
                            vorn::quoted(w->condition))));
  }
  // A delay of 0 keeps the 5 second default, so a client cannot ask for a restart with no delay.
  // The window below is different: its 0 is taken as it stands and equals the default.
  if (w->delay != 0) {
    auto d = duration(w->delay, "RestartPolicy.Delay");
    if (!d) return fail(d);
    policy.delay = *d;
  }
  auto window = duration(w->window, "RestartPolicy.Window");
  if (!window) return fail(window);
  policy.window = *window;
  policy.max_attempts = w->max_attempts;
  return policy;
}

Converted<core::Placement> placement(std::optional<types::PlacementWire> w) {
  core::Placement out;
  if (!w) return out;
  for (auto& pref : w->preferences) {
    // A preference without a spread is refused rather than skipped, since ignoring it would place
    // tasks differently from what was asked.
    if (!pref.spread) {
      return tl::unexpected(unsupported("Placement.Preferences", "only `spread` is implemented"));
    }
    const auto& d = pref.spread->spread_descriptor;
    if (!valid_spread_descriptor(d)) {
      return tl::unexpected(invalid(fmt::format(
          "invalid spread descriptor {}: expected node.id, node.hostname, node.labels.<key> or "
          "engine.labels.<key>",
          vorn::quoted(d))));
    }
    out.preferences.push_back(core::PlacementPreference{core::SpreadPreference{d}});
  }
  // Parsing serves only as a check here. The core spec keeps the constraints as text, and the
  // strings may be moved out only after this loop has read them.
  for (const auto& c : w->constraints) {
    auto parsed = core::Constraint::parse(c);
    if (!parsed) {
      return tl::unexpected(invalid(
          fmt::format("invalid constraint {}: {}", vorn::quoted(c), parsed.error().message())));
    }
    // Its tasks would wait for ever: refused by name.
    if (!parsed->has_known_key()) {
      return tl::unexpected(invalid(fmt::format(
          "invalid constraint {}: the key {} names nothing a node can be matched by (known: {})",
          vorn::quoted(c), vorn::quoted(parsed->key()), core::kKnownConstraintKeys)));
    }
  }
  out.constraints = std::move(w->constraints);
  out.max_replicas = w->max_replicas;
  for (auto& p : w->platforms) {
    out.platforms.push_back(core::Platform{std::move(p.os), std::move(p.architecture)});
  }
  return out;
}

// The shared walk of secret and config references.
template <class Out, class In>
Converted<std::vector<Out>> references(std::vector<In> wire, std::string_view kind,
                                       std::string In::*name_of, std::string In::*id_of,
                                       bool allow_absolute) {
  // The secret and config wire types name their fields differently, so the callers pass member
  // pointers for name and ID. Results keep the order of the request.
  std::vector<Out> out;
  // Holds final file names, after defaulting. A reference to "db" without a file and a reference
  // to "x" with file name "db" both end up as "db", so the second is refused; one secret under two
  // different file names is accepted.
  std::set<std::string> targets;
  const std::string upper = kind == "secret" ? "SecretName" : "ConfigName";
  for (auto& ref : wire) {
    const std::string name(trim_whitespace(ref.*name_of));
    if (name.empty()) {
      return tl::unexpected(
          invalid(fmt::format("invalid {} reference: {} is required", kind, upper)));
    }
    // Resolved before the ID, because the trimmed name serves as the default file name and the
    // duplicate check needs the outcome.
    auto file = file_target(kind, name, ref.file, allow_absolute);
    if (!file) return fail(file);
    if (!targets.insert(file->name).second) {
      return tl::unexpected(invalid(
          fmt::format("duplicate {} target {}: two {}s cannot be materialized at the same path",
                      kind, file->name, kind)));
    }
    // The ID comes from the client and is only parsed; nothing here looks the name up or checks
    // that the two belong together.
    auto id = reference_id(kind, name, ref.*id_of);
    if (!id) return fail(id);
    out.push_back(Out{std::move(*id), name, std::move(*file)});
  }
  return out;
}

Converted<core::ContainerSpec> container_spec(types::ContainerSpecWire w) {
  // The refusals come first, before anything is moved out of the wire struct. Each tests for a
  // value that asks for something, so a client sending the field empty or at its default still
  // gets through.
  if (trim_whitespace(w.image).empty()) return tl::unexpected(invalid("no image specified"));
  // JSON null and an empty object both count as no privileges requested; any other value, even a
  // non-object, is refused.
  if (w.privileges && !w.privileges->is_null() &&
      !(w.privileges->is_object() && w.privileges->empty())) {
    return tl::unexpected(unsupported("ContainerSpec.Privileges",
                                      "credential specs and SELinux contexts do not exist on "
                                      "FreeBSD"));
  }
  // An explicit false is as good as an absent value; only true asks for an init process.
  if (w.init.value_or(false)) {
    return tl::unexpected(
        unsupported("ContainerSpec.Init", "Vorn does not inject an init process into jails"));
  }
  if (!w.isolation.empty() && w.isolation != "default") {
    return tl::unexpected(
        unsupported("ContainerSpec.Isolation", "isolation modes are a Windows concept"));
  }
  if (!w.sysctls.empty()) {
    return tl::unexpected(
        unsupported("ContainerSpec.Sysctls", "per-jail sysctls are not configurable"));
  }
  if (!w.capability_add.empty() || !w.capability_drop.empty()) {
    return tl::unexpected(unsupported("ContainerSpec.CapabilityAdd/CapabilityDrop",
                                      "Linux capabilities do not exist on FreeBSD"));
  }
  if (!w.ulimits.empty()) {
    return tl::unexpected(
        unsupported("ContainerSpec.Ulimits", "use Resources.Limits, which map to rctl(8) rules"));
  }
  core::ContainerSpec out;
  // Zero leaves the grace period unset instead of making it zero seconds long.
  auto grace = optional_duration(w.stop_grace_period, "ContainerSpec.StopGracePeriod");
  if (!grace) return fail(grace);
  out.stop_grace_period = *grace;
  if (w.healthcheck) {
    auto h = healthcheck(std::move(*w.healthcheck));
    if (!h) return fail(h);
    out.healthcheck = std::move(*h);
  }
  // The first bad mount ends the conversion; those already converted are discarded with the local
  // result.
  for (auto& m : w.mounts) {
    auto converted = mount(std::move(m));
    if (!converted) return fail(converted);
    out.mounts.push_back(std::move(*converted));
  }
  auto secrets = secret_references(std::move(w.secrets));
  if (!secrets) return fail(secrets);
  out.secrets = std::move(*secrets);
  auto configs = config_references(std::move(w.configs));
  if (!configs) return fail(configs);
  out.configs = std::move(*configs);

  // Stored trimmed, matching the emptiness test at the top, so surrounding blanks never reach the
  // image name.
  out.image = std::string(trim_whitespace(w.image));
  out.labels = std::move(w.labels);
  out.command = std::move(w.command);
  out.args = std::move(w.args);
  // Blank text becomes an empty optional, which lets later code tell "not given" from a real
  // value. The same holds for dir, user and stop_signal below.
  out.hostname = non_empty(w.hostname);
  out.env = std::move(w.env);
  out.dir = non_empty(w.dir);
  out.user = non_empty(w.user);
  auto groups = group_ids(std::move(w.groups), "ContainerSpec.Groups");
  if (!groups) return fail(groups);
  out.groups = std::move(*groups);
  out.tty = w.tty;
  out.open_stdin = w.open_stdin;
  out.read_only = w.read_only;
  out.stop_signal = non_empty(w.stop_signal);
  out.hosts = std::move(w.hosts);
  if (w.dns_config) {
    out.dns_config =
        core::DnsConfig{std::move(w.dns_config->nameservers), std::move(w.dns_config->search),
                        std::move(w.dns_config->options)};
  }
  return out;
}

}  // namespace

// Built on invalid(), so a feature Vorn lacks is reported with the same kind of error as a
// malformed value, but with the field path and the reason spelled out.
BackendError unsupported(std::string_view path, std::string_view reason) {
  return invalid(fmt::format("{} is not supported by Vorn: {}", path, reason));
}

// Trims before testing: "  " gives an empty optional and " web " gives "web". A returned string is
// therefore never empty.
std::optional<std::string> non_empty(std::string_view text) {
  const auto t = trim_whitespace(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A blank owner becomes "0", the ID of root. Other text is returned trimmed and otherwise
// unchanged.
std::string numeric_owner(std::string_view owner) {
  const auto t = trim_whitespace(owner);
  return t.empty() ? std::string("0") : std::string(t);
}

Converted<Duration> duration(std::int64_t nanos, std::string_view path) {
  // Has to precede the cast below, which would turn -1 into an enormous unsigned number. Zero is
  // accepted; callers for which zero means "unset" test for it themselves.
  if (nanos < 0) {
    return tl::unexpected(
        invalid(fmt::format("invalid {}: {} is not a positive duration", path, nanos)));
  }
  const auto n = static_cast<std::uint64_t>(nanos);
  // Splits into whole seconds and the remainder: 1'500'000'000 becomes 1 second and 500'000'000
  // nanoseconds. The remainder is always below one billion and so fits in 32 bits.
  return Duration{n / kNanos, static_cast<std::uint32_t>(n % kNanos)};
}

Converted<core::ServiceSpec> service_spec(types::ServiceSpecWire wire) {
  core::ServiceSpec out;
  const std::string name(trim_whitespace(wire.name));
  // An empty name is let through and stored as it is; a given one must satisfy the same rule as
  // network names.
  if (!name.empty()) {
    if (auto ok = core::naming::validate_network_name(name); !ok) {
      return tl::unexpected(invalid(
          fmt::format("invalid service name {}: {}", vorn::quoted(name), ok.error().message())));
    }
  }
  // Converted before the mode and the service-level networks, because both of those may still
  // amend the finished task below.
  auto task = task_spec(std::move(wire.task_template));
  if (!task) return fail(task);
  out.task = std::move(*task);
  // Networks at service level are a fallback. If the task template names even one network, the
  // service-level list is ignored, not merged.
  if (out.task.networks.empty() && !wire.networks.empty()) {
    for (auto& n : wire.networks) {
      out.task.networks.push_back(
          core::NetworkAttachmentConfig{std::move(n.target), std::move(n.aliases)});
    }
  }

  const auto& mode = wire.mode;
  // Counts the modes that are set. More than one is refused, as choosing between them would be a
  // guess; none at all falls to the last branch below and gives one replica.
  const int modes = int(mode.replicated.has_value()) + int(mode.replicated_job.has_value()) +
                    int(mode.global.has_value()) + int(mode.global_job.has_value());
  if (modes > 1) {
    return tl::unexpected(invalid(
        "invalid parameter: Mode must set exactly one of Replicated, Global, ReplicatedJob, "
        "GlobalJob"));
  }
  bool job = false;
  if (mode.replicated) {
    // Only a missing count turns into 1. An explicit 0 is kept, so a service can be created scaled
    // down to nothing.
    out.mode = core::ServiceMode::replicated(mode.replicated->replicas.value_or(1));
  } else if (mode.global) {
    out.mode = core::ServiceMode::global();
  } else if (mode.replicated_job) {
    const auto& j = *mode.replicated_job;
    // A missing count is passed on as missing, but an explicit 0 is refused: a job with no
    // concurrency or no completions could never do any work.
    if ((j.max_concurrent && *j.max_concurrent == 0) ||
        (j.total_completions && *j.total_completions == 0)) {
      return tl::unexpected(invalid(
          "invalid parameter: ReplicatedJob MaxConcurrent and TotalCompletions must be at least "
          "1"));
    }
    out.mode = core::ServiceMode::replicated_job(j.max_concurrent, j.total_completions);
    job = true;
  } else if (mode.global_job) {
    out.mode = core::ServiceMode{core::ServiceMode::GlobalJob{}};
    job = true;
  } else {
    out.mode = core::ServiceMode::replicated(1);
  }
  // Jobs run with on-failure semantics whatever else was asked. A missing policy arrives here as
  // Any and is rewritten quietly; only an explicit "none" is refused, because it contradicts the
  // retries.
  if (job) {
    auto& condition = out.task.restart.condition;
    if (condition == core::RestartCondition::None) {
      return tl::unexpected(invalid(
          "invalid parameter: restart condition \"none\" is not valid for a job: failed tasks "
          "are retried (on-failure semantics are forced)"));
    }
    condition = core::RestartCondition::OnFailure;
  }
  out.annotations.name = name;
  out.annotations.labels = std::move(wire.labels);

  // A missing section leaves the field as ServiceSpec constructs it; the defaults in
  // update_config() apply only when a section was sent.
  if (wire.update_config) {
    auto u = update_config(std::move(*wire.update_config));
    if (!u) return fail(u);
    out.update = *u;
  }
  // Rollback shares the wire type with update and so gets the same defaults, ranges and refusals.
  if (wire.rollback_config) {
    auto r = update_config(std::move(*wire.rollback_config));
    if (!r) return fail(r);
    out.rollback = *r;
  }
  if (wire.endpoint_spec) {
    const auto& m = wire.endpoint_spec->mode;
    // Tested ahead of the general check, so that a client asking for this well-known mode learns
    // why it is missing and what to use instead.
    if (m == "vip") {
      return tl::unexpected(
          unsupported("EndpointSpec.Mode=vip",
                      "FreeBSD has no IPVS; Vorn resolves services with DNS round-robin "
                      "(--endpoint-mode dnsrr)"));
    }
    if (!m.empty() && m != "dnsrr") {
      return tl::unexpected(
          invalid(fmt::format("invalid endpoint mode {}: Vorn supports dnsrr", vorn::quoted(m))));
    }
    // Set whenever an endpoint section was sent, even one without ports. The mode is not copied,
    // since only dnsrr or an empty mode gets this far.
    core::EndpointSpec endpoint;
    for (auto& p : wire.endpoint_spec->ports) {
      auto port = port_config(std::move(p));
      if (!port) return fail(port);
      endpoint.ports.push_back(std::move(*port));
    }
    out.endpoint = std::move(endpoint);
  }
  return out;
}

namespace {

// A limit or reservation below 0 means nothing rctl(8) could apply; a negative process cap would
// be dropped without a word. Each is refused by its field.
std::optional<BackendError> negative_resource(const types::ResourceRequirementsWire& r) {
  // Builds the error from the field's full path and the offending value. The checks run in a fixed
  // order and only the first negative field is reported; an empty optional means there was none.
  const auto refuse = [](std::string_view field, std::int64_t value) {
    return invalid(fmt::format("invalid {} {}: must not be negative", field, value));
  };
  if (r.limits) {
    if (r.limits->nano_cpus < 0) return refuse("Resources.Limits.NanoCPUs", r.limits->nano_cpus);
    if (r.limits->memory_bytes < 0) {
      return refuse("Resources.Limits.MemoryBytes", r.limits->memory_bytes);
    }
    if (r.limits->pids < 0) return refuse("Resources.Limits.Pids", r.limits->pids);
  }
  if (r.reservations) {
    if (r.reservations->nano_cpus < 0) {
      return refuse("Resources.Reservations.NanoCPUs", r.reservations->nano_cpus);
    }
    if (r.reservations->memory_bytes < 0) {
      return refuse("Resources.Reservations.MemoryBytes", r.reservations->memory_bytes);
    }
  }
  return std::nullopt;
}

}  // namespace

Converted<core::TaskSpec> task_spec(types::TaskTemplateWire wire) {
  // An empty runtime means containers, the only kind accepted.
  if (!wire.runtime.empty() && wire.runtime != "container") {
    return tl::unexpected(
        invalid(fmt::format("unknown task runtime {}: Vorn runs containers as jails only",
                            vorn::quoted(wire.runtime))));
  }
  // A JSON null is treated like a missing driver.
  if (wire.log_driver && !wire.log_driver->is_null()) {
    return tl::unexpected(
        unsupported("TaskTemplate.LogDriver",
                    "per-service log drivers are not supported: a task's logs are its captured "
                    "stdio"));
  }
  core::TaskSpec out;
  auto container = container_spec(std::move(wire.container_spec));
  if (!container) return fail(container);
  out.container = std::move(*container);
  // Expanded by each task's node: what it could not expand is refused now, not at every start.
  if (auto checked = core::templates::check_spec(out.container); !checked) {
    return tl::unexpected(invalid(fmt::format("invalid template in {}", checked.error())));
  }
  if (wire.resources) {
    auto& r = *wire.resources;
    // Positive caps are refused here and negative ones by negative_resource(), so only 0 gets
    // through. That is what allows the limits below to be built from CPU and memory alone without
    // losing a request.
    if (r.limits && r.limits->pids > 0) {
      return tl::unexpected(
          unsupported("Resources.Limits.Pids", "process caps are not mapped to rctl(8)"));
    }
    if (auto refused = negative_resource(r)) return tl::unexpected(std::move(*refused));
    if (r.limits)
      out.resources.limits = core::Resources{r.limits->nano_cpus, r.limits->memory_bytes};
    // Limits and reservations are independent: either may be sent alone, and the missing one stays
    // unset.
    if (r.reservations) {
      out.resources.reservations =
          core::Resources{r.reservations->nano_cpus, r.reservations->memory_bytes};
    }
  }
  // Called even when no policy was sent, since it is the function that supplies the defaults.
  // service_spec() may still change the condition for jobs.
  auto restart = restart_policy(wire.restart_policy);
  if (!restart) return fail(restart);
  out.restart = *restart;
  auto place = placement(std::move(wire.placement));
  if (!place) return fail(place);
  out.placement = std::move(*place);
  // If this list stays empty, service_spec() fills it from the service-level networks.
  for (auto& n : wire.networks) {
    out.networks.push_back(
        core::NetworkAttachmentConfig{std::move(n.target), std::move(n.aliases)});
  }
  out.force_update = wire.force_update;
  return out;
}

Converted<core::Mount> mount(types::MountWire wire) {
  // Options that nothing would act on are refused before the mount itself is examined.
  if (!wire.consistency.empty()) {
    return tl::unexpected(
        unsupported("Mounts.Consistency", "nullfs has no consistency modes on FreeBSD"));
  }
  if (wire.bind_options || wire.volume_options || wire.tmpfs_options) {
    return tl::unexpected(unsupported("Mounts.BindOptions/VolumeOptions/TmpfsOptions",
                                      "mount propagation and driver options are not configurable"));
  }
  core::Mount out;
  // An empty type means volume. The type is settled first because the rules for the source depend
  // on it.
  if (wire.type.empty() || wire.type == "volume") {
    out.type = core::MountType::Volume;
  } else if (wire.type == "bind") {
    out.type = core::MountType::Bind;
  } else if (wire.type == "tmpfs") {
    out.type = core::MountType::Tmpfs;
  } else {
    return tl::unexpected(invalid(fmt::format(
        "invalid mount type {}: Vorn supports bind, volume and tmpfs", vorn::quoted(wire.type))));
  }
  // The empty test comes first, as front() on an empty string is undefined.
  if (wire.target.empty() || wire.target.front() != '/') {
    return tl::unexpected(
        invalid(fmt::format("invalid mount target {}: the destination must be an absolute path",
                            vorn::quoted(wire.target))));
  }
  if (out.type == core::MountType::Bind && wire.source.empty()) {
    return tl::unexpected(invalid("invalid bind mount: the source is empty"));
  }
  // Trimmed, and left unset when blank. A volume without a source is accepted and skips the name
  // check below.
  out.source = non_empty(wire.source);
  // A bind's source is an absolute path (the daemon has no directory a relative one could
  // mean); a volume's is a volume name.
  if (out.source && out.type == core::MountType::Bind && out.source->front() != '/') {
    return tl::unexpected(invalid(fmt::format(
        "invalid bind mount source {}: must be an absolute path", vorn::quoted(*out.source))));
  }
  // Only volumes get the name check; a tmpfs source is not examined.
  if (out.source && out.type == core::MountType::Volume) {
    // A source with placeholders is checked as a task would name it, each placeholder standing
    // for a plain word (the node checks the name its expansion gives once more); one that cannot
    // be expanded is refused by the template check of the whole spec.
    static const core::templates::Context kPlainWords{.service_id = "id",
                                                      .service_name = "name",
                                                      .service_labels = {},
                                                      .node_id = "id",
                                                      .node_hostname = "host",
                                                      .task_id = "id",
                                                      .task_name = "name",
                                                      .task_slot = "1"};
    const auto named = core::templates::expand(*out.source, "mount source", kPlainWords);
    // When the expansion fails, the plain word "name" is checked in its place, leaving the error
    // to the template check in task_spec(). The message quotes the source as the client wrote it,
    // not the expanded name.
    if (auto reason = core::naming::volume_name_violation(named ? *named : "name")) {
      return tl::unexpected(
          invalid(fmt::format("invalid volume name {}: {}", vorn::quoted(*out.source), *reason)));
    }
  }
  out.target = std::move(wire.target);
  out.read_only = wire.read_only;
  return out;
}

Converted<core::HealthConfig> healthcheck(types::HealthcheckWire wire) {
  core::HealthConfig out;
  // Zero means "not set" for all three durations and yields an empty optional. They are converted
  // before the test command is moved, and each error names its own field.
  auto interval = optional_duration(wire.interval, "Healthcheck.Interval");
  if (!interval) return fail(interval);
  auto timeout = optional_duration(wire.timeout, "Healthcheck.Timeout");
  if (!timeout) return fail(timeout);
  auto start = optional_duration(wire.start_period, "Healthcheck.StartPeriod");
  if (!start) return fail(start);
  out.test = std::move(wire.test);
  out.interval = *interval;
  out.timeout = *timeout;
  out.start_period = *start;
  out.retries = wire.retries;
  return out;
}

Converted<core::PortConfig> port_config(types::PortConfigWire wire) {
  core::PortConfig out;
  // Missing text selects tcp here and ingress below; matching is exact, so "TCP" is refused.
  if (wire.protocol.empty() || wire.protocol == "tcp") {
    out.protocol = core::PortProtocol::Tcp;
  } else if (wire.protocol == "udp") {
    out.protocol = core::PortProtocol::Udp;
  } else {
    return tl::unexpected(invalid(fmt::format("invalid port protocol {}: Vorn supports tcp and udp",
                                              vorn::quoted(wire.protocol))));
  }
  if (wire.publish_mode.empty() || wire.publish_mode == "ingress") {
    out.publish_mode = core::PublishMode::Ingress;
  } else if (wire.publish_mode == "host") {
    out.publish_mode = core::PublishMode::Host;
  } else {
    return tl::unexpected(invalid(fmt::format(
        "invalid publish mode {}: must be one of ingress, host", vorn::quoted(wire.publish_mode))));
  }
  // The wire field is wider than a port, so the range is checked before the narrowing casts below.
  // Without it 65616 would wrap round to port 80.
  if (wire.target_port > 65535) {
    return tl::unexpected(invalid(
        fmt::format("invalid {}: {} is not a port number", "TargetPort", wire.target_port)));
  }
  if (wire.target_port == 0) {
    return tl::unexpected(invalid("invalid TargetPort: port 0 is not a valid target port"));
  }
  // Unlike the target port, a published port of 0 is accepted and passed on as 0.
  if (wire.published_port > 65535) {
    return tl::unexpected(invalid(
        fmt::format("invalid {}: {} is not a port number", "PublishedPort", wire.published_port)));
  }
  out.name = std::move(wire.name);
  out.target_port = static_cast<std::uint16_t>(wire.target_port);
  out.published_port = static_cast<std::uint16_t>(wire.published_port);
  return out;
}

Converted<core::UpdateConfig> update_config(types::UpdateConfigWire wire) {
  core::UpdateConfig out;
  // An empty action means pause, and an empty order further down means stop-first.
  if (wire.failure_action.empty() || wire.failure_action == "pause") {
    out.failure_action = core::FailureAction::Pause;
  } else if (wire.failure_action == "continue") {
    out.failure_action = core::FailureAction::Continue;
  } else if (wire.failure_action == "rollback") {
    out.failure_action = core::FailureAction::Rollback;
  } else {
    return tl::unexpected(
        invalid(fmt::format("invalid failure action {}: must be one of pause, continue, rollback",
                            vorn::quoted(wire.failure_action))));
  }
  if (wire.order.empty() || wire.order == "stop-first") {
    out.order = core::UpdateOrder::StopFirst;
  } else if (wire.order == "start-first") {
    out.order = core::UpdateOrder::StartFirst;
  } else {
    return tl::unexpected(
        invalid(fmt::format("invalid update order {}: must be one of stop-first, start-first",
                            vorn::quoted(wire.order))));
  }
  const float ratio = wire.max_failure_ratio;
  // NaN needs its own test, since both comparisons are false for it and it would otherwise pass.
  // The bounds 0 and 1 themselves are allowed.
  if (std::isnan(ratio) || ratio < 0.0f || ratio > 1.0f) {
    return tl::unexpected(
        invalid(fmt::format("invalid max failure ratio {}: must be between 0 and 1", ratio)));
  }
  auto delay = duration(wire.delay, "UpdateConfig.Delay");
  if (!delay) return fail(delay);
  // A monitor of 0 means the 5 second default, whereas a delay of 0 above really is no delay.
  Duration monitor = Duration::from_seconds(5);
  if (wire.monitor != 0) {
    auto m = duration(wire.monitor, "UpdateConfig.Monitor");
    if (!m) return fail(m);
    monitor = *m;
  }
  out.parallelism = wire.parallelism;
  out.delay = *delay;
  out.monitor = monitor;
  out.max_failure_ratio = ratio;
  return out;
}

Converted<std::vector<core::SecretReference>> secret_references(
    std::vector<types::SecretReferenceWire> wire) {
  using W = types::SecretReferenceWire;
  // The final false forbids absolute targets, as secrets are mounted under a fixed directory.
  return references<core::SecretReference>(std::move(wire), "secret", &W::secret_name,
                                           &W::secret_id, false);
}

Converted<std::vector<core::ConfigReference>> config_references(
    std::vector<types::ConfigReferenceWire> wire) {
  using W = types::ConfigReferenceWire;
  // The final true allows absolute targets, so a config may be placed anywhere in the container's
  // file tree.
  return references<core::ConfigReference>(std::move(wire), "config", &W::config_name,
                                           &W::config_id, true);
}

Converted<core::FileTarget> file_target(std::string_view kind, std::string_view default_name,
                                        const std::optional<types::FileTargetWire>& file,
                                        bool allow_absolute) {
  // A missing file section is handled as a default one, so the name, owner and mode rules below
  // apply equally to both.
  const types::FileTargetWire w = file.value_or(types::FileTargetWire{});
  std::string name(trim_whitespace(w.name));
  // The default is filled in before the path checks, so a reference's own name has to pass them
  // too when it is used as the file name.
  if (name.empty()) name = std::string(default_name);
  if (!allow_absolute && name.starts_with('/')) {
    return tl::unexpected(invalid(fmt::format(
        "invalid secret target {}: secret target must be a relative path; secrets are mounted "
        "under {}",
        name, "/run/secrets")));
  }
  // Walks the path one component at a time and compares whole components: "a/../b" is refused,
  // while "a..b" is an ordinary name. This applies to relative and absolute targets alike.
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    const auto part = std::string_view(name).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      return tl::unexpected(invalid(
          fmt::format("invalid {} target {}: a target path may not contain \"..\"", kind, name)));
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Octal, 4095 in decimal: the nine permission bits plus setuid, setgid and sticky. The message
  // gives both forms because JSON clients send the mode as a decimal number.
  constexpr std::uint32_t kMaxMode = 07777;
  if (w.mode > kMaxMode) {
    return tl::unexpected(invalid(fmt::format(
        "invalid {} target {}: mode {} is not a permission bit pattern (at most 0o{:o}, i.e. {} "
        "in decimal)",
        kind, name, w.mode, kMaxMode, kMaxMode)));
  }
  return core::FileTarget{name, numeric_owner(w.uid), numeric_owner(w.gid), w.mode};
}

Converted<core::Id> reference_id(std::string_view kind, std::string_view name,
                                 std::string_view id) {
  // A blank ID is told apart from a malformed one, so the client learns that the name still has to
  // be resolved.
  const auto t = trim_whitespace(id);
  if (t.empty()) {
    std::string upper(kind);
    // ASCII arithmetic that turns "secret" into "Secret" for the field name SecretID. It relies on
    // kind starting with a lower-case letter.
    if (!upper.empty()) upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    return tl::unexpected(invalid(fmt::format(
        "{} reference {}: {}ID is required (resolve the name to an ID first, as the docker CLI "
        "does)",
        kind, name, upper)));
  }
  auto parsed = core::Id::parse(t);
  if (!parsed) {
    return tl::unexpected(
        invalid(fmt::format("invalid {} reference {}: {}", kind, name, parsed.error().message())));
  }
  return *parsed;
}

}  // namespace vorn::api::convert::cluster
