// Which compose file is meant, which directory is the project directory and what the project is
// called, for every compose and stack verb; and the plan of a located file. The project name is
// the value of the label every later verb finds the project's objects by, so its rules are
// strict: -p and COMPOSE_PROJECT_NAME must already be valid, a file's `name` and a directory's
// name are normalized.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/compose/plan.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::compose {

// The process's surroundings a verb reads: the working directory (relative paths are resolved
// against it) and the environment.
struct Surroundings {
  std::filesystem::path cwd;
  EnvLookup env;

  // The working directory and environment of this process.
  static Surroundings of_process();
  // `path` as the file system sees it: unchanged when absolute, else under `cwd`.
  std::filesystem::path on_disk(const std::filesystem::path& path) const;
};

struct Located {
  std::filesystem::path project_dir;
  std::string project;
  std::optional<std::filesystem::path> file;
  // An override file beside a file found by the walk, which compose would merge into it (a file
  // named with -f is read alone, as compose reads it).
  std::optional<std::filesystem::path> override_file;
  // The refusals of the `$` pass of a file whose declared `name` gave the project name: that name
  // may hold a reference, so a verb without a plan refuses them (a plan names them with the
  // file's other refusals).
  std::optional<std::string> name_refusal;
};

Located locate(const std::optional<std::string>& file,
               const std::optional<std::string>& project_name,
               const std::optional<std::string>& project_directory, Streams& streams,
               const Surroundings& around);

// The existing candidate files of the first directory from `start` upward that has any.
std::optional<std::vector<std::filesystem::path>> discover(const std::filesystem::path& start,
                                                           const Surroundings& around);

// The file's non-empty top-level `name`, read by a full parse; the `$` pass's refusals are kept
// in `refusals`.
std::optional<std::string> declared_name(const std::optional<std::filesystem::path>& file,
                                         const Surroundings& around,
                                         cli::compose::plan::Refusals& refusals);

// Full Unicode lower case, then only a-z, 0-9, "_" and "-", without leading "_" and "-".
std::string normalize_project_name(std::string_view name);
// Refuses an empty name or one that normalizes to something else.
void validate_project_name(std::string_view name);

// The deployment plan of the located file; `stack` as ComposeArgs::stack. A file with an override
// beside it is refused, naming the override: it is not merged, and reading the file alone would
// deploy something other than what compose deploys.
cli::compose::plan::Plan planned(const Located& located, const Surroundings& around, bool stack);

}  // namespace vorn::cli::cmd::compose
