/*
 * Settles which compose file, project directory and project name a verb works with, and builds the
 * plan from them. `locate` comes first: it takes the named file or walks up the directories,
 * derives the project directory from that, and then tries the sources of a project name in turn.
 * `planned` takes its result, reads and parses the file and passes on the refusals gathered while
 * parsing. Paths keep the form they were given in for messages, and go through `on_disk` before
 * the file system is asked about them.
 */
#include "vorn-cli/compose/locate.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "vorn-base/error.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/compose/env_file.hpp"

namespace vorn::cli::cmd::compose {
namespace {

// The order is the precedence: `discover` collects matches in this order and `locate` uses the
// first.
constexpr const char* kCandidateNames[] = {"compose.yaml", "compose.yml", "docker-compose.yml",
                                           "docker-compose.yaml"};
// What compose merges into a file it found, under either family of names.
constexpr const char* kOverrideNames[] = {"compose.override.yaml", "compose.override.yml",
                                          "docker-compose.override.yml",
                                          "docker-compose.override.yaml"};

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code makes a path that cannot be examined count as no regular file
  // instead of throwing.
  return std::filesystem::is_regular_file(path, ec);
}

// The whole text of a file; the failure carries the operating system's text alone.
// A compose file is read with a bound of 64 MiB, far above any project's.
std::string read_whole(const std::filesystem::path& path) {
  auto text = read_file(path, 64 * 1024 * 1024);
  if (!text) throw Error(text.error().message());
  return std::move(*text);
}

std::string read_compose_text(const std::filesystem::path& shown, const Surroundings& around) {
  try {
    return read_whole(around.on_disk(shown));
  } catch (const Error& e) {
    // Names the path as the user knows it, not the one resolved against `cwd`.
    throw Error::format("cannot read {}: {}", shown.string(), e.message());
  }
}

std::string directory_project_name(const std::filesystem::path& dir, const Surroundings& around) {
  std::error_code ec;
  // Resolving the path gives `.` or a symbolic link the name of the real directory. When that
  // fails, the path is used as it was given.
  std::filesystem::path canonical = std::filesystem::canonical(around.on_disk(dir), ec);
  if (ec) canonical = dir;
  const std::string last = to_valid_utf8(canonical.filename().string());
  std::string name = normalize_project_name(last);
  // Reached for the root directory, which has no last component, and for a name without a usable
  // character, such as `...`.
  if (name.empty()) {
    throw Error::format("cannot derive a project name from {}: name it with -p", dir.string());
  }
  return name;
}

constexpr std::string_view kProjectNameVariable = "COMPOSE_PROJECT_NAME";

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Whether line `number` (from 1) of an env file is an entry for `name`.
bool line_sets(std::string_view text, std::size_t number, std::string_view name) {
  std::size_t begin = 0;
  // Steps over `number - 1` line feeds; `begin` becomes `npos` when the text has fewer lines.
  for (std::size_t line = 1; line < number && begin != std::string_view::npos; ++line) {
    begin = text.find('\n', begin);
    if (begin != std::string_view::npos) ++begin;
  }
  if (begin == std::string_view::npos) return false;
  std::string_view entry = text.substr(begin, text.find('\n', begin) - begin);
  if (begin == 0 && entry.starts_with("\xEF\xBB\xBF")) entry.remove_prefix(3);
  entry = skip_blanks(entry);
  if (entry.starts_with("export ") || entry.starts_with("export\t")) {
    entry = skip_blanks(entry.substr(6));
  }
  if (!entry.starts_with(name)) return false;
  entry = skip_blanks(entry.substr(name.size()));
  // What follows the name must be `=` or nothing, so a longer name such as
  // `COMPOSE_PROJECT_NAME_X` does not match.
  return entry.empty() || entry.front() == '=';
}

// COMPOSE_PROJECT_NAME as the `.env` of the project directory sets it, read as compose reads an
// env file; a line for it that compose would read otherwise is refused.
std::optional<std::string> dot_env_project_name(const std::filesystem::path& project_dir,
                                                const Surroundings& around) {
  const std::filesystem::path path = project_dir / ".env";
  if (!names_regular_file(around.on_disk(path))) return std::nullopt;
  std::string text;
  try {
    text = read_whole(around.on_disk(path));
  } catch (const Error& e) {
    throw Error::format("cannot read {}: {}", path.string(), e.message());
  }
  const cli::compose::plan::EnvFileText read = cli::compose::plan::read_env_file(text);
  // Refused lines for other variables are passed over here, since they have no bearing on the
  // project name.
  for (const auto& refused : read.refused) {
    if (line_sets(text, refused.line, kProjectNameVariable)) {
      throw Error::format("{} line {}: {}", path.string(), refused.line, refused.reason);
    }
  }
  std::optional<std::string> out;
  // The last setting wins; a name alone would take the environment's value, which is unset here.
  for (const auto& entry : read.entries) {
    if (entry.name == kProjectNameVariable && entry.value) out = entry.value;
  }
  // An empty last setting counts as unset, even when an earlier line gave a name, and `locate`
  // goes on to its next source.
  if (out && out->empty()) return std::nullopt;
  return out;
}

}  // namespace

