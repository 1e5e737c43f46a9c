/*
 * Maps what a compose service says outside its container onto a cluster ServiceSpec, with
 * service_rest driving the helpers in turn. Helpers report trouble in two ways: they add a refusal
 * and go on where the rest can still be judged, or throw where their own part cannot be finished.
 * service_rest runs the throwing ones inside Refusals::check, so one bad part does not hide the
 * faults of the next. Warnings, refusals and claimed ports gather in the Notes shared by the
 * services of a plan. A spec may come back incomplete, so it counts only if no refusal was
 * recorded.
 */
#include "vorn-cli/compose/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vorn-base/text/text.hpp"
#include "vorn-cli/cmd/service_spec.hpp"

namespace vorn::cli::compose::plan {
namespace {

namespace cluster = api::cluster;

// Reads the one-text form of a port and throws on the first fault. The mode is fixed to ingress,
// as only the long form has a `mode:` key. A parsed protocol tcp, container port 80 and host port
// 8080 become tcp, target 80, published 8080; with no host port the published number is 0, which
// claim_published takes as nothing to claim.
cluster::PortConfig short_port(const PlanInput& input, std::string_view path,
                               const std::string& text) {
  PortSpec spec;
  try {
    spec = parse_publish(text);
  } catch (const Error& e) {
    throw refuse(input.file, path, e.message());
  }
  if (const auto refusal = specific_address_refusal(spec.host_ip.value_or(""))) {
    throw refuse(input.file, path, *refusal);
  }
  return {spec.protocol, spec.container_port, spec.host_port.value_or(0), "ingress", {}};
}

// Reads the mapping form of a port. Leftover keys are recorded first and do not stop it, so they
// are named even when a later check throws; after that the first bad value ends this port, and its
// other values go unjudged.
cluster::PortConfig long_port(const PlanInput& input, std::string_view path, const PortLong& port,
                              Refusals& refusals) {
  refuse_rest(refusals, input.file, path, port.rest, rows::port);
  if (const auto refusal = specific_address_refusal(port.host_ip.value_or(""))) {
    throw refuse(input.file, child(path, "host_ip"), *refusal);
  }
  if (!port.target) {
    throw refuse(input.file, path, "no `target:`: the container-side port is required");
  }
  // An absent protocol or mode takes its default before the check, so one test covers both cases.
  // The comparison is exact: "TCP" is refused.
  const std::string protocol = port.protocol.value_or("tcp");
  if (protocol != "tcp" && protocol != "udp") {
    throw refuse(input.file, child(path, "protocol"),
                 fmt::format("{} is not a protocol: tcp or udp", vorn::quoted(protocol)));
  }
  const std::string mode = port.mode.value_or("ingress");
  if (mode != "ingress" && mode != "host") {
    throw refuse(input.file, child(path, "mode"),
                 fmt::format("{} is not a publish mode: ingress or host", vorn::quoted(mode)));
  }
  const std::uint32_t target = port_number(input.file, child(path, "target"), port.target->text);
  // Without `published:` the number is 0, the same value an explicit 0 gives, and no port is
  // claimed for it.
  const std::uint32_t published =
      port.published ? port_number(input.file, child(path, "published"), port.published->text) : 0;
  return {protocol, target, published, mode, {}};
}

// Catches its parse errors itself and adds them to the refusals, so service_rest calls it without
// Refusals::check, and a bad cpus and a bad memory are both named in one run.
std::optional<cluster::ResourceRequirements> service_resources(
    const PlanInput& input, std::string_view deploy_path, const std::optional<Resources>& given,
    Refusals& refusals) {
  if (!given) return std::nullopt;
  const std::string path = child(deploy_path, "resources");
  refuse_rest(refusals, input.file, path, given->rest, rows::resources);
  // Serves both `limits` and `reservations`, which share one shape and one catalogue row; the key
  // only decides the path a refusal shows. A section that is present but empty still gives a
  // value, while an absent one gives nothing.
  const auto section =
      [&](std::string_view key,
          const std::optional<Quantities>& q) -> std::optional<cluster::Resources> {
    if (!q) return std::nullopt;
    const std::string at = child(path, key);
    refuse_rest(refusals, input.file, at, q->rest, rows::quantities);
    cluster::Resources out;
    if (q->cpus) {
      try {
        out.nano_cpus = parse_nano_cpus(q->cpus->text);
      } catch (const Error& e) {
        // The field keeps its initial value after a failed parse. That is harmless to planning
        // because the recorded refusal makes the later raise throw.
        refusals.add(refuse(input.file, child(at, "cpus"), e.message()));
      }
    }
    if (q->memory) {
      try {
        out.memory_bytes = parse_memory(q->memory->text);
      } catch (const Error& e) {
        refusals.add(refuse(input.file, child(at, "memory"), e.message()));
      }
    }
    return out;
  };
  cluster::ResourceRequirements out;
  out.limits = section("limits", given->limits);
  out.reservations = section("reservations", given->reservations);
  // A `resources:` with neither section is treated like no `resources:` at all, so the spec
  // carries no empty requirements.
  if (!out.limits && !out.reservations) return std::nullopt;
  return out;
}

// Settles the restart policy from two sources: the service's own `restart:` and
// `deploy.restart_policy:`, where the second wins outright. The short form is parsed first even
// when it will be overruled, so a malformed one is still refused. A throw leaves the spec's policy
// unset, since the result is handed over only on return.
std::optional<cluster::TaskRestartPolicy> service_restart(const PlanInput& input,
                                                          std::string_view path,
                                                          std::string_view deploy_path,
                                                          const Service& service,
                                                          const Deploy& deploy, Notes& notes) {
  std::optional<cluster::TaskRestartPolicy> out;
  if (service.restart) {
    api::RestartPolicy parsed;
    try {
      parsed = parse_restart(service.restart->text);
    } catch (const Error& e) {
      throw refuse(input.file, child(path, "restart"), e.message());
    }
    out.emplace();
    // Translates compose's words to the swarm's: "no" becomes "none", "always" becomes "any", and
    // another name passes as parsed. A parsed "on-failure" with a retry count of 3 gives that
    // condition with 3 attempts.
    out->condition = parsed.name == "no" ? "none" : parsed.name == "always" ? "any" : parsed.name;
    out->max_attempts = parsed.maximum_retry_count;
  }
  if (!deploy.restart_policy) {
    // No restart setting is compose's "no": a one-shot job runs once. A stack keeps the swarm's
    // default, which restarts every task that ends.
    if (!out && !input.stack) {
      out.emplace();
      out->condition = "none";
    }
    return out;
  }
  const RestartPolicy& policy = *deploy.restart_policy;
  const std::string at = child(deploy_path, "restart_policy");
  refuse_rest(notes.refusals, input.file, at, policy.rest, rows::restart_policy);
  if (service.restart) {
    notes.warnings.push_back(fmt::format(
        "{}: both `restart:` and `deploy.restart_policy:` are set; the deploy policy is the one "
        "that applies",
        path));
  }
  // Starts from a fresh policy, so nothing of the short form is mixed in: with `restart:` giving 3
  // retries and a deploy policy without `max_attempts`, the result has 0 attempts, not 3.
  out.emplace();
  out->condition = policy.condition.value_or("any");
  if (out->condition != "any" && out->condition != "none" && out->condition != "on-failure") {
    throw refuse(input.file, child(at, "condition"),
                 fmt::format("{} is not a restart condition: none, on-failure or any",
                             vorn::quoted(out->condition)));
  }
  if (policy.window) {
    // The window travels in the policy's `extra` values under the name "Window", in nanoseconds,
    // whereas the delay has a field of its own.
    out->extra.emplace("Window", duration(input.file, child(at, "window"), policy.window->text));
  }
  if (policy.delay) out->delay = duration(input.file, child(at, "delay"), policy.delay->text);
  out->max_attempts = policy.max_attempts.value_or(0);
  return out;
}

// Claims the port's published number for `service`, or refuses the port when the file has
// already published it: twice in one service, or in two services where either is published
// through the ingress, which holds the port on every node. Two host-mode ports of two services
// may coexist on different nodes.
void claim_published(const PlanInput& input, const std::string& service, const std::string& path,
                     const cluster::PortConfig& port,
                     std::map<std::pair<std::string, std::uint32_t>, Published>& published) {
  // Zero means no fixed number was asked for, so any number of such ports may stand side by side.
  if (port.published_port == 0) return;
  // The protocol is part of the key, so 53/tcp and 53/udp do not clash. The map outlives one
  // service, which is how a clash between two services is seen; its stored path lets the refusal
  // name the earlier port.
  const auto [it, claimed] = published.try_emplace({port.protocol, port.published_port},
                                                   Published{path, service, port.publish_mode});
  if (claimed) return;
  const Published& first = it->second;
  if (first.service != service && first.mode == "host" && port.publish_mode == "host") return;
  throw refuse(input.file, path,
               fmt::format("port {}/{} is published twice (also by {}): one published port "
                           "reaches one target",
                           port.published_port, port.protocol, first.path));
}

}  // namespace

// Parsing into 16 bits sets the upper bound: 65535 passes and 65536 does not fit. A range such as
// "8000-8010" is not one decimal number and is refused as well.
std::uint32_t port_number(std::string_view file, std::string_view path, std::string_view text) {
  if (const auto port = parse_decimal<std::uint16_t>(text)) return *port;
  throw refuse(file, path,
               fmt::format("{} is not a port (ranges are not supported)", vorn::quoted(text)));
}

// Records its refusals and does not throw them, so one bad preference does not hide the next. The
// index in the path counts from 0, as in `services.web.deploy.placement.preferences[0]`.
std::optional<cluster::Placement> placement(Refusals& refusals, std::string_view file,
                                            std::string_view deploy_path,
                                            const std::optional<Placement>& given) {
  if (!given) return std::nullopt;
  const std::string path = child(deploy_path, "placement");
  refuse_rest(refusals, file, path, given->rest, rows::placement);
  cluster::Placement out;
  for (std::size_t i = 0; i < given->preferences.size(); ++i) {
    const PlacementPreference& p = given->preferences[i];
    const std::string at = fmt::format("{}.preferences[{}]", path, i);
    refuse_rest(refusals, file, at, p.rest, rows::preference);
    if (!p.spread) {
      refusals.add(
          refuse(file, at, "only `spread: <descriptor>` is a supported placement preference"));
      // The preference is left out of the result, because there is no descriptor to read from it;
      // the loop goes on to judge the others.
      continue;
    }
    out.preferences.push_back({cluster::SpreadPreference{*p.spread}});
  }
  out.constraints = given->constraints;
  out.max_replicas = given->max_replicas_per_node.value_or(0);
  // The test looks at whether the replica limit was given, not at its value: an explicit 0 still
  // yields a placement, while an absent limit with no constraints and no preferences yields none.
  if (out.constraints.empty() && !given->max_replicas_per_node && out.preferences.empty()) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::string> attachment_names(const std::optional<Attachments>& given) {
  std::vector<std::string> out;
  if (given) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&given->value)) {
      out = *list;
    } else {
      // The mapping form gives only its keys here; attachments looks up the settings under them
      // afterwards.
      for (const auto& [name, value] : std::get<1>(given->value)) out.push_back(name);
    }
  }
  // An empty list or mapping also ends up here, so a service always has at least one network name
  // to resolve.
  if (out.empty()) out.emplace_back("default");
  return out;
}

