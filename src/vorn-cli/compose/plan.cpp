/*
 * Turns the text of a compose file into a plan of networks, volumes and services for the cluster,
 * and renders that plan as JSON. `parse` settles the dollar references and reads the YAML into a
 * ComposeFile; `plan` then works out the cluster names and hands them, as one DeclaredNames, to
 * the conversion of each service. Problems in the file are gathered in a Refusals that can travel
 * through both stages, so one run reports many of them, and `plan` raises them before it returns.
 * `Plan::resolve` comes after planning: it fills in the ids of secrets and configs, found by the
 * names the plan holds.
 */
#include "vorn-cli/compose/plan.hpp"

#include <fmt/format.h>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/compose/container.hpp"
#include "vorn-cli/compose/service.hpp"
#include "vorn-cli/compose/text.hpp"
#include "vorn-cli/compose/yaml.hpp"

namespace vorn::cli::compose::plan {
namespace {

// Whether a declaration is external, and the name its `external` mapping gives.
struct Externality {
  bool external = false;
  // Set only by a mapping whose `name` is a string. A `name:` on the declaration itself takes
  // precedence over it.
  std::optional<std::string> name;
};

// Reads both spellings: `external: true` gives true and no name, `external: {name: shared}` gives
// true and shared. An absent key gives false and no name.
Externality externality(const std::optional<External>& given) {
  Externality out;
  if (!given) return out;
  if (const auto* flag = std::get_if<bool>(&given->value)) {
    out.external = *flag;
    return out;
  }
  // Anything but a boolean marks the declaration external by being there, so a mapping without a
  // `name` still counts.
  out.external = true;
  const auto& mapping = std::get<nlohmann::json>(given->value);
  if (mapping.is_object()) {
    const auto it = mapping.find("name");
    // A `name` that is not a string is passed over, and the callers then fall back to the key.
    if (it != mapping.end() && it->is_string()) out.name = it->get<std::string>();
  }
  return out;
}

// The cluster name of a network or volume declaration.
std::string declared_cluster_name(std::string_view project, std::string_view key,
                                  const std::optional<std::string>& name, const Externality& ext) {
  // The first match wins. In project shop, the key data gives disk with `name: disk`, nas with
  // `external: {name: nas}`, data with `external: true`, and shop_data with none of these. Only
  // the last form carries the project prefix, because the others name something exactly.
  if (name) return *name;
  if (ext.name) return *ext.name;
  if (ext.external) return std::string(key);
  return fmt::format("{}_{}", project, key);
}

// The options of `driver_opts`: `encrypted`, as stack files spell an encrypted overlay, is the
// one a network reads.
std::map<std::string, std::string> driver_options(const PlanInput& input, std::string_view path,
                                                  const KeyValues& given, Refusals& refusals) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : given.pairs) {
    const std::string at = child(path, key);
    if (key != "encrypted") {
      refusals.add(refuse(input.file, at,
                          "encrypted is the only driver option a Vorn network reads: any other "
                          "would be stored and never read"));
      // Going on lets the remaining options be checked in the same run; the refused one is not
      // stored.
      continue;
    }
    // `encrypted: ""` and `encrypted:` are how stack files switch it on.
    const std::string text = value.value_or("");
    // An empty value and `true` both store `true`. `false` stores nothing, so the option is simply
    // absent from the result, and any other word, such as `yes`, is refused.
    if (text.empty() || text == "true") {
      out.insert_or_assign("encrypted", "true");
    } else if (text != "false") {
      refusals.add(
          refuse(input.file, at,
                 fmt::format("{} is not a switch: \"\", true or false", vorn::quoted(text))));
    }
  }
  return out;
}

