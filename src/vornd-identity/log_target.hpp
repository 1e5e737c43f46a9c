// The log targets of the daemon's own messages and of its cluster parts (lifecycle, identity and
// the agent session); its other parts log under targets of their own.
#pragma once

#include <string_view>

#include "vorn-base/log/logging.hpp"

namespace vorn::daemon {

inline constexpr std::string_view kTarget = logging::kDaemonTarget;
inline constexpr std::string_view kClusterTarget = "vornd::cluster";

}  // namespace vorn::daemon
