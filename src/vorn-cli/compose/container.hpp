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
                                           const Service& service, Warnings& warnings);

// The command-line splitter: a list of other than one text as it is; one text without white
// space as it is; else split at spaces, tabs and line feeds with shell-like quoting.
std::vector<std::string> words(const PlanInput& input, std::string_view path,
                               const ScalarList& list);

// The health-check object, or nothing when the check names no test.
std::optional<nlohmann::json> healthcheck_json(const PlanInput& input,
                                               std::string_view service_path,
                                               const Healthcheck& check);

// The source key of a reference and its long form.
std::pair<std::string, FileRefLong> file_ref(std::string_view file, std::string_view path,
                                             const FileRef& ref);

api::cluster::FileTarget file_target(std::string_view file, std::string_view source,
                                     const FileRefLong& ref);

// An octal file mode ("0440", "0o440", "+440"); nothing for anything else or beyond 32 bits.
std::optional<std::uint32_t> octal_mode(std::string_view text);

}  // namespace vorn::cli::compose::plan
