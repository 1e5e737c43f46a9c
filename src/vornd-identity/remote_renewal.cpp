#include "vornd-identity/remote_renewal.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-ca/renewal.hpp"
#include "vorn-proto/node_ca.hpp"
#include "vorn-proto/redirect.hpp"
#include "vornd-identity/channels.hpp"
#include "vornd-identity/identity.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-identity/join_remote.hpp"
#include "vornd-identity/renewal.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct Assigned {
  std::string target;
  core::Id node_id;
  core::NodeRole role = core::NodeRole::Worker;
};

asio::awaitable<Assigned> issue_renewal(const MtlsChannels& channels,
                                        const std::vector<std::string>& managers,
                                        const std::string& csr_pem) {
  std::optional<IdentityError> last;
  for (const auto& entry : managers) {
    std::string target = entry;
    for (int call = 0; call < 2; ++call) {
      std::optional<IdentityError> failed;
      std::optional<std::string> redirect;
      std::optional<Assigned> assigned;
      try {
        proto::v1::NodeCaClient client(channels.channel(target));
        proto::v1::IssueNodeCertificateRequest request;
        request.set_csr(csr_pem);
        request.set_token("");
        request.set_availability(0);
        auto answer = co_await client.issue_node_certificate(request);
        if (!answer) {
          redirect = proto::leader_addr_from_status(answer.error());
          if (!redirect) failed = IdentityError::rpc(kIssue, target, answer.error().to_string());
        } else {
          auto id = core::Id::parse(answer->message.node_id());
          const std::int32_t role = answer->message.role();
          if (!id) {
            failed = IdentityError::rpc(
                kIssue, target,
                fmt::format("the CA returned an unusable node id: {}", id.error().message()));
          } else if (role != kWireRoleWorker && role != kWireRoleManager) {
            failed = IdentityError::rpc(kIssue, target, "the CA returned an unspecified role");
          } else {
            assigned = Assigned{
                target, *id,
                role == kWireRoleManager ? core::NodeRole::Manager : core::NodeRole::Worker};
          }
        }
      } catch (const ChannelError& e) {
        failed = IdentityError::rpc(kIssue, target, e.message());
      }
      if (assigned) co_return std::move(*assigned);
      if (failed) {
        VORN_WARN(kIdentityTarget)
            .field("manager", target)
            .field("error", failed->message())
            .message("renewal attempt failed");
        last = std::move(*failed);
        break;
      }
      VORN_DEBUG(kIdentityTarget)
          .field("from", target)
          .field("to", *redirect)
          .message("renewal redirected to the leader");
      target = *redirect;
    }
  }
  if (last) throw std::move(*last);
  throw IdentityError::rpc(kIssue, managers.front(), "every manager redirected without answering");
}

