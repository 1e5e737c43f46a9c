// Log targets of vorn-proto, and the bridge that routes gRPC's own log lines into vorn's log.
#pragma once

#include <string_view>

namespace vorn::proto {

inline constexpr std::string_view kServerLogTarget = "vorn_proto::server";
inline constexpr std::string_view kRedirectLogTarget = "vorn_proto::redirect";
inline constexpr std::string_view kHealthLogTarget = "vorn_proto::health";
inline constexpr std::string_view kDispatcherLogTarget = "vorn_proto::dispatcher";
inline constexpr std::string_view kGrpcLogTarget = "grpc";

// Routes gRPC's own log lines (gpr_log) into vorn's log under the target "grpc": gRPC's ERROR
// lines at error level, INFO at info, DEBUG at debug, with the source file and line as fields.
void route_grpc_log();

}  // namespace vorn::proto
