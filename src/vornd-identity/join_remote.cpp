#include "vornd-identity/join_remote.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-ca/token.hpp"
#include "vorn-proto/node_ca.hpp"
#include "vorn-proto/redirect.hpp"
#include "vornd-identity/bootstrap_ca.hpp"
#include "vornd-identity/channels.hpp"
#include "vornd-identity/identity.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGetRoot = "GetRootCACertificate";

std::int32_t wire_availability(core::Availability availability) {
  return static_cast<std::int32_t>(availability) + 1;
}

// Invalid UTF-8 becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      len = 4;
    }
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

struct Issued {
  core::Id node_id;
  core::NodeRole role = core::NodeRole::Worker;
};

// One attempt at one address: the assignment, or the leader address of a redirect.
struct IssueOutcome {
  std::optional<Issued> issued;
  std::optional<std::string> redirect;
};

asio::awaitable<IssueOutcome> issue(const std::string& addr, const std::string& bundle,
                                    const std::string& csr_pem, const std::string& token,
                                    core::Availability availability) {
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = pinned_tls_channel(addr, bundle);
  } catch (const ChannelError& e) {
    throw IdentityError::rpc(kIssue, addr, e.message());
  }
  proto::v1::NodeCaClient client(std::move(channel));
  proto::v1::IssueNodeCertificateRequest request;
  request.set_csr(csr_pem);
  request.set_token(token);
  request.set_availability(wire_availability(availability));
  auto answer = co_await client.issue_node_certificate(request);
  if (!answer) {
    if (auto leader = proto::leader_addr_from_status(answer.error())) {
      co_return IssueOutcome{std::nullopt, std::move(*leader)};
    }
    throw IdentityError::rpc(kIssue, addr, answer.error().to_string());
  }
  auto id = core::Id::parse(answer->message.node_id());
  if (!id) {
    throw IdentityError::rpc(
        kIssue, addr, fmt::format("the CA returned an unusable node id: {}", id.error().message()));
  }
  const std::int32_t role = answer->message.role();
  if (role != kWireRoleWorker && role != kWireRoleManager) {
    throw IdentityError::rpc(kIssue, addr, "the CA returned an unspecified role");
  }
  co_return IssueOutcome{
      Issued{*id, role == kWireRoleManager ? core::NodeRole::Manager : core::NodeRole::Worker},
      std::nullopt};
}

asio::awaitable<std::string> poll_certificate(const std::string& addr, const std::string& bundle,
                                              const core::Id& node_id) {
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = pinned_tls_channel(addr, bundle);
  } catch (const ChannelError& e) {
    throw IdentityError::rpc(kStatus, addr, e.message());
  }
  proto::v1::NodeCaClient client(std::move(channel));
  proto::v1::NodeCertificateStatusRequest request;
  request.set_node_id(node_id.str());
  const auto deadline = std::chrono::system_clock::now() + kIssuePollWindow;
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto answer = co_await client.node_certificate_status(request);
    if (!answer) throw IdentityError::rpc(kStatus, addr, answer.error().to_string());
    if (answer->message.status() == kStatusIssued && !answer->message.certificate().empty()) {
      co_return utf8_lossy(answer->message.certificate());
    }
    if (std::chrono::system_clock::now() >= deadline) {
      throw IdentityError::issue_timeout(
          addr, node_id.str(),
          Duration::from_seconds(static_cast<std::uint64_t>(kIssuePollWindow.count())));
    }
    asio::steady_timer pause(executor, kIssuePollPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

NodeRequest new_node_request() {
  try {
    ca::NodeKeyPair key = ca::NodeKeyPair::generate();
    std::string csr_pem = key.csr_pem();
    return NodeRequest{std::move(key), std::move(csr_pem)};
  } catch (const ca::CsrError& e) {
    throw IdentityError::csr(e);
  }
}

asio::awaitable<Joined> join_remote(std::string ca_addr, std::string join_token,
                                    core::Availability availability) {
  // The token.
  auto token = ca::JoinToken::parse(join_token);
  if (!token) throw IdentityError::token(token.error());
  // The root CA bundle, over TLS that checks nothing.
  std::string bundle;
  {
    std::shared_ptr<grpc::Channel> channel;
    try {
      channel = unverified_tls_channel(ca_addr);
    } catch (const ChannelError& e) {
      throw IdentityError::rpc(kGetRoot, ca_addr, e.message());
    }
    proto::v1::NodeCaClient client(std::move(channel));
    const proto::v1::GetRootCaCertificateRequest request;
    auto answer = co_await client.get_root_ca_certificate(request);
    if (!answer) throw IdentityError::rpc(kGetRoot, ca_addr, answer.error().to_string());
    if (answer->message.root_ca_bundle().empty()) {
      throw IdentityError::rpc(kGetRoot, ca_addr, "the manager returned an empty root CA bundle");
    }
    bundle = answer->message.root_ca_bundle();
  }
  // Pinned by the token's digest; from here on only this root is trusted.
  if (auto checked = token->verify_ca_bundle(bundle); !checked) {
    throw IdentityError::token(checked.error());
  }
  auto anchors = ca::root_store(bundle);
  if (!anchors) throw IdentityError::tls(anchors.error());
  VORN_INFO(kIdentityTarget)
      .field("ca_addr", ca_addr)
      .field("bundle_len", static_cast<std::uint64_t>(bundle.size()))
      .message("cluster root CA fetched and pinned by the join token digest");
  // The key and the request.
  const NodeRequest node_request = new_node_request();
  const ca::NodeKeyPair* key = &node_request.key;
  const std::string& csr_pem = node_request.csr_pem;
  // Issue, following at most one redirect.
  std::string current = ca_addr;
  int redirects = 0;
  Issued issued;
  while (true) {
    IssueOutcome outcome = co_await issue(current, bundle, csr_pem, join_token, availability);
    if (outcome.issued) {
      issued = *outcome.issued;
      break;
    }
    const std::string next = ca_endpoint_of(*outcome.redirect);
    ++redirects;
    if (redirects >= 2 || next == current) throw IdentityError::join_redirect_loop(current, next);
    VORN_INFO(kIdentityTarget)
        .field("from", current)
        .field("to", next)
        .field("leader_raft_addr", *outcome.redirect)
        .message(
            "the manager we asked is not the raft leader; following its redirect to the leader's "
            "NodeCA");
    current = next;
  }
  // The signed certificate, from the manager that accepted the request.
  const std::string cert = co_await poll_certificate(current, bundle, issued.node_id);
  // Checked against the pinned root, the assignment and the key.
  try {
    (void)ca::verify_issued_cert(cert, issued.node_id, issued.role, *anchors);
    ca::certificate_matches_key(cert, *key);
  } catch (const ca::CsrError& e) {
    throw IdentityError::csr(e);
  }
  Joined joined;
  joined.identity.cert_pem = cert;
  joined.identity.key_pem = key->key_pem();
  joined.identity.ca_pem = utf8_lossy(bundle);
  joined.node_id = issued.node_id;
  joined.role = issued.role;
  VORN_INFO(kIdentityTarget)
      .field("node_id", issued.node_id.str())
      .field("role", std::string(ca::role_word(issued.role)))
      .field("ca_addr", current)
      .message("node certificate issued by the cluster CA");
  co_return joined;
}

}  // namespace vorn::daemon
