// The leader redirect: a manager that must not serve a request because it does not lead
// answers FAILED_PRECONDITION with the leader's address under "vorn-leader-addr".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn-proto/status.hpp"

namespace vorn::proto {

inline constexpr std::string_view kLeaderAddrKey = "vorn-leader-addr";

// FAILED_PRECONDITION with `message` and the key "vorn-leader-addr" holding `leader_addr`, or the
// empty value when no leader is known. An address that is not a valid metadata value (printable
// ASCII only: a tab or a line feed would make gRPC abort the call) is left out and logged at
// error level.
Status leader_redirect_status(std::optional<std::string_view> leader_addr, std::string message);

// The address under "vorn-leader-addr", trimmed, when present, text and non-empty; the status
// code is not looked at.
std::optional<std::string> leader_addr_from_status(const Status& status);

}  // namespace vorn::proto
