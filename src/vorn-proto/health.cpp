/*
 * Keeps a mutex-guarded table of serving statuses and answers health checks from it. Setters write
 * an entry and log it; HealthService::check reads it back through a shared pointer to the const
 * registry and turns a missing entry into NOT_FOUND. The client half calls the same RPC names that
 * the server table registers.
 */
#include "vorn-proto/health.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-proto/grpc_log.hpp"
#include "vorn-proto/server_adapters.hpp"

namespace vorn::proto::health {
// Takes an int because a protobuf enum field can hold a number without an enumerator. The views
// point at string literals and stay valid for the whole program.
std::string_view serving_status_name(int status) {
  switch (status) {
    case HealthCheckResponse::SERVING:
      return "Serving";
    case HealthCheckResponse::NOT_SERVING:
      return "NotServing";
    case HealthCheckResponse::SERVICE_UNKNOWN:
      return "ServiceUnknown";
    default:
      return "Unknown";
  }
}

std::vector<detail::Method> HealthServer::methods() const {
  return {
      detail::unary_method("Check", implementation_, &Health::check),
      detail::server_streaming_method("Watch", implementation_, &Health::watch),
  };
}

void HealthRegistry::set_serving(const std::string& service) {
  set(service, HealthCheckResponse::SERVING);
}

void HealthRegistry::set_not_serving(const std::string& service) {
  set(service, HealthCheckResponse::NOT_SERVING);
}

void HealthRegistry::set(const std::string& service, ServingStatus status) {
  {
    // The lock covers only the map write, so logging never holds up a reader. Two concurrent
    // setters may therefore log in another order than they stored. The old value is not compared,
    // so setting the same status again logs again.
    std::lock_guard lock(mu_);
    entries_[service] = status;
  }
  VORN_INFO(kHealthLogTarget)
      .field("service", service)
      .field("status", serving_status_name(status))
      .message("health status changed");
}

std::optional<ServingStatus> HealthRegistry::status(const std::string& service) const {
  std::lock_guard lock(mu_);
  // find() leaves the map as it is, whereas operator[] would add an entry for each unknown name
  // and is not available in a const method.
  auto it = entries_.find(service);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

boost::asio::awaitable<Reply<HealthCheckResponse>> HealthService::check(
    Request<HealthCheckRequest> request) {
  // The reference stays valid because `request` is taken by value and lives in the coroutine
  // frame.
  const std::string& name = request.message.service();
  // A copy made under the registry's lock; a later change does not alter this reply.
  auto status = registry_->status(name);
  if (!status) {
    co_return failure(StatusCode::kNotFound,
                      fmt::format("no health status is published for \"{}\"; this manager "
                                  "reports \"\", \"raft\" and \"control\"",
                                  name));
  }
  HealthCheckResponse response;
  response.set_status(*status);
  co_return Response<HealthCheckResponse>{std::move(response), {}};
}

boost::asio::awaitable<StreamReply<HealthCheckResponse>> HealthService::watch(
    Request<HealthCheckRequest>) {
  co_return failure(StatusCode::kUnimplemented,
                    "Health.Watch is not served by this manager; poll Health.Check instead");
}

boost::asio::awaitable<Result<Response<HealthCheckResponse>>> HealthClient::check(
    const HealthCheckRequest& request, CallOptions options) {
  return unary<HealthCheckResponse>("Check", request, std::move(options));
}

boost::asio::awaitable<Result<ClientStream<HealthCheckResponse>>> HealthClient::watch(
    const HealthCheckRequest& request, CallOptions options) {
  auto channel = channel_;
  auto method_path = path("Watch");
  co_return co_await call_server_streaming<HealthCheckResponse>(
      std::move(channel), std::move(method_path), request, limits_, std::move(options));
}

}  // namespace vorn::proto::health