asio::awaitable<std::string> poll_certificate_mtls(const MtlsChannels& channels,
                                                   const Assigned& assigned) {
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = channels.channel(assigned.target);
  } catch (const ChannelError& e) {
    throw IdentityError::rpc(kStatus, assigned.target, e.message());
  }
  proto::v1::NodeCaClient client(std::move(channel));
  proto::v1::NodeCertificateStatusRequest request;
  request.set_node_id(assigned.node_id.str());
  const auto deadline = std::chrono::system_clock::now() + kIssuePollWindow;
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto answer = co_await client.node_certificate_status(request);
    if (!answer) throw IdentityError::rpc(kStatus, assigned.target, answer.error().to_string());
    if (answer->message.status() == kStatusIssued && !answer->message.certificate().empty()) {
      co_return answer->message.certificate();
    }
    if (std::chrono::system_clock::now() >= deadline) {
      throw IdentityError::issue_timeout(
          assigned.target, assigned.node_id.str(),
          Duration::from_seconds(static_cast<std::uint64_t>(kIssuePollWindow.count())));
    }
    asio::steady_timer pause(executor, kIssuePollPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<ca::PeerIdentity> renew_remote(fs::path state_dir,
                                               std::vector<std::string> managers,
                                               std::shared_ptr<ca::LiveIdentity> live) {
  std::erase_if(managers, [](const std::string& m) { return m.empty(); });
  if (managers.empty()) {
    throw IdentityError::rpc(kIssue, "(none)", "no manager address to renew against");
  }
  std::optional<MtlsChannels> channels;
  try {
    channels.emplace(MtlsChannels::create(live));
  } catch (const ChannelError& e) {
    throw IdentityError::rpc(kIssue, "mtls", e.message());
  }
  const NodeRequest node_request = new_node_request();
  const ca::NodeKeyPair* key = &node_request.key;
  const std::string& csr_pem = node_request.csr_pem;
  const Assigned assigned = co_await issue_renewal(*channels, managers, csr_pem);
  const std::string cert = co_await poll_certificate_mtls(*channels, assigned);
  const ca::NodeIdentity current = live->identity();
  auto anchors = ca::root_store(current.ca_pem);
  if (!anchors) throw IdentityError::tls(anchors.error());
  try {
    (void)ca::verify_issued_cert(cert, assigned.node_id, assigned.role, *anchors);
    ca::certificate_matches_key(cert, *key);
  } catch (const ca::CsrError& e) {
    throw IdentityError::csr(e);
  }
  ca::NodeIdentity renewed{key->key_pem(), cert, current.ca_pem};
  // The save and the swap under one hold of the files lock.
  ca::PeerIdentity subject;
  {
    const std::lock_guard files(identity::files_lock());
    identity::save(state_dir, renewed);
    subject = identity::subject(renewed.cert_pem);
    try {
      (void)live->swap(renewed);
    } catch (const ca::TlsError& e) {
      throw IdentityError::tls(e);
    }
  }
  VORN_INFO(kIdentityTarget)
      .field("node_id", subject.node_id.str())
      .field("role", std::string(ca::role_word(subject.role)))
      .field("ca", assigned.target)
      .message("node certificate renewed by a manager's NodeCA and swapped live");
  co_return subject;
}

void renewal_failure_hint(const Error& error, bool session_up) {
  if (session_up) return;
  const std::string text = error.message();
  bool matches = false;
  for (std::string_view word :
       {"certificate", "Certificate", "handshake", "Handshake", "UnknownIssuer", "tls"}) {
    if (text.find(word) != std::string::npos) matches = true;
  }
  if (!matches) return;
  VORN_ERROR(kIdentityTarget)
      .message(
          "the cluster refuses this node's TLS certificate and its dispatcher session is down. If "
          "the cluster's root CA was rotated while this node was offline, its certificate chains "
          "to a root the cluster no longer trusts and cannot be renewed. The way back in is a "
          "rejoin: run 'vorn swarm leave --force' on this node, then 'vorn swarm join' with a "
          "fresh token from 'vorn swarm join-token worker' on a manager.");
}

namespace {

// False when cancelled.
asio::awaitable<bool> pause(std::chrono::nanoseconds delay, const CancellationToken& token) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  try {
    co_await with_cancellation(token, timer.async_wait(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return true;
}

enum class Woken { Cancelled, Timer, Changed, Closed };

asio::awaitable<Woken> wait_timer_or_change(dispatcher::AgentStateReceiver& state,
                                            std::chrono::nanoseconds delay,
                                            const CancellationToken& token) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  if (token.is_cancelled()) co_return Woken::Cancelled;
  asio::steady_timer timer(executor, delay);
  auto result =
      co_await (token.cancelled() || timer.async_wait(asio::use_awaitable) || state.changed());
  if (result.index() == 0) co_return Woken::Cancelled;
  if (result.index() == 1) co_return Woken::Timer;
  co_return std::get<2>(result) ? Woken::Changed : Woken::Closed;
}

asio::awaitable<void> remote_renewal_loop(fs::path state_dir,
                                          std::shared_ptr<ca::LiveIdentity> live,
                                          dispatcher::AgentStateReceiver state,
                                          CancellationToken token) {
  RenewalSchedule schedule;
  std::optional<std::vector<std::uint8_t>> last_rotation;
  while (true) {
    // This pass's view of the session.
    const dispatcher::AgentState now = state.borrow_and_update();
    const std::vector<std::string> managers = dispatcher::manager_addresses(now);
    const bool marked = now.node && now.node->certificate_status == core::CertificateStatus::Rotate;
    const bool session_up = now.session_id.has_value();
    // The trust bundle.
    if (now.root_ca_bundle) {
      const std::string bundle(now.root_ca_bundle->begin(), now.root_ca_bundle->end());
      try {
        const TrustSync sync = sync_trust_bundle(state_dir, *live, bundle);
        if (sync.changed) {
          VORN_INFO(kIdentityTarget)
              .field("bundle_len", static_cast<std::uint64_t>(sync.bundle_len))
              .message("cluster trust bundle changed; persisted and swapped live");
        }
      } catch (const Error& e) {
        VORN_WARN(kIdentityTarget)
            .field("error", e.message())
            .message("cannot apply the cluster's new trust bundle; keeping the previous anchors");
      }
    }
    // A re-issue for a root rotation.
    if (marked && now.root_ca_bundle && last_rotation != now.root_ca_bundle) {
      VORN_INFO(kIdentityTarget)
          .message(
              "certificate marked for re-issue (root CA rotation); renewing through a manager's "
              "NodeCA now");
      std::optional<IdentityError> failed;
      try {
        const ca::PeerIdentity subject = co_await renew_remote(state_dir, managers, live);
        schedule.renewed();
        last_rotation = now.root_ca_bundle;
        VORN_INFO(kIdentityTarget)
            .field("node_id", subject.node_id.str())
            .field("role", std::string(ca::role_word(subject.role)))
            .message("node certificate re-issued for the root rotation and swapped live");
      } catch (const IdentityError& e) {
        failed = e;
      }
      if (!failed) {
        const Woken woken =
            co_await wait_timer_or_change(state, std::chrono::hours(24 * 365), token);
        if (woken == Woken::Cancelled || woken == Woken::Closed) co_return;
        continue;
      }
      const std::chrono::nanoseconds retry_in = schedule.failed();
      renewal_failure_hint(*failed, session_up);
      VORN_WARN(kIdentityTarget)
          .field("error", failed->message())
          .field("attempt", schedule.attempt())
          .message("rotation-triggered certificate renewal failed; will retry");
      if (!co_await pause(retry_in, token)) co_return;
      continue;
    }
    // Scheduling.
    const std::chrono::nanoseconds delay = schedule.delay_for(live->identity().cert_pem);
    const bool due = delay <= std::chrono::seconds(kRenewalWake);
    // Wait.
    const Woken woken = co_await wait_timer_or_change(
        state, std::min<std::chrono::nanoseconds>(delay, kRenewalWake), token);
    if (woken == Woken::Cancelled || woken == Woken::Closed) co_return;
    if (woken == Woken::Changed || !due) continue;
    // Renew.
    std::optional<IdentityError> failed;
    try {
      const ca::PeerIdentity subject = co_await renew_remote(state_dir, managers, live);
      schedule.renewed();
      VORN_INFO(kIdentityTarget)
          .field("node_id", subject.node_id.str())
          .field("role", std::string(ca::role_word(subject.role)))
          .message("node certificate renewed and live TLS configuration swapped");
    } catch (const IdentityError& e) {
      failed = e;
    }
    if (!failed) continue;
    const std::chrono::nanoseconds retry_in = schedule.failed();
    renewal_failure_hint(*failed, session_up);
    VORN_WARN(kIdentityTarget)
        .field("error", failed->message())
        .field("attempt", schedule.attempt())
        .message("certificate renewal failed; will retry");
    if (!co_await pause(retry_in, token)) co_return;
  }
}

}  // namespace

JoinHandle<void> spawn_remote_renewal(asio::any_io_executor executor, fs::path state_dir,
                                      std::shared_ptr<ca::LiveIdentity> live,
                                      dispatcher::AgentStateReceiver state,
                                      CancellationToken token) {
  return spawn<void>(executor, remote_renewal_loop(std::move(state_dir), std::move(live),
                                                   std::move(state), std::move(token)));
}

}  // namespace vorn::daemon