// Resolves compose network keys through the declared names and puts the mapped value in the
// attachment. An undefined name is recorded and skipped, so several wrong names show up in one
// run. That includes "default", which must be among the declared networks like any other.
std::vector<cluster::NetworkAttachmentConfig> attachments(Refusals& refusals, std::string_view file,
                                                          const DeclaredNames& names,
                                                          const std::optional<Attachments>& given) {
  const std::string path = fmt::format("services.{}.networks", names.service);
  std::vector<cluster::NetworkAttachmentConfig> out;
  for (const std::string& name : attachment_names(given)) {
    const auto it = names.networks.find(name);
    if (it == names.networks.end()) {
      refusals.add(refuse(file, path, fmt::format("undefined network {}", vorn::quoted(name))));
      continue;
    }
    cluster::NetworkAttachmentConfig attachment{it->second, {names.service}};
    if (given) {
      if (const auto* map = std::get_if<1>(&given->value)) {
        const auto entry = map->find(name);
        // Both tests are needed: for an empty mapping the name is the substituted "default", which
        // the mapping does not hold, and a network may be listed with no settings under it.
        if (entry != map->end() && entry->second) {
          refuse_rest(refusals, file, child(path, name), entry->second->rest, rows::attachment);
          for (const std::string& alias : entry->second->aliases) {
            // Keeps the aliases unique and in order, with the service key first: service "web"
            // with aliases web, api, api gets web, api.
            if (std::find(attachment.aliases.begin(), attachment.aliases.end(), alias) ==
                attachment.aliases.end()) {
              attachment.aliases.push_back(alias);
            }
          }
        }
      }
    }
    out.push_back(std::move(attachment));
  }
  return out;
}

