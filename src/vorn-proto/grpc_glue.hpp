// Conversions between vorn-proto's values and gRPC's types. Internal to vorn-proto's .cpp files
// and to code that talks to gRPC directly (channel and server set-up).
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <string_view>

#include "vorn-proto/status.hpp"

namespace vorn::proto {

inline grpc::Status to_grpc_status(const Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

inline grpc::ByteBuffer to_byte_buffer(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace vorn::proto
