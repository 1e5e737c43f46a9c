#include "vorn-node/process.hpp"

#include <unordered_map>

namespace vorn::node {

namespace {

std::string_view process_env_key(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> ContainerProcess::argv() const {
  std::vector<std::string> out = entrypoint;
  out.insert(out.end(), cmd.begin(), cmd.end());
  return out;
}

std::vector<std::string> merged_env(std::vector<std::string> base,
                                    const std::vector<std::string>& extra) {
  // The keys are the names of the entries of `base` as they were before any was replaced: a
  // replacement keeps its name, so each key still names its entry. They are copied, since
  // replacing an entry frees the text a view would point into.
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(base.size() + extra.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    position.emplace(std::string(process_env_key(base[i])), i);
  }
  for (const std::string& entry : extra) {
    const auto [at, added] = position.emplace(std::string(process_env_key(entry)), base.size());
    if (added) {
      base.push_back(entry);
    } else {
      base[at->second] = entry;
    }
  }
  return base;
}

void add_default_path(std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    if (process_env_key(entry) == "PATH") return;
  }
  env.emplace_back(kDefaultPath);
}

ContainerProcess container_process(const core::ContainerSpec& spec,
                                   const image::ImageConfig& image) {
  ContainerProcess out;
  if (spec.command == std::vector<std::string>{""}) {
    // One empty word clears the image's entrypoint, as a create's `--entrypoint ''` asks: the
    // spec's arguments alone run, never the image's cmd.
    out.cmd = spec.args;
  } else if (!spec.command.empty()) {
    out.entrypoint = spec.command;
    out.cmd = spec.args;
  } else {
    out.entrypoint = image.entrypoint;
    out.cmd = spec.args.empty() ? image.cmd : spec.args;
  }
  out.env = merged_env(image.env, spec.env);
  add_default_path(out.env);
  out.working_dir = spec.dir ? spec.dir : image.working_dir;
  out.user = spec.user ? spec.user : image.user;
  return out;
}

}  // namespace vorn::node