// Checks the `ipam:` block and copies its first config entry into the body. Without an entry the
// body's ipam is left as it was, so a block that only names the default driver adds nothing.
void planned_ipam(const PlanInput& input, std::string_view network_path, const Ipam& ipam,
                  api::CreateNetworkBody& body, Notes& notes) {
  const std::string path = child(network_path, "ipam");
  refuse_rest(notes.refusals, input.file, path, ipam.rest, rows::ipam);
  if (ipam.driver && *ipam.driver != "default") {
    notes.refusals.add(
        refuse(input.file, child(path, "driver"), "only the `default` IPAM driver exists"));
  }
  if (ipam.config.size() > 1) {
    notes.refusals.add(
        refuse(input.file, child(path, "config"), "a Vorn network has exactly one subnet"));
  }
  if (ipam.config.empty()) return;
  // With several entries the plan is already refused, but the first is still read so that its own
  // problems show up in the same run.
  const IpamConfig& entry = ipam.config.front();
  refuse_rest(notes.refusals, input.file, child(path, "config[0]"), entry.rest, rows::ipam_entry);
  if (entry.gateway) {
    notes.warnings.push_back(fmt::format(
        "{}: the requested gateway is reserved and handed to nobody: an overlay's gateway is per "
        "node",
        path));
  }
  // A subnet or gateway missing from the file is passed on as an empty string.
  body.ipam = api::Ipam{{api::IpamConfig{entry.subnet.value_or(std::string()),
                                         entry.gateway.value_or(std::string())}}};
}

// A null `declared` stands for a network with nothing written under its key, or with no
// declaration at all; both become an overlay named after the project. The result carries a
// creation body unless the network is external, in which case the body is empty and only the name
// matters.
PlannedNetwork planned_network(const PlanInput& input, const std::string& key,
                               const Network* declared, Notes& notes) {
  if (declared == nullptr) {
    const std::string name = fmt::format("{}_{}", input.project, key);
    api::CreateNetworkBody body;
    body.name = name;
    body.driver = "overlay";
    body.labels = network_labels(input.project, key);
    return {key, name, std::move(body), false};
  }
  const std::string path = child("networks", key);
  refuse_rest(notes.refusals, input.file, path, declared->rest, rows::network);
  const Externality ext = externality(declared->external);
  const std::string name = declared_cluster_name(input.project, key, declared->name, ext);
  // No creation body is built for an external network, so a driver, an `ipam:` block or driver
  // options could not take effect. They are refused rather than silently dropped.
  if (ext.external) {
    if (declared->driver || declared->ipam) {
      notes.refusals.add(
          refuse(input.file, path,
                 "an external network is used as it is: `driver:` and `ipam:` would be ignored"));
    }
    if (declared->driver_opts) {
      notes.refusals.add(refuse(input.file, child(path, "driver_opts"),
                                "an external network is used as it is: its driver options are "
                                "the ones it was created with"));
    }
    return {key, name, std::nullopt, true};
  }
  // An absent driver and `overlay` come to the same thing, which is why the body below sets
  // overlay without looking at the file again.
  if (declared->driver && *declared->driver != "overlay") {
    notes.refusals.add(refuse(
        input.file, child(path, "driver"),
        fmt::format("{} cannot carry a stack: a compose stack spans the cluster, and only the "
                    "overlay driver does. `vorn network create -d {}` still exists for a "
                    "node-local network",
                    vorn::quoted(*declared->driver), *declared->driver)));
  }
  api::CreateNetworkBody body;
  body.name = name;
  body.driver = "overlay";
  if (declared->ipam) planned_ipam(input, path, *declared->ipam, body, notes);
  if (declared->driver_opts) {
    body.options =
        driver_options(input, child(path, "driver_opts"), *declared->driver_opts, notes.refusals);
  }
  // The project labels go in first and the file's labels are laid over them, so on an equal key
  // the value from the file stays.
  body.labels = network_labels(input.project, key);
  if (declared->labels) {
    notes.refusals.check([&] {
      for (auto& [k, v] : key_values(input.file, path, *declared->labels)) {
        body.labels.insert_or_assign(std::move(k), std::move(v));
      }
    });
  }
  return {key, name, std::move(body), false};
}