// Overlays the given keys on the Docker defaults, so an omitted key keeps its default. The first
// bad value throws and the whole policy is dropped, while leftover keys have been recorded by
// then.
std::optional<cluster::UpdateConfig> update_policy(Refusals& refusals, std::string_view file,
                                                   std::string_view deploy_path,
                                                   std::string_view key,
                                                   const std::optional<UpdatePolicy>& given) {
  if (!given) return std::nullopt;
  const std::string path = child(deploy_path, key);
  refuse_rest(refusals, file, path, given->rest, rows::update);
  cluster::UpdateConfig out = cluster::UpdateConfig::docker_defaults();
  if (given->parallelism) out.parallelism = *given->parallelism;
  if (given->delay) out.delay = duration(file, child(path, "delay"), given->delay->text);
  if (given->failure_action) {
    static constexpr std::array<std::string_view, 3> kActions = {"pause", "continue", "rollback"};
    // A rollback may not itself ask for a rollback, so any key but "update_config" sees only the
    // first two actions. This relies on "rollback" standing last in the array; the refusal lists
    // the same shortened range.
    const std::size_t allowed = key == "update_config" ? 3 : 2;
    const auto end = kActions.begin() + static_cast<std::ptrdiff_t>(allowed);
    if (std::find(kActions.begin(), end, *given->failure_action) == end) {
      throw refuse(file, child(path, "failure_action"),
                   fmt::format("{} is not one of {}", vorn::quoted(*given->failure_action),
                               fmt::join(kActions.begin(), end, ", ")));
    }
    out.failure_action = *given->failure_action;
  }
  if (given->monitor) out.monitor = duration(file, child(path, "monitor"), given->monitor->text);
  if (given->max_failure_ratio) {
    const float ratio = *given->max_failure_ratio;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The bounds 0 and 1 themselves pass.
    if (!(ratio >= 0.0f && ratio <= 1.0f)) {
      throw refuse(
          file, child(path, "max_failure_ratio"),
          fmt::format("{} is not a fraction between 0 and 1", cmd::service::plain_decimal(ratio)));
    }
    out.max_failure_ratio.value = ratio;
  }
  if (given->order) {
    if (*given->order != "start-first" && *given->order != "stop-first") {
      throw refuse(file, child(path, "order"),
                   fmt::format("{} is not an update order: start-first or stop-first",
                               vorn::quoted(*given->order)));
    }
    out.order = *given->order;
  }
  return out;
}

