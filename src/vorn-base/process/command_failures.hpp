// The process-wide count of outside commands (zfs, ifconfig, pfctl, ocijail, rctl ...) that could
// not be started or ended unsuccessfully. The command runners of every layer count through here;
// the metrics registry installs the counter once it exists, and until then counting does nothing,
// so a runner never depends on the metrics being up.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Receives the tool label of one failed run. Called from any thread; must not throw.
using CommandFailureRecorder = void (*)(std::string_view tool) noexcept;

// Installs (or, with nullptr, removes) the process-wide recorder.
void install_command_failure_recorder(CommandFailureRecorder recorder) noexcept;

// Counts one failed run of `program` (a path) under its tool label. Never fails.
void record_command_failure_for(std::string_view program) noexcept;

// The label a program is counted under: the file name of its path ("zfs" for "/sbin/zfs"), or
// "unknown" when the path has no file name or the name is not valid UTF-8.
std::string command_tool_label(std::string_view program);

}  // namespace vorn