// Yields a name and an external flag but no creation body, since the volume is made on the node
// that runs the task. A result is returned even when something was refused, so that the service
// conversion still knows the volume's name.
PlannedVolume planned_volume(const PlanInput& input, const std::string& key,
                             const std::optional<Volume>& declared, Refusals& refusals) {
  // `data:` with nothing under it, in project shop, is the volume shop_data.
  if (!declared) return {key, fmt::format("{}_{}", input.project, key), false};
  const std::string path = child("volumes", key);
  refuse_rest(refusals, input.file, path, declared->rest, rows::volume);
  if (declared->driver && *declared->driver != "local") {
    refusals.add(refuse(input.file, child(path, "driver"),
                        "only the `local` driver exists: a volume is a ZFS dataset on the node "
                        "that runs the task"));
  }
  // An empty `labels:` loses nothing by being dropped, so only one with entries is refused.
  if (declared->labels && !declared->labels->pairs.empty()) {
    refusals.add(refuse(
        input.file, child(path, "labels"),
        "volume labels are not carried: each node that runs a task makes the volume itself, and "
        "a service's mount cannot give it labels (vornd refuses a mount's `VolumeOptions`). "
        "Create the volume with `vorn volume create --label KEY=VALUE NAME` on every node that "
        "may run the service and mark it `external: true`, or remove `labels:`"));
  }
  const Externality ext = externality(declared->external);
  return {key, declared_cluster_name(input.project, key, declared->name, ext), ext.external};
}

// Why a `depends_on` condition other than service_started is refused: each asks the tasks to
// wait for something, and the orchestrator starts every task as soon as it can place it.
std::string condition_refusal(const std::string& condition) {
  if (condition == "service_healthy") {
    return fmt::format(
        "{} cannot be honoured: the orchestrator starts every task as soon as it can place it, so "
        "a task that waits for another service to be healthy would be started anyway. Retry the "
        "dependency inside the container, and give it a `healthcheck:` so nothing reaches "
        "RUNNING before it answers",
        vorn::quoted(condition));
  }
  if (condition == "service_completed_successfully") {
    return fmt::format(
        "{} cannot be honoured: the orchestrator starts every task as soon as it can place it, so "
        "a task that waits for another service to run to completion would be started alongside "
        "it. Run that one-shot service before the ones that need it (deploy it from a file of its "
        "own and wait until `vorn compose ps` shows its task Complete), or make the container "
        "wait for what the job produces",
        vorn::quoted(condition));
  }
  // The caller accepts service_started before it asks, so only an unknown word gets here.
  return fmt::format(
      "{} is not a condition compose knows: service_started, service_healthy or "
      "service_completed_successfully",
      vorn::quoted(condition));
}

// Refuses unknown services and conditions that cannot be kept, then sums up the remaining
// dependencies in one warning, because their order has no effect on when tasks start.
void check_depends_on(const PlanInput& input, const std::string& service_key,
                      const DependsOn& depends_on, const std::set<std::string>& services,
                      Notes& notes) {
  const std::string path = fmt::format("services.{}.depends_on", service_key);
  std::vector<std::string> names;
  for (const auto& [name, details] : depends_on.entries()) {
    if (!services.contains(name)) {
      notes.refusals.add(
          refuse(input.file, path, fmt::format("undefined service {}", vorn::quoted(name))));
      // An undefined service stays out of the warning below, which speaks of services that will be
      // started.
      continue;
    }
    // Null details mean that the entry is a bare name, with no condition or other keys to check.
    if (details != nullptr) {
      const std::string at = child(path, name);
      refuse_rest(notes.refusals, input.file, at, details->rest, rows::depends_on);
      if (details->condition && *details->condition != "service_started") {
        notes.refusals.add(
            refuse(input.file, child(at, "condition"), condition_refusal(*details->condition)));
      }
    }
    names.push_back(name);
  }
  // There is one warning for each service, however many names it lists: a web that needs db and
  // cache gets a single line naming both.
  if (!names.empty()) {
    notes.warnings.push_back(fmt::format(
        "{}: {} is not a startup order here: every task is started as soon as it is placed. "
        "Retry the connection in the container",
        path, fmt::join(names, ", ")));
  }
}

