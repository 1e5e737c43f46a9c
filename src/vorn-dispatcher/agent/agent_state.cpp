/*
 * Copies the address of each known manager that has one; repeated addresses are kept as they come.
 */
#include "vorn-dispatcher/agent/agent_state.hpp"

namespace vorn::dispatcher {

std::vector<std::string> manager_addresses(const AgentState& state) {
  std::vector<std::string> out;
  for (const auto& peer : state.managers) {
    if (!peer.addr.empty()) out.push_back(peer.addr);
  }
  return out;
}

}  // namespace vorn::dispatcher
