/*
 * Validates a server name, then packages it with a live identity into a configuration that
 * produces gRPC credentials and channels. gRPC's built-in server certificate check is switched
 * off, so the verifier class here decides each handshake: it parses the peer's PEM chain, verifies
 * it against the anchors held at that moment, then compares cluster ids. The client's own key and
 * certificate are instead copied when credentials are made and stay fixed for that channel.
 * Verifiers made from one configuration share a timestamp that limits how often refusals are
 * logged.
 */
#include "vorn-ca/live_client.hpp"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/ossl.hpp"

namespace vorn::ca {

namespace {

constexpr std::string_view kRotationAdvice =
    "whichever node missed the rotation must rejoin: 'vorn swarm leave --force' there, then 'vorn "
    "swarm join' with a token freshly printed by 'vorn swarm join-token worker|manager' on any "
    "manager";

// Empty when `name` is a DNS name or an IP address text, else the reason.
std::string server_name_problem(std::string_view name) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes hold
  // an IPv6 address, the larger of the two; the parsed bytes are discarded.
  const std::string text(name);
  unsigned char buffer[16];
  // Addresses are tried first because the label rules below would refuse "::1" for its colons.
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
      inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    return {};
  }
  if (name.empty() || name.size() > 253) return "invalid dns name";
  std::size_t start = 0;
  // The bound is inclusive so that the empty label after a final dot is still visited. For "a."
  // the first pass takes "a" and sets start to 2, the size; the second sees an empty label at the
  // end and lets it through. "a..b" has its empty label before the end and is refused, as is ".a",
  // whose empty label starts at 0.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      // A single trailing dot is allowed.
      if (!(label.empty() && end == name.size() && start > 0)) return "invalid dns name";
    }
    for (const char c : label) {
      // Underscore is accepted besides letters, digits and hyphen. Spaces and non-ASCII bytes are
      // refused.
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return "invalid dns name";
    }
    start = end + 1;
  }
  return {};
}

std::uint64_t unix_seconds(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A wall clock before 1970 gives 0, since the cast to unsigned would turn a negative count into
  // a huge one.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Checks the server's chain against the live anchors, the pinned name and this node's cluster.
class LivePinnedServerVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  LivePinnedServerVerifier(std::shared_ptr<LiveIdentity> live, std::string expected,
                           std::shared_ptr<Clock> clock,
                           std::shared_ptr<std::atomic<std::uint64_t>> last_diagnosis)
      : live_(std::move(live)),
        expected_(std::move(expected)),
        clock_(std::move(clock)),
        last_diagnosis_(std::move(last_diagnosis)) {}

  // Decides synchronously: the verdict goes into `sync_status` and the callback is never called.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/, grpc::Status* sync_status) override {
    const grpc::string_ref chain = request->peer_cert_full_chain();
    *sync_status = check(std::string_view(chain.data(), chain.size()));
    // True tells gRPC that the check has finished, not that it passed; a refusal also returns
    // true, with a non-OK status.
    return true;
  }

  // Nothing to cancel, because no check is still pending once Verify has returned.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest* /*request*/) override {}

 private:
  // Returns OK only if the chain parses, verifies for the pinned name and carries this node's
  // cluster id. Each refusal becomes UNAUTHENTICATED with its reason as text.
  grpc::Status check(std::string_view chain_pem) const {
    auto ders = certificates(chain_pem);
    if (!ders) return {grpc::StatusCode::UNAUTHENTICATED, ders.error().message()};
    std::vector<std::shared_ptr<X509>> chain;
    for (const std::string& der : *ders) {
      ossl::X509Ptr cert = ossl::from_der(der);
      if (!cert) return {grpc::StatusCode::UNAUTHENTICATED, parser_error_text()};
      // Hands the certificate from its unique owner to a shared one, the form
      // `ChainVerifier::verify` takes for intermediates.
      chain.emplace_back(cert.release(), X509_free);
    }
    // The first certificate is taken as the leaf and the rest as intermediates, so `certificates`
    // must yield at least one whenever it succeeds.
    const std::vector<std::shared_ptr<X509>> intermediates(chain.begin() + 1, chain.end());
    // Fetched per handshake rather than kept as a member, so a swap takes effect on the next
    // check. The shared pointer keeps this verifier alive if a swap replaces it meanwhile.
    const auto verifier = live_->server_verifier();
    const std::optional<VerifyFailure> failure =
        verifier->verify(chain.front().get(), intermediates, true, expected_,
                         Timestamp::from_system_clock(clock_->wall_now()));
    if (failure) {
      // Only trust and signature failures lead to the logged advice; other refusals are reported
      // through the returned status alone.
      if (failure->untrusted_or_bad_signature()) diagnose(ders->front());
      return {grpc::StatusCode::UNAUTHENTICATED,
              fmt::format("the server's certificate was refused: {}", failure->text)};
    }
    // A chain that verifies may still name another cluster, so the ids are compared as well. If
    // either certificate cannot be read as an identity the peer is refused, and "unknown" stands
    // in for its cluster.
    const auto ours = PeerIdentity::from_pem(live_->identity().cert_pem);
    const auto peer = PeerIdentity::from_certificate(ders->front());
    if (!ours || !peer || ours->cluster_id != peer->cluster_id) {
      return {
          grpc::StatusCode::UNAUTHENTICATED,
          fmt::format("the server's certificate names cluster {}, this node belongs to {}",
                      peer ? peer->cluster_id : "unknown", ours ? ours->cluster_id : "unknown")};
    }
    return grpc::Status::OK;
  }

  // Logs why the peer was refused, at most once per interval.
  void diagnose(const std::string& peer_der) const {
    const std::uint64_t now = unix_seconds(*clock_);
    const std::uint64_t last = last_diagnosis_->load(std::memory_order_relaxed);
    // Zero means nothing has been logged yet. With last = 1000, a refusal at 1059 stays silent and
    // one at 1060 logs. If the clock steps back to 900, `last <= now` fails and the refusal is
    // logged; without that test the unsigned subtraction would wrap.
    if (last != 0 && last <= now && now - last < kDiagnosisIntervalSecs) return;
    last_diagnosis_->store(now, std::memory_order_relaxed);
    const auto ours = PeerIdentity::from_pem(live_->identity().cert_pem);
    const auto peer = PeerIdentity::from_certificate(peer_der);
    const std::string peer_node = peer ? peer->node_id.str() : "unknown";
    // Picks the advice: differing cluster ids call for rejoining the right swarm. Equal or
    // unreadable ids fall through to the root rotation message.
    if (ours && peer && ours->cluster_id != peer->cluster_id) {
      VORN_WARN(kLiveTarget)
          .field("peer_node_id", peer_node)
          .field("peer_cluster_id", peer->cluster_id)
          .field("cluster_id", ours->cluster_id)
          .message(
              "refused an outbound internal TLS connection: the peer presented a certificate for "
              "a different cluster. These two nodes are not members of the same swarm; one of "
              "them left it or re-initialized itself. Join it back with 'vorn swarm join' and a "
              "token from a manager of the cluster it belongs in");
      return;
    }
    VORN_WARN(kLiveTarget)
        .field("peer_node_id", peer_node)
        .field("cluster_id", ours ? ours->cluster_id : std::string("unknown"))
        .message(
            "refused an outbound internal TLS connection: the peer's certificate does not verify "
            "against this node's trust anchors, and the peer will reject this node's certificate "
            "for the same reason. That is what a root CA rotation ('vorn ca rotate') leaves behind "
            "when a node was offline across it: {}",
            kRotationAdvice);
  }

  std::shared_ptr<LiveIdentity> live_;
  std::string expected_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_diagnosis_;
};

}  // namespace