// The JSON value of a record, through its own writer, so that a 32-bit ratio keeps its shortest
// text (0.1, not the double nearest to the float).
template <class T>
nlohmann::json record_json(const T& record) {
  return nlohmann::json::parse(json::to_json(record));
}

}  // namespace

// Returns a file even when dollar references were refused, so the caller must either raise
// `refusals` or hand them to `plan`, which adds its own. Input that is too large or is not valid
// YAML throws at once, because there is no file to go on with.
ComposeFile parse(std::string_view text, std::string_view path, Refusals& refusals) {
  // Refused before the text pass copies it.
  const yaml::Limits limits;
  // A text of exactly `input_bytes` is accepted; one byte more is an error.
  if (text.size() > limits.input_bytes) {
    throw Error(yaml::Error(fmt::format("the input exceeds {} bytes", limits.input_bytes), {})
                    .render(text, path));
  }
  SettledText settled = settle_dollars(text, path);
  if (!settled.refused.empty()) {
    // A reference inside a comment is no value. The comments are looked for only once a
    // reference is found, so a file without one is read once.
    settled = settle_dollars(text, path, yaml::comment_spans(text, limits));
  }
  // Recorded before the YAML is read, so that a syntax error below is reported together with them.
  for (const std::string& line : settled.refused) refusals.add(Error(line));
  try {
    const yaml::NodePtr root = yaml::compose(settled.text, limits);
    return read_compose_file(*root);
  } catch (const yaml::Error& e) {
    // The reader sees the working text, so the excerpt is taken from it too.
    refusals.add(Error(e.render(settled.text, path)));
    // Without a tree there is nothing to return, so everything gathered so far goes out as one
    // error, one refusal to a line.
    throw Error(fmt::format("{}", fmt::join(refusals.lines(), "\n")));
  }
}

// For a caller that wants either a file or an error: refused dollar references raise here instead
// of being handed back.
ComposeFile parse(std::string_view text, std::string_view path) {
  Refusals refusals;
  ComposeFile file = parse(text, path, refusals);
  refusals.raise();
  return file;
}

// These are the label keys docker compose itself puts on networks. `key` is the name used in the
// file, not the cluster name: front, not shop_front.
std::map<std::string, std::string> network_labels(std::string_view project, std::string_view key) {
  return {{"com.docker.compose.project", std::string(project)},
          {"com.docker.compose.network", std::string(key)}};
}

// Serves secrets and configs alike, and maps each key to the name it has in the cluster. No
// project prefix is added, because these objects must exist before the stack is deployed and are
// not made for it.
std::map<std::string, std::string> dependency_names(
    std::string_view file, const std::map<std::string, std::optional<Dependency>>& declarations,
    std::string_view kind, Refusals& refusals) {
  // Cuts the last letter for use in the messages: secrets becomes secret, configs becomes config.
  // `kind` therefore has to be a plural of that form.
  const std::string_view singular = kind.substr(0, kind.size() - 1);
  std::map<std::string, std::string> out;
  for (const auto& [key, declared] : declarations) {
    const std::string path = child(kind, key);
    // Named even when refused, so that no reference to it is refused again as undefined.
    if (!declared) {
      out.emplace(key, key);
      refusals.add(refuse(file, path,
                          fmt::format("an empty declaration says nothing: mark it `external: "
                                      "true` if the {} already exists in the cluster",
                                      singular)));
      continue;
    }
    const Externality ext = externality(declared->external);
    // The declaration's own `name:` wins, then the name inside `external`, then the key. A secret
    // token marked `external: true` stays token, even in project shop.
    out.emplace(key, declared->name ? *declared->name : ext.name ? *ext.name : key);
    refuse_rest(refusals, file, path, declared->rest, rows::dependency);
    if (declared->file) {
      refusals.add(refuse(
          file, child(path, "file"),
          fmt::format("vorn compose never creates a {0} from a file: a {0} is immutable, so a "
                      "later `up` could not update it and a `down` must not delete it. Create "
                      "it once with `vorn {0} create {1} {2}` and mark it `external: true` here",
                      singular, key, *declared->file)));
    }
    if (declared->environment) {
      refusals.add(refuse(file, child(path, "environment"),
                          "a payload from the environment is not accepted"));
    }
    // A payload given here is refused above; the declaration is not refused a second time.
    if (!ext.external && !declared->file && !declared->environment) {
      refusals.add(refuse(file, path,
                          fmt::format("only `external: true` is supported: vorn compose refers "
                                      "to a {} that already exists in the cluster store",
                                      singular)));
    }
  }
  return out;
}

