// How the host network tools (ifconfig, pfctl, route, arp) are run: over vorn-base's
// CommandRunner (counted_system_runner in production) with their output decoded as text, and the
// failure record every wrapper error embeds.
#pragma once

#include <string>
#include <vector>

#include "vorn-base/process/runner.hpp"

namespace vorn::net {

// "Failure { argv: \"…\", exit_code: Some(1), stderr: \"…\" }", the texts in quoted form.
std::string debug_string(const CommandFailure& failure);

}  // namespace vorn::net
