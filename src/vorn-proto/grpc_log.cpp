#include "vorn-proto/grpc_log.hpp"

#include <grpc/support/log.h>

#include "vorn-base/log/log.hpp"

namespace vorn::proto {
namespace {

void grpc_log_function(gpr_log_func_args* args) {
  auto level = logging::Level::info;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = logging::Level::debug;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) level = logging::Level::error;
  VORN_LOG_EVENT(level, kGrpcLogTarget)
      .field("file", std::string_view(args->file != nullptr ? args->file : ""))
      .field("line", args->line)
      .message("{}", args->message != nullptr ? args->message : "");
}

}  // namespace

void route_grpc_log() {
  // gRPC still filters by its own verbosity first: GRPC_VERBOSITY, ERROR unless set.
  gpr_log_verbosity_init();
  gpr_set_log_function(grpc_log_function);
}

}  // namespace vorn::proto
