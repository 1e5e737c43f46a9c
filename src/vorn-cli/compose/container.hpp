// The container-level keys of one compose service as the ContainerSpec of its task template:
// image, command line, environment, labels, mounts, secret and config references, health check
// and the stop settings. A bind mount and a named volume work but may surprise, so each records
// a warning; everything the cluster cannot honour is refused.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-cli/api/service.hpp"
#include "vorn-cli/compose/refuse.hpp"

namespace vorn::cli::compose::plan {

api::cluster::ContainerSpec container_spec(const PlanInput& input, const DeclaredNames& names,
                                           const Service& service, Notes& notes);

// The command-line splitter: a list as it is, each element one word; one text without white
// space as it is; else one text split at spaces, tabs and line feeds with shell-like quoting.
std::vector<std::string> words(const PlanInput& input, std::string_view path,
                               const ScalarList& list);

// The health-check object, or nothing when the check names no test.
std::optional<nlohmann::json> healthcheck_json(const PlanInput& input,
                                               std::string_view service_path,
                                               const Healthcheck& check, Refusals& refusals);

// The source key of a reference and its long form.
std::pair<std::string, FileRefLong> file_ref(Refusals& refusals, std::string_view file,
                                             std::string_view path, const FileRef& ref);

// The file a reference at `path` (services.S.secrets[i]) puts in the task: a mode above 0777, or
// one that is no octal number, is refused at `path`.mode.
api::cluster::FileTarget file_target(std::string_view file, std::string_view path,
                                     std::string_view source, const FileRefLong& ref);

}  // namespace vorn::cli::compose::plan
