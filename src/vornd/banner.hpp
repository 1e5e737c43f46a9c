// The start banner and the engine API's initial state.
#pragma once

#include <string>
#include <string_view>

#include "vorn-api/server/api_state.hpp"
#include "vorn-platform/hostinfo.hpp"
#include "vornd/cli.hpp"
#include "vornd/config.hpp"

namespace vorn::daemon {

// INFO "starting vornd" with the effective settings, then the TESTING warnings for a short
// certificate lifetime and a non-production keyring cadence.
void startup_banner(const Cli& cli, const Config& config, bool file_absent,
                    std::string_view version, std::string_view revision);

api::ApiState build_api_state(const Config& config, const platform::hostinfo::HostInfo& host,
                              std::string_view version, std::string_view revision,
                              std::string_view build_time, std::string_view node_id,
                              std::string_view node_addr);
// The state a manager whose store is sealed answers GET /info with: the same host facts, and a
// swarm section that says "locked" (no node id or address is known before the unlock).
api::ApiState build_locked_api_state(const Config& config, const platform::hostinfo::HostInfo& host,
                                     std::string_view version, std::string_view revision,
                                     std::string_view build_time);

}  // namespace vorn::daemon
