#include "vorn-proto/node_ca.hpp"

#include <fmt/format.h>

#include "vorn-proto/server_adapters.hpp"

namespace vorn::proto::v1 {
namespace {

std::string path(std::string_view method) {
  return fmt::format("/{}/{}", NodeCaServer::kServiceName, method);
}

}  // namespace

std::vector<detail::Method> NodeCaServer::methods() const {
  return {
      detail::unary_method("GetRootCACertificate", implementation_,
                           &NodeCa::get_root_ca_certificate),
      detail::unary_method("IssueNodeCertificate", implementation_,
                           &NodeCa::issue_node_certificate),
      detail::unary_method("NodeCertificateStatus", implementation_,
                           &NodeCa::node_certificate_status),
  };
}

boost::asio::awaitable<Result<Response<GetRootCaCertificateResponse>>>
NodeCaClient::get_root_ca_certificate(const GetRootCaCertificateRequest& request,
                                      CallOptions options) {
  auto channel = channel_;
  auto method_path = path("GetRootCACertificate");
  co_return co_await call_unary<GetRootCaCertificateResponse>(
      std::move(channel), std::move(method_path), request, limits_, std::move(options));
}

boost::asio::awaitable<Result<Response<IssueNodeCertificateResponse>>>
NodeCaClient::issue_node_certificate(const IssueNodeCertificateRequest& request,
                                     CallOptions options) {
  auto channel = channel_;
  auto method_path = path("IssueNodeCertificate");
  co_return co_await call_unary<IssueNodeCertificateResponse>(
      std::move(channel), std::move(method_path), request, limits_, std::move(options));
}

boost::asio::awaitable<Result<Response<NodeCertificateStatusResponse>>>
NodeCaClient::node_certificate_status(const NodeCertificateStatusRequest& request,
                                      CallOptions options) {
  auto channel = channel_;
  auto method_path = path("NodeCertificateStatus");
  co_return co_await call_unary<NodeCertificateStatusResponse>(
      std::move(channel), std::move(method_path), request, limits_, std::move(options));
}

}  // namespace vorn::proto::v1