Surroundings Surroundings::of_process() {
  Surroundings out;
  std::error_code ec;
  out.cwd = std::filesystem::current_path(ec);
  if (ec) throw Error::format("cannot read the working directory: {}", ec.message());
  out.env = [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a null byte, which `getenv` requires, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  return out;
}

std::filesystem::path Surroundings::on_disk(const std::filesystem::path& path) const {
  if (path.is_absolute()) return path;
  // Joining an empty path to `cwd` would add a trailing separator, so it is answered separately.
  if (path.empty()) return cwd;
  return cwd / path;
}

std::optional<std::vector<std::filesystem::path>> discover(const std::filesystem::path& start,
                                                           const Surroundings& around) {
  // From `/x/y` the walk looks in `/x/y`, `/x` and `/`. From the relative `a/b` it looks in `a/b`,
  // `a` and the working directory, and goes no higher.
  std::filesystem::path dir = start;
  while (true) {
    std::vector<std::filesystem::path> found;
    for (const char* name : kCandidateNames) {
      const std::filesystem::path candidate = dir / name;
      if (names_regular_file(around.on_disk(candidate))) found.push_back(candidate);
    }
    // All matches of this directory are returned, not just the first, so that `locate` can warn
    // about the others.
    if (!found.empty()) return found;
    // The root, and for a relative start the empty path (the working directory), end the walk.
    if (dir.empty() || !dir.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = dir.parent_path();
    // A path that is its own parent would keep the loop going for ever.
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<std::string> declared_name(const std::optional<std::filesystem::path>& file,
                                         const Surroundings& around,
                                         cli::compose::plan::Refusals& refusals) {
  if (!file) return std::nullopt;
  const std::string text = read_compose_text(*file, around);
  const auto parsed = cli::compose::plan::parse(text, file->string(), refusals);
  // An empty name counts as none, which lets `locate` fall back to the directory's name.
  if (!parsed.name || parsed.name->empty()) return std::nullopt;
  return parsed.name;
}

// `_My.App-1` becomes `_my.app-1` in lower case, then loses the leading underscore and the dot,
// which gives `myapp-1`. The result is empty when no letter or digit survives, and callers must
// handle that.
std::string normalize_project_name(std::string_view name) {
  std::string lower;
  // There is no step in the loop header because `decode_utf8` moves `pos` past the character it
  // reads.
  for (std::size_t pos = 0; pos < name.size();) append_lowercase(lower, decode_utf8(name, pos));
  std::string out;
  for (const char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) continue;
    // `out` is empty until the first letter or digit is kept, so this drops leading marks and
    // leaves later ones.
    if (out.empty() && (c == '_' || c == '-')) continue;
    out += c;
  }
  return out;
}

void validate_project_name(std::string_view name) {
  // A valid name is one that normalizing leaves alone: `my_app` passes, while `My_App` would
  // become `my_app` and is refused.
  if (name.empty() || normalize_project_name(name) != name) {
    throw Error::format(
        "invalid project name {}: must consist only of lowercase alphanumeric characters, "
        "hyphens, and underscores as well as start with a letter or number",
        quoted(name));
  }
}

// The steps depend on each other: the project directory may come from the file, and the `.env` and
// directory names are looked up in the project directory.
Located locate(const std::optional<std::string>& file,
               const std::optional<std::string>& project_name,
               const std::optional<std::string>& project_directory, Streams& streams,
               const Surroundings& around) {
  const std::filesystem::path start =
      project_directory ? std::filesystem::path(*project_directory) : around.cwd;
  Located out;
  if (file) {
    // Checked here so that a mistyped path is reported as missing before a project name is sought.
    if (!names_regular_file(around.on_disk(*file))) {
      throw Error::format("no such compose file: {}", *file);
    }
    out.file = std::filesystem::path(*file);
  } else if (auto found = discover(start, around)) {
    out.file = found->front();
    for (const char* name : kOverrideNames) {
      const std::filesystem::path beside = out.file->parent_path() / name;
      // The first override in list order is kept. It is only recorded, so verbs that need no plan
      // still work, while `planned` refuses it.
      if (!out.override_file && names_regular_file(around.on_disk(beside))) {
        out.override_file = beside;
      }
    }
    if (found->size() > 1) {
      std::vector<std::string> shown;
      for (const auto& p : *found) shown.push_back(p.string());
      streams.warn(fmt::format("found multiple config files with supported names: {}; using {}",
                               fmt::join(shown, ", "), out.file->string()));
    }
  }
  if (project_directory) {
    out.project_dir = *project_directory;
  } else if (out.file && !out.file->parent_path().empty()) {
    // A bare `compose.yaml` has an empty parent path and falls through to the working directory.
    out.project_dir = out.file->parent_path();
  } else {
    out.project_dir = around.cwd;
  }
  // The first source that yields a name wins: the argument, the environment, `.env`, the file's
  // `name`, the directory. The file is parsed for its name only when the first three give none.
  if (project_name) {
    validate_project_name(*project_name);
    out.project = *project_name;
  } else if (auto env = around.env("COMPOSE_PROJECT_NAME"); env && !env->empty()) {
    validate_project_name(*env);
    out.project = std::move(*env);
  } else if (auto dot_env = dot_env_project_name(out.project_dir, around)) {
    // As compose takes it: the project directory's `.env` sets the variable the environment
    // left unset.
    validate_project_name(*dot_env);
    out.project = std::move(*dot_env);
  } else if (cli::compose::plan::Refusals unsettled;
             auto declared = declared_name(out.file, around, unsettled)) {
    // The refusals are kept as text instead of thrown, because a verb that goes on to a plan
    // reports them there.
    if (!unsettled.empty())
      out.name_refusal = fmt::format("{}", fmt::join(unsettled.lines(), "\n"));
    out.project = normalize_project_name(*declared);
    // A declared name that normalizes to nothing is refused as a directory's would be, so that
    // every project name stays valid.
    if (out.project.empty() && out.name_refusal) throw Error(*out.name_refusal);
    if (out.project.empty()) {
      throw Error::format("cannot derive a project name from {}: name it with -p",
                          out.file->string());
    }
  } else {
    out.project = directory_project_name(out.project_dir, around);
  }
  return out;
}

cli::compose::plan::Plan planned(const Located& located, const Surroundings& around, bool stack) {
  // `locate` accepts a missing file, since a project can be named without one; a plan cannot be
  // made without it.
  if (!located.file) {
    throw Error::format("no compose file found in {} or its parents: name one with -f",
                        located.project_dir.string());
  }
  if (located.override_file) {
    throw Error::format(
        "{}: vorn compose reads one file and does not merge an override into it: move its keys "
        "into {}, or name that file with -f to read it alone",
        located.override_file->string(), located.file->string());
  }
  const std::string text = read_compose_text(*located.file, around);
  cli::compose::plan::Refusals refusals;
  const auto parsed = cli::compose::plan::parse(text, located.file->string(), refusals);
  cli::compose::plan::PlanInput input;
  input.file = located.file->string();
  input.project_dir = located.project_dir;
  input.project = located.project;
  input.stack = stack;
  // The path is set only when the file exists, and in its unresolved form, as for the compose
  // file.
  if (const auto dot_env = located.project_dir / ".env";
      names_regular_file(around.on_disk(dot_env))) {
    input.dot_env = dot_env.string();
  }
  input.env = around.env;
  // Holds a reference to `around`, which must outlive every call of this function. Paths it is
  // given are resolved against `cwd` like the rest.
  input.read_file = [&around](const std::filesystem::path& path) {
    return read_whole(around.on_disk(path));
  };
  // The refusals from parsing are handed over so that planning continues the same list.
  return cli::compose::plan::plan(parsed, input, std::move(refusals));
}

}  // namespace vorn::cli::cmd::compose