// Reads the finished service specs, not the declarations, so a declared secret counts only if a
// service refers to it. A secret shared by several services appears once.
std::set<std::string> Plan::secret_names() const {
  std::set<std::string> out;
  for (const PlannedService& s : services) {
    for (const auto& ref : s.spec.task_template.container_spec.secrets) out.insert(ref.secret_name);
  }
  return out;
}

// The same walk as for secrets, over the config references.
std::set<std::string> Plan::config_names() const {
  std::set<std::string> out;
  for (const PlannedService& s : services) {
    for (const auto& ref : s.spec.task_template.container_spec.configs) out.insert(ref.config_name);
  }
  return out;
}

// The maps go from cluster name to id, for the names that `secret_names` and `config_names`
// return. A name that is not in its map keeps the id its reference already had and raises nothing
// here, so a caller who needs every id must compare the names beforehand.
void Plan::resolve(const std::map<std::string, std::string>& secret_ids,
                   const std::map<std::string, std::string>& config_ids) {
  for (PlannedService& s : services) {
    for (auto& ref : s.spec.task_template.container_spec.secrets) {
      if (const auto it = secret_ids.find(ref.secret_name); it != secret_ids.end()) {
        ref.secret_id = it->second;
      }
    }
    for (auto& ref : s.spec.task_template.container_spec.configs) {
      if (const auto it = config_ids.find(ref.config_name); it != config_ids.end()) {
        ref.config_id = it->second;
      }
    }
  }
}