// Assembles the whole spec, going on past refusals. The caller must see that `notes.refusals` is
// empty, or raise it, before using the result: a refused mode, for example, leaves both mode
// fields unset.
cluster::ServiceSpec service_rest(const PlanInput& input, const DeclaredNames& names,
                                  const Service& service, cluster::ContainerSpec container,
                                  Notes& notes) {
  const std::string path = child("services", names.service);
  const std::string deploy_path = child(path, "deploy");
  // An empty section stands in for a missing `deploy:`, so the code below needs no second path. It
  // is static because `deploy` is a reference to it.
  static const Deploy kNoDeploy;
  const Deploy& deploy = service.deploy ? *service.deploy : kNoDeploy;
  Refusals& refusals = notes.refusals;
  refuse_rest(refusals, input.file, deploy_path, deploy.rest, rows::deploy);

  cluster::ServiceSpec spec;
  const std::string mode = deploy.mode.value_or("replicated");
  if (mode == "replicated") {
    // With no mode and no replica count a service gets one replicated task.
    spec.mode.replicated = cluster::ReplicatedMode{deploy.replicas.value_or(1)};
  } else if (mode == "global") {
    if (deploy.replicas) {
      refusals.add(refuse(input.file, child(deploy_path, "replicas"),
                          "a global service runs one task per eligible node and has no replica "
                          "count"));
    }
    spec.mode.global = cluster::GlobalMode{};
  } else {
    refusals.add(
        refuse(input.file, child(deploy_path, "mode"),
               fmt::format("{} is not a service mode vorn compose reads: `replicated` and `global` "
                           "are (a job runs with vorn service create --mode replicated-job)",
                           vorn::quoted(mode))));
  }
  // "dnsrr" is accepted but not written to the spec, as it asks for the name resolution a service
  // gets anyway.
  if (deploy.endpoint_mode && *deploy.endpoint_mode != "dnsrr") {
    refusals.add(refuse(input.file, child(deploy_path, "endpoint_mode"),
                        fmt::format("{} is not supported: a service name resolves to its running "
                                    "tasks and there is no virtual IP",
                                    vorn::quoted(*deploy.endpoint_mode))));
  }
  spec.labels = {{"com.docker.compose.project", input.project},
                 {"com.docker.compose.service", names.service}};
  if (deploy.labels) {
    refusals.check([&] {
      // key_values checks all pairs before the loop starts, so an empty key leaves only the two
      // labels set above. A given label with the same key as an existing one replaces it.
      for (auto& [k, v] : key_values(input.file, child(deploy_path, "labels"), *deploy.labels)) {
        spec.labels.insert_or_assign(std::move(k), std::move(v));
      }
    });
  }
  std::vector<cluster::PortConfig> ports;
  for (std::size_t i = 0; i < service.ports.size(); ++i) {
    const std::string at = fmt::format("{}.ports[{}]", path, i);
    // Each port has its own check, so a fault in ports[0] does not keep ports[1] from being
    // judged. The port is claimed before it is added, so a refused duplicate never reaches the
    // list.
    refusals.check([&] {
      const auto* text = std::get_if<std::string>(&service.ports[i].value);
      cluster::PortConfig port =
          text != nullptr
              ? short_port(input, at, *text)
              : long_port(input, at, std::get<PortLong>(service.ports[i].value), refusals);
      claim_published(input, names.service, at, port, notes.published);
      ports.push_back(std::move(port));
    });
  }
  spec.name = fmt::format("{}_{}", input.project, names.service);
  spec.task_template.resources = service_resources(input, deploy_path, deploy.resources, refusals);
  // service_restart can throw, unlike the resources, placement and networks mappings, which record
  // their refusals themselves; without the check a throw would end planning of this service.
  refusals.check([&] {
    spec.task_template.restart_policy =
        service_restart(input, path, deploy_path, service, deploy, notes);
  });
  spec.task_template.placement = placement(refusals, input.file, deploy_path, deploy.placement);
  spec.task_template.networks = attachments(refusals, input.file, names, service.networks);
  refusals.check([&] {
    spec.update_config =
        update_policy(refusals, input.file, deploy_path, "update_config", deploy.update_config);
  });
  // Checked apart from the update policy, so a fault in each is named in the same run.
  refusals.check([&] {
    spec.rollback_config =
        update_policy(refusals, input.file, deploy_path, "rollback_config", deploy.rollback_config);
  });
  spec.task_template.container_spec = std::move(container);
  // The endpoint section exists only when at least one port was accepted. `ports` is moved from
  // here and must not be read afterwards.
  if (!ports.empty()) spec.endpoint_spec = cluster::EndpointSpec{std::move(ports), {}};
  return spec;
}

}  // namespace vorn::cli::compose::plan
