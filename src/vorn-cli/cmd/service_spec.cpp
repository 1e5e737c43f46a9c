#include "vorn-cli/cmd/service_spec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/cmd/parse.hpp"

namespace vorn::cli::cmd::service {

using api::cluster::PlacementPreference;
using api::cluster::ResourceRequirements;
using api::cluster::Resources;
using api::cluster::ServiceSpec;
using api::cluster::UpdateConfig;

namespace {

constexpr std::string_view kSpreadPrefix = "spread=";

PlacementPreference spread_preference(const std::string& value) {
  if (!value.starts_with(kSpreadPrefix)) {
    throw Error::format("invalid placement preference {}: only spread=<descriptor> exists",
                        vorn::quoted(value));
  }
  return PlacementPreference{api::cluster::SpreadPreference{value.substr(kSpreadPrefix.size())}};
}

// "0" is the one text that stands for nothing; anything else must be a positive amount.
std::int64_t cpu_or_zero(const std::string& text) {
  return text == "0" ? 0 : parse_nano_cpus(text);
}
std::int64_t memory_or_zero(const std::string& text) {
  return text == "0" ? 0 : parse_memory(text);
}

template <class F>
std::string shortest_plain(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const auto exp_text = text.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  // The decimal point stands after `point` digits.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Sets one resource slot from a CPU and a memory option; a slot whose values both end at 0 is
// removed (a missing record stays missing).
void merge_slot(std::optional<ResourceRequirements>& resources,
                std::optional<Resources> ResourceRequirements::*slot,
                const std::optional<std::string>& cpu, const std::optional<std::string>& memory) {
  if (!cpu && !memory) return;
  Resources values;
  if (resources && (*resources).*slot) values = *((*resources).*slot);
  if (cpu) values.nano_cpus = cpu_or_zero(*cpu);
  if (memory) values.memory_bytes = memory_or_zero(*memory);
  if (values.nano_cpus > 0 || values.memory_bytes > 0) {
    if (!resources) resources.emplace();
    (*resources).*slot = values;
  } else if (resources) {
    ((*resources).*slot).reset();
  }
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

std::string plain_decimal(double value) { return shortest_plain(value); }
std::string plain_decimal(float value) { return shortest_plain(value); }

PolicyFlags PolicyArgs::update() const {
  return {update_parallelism, update_max_failure_ratio,    "update",
          view(update_delay), view(update_failure_action), view(update_monitor),
          view(update_order)};
}

PolicyFlags PolicyArgs::rollback() const {
  return {rollback_parallelism, rollback_max_failure_ratio,    "rollback",
          view(rollback_delay), view(rollback_failure_action), view(rollback_monitor),
          view(rollback_order)};
}

void PolicyFlags::apply(std::optional<UpdateConfig>& config) const {
  if (!parallelism && !max_failure_ratio && !delay && !failure_action && !monitor && !order) return;
  if (!config) config = UpdateConfig::docker_defaults();
  if (parallelism) config->parallelism = *parallelism;
  if (delay) config->delay = parse_duration(*delay);
  if (failure_action) config->failure_action = std::string(*failure_action);
  if (monitor) config->monitor = parse_duration(*monitor);
  if (max_failure_ratio) {
    const float ratio = *max_failure_ratio;
    if (!(ratio >= 0.0f && ratio <= 1.0f)) {
      throw Error::format("invalid --{}-max-failure-ratio {}: expected a fraction between 0 and 1",
                          prefix, plain_decimal(ratio));
    }
    config->max_failure_ratio.value = ratio;
  }
  if (order) config->order = std::string(*order);
}

namespace {

// The service's mode from --mode, --replicas, --max-concurrent and --total-completions.
void set_mode(ServiceSpec& spec, const CreateArgs& args) {
  const bool global = args.mode == "global" || args.mode == "global-job";
  if (args.replicas && global) {
    throw Error("--replicas can only be used with the replicated or replicated-job service mode");
  }
  if (args.max_concurrent || args.total_completions) {
    if (args.mode != "replicated-job")
      throw Error("--max-concurrent and --total-completions require --mode replicated-job");
    if (args.replicas)
      throw Error("--replicas cannot be combined with --max-concurrent/--total-completions");
  }
  if (!args.mode || args.mode == "replicated") {
    spec.mode.replicated = api::cluster::ReplicatedMode{args.replicas.value_or(1)};
  } else if (args.mode == "global") {
    spec.mode.global.emplace();
  } else if (args.mode == "global-job") {
    spec.mode.global_job.emplace();
  } else {
    auto& job = spec.mode.replicated_job.emplace();
    if (args.replicas) {
      job.max_concurrent = job.total_completions = *args.replicas;
    } else {
      job.max_concurrent = args.max_concurrent;
      job.total_completions = args.total_completions;
    }
  }
}

std::vector<api::cluster::PortConfig> ingress_ports(const std::vector<std::string>& publish) {
  std::vector<api::cluster::PortConfig> ports;
  for (const auto& value : publish) {
    const PortSpec port = parse_publish(value);
    if (const auto refusal = specific_address_refusal(port.host_ip.value_or("")))
      throw Error(*refusal);
    api::cluster::PortConfig config;
    config.protocol = port.protocol;
    config.target_port = port.container_port;
    config.published_port = port.host_port.value_or(0);
    config.publish_mode = "ingress";
    ports.push_back(std::move(config));
  }
  return ports;
}

// Limits and reservations from --limit-* and --reserve-*; none when no option sets one.
void set_resources(api::cluster::TaskTemplate& task, const CreateArgs& args) {
  std::optional<Resources> limits;
  if (args.limit_cpu || args.limit_memory) {
    limits.emplace();
    if (args.limit_cpu) limits->nano_cpus = parse_nano_cpus(*args.limit_cpu);
    if (args.limit_memory) limits->memory_bytes = parse_memory(*args.limit_memory);
  }
  Resources reserved;
  if (args.reserve_cpu) reserved.nano_cpus = cpu_or_zero(*args.reserve_cpu);
  if (args.reserve_memory) reserved.memory_bytes = memory_or_zero(*args.reserve_memory);
  const bool reserves = reserved.nano_cpus > 0 || reserved.memory_bytes > 0;
  if (limits || reserves) {
    auto& resources = task.resources.emplace();
    resources.limits = limits;
    if (reserves) resources.reservations = reserved;
  }
}

// The --secret and --config files, each naming its object's ID where the name is known.
void set_files(api::cluster::TaskTemplate& task, const CreateArgs& args, const IdMap& secrets,
               const IdMap& configs) {
  auto id_of = [](const IdMap& ids, const std::string& name) {
    const auto found = ids.find(name);
    return found == ids.end() ? std::string() : found->second;
  };
  for (const auto& value : args.secret) {
    const FileRef ref = parse_file_ref(value, "secret");
    task.container_spec.secrets.push_back(
        {{ref.target, ref.uid, ref.gid, ref.mode}, id_of(secrets, ref.source), ref.source});
  }
  for (const auto& value : args.config) {
    const FileRef ref = parse_file_ref(value, "config");
    task.container_spec.configs.push_back(
        {{ref.target, ref.uid, ref.gid, ref.mode}, id_of(configs, ref.source), ref.source});
  }
}

void set_placement(api::cluster::TaskTemplate& task, const CreateArgs& args) {
  std::vector<PlacementPreference> preferences;
  for (const auto& value : args.placement_pref) preferences.push_back(spread_preference(value));
  if (!preferences.empty() || !args.constraint.empty()) {
    auto& placement = task.placement.emplace();
    placement.constraints = args.constraint;
    placement.preferences = std::move(preferences);
  }
}

}  // namespace

ServiceSpec create_spec(const CreateArgs& args, const IdMap& secrets, const IdMap& configs) {
  ServiceSpec spec;
  set_mode(spec, args);
  for (const auto& label : args.label) {
    auto [key, value] = parse_label(label);
    spec.labels.insert_or_assign(std::move(key), std::move(value));
  }
  std::vector<api::cluster::PortConfig> ports = ingress_ports(args.publish);
  auto& task = spec.task_template;
  set_resources(task, args);
  set_files(task, args, secrets, configs);
  set_placement(task, args);

  args.policy.update().apply(spec.update_config);
  args.policy.rollback().apply(spec.rollback_config);

  spec.name = args.name.value_or("");
  task.container_spec.image = args.image;
  task.container_spec.args = args.command;
  task.container_spec.env = args.env;
  for (const auto& network : args.network) task.networks.push_back({network, {}});
  if (args.restart_condition) {
    task.restart_policy = api::cluster::TaskRestartPolicy{*args.restart_condition, 0, 0, {}};
  }
  if (!ports.empty()) spec.endpoint_spec = api::cluster::EndpointSpec{std::move(ports), {}};
  return spec;
}

void apply(ServiceSpec& spec, const UpdateArgs& args) {
  auto& task = spec.task_template;
  if (args.image) task.container_spec.image = *args.image;

  if (args.replicas) {
    if (!spec.mode.replicated)
      throw Error("--replicas can only be used with the replicated service mode");
    spec.mode = {};
    spec.mode.replicated = api::cluster::ReplicatedMode{*args.replicas};
  }

  if (!args.constraint_add.empty() || !args.constraint_rm.empty()) {
    auto& constraints = (task.placement ? *task.placement : task.placement.emplace()).constraints;
    std::erase_if(constraints, [&](const std::string& c) {
      return std::ranges::find(args.constraint_rm, c) != args.constraint_rm.end();
    });
    for (const auto& c : args.constraint_add) {
      if (std::ranges::find(constraints, c) == constraints.end()) constraints.push_back(c);
    }
  }

  if (!args.placement_pref_add.empty() || !args.placement_pref_rm.empty()) {
    auto& preferences = (task.placement ? *task.placement : task.placement.emplace()).preferences;
    std::erase_if(preferences, [&](const PlacementPreference& p) {
      const std::string descriptor = p.spread ? p.spread->spread_descriptor : std::string();
      return std::ranges::find(args.placement_pref_rm, descriptor) != args.placement_pref_rm.end();
    });
    for (const auto& value : args.placement_pref_add)
      preferences.push_back(spread_preference(value));
  }

  for (const auto& label : args.label_add) {
    auto [key, value] = parse_label(label);
    spec.labels.insert_or_assign(std::move(key), std::move(value));
  }
  for (const auto& key : args.label_rm) spec.labels.erase(key);

  merge_slot(task.resources, &ResourceRequirements::limits, args.limit_cpu, args.limit_memory);
  merge_slot(task.resources, &ResourceRequirements::reservations, args.reserve_cpu,
             args.reserve_memory);

  args.policy.update().apply(spec.update_config);
  args.policy.rollback().apply(spec.rollback_config);
}

std::optional<std::int64_t> duration_part(std::string_view number, std::string_view unit) {
  static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {{"h", 3'600'000'000'000},
                                                                         {"m", 60'000'000'000},
                                                                         {"s", 1'000'000'000},
                                                                         {"ms", 1'000'000},
                                                                         {"us", 1'000},
                                                                         {"\u00b5s", 1'000},
                                                                         {"ns", 1}};
  const auto count = parse_decimal<std::int64_t>(number);
  if (number.empty() || !count) return std::nullopt;
  for (const auto& [name, factor] : kUnits) {
    if (name != unit) continue;
    std::int64_t nanos = 0;
    if (__builtin_mul_overflow(*count, factor, &nanos)) return std::nullopt;
    return nanos;
  }
  return std::nullopt;
}

std::int64_t parse_duration(std::string_view text) {
  auto fail = [&] {
    return Error::format("invalid duration {}: expected e.g. 10s, 1m30s, 500ms",
                         vorn::quoted(text));
  };
  const std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) throw fail();
  std::string number;
  std::string unit;
  std::int64_t total = 0;
  auto add_part = [&] {
    const auto part = duration_part(number, unit);
    if (!part || __builtin_add_overflow(total, *part, &total)) throw fail();
    number.clear();
    unit.clear();
  };
  // Bytes rather than characters: no byte of a multi-byte character is an ASCII digit.
  for (char c : trimmed) {
    if (c >= '0' && c <= '9') {
      if (!unit.empty()) add_part();
      number += c;
    } else {
      unit += c;
    }
  }
  if (number.empty() || unit.empty()) throw fail();
  add_part();
  return total;
}

}  // namespace vorn::cli::cmd::service
