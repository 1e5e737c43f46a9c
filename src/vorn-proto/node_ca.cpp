/*
 * Maps the NodeCA operations to their RPC names on the server and sends the matching unary calls
 * from the client. Neither side keeps state of its own here: the table points into the shared
 * implementation, and each client method only picks the name and the reply type.
 */
#include "vorn-proto/node_ca.hpp"

#include "vorn-proto/server_adapters.hpp"

namespace vorn::proto::v1 {
// gRPC method names are case-sensitive: the wire name has "CA" where the C++ types have "Ca", so
// the string cannot be derived from the type name.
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
  // Not a coroutine: the awaitable of `unary` is handed straight to the caller.
  return unary<GetRootCaCertificateResponse>("GetRootCACertificate", request, std::move(options));
}

boost::asio::awaitable<Result<Response<IssueNodeCertificateResponse>>>
NodeCaClient::issue_node_certificate(const IssueNodeCertificateRequest& request,
                                     CallOptions options) {
  return unary<IssueNodeCertificateResponse>("IssueNodeCertificate", request, std::move(options));
}

boost::asio::awaitable<Result<Response<NodeCertificateStatusResponse>>>
NodeCaClient::node_certificate_status(const NodeCertificateStatusRequest& request,
                                      CallOptions options) {
  return unary<NodeCertificateStatusResponse>("NodeCertificateStatus", request, std::move(options));
}

}  // namespace vorn::proto::v1
