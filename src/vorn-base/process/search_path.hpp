// The search path of a process whose environment names no PATH: a container's process and an
// exec into it get it, and a program without "/" is looked up on it.
#pragma once

#include <string_view>

namespace vorn {

inline constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace vorn
