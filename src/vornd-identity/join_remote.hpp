// Obtaining this node's identity from a cluster it is asked to join: the root CA bundle fetched
// over TLS that checks nothing and accepted only when its digest matches the join token; then the
// certificate request and the token, sent only over TLS pinned to that root for the name
// "vorn-ca" (following one redirect to the leader's NodeCA); then the poll for the signed
// certificate, checked against the pinned root, the assigned id and role and the new key.
// Nothing is written to disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"

namespace vorn::daemon {

// The NodeCA calls a node makes for its certificate, as their errors name them.
inline constexpr std::string_view kIssue = "IssueNodeCertificate";
inline constexpr std::string_view kStatus = "NodeCertificateStatus";

inline constexpr std::chrono::seconds kIssuePollWindow{30};
inline constexpr std::chrono::milliseconds kIssuePollPause{200};

struct Joined {
  ca::NodeIdentity identity;
  core::Id node_id;
  core::NodeRole role = core::NodeRole::Worker;
};

// A fresh node key and its certificate request. Throws IdentityError (Csr).
struct NodeRequest {
  ca::NodeKeyPair key;
  std::string csr_pem;
};
NodeRequest new_node_request();

// Throws IdentityError.
boost::asio::awaitable<Joined> join_remote(std::string ca_addr, std::string join_token,
                                           core::Availability availability);

}  // namespace vorn::daemon
