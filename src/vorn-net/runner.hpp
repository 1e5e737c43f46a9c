// How the host network tools (ifconfig, pfctl, route, arp) are run: over vorn-base's
// CommandRunner (counted_system_runner in production) with their output decoded as text, and the
// failure record every wrapper error embeds.
#pragma once

#include <string>
#include <vector>

#include "vorn-base/process/runner.hpp"

namespace vorn::net {

// One unsuccessful run: the rendered command line, the exit code and the whole standard error.
// Its display text is CommandFailure::message().
using Failure = CommandFailure;

// "Failure { argv: \"…\", exit_code: Some(1), stderr: \"…\" }", the texts in quoted form.
std::string debug_string(const Failure& failure);

// A run of a network tool: `path` with `args`, nothing on standard input, both outputs captured
// and decoded as UTF-8 with every invalid sequence as U+FFFD; a cancelled run lets the tool finish
// (kHostToolCancelGrace).
CommandSpec tool_spec(std::string path, std::vector<std::string> args);

}  // namespace vorn::net
