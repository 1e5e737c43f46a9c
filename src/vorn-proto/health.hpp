// The standard gRPC health service (grpc.health.v1.Health) as vorn serves and calls it, and the
// cluster server's health registry behind it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-proto/client.hpp"
#include "vorn-proto/proto/health.pb.h"
#include "vorn-proto/server.hpp"

namespace vorn::proto::health {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using ServingStatus = ::grpc::health::v1::HealthCheckResponse::ServingStatus;

// A leader probes a joining manager's "raft" service under this local timer.
inline constexpr std::chrono::seconds kHealthProbeTimer{5};

// "Unknown", "Serving", "NotServing", "ServiceUnknown"; any other number reads as "Unknown".
std::string_view serving_status_name(int status);

// The operations of the Health service.
class Health {
 public:
  virtual ~Health() = default;
  virtual boost::asio::awaitable<Reply<HealthCheckResponse>> check(
      Request<HealthCheckRequest> request) = 0;
  virtual boost::asio::awaitable<StreamReply<HealthCheckResponse>> watch(
      Request<HealthCheckRequest> request) = 0;
};

class HealthServer final : public GeneratedServer<HealthServer, Health> {
 public:
  static constexpr std::string_view kServiceName = "grpc.health.v1.Health";
  using GeneratedServer::GeneratedServer;
  std::string_view service_name() const override { return kServiceName; }
  std::vector<detail::Method> methods() const override;
};

// The serving status of each service of a server, by exact name. Entries in use: "" (the whole
// server), "raft", "control" and "dispatcher".
class HealthRegistry {
 public:
  void set_serving(const std::string& service);
  void set_not_serving(const std::string& service);
  // The entry's status, or nullopt for a name without entry.
  std::optional<ServingStatus> status(const std::string& service) const;

 private:
  void set(const std::string& service, ServingStatus status);

  mutable std::mutex mu_;
  std::map<std::string, ServingStatus> entries_;
};

// The Health implementation over a registry: `check` answers an entry's status or NOT_FOUND;
// `watch` is not served.
class HealthService final : public Health {
 public:
  explicit HealthService(std::shared_ptr<const HealthRegistry> registry)
      : registry_(std::move(registry)) {}
  boost::asio::awaitable<Reply<HealthCheckResponse>> check(
      Request<HealthCheckRequest> request) override;
  boost::asio::awaitable<StreamReply<HealthCheckResponse>> watch(
      Request<HealthCheckRequest> request) override;

 private:
  std::shared_ptr<const HealthRegistry> registry_;
};

// The client of the Health service; both limits at 4 MiB.
class HealthClient : public ServiceClient<HealthClient> {
 public:
  explicit HealthClient(std::shared_ptr<grpc::Channel> channel)
      : ServiceClient(std::move(channel), HealthServer::kServiceName, ClientLimits::both_4mib()) {}

  boost::asio::awaitable<Result<Response<HealthCheckResponse>>> check(
      const HealthCheckRequest& request,
      CallOptions options = CallOptions::with_timer(kHealthProbeTimer));
  boost::asio::awaitable<Result<ClientStream<HealthCheckResponse>>> watch(
      const HealthCheckRequest& request, CallOptions options = {});
};

}  // namespace vorn::proto::health
