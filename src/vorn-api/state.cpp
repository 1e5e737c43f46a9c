#include "vorn-api/state.hpp"

namespace vorn::api {

std::string server_header_for(const std::string& version) {
  std::string value = "Vorn/" + version;
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "Vorn";
  }
  return value;
}

ApiState::ApiState(VersionInfo version, SystemInfo system, SwarmInfo swarm) {
  auto header = server_header_for(version.version);
  inner_ = std::make_shared<const Inner>(
      Inner{std::move(version), std::move(system), std::move(swarm), std::move(header)});
}

}  // namespace vorn::api