// The timestamp is allocated once here and held by shared pointer, so copies of the configuration
// keep one common log limit.
LiveClientConfig::LiveClientConfig(std::shared_ptr<LiveIdentity> live, std::string expected,
                                   std::shared_ptr<Clock> clock)
    : live_(std::move(live)),
      expected_(std::move(expected)),
      clock_(std::move(clock)),
      last_diagnosis_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::shared_ptr<grpc::ChannelCredentials> LiveClientConfig::credentials() const {
  // One copy supplies both key and certificate, so a concurrent swap cannot pair the key of one
  // identity with the certificate of another.
  const NodeIdentity identity = live_->identity();
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      std::vector<grpc::experimental::IdentityKeyCertPair>{{identity.key_pem, identity.cert_pem}});
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(std::move(provider));
  options.watch_identity_key_cert_pairs();
  // gRPC's own chain and host checks are off, which leaves LivePinnedServerVerifier as the sole
  // judge of the server. Removing the verifier below would leave the server's certificate
  // unchecked.
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<LivePinnedServerVerifier>(
          live_, expected_, clock_, last_diagnosis_));
  return grpc::experimental::TlsCredentials(options);
}

void LiveClientConfig::apply_channel_arguments(grpc::ChannelArguments& args) const {
  args.SetSslTargetNameOverride(expected_);
  // Keeps the channel's connections out of gRPC's process-wide pool, so they are not shared with
  // other channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC also uses this minimum as the time it allows a connection attempt, hence the connect
  // timeout as its value.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(kConnectTimeout.count()));
  // gRPC's own reconnect back-off grows to two minutes: a peer cut off for a minute would be
  // dialled again only tens of seconds after it came back. Bounded, it is used again within a
  // few seconds.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              static_cast<int>(kInitialReconnectBackoff.count()));
  // With gRPC's growth factor of 1.6 the delays run 500, 800, 1280 and then 2000 ms, before
  // jitter.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  // A connection whose packets are dropped looks open until TCP gives up, and TCP's own
  // retransmissions back off to a minute: pings that go unanswered close it, and the next call
  // dials afresh. Idle connections (a forwarding channel between writes) are pinged too.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(kKeepaliveTime.count()));
  // A ping after 2000 ms of silence plus 3000 ms of waiting closes a dead connection after about
  // five seconds.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kKeepaliveTimeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts the limit on pings sent without data; otherwise gRPC would hold back pings on an
  // idle connection after a few.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

std::shared_ptr<grpc::Channel> LiveClientConfig::create_channel(const std::string& target) const {
  grpc::ChannelArguments args;
  apply_channel_arguments(args);
  return grpc::CreateCustomChannel(target, credentials(), args);
}

LiveClientConfig live_client_config(std::shared_ptr<LiveIdentity> live,
                                    std::string_view server_name, std::shared_ptr<Clock> clock) {
  // The name is checked before anything is built, so a bad one throws here instead of failing at
  // every handshake.
  if (const std::string problem = server_name_problem(server_name); !problem.empty()) {
    throw TlsError::server_name(server_name, problem);
  }
  LiveClientConfig config(std::move(live), std::string(server_name), std::move(clock));
  VORN_DEBUG(kLiveTarget)
      .field("server_name", std::string(server_name))
      .message("built live mTLS client configuration");
  return config;
}

}  // namespace vorn::ca