// `read` brings the refusals of the parsing stage, so that one error can list both stages. The
// order inside matters: networks, volumes, secrets, configs and service keys are all named before
// the first service is converted, because the conversion looks its references up in `names`.
Plan plan(const ComposeFile& file, const PlanInput& input, Refusals read) {
  Plan out;
  Notes notes;
  notes.refusals = std::move(read);
  out.project = input.project;
  if (file.version) {
    notes.warnings.emplace_back(
        "the `version:` top-level key is obsolete and is ignored, as it is by docker compose "
        "itself");
  }
  refuse_rest(notes.refusals, input.file, "", file.rest, rows::top_level);
  if (file.services.empty()) {
    notes.refusals.add(Error::format("{}: services: no service declared", input.file));
    // A refusal has just been added, so this throws; with no services there is nothing further to
    // check.
    notes.refusals.raise();
  }

  // The network keys that services attach to. Only these are planned, and two services on the same
  // network give one entry.
  std::set<std::string> used;
  DeclaredNames names;
  for (const auto& [key, service] : file.services) {
    // False when `networks` is missing or empty, in whichever form it was written. The names that
    // come from `attachment_names` are then accepted without a declaration.
    const bool explicit_names =
        service.networks &&
        std::visit([](const auto& v) { return !v.empty(); }, service.networks->value);
    for (const std::string& name : attachment_names(service.networks)) {
      // The implicit default network needs no declaration, whether named or not.
      if (explicit_names && name != "default" && !file.networks.contains(name)) {
        notes.refusals.add(Error::format(
            "{}: services.{}.networks: undefined network {}: declare it under the top-level "
            "`networks:` key, or mark it `external: true`",
            input.file, key, vorn::quoted(name)));
        // Known from here on, so that the attachment is not refused a second time.
        names.networks.emplace(name, name);
        // Left out of `used`, so no network is planned for a name that was never declared.
        continue;
      }
      used.insert(name);
    }
  }
  for (const std::string& key : used) {
    const auto it = file.networks.find(key);
    // Null when the key is not declared, as the loop above allows for `default`, and also when it
    // is declared with nothing under it.
    const Network* declared = it != file.networks.end() && it->second ? &*it->second : nullptr;
    PlannedNetwork network = planned_network(input, key, declared, notes);
    // Services refer to the key, but the spec needs the cluster name: front may stand for
    // shop_front.
    names.networks.insert_or_assign(key, network.name);
    out.networks.push_back(std::move(network));
  }
  for (const auto& [key, declared] : file.networks) {
    // A network without a service gets this warning alone; `planned_network` is not called for it,
    // so its settings are not looked at.
    if (used.contains(key)) continue;
    notes.warnings.push_back(fmt::format(
        "network {} is declared but no service attaches to it: nothing is created for it",
        vorn::quoted(key)));
  }
  // Unlike networks, volumes are planned whether or not a service mounts them.
  for (const auto& [key, declared] : file.volumes) {
    PlannedVolume volume = planned_volume(input, key, declared, notes.refusals);
    names.volumes.emplace(key, volume.name);
    out.volumes.push_back(std::move(volume));
  }
  names.secrets = dependency_names(input.file, file.secrets, "secrets", notes.refusals);
  names.configs = dependency_names(input.file, file.configs, "configs", notes.refusals);
  // Filled in a loop of its own, because a service may depend on one that comes later in the map.
  for (const auto& [key, service] : file.services) names.services.insert(key);

  for (const auto& [key, service] : file.services) {
    // `names` is shared by all the services, so the current key has to be set before the
    // conversion functions receive it.
    names.service = key;
    refuse_rest(notes.refusals, input.file, child("services", key), service.rest, rows::service);
    // Built first, because `service_rest` takes the container over by move to complete the
    // service's spec.
    api::cluster::ContainerSpec container = container_spec(input, names, service, notes);
    if (service.depends_on) {
      check_depends_on(input, key, *service.depends_on, names.services, notes);
    }
    api::cluster::ServiceSpec spec =
        service_rest(input, names, service, std::move(container), notes);
    // A service's name always carries the project prefix: web in project shop is shop_web.
    out.services.push_back({std::move(spec), key, fmt::format("{}_{}", input.project, key)});
  }
  // Raised only after the last service, so that a single error covers the whole file. Past this
  // point the plan has no refusals, and the warnings are handed over with it.
  notes.refusals.raise();
  out.warnings = std::move(notes.warnings);
  return out;
}

nlohmann::json service_json(const PlannedService& service) {
  return {{"Key", service.key}, {"Name", service.name}, {"Spec", record_json(service.spec)}};
}

nlohmann::json network_json(const PlannedNetwork& network) {
  // An external network shows `Create` as null instead of leaving it out, so the same four keys
  // are present for every network.
  return {{"Create", network.create ? record_json(*network.create) : nlohmann::json(nullptr)},
          {"External", network.external},
          {"Key", network.key},
          {"Name", network.name}};
}

nlohmann::json volume_json(const PlannedVolume& volume) {
  return {{"External", volume.external}, {"Key", volume.key}, {"Name", volume.name}};
}

std::string render_config(const Plan& plan) {
  // nlohmann::json keeps object keys sorted, so the output does not depend on the order of the
  // assignments below. The arrays do keep the order of the plan.
  nlohmann::json document = nlohmann::json::object();
  // Each array is created before its loop, so that a plan without networks or volumes shows an
  // empty list and not a missing key.
  document["Networks"] = nlohmann::json::array();
  for (const PlannedNetwork& n : plan.networks) document["Networks"].push_back(network_json(n));
  document["Project"] = plan.project;
  document["Services"] = nlohmann::json::array();
  for (const PlannedService& s : plan.services) document["Services"].push_back(service_json(s));
  document["Volumes"] = nlohmann::json::array();
  for (const PlannedVolume& v : plan.volumes) document["Volumes"].push_back(volume_json(v));
  std::string out;
  json::JsonWriter writer(out, json::JsonLayout::indented);
  writer.any_value(document);
  return out;
}

}  // namespace vorn::cli::compose::plan
