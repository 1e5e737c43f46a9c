// The service vorn.internal.v1.NodeCA: the cluster's root certificate, certificate requests and
// polling for the issued certificate.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "vorn-proto/client.hpp"
#include "vorn-proto/proto/node_ca.pb.h"
#include "vorn-proto/server.hpp"

namespace vorn::proto::v1 {

using ::vorn::internal::v1::GetRootCaCertificateRequest;
using ::vorn::internal::v1::GetRootCaCertificateResponse;
using ::vorn::internal::v1::IssueNodeCertificateRequest;
using ::vorn::internal::v1::IssueNodeCertificateResponse;
using ::vorn::internal::v1::NodeCertificateStatusRequest;
using ::vorn::internal::v1::NodeCertificateStatusResponse;

// Every NodeCA request carries this deadline as its gRPC timeout.
inline constexpr std::chrono::seconds kNodeCaTimeout{10};

// The operations of the NodeCA service (implemented by the node CA's NodeCaService).
class NodeCa {
 public:
  virtual ~NodeCa() = default;
  virtual boost::asio::awaitable<Reply<GetRootCaCertificateResponse>> get_root_ca_certificate(
      Request<GetRootCaCertificateRequest> request) = 0;
  virtual boost::asio::awaitable<Reply<IssueNodeCertificateResponse>> issue_node_certificate(
      Request<IssueNodeCertificateRequest> request) = 0;
  virtual boost::asio::awaitable<Reply<NodeCertificateStatusResponse>> node_certificate_status(
      Request<NodeCertificateStatusRequest> request) = 0;
};

class NodeCaServer final : public GeneratedServer<NodeCaServer, NodeCa> {
 public:
  static constexpr std::string_view kServiceName = "vorn.internal.v1.NodeCA";
  using GeneratedServer::GeneratedServer;
  std::string_view service_name() const override { return kServiceName; }
  std::vector<detail::Method> methods() const override;
};

// The client of the NodeCA service. Unlike the other clients it sets neither size limit:
// replies are decoded up to the default of 4 MiB and requests are encoded without a limit.
class NodeCaClient : public ServiceClient<NodeCaClient> {
 public:
  explicit NodeCaClient(std::shared_ptr<grpc::Channel> channel)
      : ServiceClient(std::move(channel), NodeCaServer::kServiceName, ClientLimits{}) {}

  boost::asio::awaitable<Result<Response<GetRootCaCertificateResponse>>> get_root_ca_certificate(
      const GetRootCaCertificateRequest& request,
      CallOptions options = CallOptions::with_timeout(kNodeCaTimeout));
  boost::asio::awaitable<Result<Response<IssueNodeCertificateResponse>>> issue_node_certificate(
      const IssueNodeCertificateRequest& request,
      CallOptions options = CallOptions::with_timeout(kNodeCaTimeout));
  boost::asio::awaitable<Result<Response<NodeCertificateStatusResponse>>> node_certificate_status(
      const NodeCertificateStatusRequest& request,
      CallOptions options = CallOptions::with_timeout(kNodeCaTimeout));
};

}  // namespace vorn::proto::v1
