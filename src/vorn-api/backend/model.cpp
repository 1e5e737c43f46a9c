/*
 * Flattens the port bindings and mounts of a container's options into lists of core records,
 * copying so that the options stay intact.
 */
#include "vorn-api/backend/model.hpp"

namespace vorn::api {

std::vector<core::PortConfig> CreateContainerOptions::port_configs() const {
  std::vector<core::PortConfig> out;
  out.reserve(port_bindings.size());
  for (const auto& binding : port_bindings) {
    // A binding of host port 8080 to container port 80 gives target_port 80 and published_port
    // 8080.
    out.push_back(core::PortConfig{.name = "",
                                   .protocol = binding.protocol,
                                   .target_port = binding.container_port,
                                   .published_port = binding.host_port,
                                   .publish_mode = core::PublishMode::Host});
  }
  return out;
}

std::vector<core::Mount> CreateContainerOptions::mounts() const {
  std::vector<core::Mount> out;
  out.reserve(binds.size() + volumes.size() + tmpfs.size());
  // Two binds, one volume and one tmpfs land at indexes 0 and 1, 2 and 3.
  out.insert(out.end(), binds.begin(), binds.end());
  out.insert(out.end(), volumes.begin(), volumes.end());
  out.insert(out.end(), tmpfs.begin(), tmpfs.end());
  return out;
}

}  // namespace vorn::api
