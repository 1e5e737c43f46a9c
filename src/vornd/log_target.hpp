// The log target of the daemon's own messages (its parts log under targets of their own).
#pragma once

#include <string_view>

namespace vorn::daemon {

inline constexpr std::string_view kTarget = "vornd";

}  // namespace vorn::daemon
