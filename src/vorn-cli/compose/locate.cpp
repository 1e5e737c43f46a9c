#include "vorn-cli/compose/locate.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::cli::cmd::compose {
namespace {

constexpr const char* kCandidateNames[] = {"compose.yaml", "compose.yml", "docker-compose.yml",
                                           "docker-compose.yaml"};
// What compose merges into a file it found, under either family of names.
constexpr const char* kOverrideNames[] = {"compose.override.yaml", "compose.override.yml",
                                          "docker-compose.override.yml",
                                          "docker-compose.override.yaml"};

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The whole text of a file; the failure carries the operating system's text alone.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw Error(std::strerror(errno));
  return out.str();
}

std::string read_compose_text(const std::filesystem::path& shown, const Surroundings& around) {
  try {
    return read_whole(around.on_disk(shown));
  } catch (const Error& e) {
    throw Error::format("cannot read {}: {}", shown.string(), e.message());
  }
}

std::string directory_project_name(const std::filesystem::path& dir, const Surroundings& around) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(around.on_disk(dir), ec);
  if (ec) canonical = dir;
  const std::string last = to_valid_utf8(canonical.filename().string());
  std::string name = normalize_project_name(last);
  if (name.empty()) {
    throw Error::format("cannot derive a project name from {}: name it with -p", dir.string());
  }
  return name;
}

}  // namespace

Surroundings Surroundings::of_process() {
  Surroundings out;
  std::error_code ec;
  out.cwd = std::filesystem::current_path(ec);
  if (ec) throw Error::format("cannot read the working directory: {}", ec.message());
  out.env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  return out;
}

std::filesystem::path Surroundings::on_disk(const std::filesystem::path& path) const {
  if (path.is_absolute()) return path;
  if (path.empty()) return cwd;
  return cwd / path;
}

std::optional<std::vector<std::filesystem::path>> discover(const std::filesystem::path& start,
                                                           const Surroundings& around) {
  std::filesystem::path dir = start;
  while (true) {
    std::vector<std::filesystem::path> found;
    for (const char* name : kCandidateNames) {
      const std::filesystem::path candidate = dir / name;
      if (names_regular_file(around.on_disk(candidate))) found.push_back(candidate);
    }
    if (!found.empty()) return found;
    // The root, and for a relative start the empty path (the working directory), end the walk.
    if (dir.empty() || !dir.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<std::string> declared_name(const std::optional<std::filesystem::path>& file,
                                         const Surroundings& around) {
  if (!file) return std::nullopt;
  const std::string text = read_compose_text(*file, around);
  const auto parsed = cli::compose::plan::parse(text, file->string());
  if (!parsed.name || parsed.name->empty()) return std::nullopt;
  return parsed.name;
}

std::string normalize_project_name(std::string_view name) {
  std::string lower;
  for (std::size_t pos = 0; pos < name.size();) append_lowercase(lower, decode_utf8(name, pos));
  std::string out;
  for (const char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) continue;
    if (out.empty() && (c == '_' || c == '-')) continue;
    out += c;
  }
  return out;
}

void validate_project_name(std::string_view name) {
  if (name.empty() || normalize_project_name(name) != name) {
    throw Error::format(
        "invalid project name {}: must consist only of lowercase alphanumeric characters, "
        "hyphens, and underscores as well as start with a letter or number",
        quoted(name));
  }
}

Located locate(const std::optional<std::string>& file,
               const std::optional<std::string>& project_name,
               const std::optional<std::string>& project_directory, Streams& streams,
               const Surroundings& around) {
  const std::filesystem::path start =
      project_directory ? std::filesystem::path(*project_directory) : around.cwd;
  Located out;
  if (file) {
    if (!names_regular_file(around.on_disk(*file))) {
      throw Error::format("no such compose file: {}", *file);
    }
    out.file = std::filesystem::path(*file);
  } else if (auto found = discover(start, around)) {
    out.file = found->front();
    for (const char* name : kOverrideNames) {
      const std::filesystem::path beside = out.file->parent_path() / name;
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
    out.project_dir = out.file->parent_path();
  } else {
    out.project_dir = around.cwd;
  }
  if (project_name) {
    validate_project_name(*project_name);
    out.project = *project_name;
  } else if (auto env = around.env("COMPOSE_PROJECT_NAME"); env && !env->empty()) {
    validate_project_name(*env);
    out.project = std::move(*env);
  } else if (auto declared = declared_name(out.file, around)) {
    out.project = normalize_project_name(*declared);
    // A declared name that normalizes to nothing is refused as a directory's would be, so that
    // every project name stays valid.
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
  const auto parsed = cli::compose::plan::parse(text, located.file->string());
  cli::compose::plan::PlanInput input;
  input.file = located.file->string();
  input.project_dir = located.project_dir;
  input.project = located.project;
  input.stack = stack;
  if (const auto dot_env = located.project_dir / ".env";
      names_regular_file(around.on_disk(dot_env))) {
    input.dot_env = dot_env.string();
  }
  input.env = around.env;
  input.read_file = [&around](const std::filesystem::path& path) {
    return read_whole(around.on_disk(path));
  };
  return cli::compose::plan::plan(parsed, input);
}

}  // namespace vorn::cli::cmd::compose
