// The process a container runs: what its spec asks for over what its image offers. The node plans
// the task's bundle from it and the engine's inspect shows it, so both read the one rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/process/search_path.hpp"
#include "vorn-core/container.hpp"
#include "vorn-image/manifest.hpp"

namespace vorn::node {

// The environment entry of the search path a process whose environment names none gets.
inline const std::string kDefaultPath = "PATH=" + std::string(kDefaultSearchPath);

struct ContainerProcess {
  // The spec's command, else the image's entrypoint; none when the command is one empty word.
  std::vector<std::string> entrypoint;
  // The spec's arguments; without them the image's cmd, unless the spec gave a command of its own
  // (one empty word too).
  std::vector<std::string> cmd;
  // The image's entries, then the spec's (each replacing the first entry of its name), then
  // kDefaultPath when neither names PATH.
  std::vector<std::string> env;
  // The spec's, else the image's; the process starts in "/" when this is none or empty.
  std::optional<std::string> working_dir;
  // The spec's, else the image's; as written (the bundle planning decides what it means).
  std::optional<std::string> user;
  bool operator==(const ContainerProcess&) const = default;

  // What is executed: the entrypoint, then the cmd.
  std::vector<std::string> argv() const;
};

ContainerProcess container_process(const core::ContainerSpec& spec,
                                   const image::ImageConfig& image);

// Adds kDefaultPath to `env` when no entry names PATH.
void add_default_path(std::vector<std::string>& env);

// `base`, each entry of `extra` replacing the first entry of `base` of its name or else appended;
// linear in the entries.
std::vector<std::string> merged_env(std::vector<std::string> base,
                                    const std::vector<std::string>& extra);

}  // namespace vorn::node
