// Reading a compose file for deployment (the `$` pass, then the YAML reader into the records) and
// the deployment plan: what one compose file deploys, as overlay networks, volume declarations and
// service specifications, or one refusal naming the file, the key path and the reason. Planning
// talks to nobody.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/api/image.hpp"
#include "vorn-cli/api/service.hpp"
#include "vorn-cli/compose/model.hpp"
#include "vorn-cli/compose/refuse.hpp"

namespace vorn::cli::compose::plan {

// The compose file of `text`; `path` labels the errors. Each variable reference the `$` pass
// refuses is kept in `refusals` and the file is read on from the working text, so that a plan
// names the file's other refusals in the same run. A failure of the reader is raised at once,
// with those refusals before it (the reader's rendered error with its source excerpt); every
// failure is a vorn::Error whose message is the whole text to print.
ComposeFile parse(std::string_view text, std::string_view path, Refusals& refusals);
// The same, with the `$` pass's refusals raised as one error.
ComposeFile parse(std::string_view text, std::string_view path);

struct PlannedNetwork {
  std::string key;
  std::string name;
  // The body `up` creates the network with; none for an external network.
  std::optional<api::CreateNetworkBody> create;
  bool external = false;
};

struct PlannedVolume {
  std::string key;
  std::string name;
  bool external = false;
};

struct PlannedService {
  api::cluster::ServiceSpec spec;
  std::string key;
  std::string name;
};

struct Plan {
  std::string project;
  std::vector<PlannedNetwork> networks;  // by compose key
  std::vector<PlannedVolume> volumes;    // by compose key
  std::vector<PlannedService> services;  // by compose key
  Warnings warnings;

  // The names of every secret (config) reference of every service, in byte order.
  std::set<std::string> secret_names() const;
  std::set<std::string> config_names() const;
  // Sets the ID of every reference whose name the maps hold; the others stay as they are.
  void resolve(const std::map<std::string, std::string>& secret_ids,
               const std::map<std::string, std::string>& config_ids);
};

// The plan of the file, or one error naming every refusal of it, a line each: `read`, the
// refusals of reading the file (parse), come first.
Plan plan(const ComposeFile& file, const PlanInput& input, Refusals read = {});

// {"com.docker.compose.project": project, "com.docker.compose.network": key}.
std::map<std::string, std::string> network_labels(std::string_view project, std::string_view key);

// Every secret (kind "secrets") or config ("configs") declaration as key to cluster name, each
// refusal of a declaration kept in `refusals`.
std::map<std::string, std::string> dependency_names(
    std::string_view file, const std::map<std::string, std::optional<Dependency>>& declarations,
    std::string_view kind, Refusals& refusals);

// The JSON view of `compose config`: {"Key", "Name", "Spec"} of a service, {"Create", "External",
// "Key", "Name"} of a network, {"External", "Key", "Name"} of a volume.
nlohmann::json service_json(const PlannedService& service);
nlohmann::json network_json(const PlannedNetwork& network);
nlohmann::json volume_json(const PlannedVolume& volume);

// The document `compose config` prints: {"Networks", "Project", "Services", "Volumes"}, keys in
// byte order at every depth, two blanks per level, no final line feed.
std::string render_config(const Plan& plan);

}  // namespace vorn::cli::compose::plan
