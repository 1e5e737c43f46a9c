/*
 * Signs node certificates with the cluster's root CA and hands them out in two steps.
 * issue_node_certificate admits the caller by join token or by its present certificate, checks the
 * signing request, makes sure a node object exists, signs, and puts the result in the IssuedCache.
 * The node then polls node_certificate_status, and the first poll that finds the certificate also
 * records its issuer in the store. Errors from the CA library are wrapped as IdentityError and
 * become gRPC statuses in the service methods.
 */
#include "vornd-identity/identity.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-cluster/transport/authorizer.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::daemon {

namespace {

using proto::StatusCode;

// This text and the next are sent as UNAVAILABLE, because a caller can expect the same request to
// work later. The missing root further down is FAILED_PRECONDITION instead.
constexpr std::string_view kStarting = "this manager's cluster store is still starting up";
constexpr std::string_view kNoCluster = "this manager has no Cluster object yet; retry in a moment";
constexpr std::string_view kNotLeader =
    "this manager is not the raft leader; certificates are signed by the leader. Retry against "
    "the manager in the vorn-leader-addr metadata";
constexpr std::string_view kNoRootIssue =
    "this cluster has no root CA on its Cluster object; the leader has not finished initializing "
    "the embedded CA";
constexpr std::string_view kNoRootFetch = "this cluster has no root CA on its Cluster object";
constexpr std::string_view kNoRole =
    "the presented join token does not match this cluster's worker or manager token; it may have "
    "been rotated";
constexpr std::string_view kNoCredential =
    "IssueNodeCertificate needs either a join token or a connection presenting a valid cluster "
    "certificate (renewal)";

// PEM is plain ASCII, so well-formed input passes through unchanged. Other bytes are made valid
// UTF-8 and left for the PEM parser to refuse.
std::string lossy(const std::vector<std::uint8_t>& bytes) {
  return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The template keeps the error's concrete type, so the stored exception can be rethrown and caught
// as that type.
template <class E>
std::exception_ptr cause_of(const E& error) {
  return std::make_exception_ptr(error);
}

// The caller's identity: the one the authorization step attached, else the leaf of the
// connection's verified chain (a certificate that does not parse is no identity).
std::optional<ca::PeerIdentity> caller_of(const proto::Extensions& extensions) {
  // The attached identity wins over the certificate chain, which is consulted only when no
  // authorization step has run.
  if (const ca::PeerIdentity* identity = cluster::caller_identity(extensions)) return *identity;
  const ConnectionChain* chain = extensions.get<ConnectionChain>();
  if (chain == nullptr || chain->der.empty()) return std::nullopt;
  // The first certificate in a TLS chain is the peer's own; the ones behind it belong to issuers.
  auto identity = ca::PeerIdentity::from_certificate(chain->der.front());
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

// The refusal of a manager that is not the leader, naming the leader it knows.
proto::Status redirect_to_leader(const cluster::ManagerContext& context) {
  auto leader = context.store.leader_addr();
  // The address stays empty when no leader is known, as during an election. The status is then
  // built without one.
  std::optional<std::string_view> addr;
  if (leader) addr = *leader;
  return proto::leader_redirect_status(addr, std::string(kNotLeader));
}

// The cluster's signer, or why it has none.
proto::Result<ClusterSigner> signer_of(const core::Cluster& cluster) {
  // The two ways to have no signer get different codes. A root that is stored but cannot be loaded
  // is INTERNAL, while a root that is not there yet is FAILED_PRECONDITION.
  std::optional<ClusterSigner> signer;
  try {
    signer = signing_ca_of(cluster);
  } catch (const IdentityError& e) {
    return proto::failure(StatusCode::kInternal, e.message());
  }
  if (!signer) return proto::failure(StatusCode::kFailedPrecondition, std::string(kNoRootIssue));
  return std::move(*signer);
}

// The certificate signing request as DER: the CERTIFICATE REQUEST block of a PEM text, else the
// bytes as they came.
proto::Result<std::string> csr_der(const std::string& csr) {
  // DER starts with the byte 0x30 and PEM with dashes, so the first characters tell them apart.
  // Empty or damaged bytes also pass here and are left to check_node_csr.
  if (csr.size() < 5 || !csr.starts_with("-----")) return csr;
  auto block = ca::first_pem_block(csr, "CERTIFICATE REQUEST");
  if (!block) {
    return proto::failure(
        StatusCode::kInvalidArgument,
        fmt::format("unreadable PEM certificate signing request: {}", block.error()));
  }
  // The text parsed as PEM but holds other blocks only, for example a certificate sent by mistake.
  // The size in the message helps to tell that from an empty request.
  if (!*block) {
    return proto::failure(
        StatusCode::kInvalidArgument,
        fmt::format("the request carries {} bytes of PEM but no CERTIFICATE REQUEST block",
                    csr.size()));
  }
  return std::move(**block);
}

}  // namespace

// ---- IdentityError ----------------------------------------------------------------------------

IdentityError IdentityError::store(std::string_view dir, const ca::StoreError& error) {
  return IdentityError(Kind::Store,
                       fmt::format("certificate store at {}: {}", dir, error.message()),
                       cause_of(error));
}
IdentityError IdentityError::root(const ca::RootCaError& error) {
  return IdentityError(Kind::Root, fmt::format("cluster root CA: {}", error.message()),
                       cause_of(error));
}
IdentityError IdentityError::csr(const ca::CsrError& error) {
  return IdentityError(Kind::Csr, fmt::format("node key material: {}", error.message()),
                       cause_of(error));
}
IdentityError IdentityError::peer(const ca::PeerIdentityError& error) {
  return IdentityError(Kind::Peer, fmt::format("certificate subject: {}", error.message()),
                       cause_of(error));
}
IdentityError IdentityError::token(const ca::TokenError& error) {
  return IdentityError(Kind::Token, fmt::format("join token: {}", error.message()),
                       cause_of(error));
}
IdentityError IdentityError::tls(const ca::TlsError& error) {
  return IdentityError(Kind::Tls, fmt::format("trust anchors: {}", error.message()),
                       cause_of(error));
}
IdentityError IdentityError::no_cluster_ca() {
  return IdentityError(Kind::NoClusterCa,
                       "this cluster has no root CA on its Cluster object: it was initialized by a "
                       "daemon that predates the embedded CA and has not completed its identity "
                       "migration yet");
}
IdentityError IdentityError::propose(const cluster::ProposeError& error) {
  return IdentityError(
      Kind::Propose, fmt::format("cannot record the cluster CA in the store: {}", error.message()),
      cause_of(error));
}
// The remote failure arrives as text only, so unlike the wrappers above this error carries no
// cause.
IdentityError IdentityError::rpc(std::string_view op, std::string_view addr,
                                 std::string_view message) {
  return IdentityError(Kind::Rpc, fmt::format("NodeCA {} at {}: {}", op, addr, message));
}
IdentityError IdentityError::join_redirect_loop(std::string_view addr, std::string_view leader) {
  return IdentityError(
      Kind::JoinRedirectLoop,
      fmt::format("the manager at {} redirected this join to {}, and following the redirect did "
                  "not reach a leader either: no manager in this cluster is currently the raft "
                  "leader, so no certificate can be signed. Wait for an election ('vorn node ls' "
                  "on a manager shows a Leader once it settles) and re-run 'vorn swarm join'",
                  addr, leader));
}
IdentityError IdentityError::issue_timeout(std::string_view addr, std::string_view node_id,
                                           Duration timeout) {
  return IdentityError(
      Kind::IssueTimeout,
      fmt::format("the cluster CA at {} signed nothing for node {} within {}. That manager "
                  "accepted the request and then stopped answering for it, which is what a "
                  "restart or a lost election mid-join looks like. Re-run the command; if it "
                  "keeps happening, check that manager's /var/log/messages",
                  addr, node_id, format_short(timeout)));
}

// ---- signer, tokens ---------------------------------------------------------------------------

ca::RootCa load_root(const std::vector<std::uint8_t>& cert_pem,
                     const std::vector<std::uint8_t>& key_pem) {
  // Both parts are converted and loaded together, and a failure in either one surfaces as an
  // IdentityError of kind Root.
  try {
    return ca::RootCa::from_pem(lossy(cert_pem), lossy(key_pem));
  } catch (const ca::RootCaError& e) {
    throw IdentityError::root(e);
  }
}

void ClusterSigner::check_node_csr(std::string_view csr_der, const core::Id& node_id,
                                   std::string_view cluster_id, Duration validity) const {
  try {
    // Runs the CA's checks without signing, so that the service can refuse a request before it
    // writes anything to the store.
    ca.check_node_csr(csr_der, node_id, cluster_id, validity);
  } catch (const ca::RootCaError& e) {
    throw IdentityError::root(e);
  }
}

std::string ClusterSigner::sign_node_csr(std::string_view csr_der, const core::Id& node_id,
                                         core::NodeRole role, std::string_view cluster_id,
                                         Duration validity) const {
  std::string pem;
  try {
    pem = ca.sign_node_csr(csr_der, node_id, role, cluster_id, validity);
  } catch (const ca::RootCaError& e) {
    throw IdentityError::root(e);
  }
  // During a root rotation the cross-signed certificate follows the node's own. Peers that still
  // trust only the old root can then build a path to the new one.
  if (chain) pem += *chain;
  return pem;
}

std::optional<ClusterSigner> signing_ca_of(const core::Cluster& cluster) {
  // A rotation takes precedence over the stored root: while one is under way, new certificates
  // come from the new root and carry the cross-signed certificate as their chain.
  if (cluster.root_rotation) {
    const core::RootRotation& r = *cluster.root_rotation;
    return ClusterSigner{load_root(r.new_root_cert, r.encrypted_new_root_key),
                         lossy(r.cross_signed_cert)};
  }
  // Signing needs both the certificate and the key. With either one absent there is no signer, and
  // the caller decides how to report that.
  if (!cluster.root_ca_cert || !cluster.encrypted_root_ca_key) return std::nullopt;
  return ClusterSigner{load_root(*cluster.root_ca_cert, *cluster.encrypted_root_ca_key),
                       std::nullopt};
}

std::optional<core::NodeRole> role_for_token(const core::Cluster& cluster,
                                             const ca::JoinToken& token) {
  auto stored = ca::JoinTokens::from_stored(cluster.join_tokens);
  // Stored tokens that cannot be read give the same answer as a token that matches neither role,
  // so the caller refuses both alike.
  if (!stored) return std::nullopt;
  return stored->role_for_token(token);
}

std::int32_t wire_role(core::NodeRole role) noexcept {
  return role == core::NodeRole::Manager ? kWireRoleManager : kWireRoleWorker;
}

core::Availability availability_from_wire(std::int32_t value) noexcept {
  // Any value other than pause and drain counts as Active, including numbers this build does not
  // know. A request is therefore not refused over its availability.
  if (value == kWireAvailabilityPause) return core::Availability::Pause;
  if (value == kWireAvailabilityDrain) return core::Availability::Drain;
  return core::Availability::Active;
}

// ---- IssuedCache ------------------------------------------------------------------------------

IssuedCache::IssuedCache(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// Keeps the newest certificate for a node until it is polled for. Signing again for the same node
// replaces the entry and clears its fetched mark, so the next poll counts as the first again. Old
// entries are swept out here, on insertion, so no timer is needed.
void IssuedCache::remember(const std::string& node_id, std::string chain, std::string issuer) {
  // The time is read under the lock: read before it, a signing that waited for the lock would
  // find the entry of a later one "in the future" and drop a certificate nobody has fetched.
  std::lock_guard lock(mutex_);
  const auto now = clock_->wall_now();
  std::erase_if(entries_, [&](const auto& item) {
    const auto stored = item.second.stored;
    // An entry stamped later than now means the wall clock was set back. Its age cannot be told,
    // so it is dropped like one that has reached the lifetime.
    return stored > now || now - stored >= kIssuedLifetime;
  });
  entries_.insert_or_assign(node_id, Entry{std::move(chain), std::move(issuer), now, false});
}

// Returns copies and marks the entry as fetched under the same lock, so of several polls at once
// exactly one sees the first-fetch flag. The entry stays, which lets a node that lost the reply
// ask again.
std::optional<IssuedCache::Hit> IssuedCache::lookup(const std::string& node_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(node_id);
  if (it == entries_.end()) return std::nullopt;
  Hit hit{it->second.chain, it->second.issuer, !it->second.fetched};
  it->second.fetched = true;
  return hit;
}

std::size_t IssuedCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- record_issuer ----------------------------------------------------------------------------

boost::asio::awaitable<void> record_issuer(cluster::ClusterStore store,
                                           cluster::LeaderClient leader, core::Id node_id,
                                           std::string issuer, std::shared_ptr<Clock> clock) {
  // Each round reads the node afresh, changes the copy and proposes it. A write that lost a race
  // is thus rebuilt on the newer record instead of overwriting it.
  for (int attempt = 1;; ++attempt) {
    std::optional<core::Node> node;
    {
      const cluster::StoreView view = store.view();
      // The node is copied out so that the view is gone before the coroutine suspends in the
      // proposal.
      if (auto found = view.node(node_id)) node = *found;
    }
    if (!node) {
      VORN_WARN(kIdentityTarget)
          .field("node_id", node_id.str())
          .message("no node object to record the certificate issuer on");
      co_return;
    }
    // Nothing is proposed when the store already says what is wanted, so repeating the call is
    // harmless.
    if (node->certificate_issuer == issuer &&
        node->certificate_status == core::CertificateStatus::Issued) {
      co_return;
    }
    node->certificate_status = core::CertificateStatus::Issued;
    node->certificate_issuer = issuer;
    node->meta.updated_at = Timestamp::from_system_clock(clock->wall_now());
    // The copy is moved into the proposal and is unusable afterwards. A retry gets a new one
    // because the variable is declared inside the loop.
    core::Proposal proposal{{core::StoreAction::update(core::StoreObject{std::move(*node)})}};
    cluster::ForwardResult result =
        co_await leader.propose(std::move(proposal), cluster::CallerIdentity{});
    if (result) {
      VORN_DEBUG(kIdentityTarget)
          .field("node_id", node_id.str())
          .field("issuer", issuer)
          .message("certificate issuer recorded");
      co_return;
    }
    const cluster::ForwardError& error = result.error();
    // Only a rejection is worth another round, since it means the store has moved on. Other
    // errors, such as an unreachable leader, end the attempt with a warning and no exception, so
    // the poll that called this can still deliver the certificate.
    if (error.kind() != cluster::ForwardError::Kind::Rejected) {
      VORN_WARN(kIdentityTarget)
          .field("node_id", node_id.str())
          .field("error", error.message())
          .message(
              "cannot record the certificate issuer; the rotation reconciler will re-mark this "
              "node and the next renewal will retry");
      co_return;
    }
    VORN_DEBUG(kIdentityTarget)
        .field("node_id", node_id.str())
        .field("rejection", error.message())
        .message("recording the certificate issuer raced another write; retrying");
    co_await clock->sleep(kRecordIssuerPause);
    // The count is checked after a failed proposal, so at most kRecordIssuerAttempts proposals are
    // made in all.
    if (attempt >= kRecordIssuerAttempts) {
      VORN_WARN(kIdentityTarget)
          .field("node_id", node_id.str())
          .message(
              "recording the certificate issuer kept racing other writes; the rotation reconciler "
              "will re-mark this node");
      co_return;
    }
  }
}

// ---- NodeCaService ----------------------------------------------------------------------------

NodeCaService::NodeCaService(cluster::ManagerSlot slot, std::optional<Duration> validity,
                             std::shared_ptr<Clock> clock)
    : slot_(std::move(slot)),
      cache_(std::make_shared<IssuedCache>(clock)),
      validity_(validity),
      clock_(std::move(clock)),
      refusals_(std::make_shared<ca::JoinRefusals>(kIdentityTarget, clock_)) {}

std::shared_ptr<proto::v1::NodeCaServer> NodeCaService::server() const {
  // The server gets its own copy of the service. Copies share the certificate cache and the
  // refusal counters through their pointers, so a certificate signed through one server can be
  // polled through another.
  auto server = std::make_shared<proto::v1::NodeCaServer>(std::make_shared<NodeCaService>(*this));
  server->max_decoding_message_size(kNodeCaMessageLimit)
      .max_encoding_message_size(kNodeCaMessageLimit);
  return server;
}

proto::Interceptor NodeCaService::connection_interceptor(
    std::shared_ptr<const ca::PeerRegistry> peers) {
  // Refuses no call. It only attaches what is known of the connection: the certificate chain,
  // which caller_of reads later, and the remote address, which admitted_applicant uses for
  // refusals. A peer without a certificate gets no chain entry.
  return [peers = std::move(peers)](proto::CallHead& head) -> std::optional<proto::Status> {
    if (!peers) return std::nullopt;
    if (auto chain = peers->chain(head.peer); chain && !chain->empty()) {
      head.extensions.insert(ConnectionChain{std::move(*chain)});
    }
    if (auto remote = peers->remote(head.peer)) {
      head.extensions.insert(cluster::RemoteAddress{std::move(*remote)});
    }
    return std::nullopt;
  };
}

// Returns a copy of the Cluster object, which stays valid after the view it was read from is gone.
// A manager that has no running store or no cluster yet answers UNAVAILABLE.
proto::Result<core::Cluster> NodeCaService::cluster() const {
  auto context = slot_.get();
  if (!context) return proto::failure(StatusCode::kUnavailable, std::string(kStarting));
  const cluster::StoreView view = context->store.view();
  auto cluster = view.cluster();
  if (!cluster) return proto::failure(StatusCode::kUnavailable, std::string(kNoCluster));
  return *cluster;
}

boost::asio::awaitable<proto::Result<void>> NodeCaService::ensure_node(
    core::Id node_id, core::NodeRole role, core::Availability availability) const {
  auto context = slot_.get();
  if (!context) co_return proto::failure(StatusCode::kUnavailable, std::string(kStarting));
  bool exists = false;
  {
    // The view is confined to this block so that it is released before the proposal below suspends
    // the coroutine.
    const cluster::StoreView view = context->store.view();
    exists = view.node(node_id) != nullptr;
  }
  // An existing node keeps its record: what it holds changes only when it fetches the new
  // certificate.
  if (exists) co_return proto::Result<void>();
  core::Node node;
  node.id = node_id;
  node.meta = core::Meta::at(Timestamp::from_system_clock(clock_->wall_now()));
  node.spec.role = role;
  node.spec.availability = availability;
  node.status.state = core::NodeState::Unknown;
  node.status.message = "certificate issued; waiting for the first session";
  // The status stays Pending until the node fetches its certificate, when record_issuer sets it to
  // Issued.
  node.certificate_status = core::CertificateStatus::Pending;
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::create(core::StoreObject{std::move(node)}));
  auto proposed = co_await context->store.propose(std::move(actions));
  if (!proposed) {
    co_return proto::failure(StatusCode::kInternal, fmt::format("cannot record the node object: {}",
                                                                proposed.error().message()));
  }
  co_return proto::Result<void>();
}

// The request is not looked at and no credential is asked for, because a joining node calls this
// before it holds a certificate. A root that is not stored yet is FAILED_PRECONDITION.
boost::asio::awaitable<proto::Reply<proto::v1::GetRootCaCertificateResponse>>
NodeCaService::get_root_ca_certificate(proto::Request<proto::v1::GetRootCaCertificateRequest>) {
  auto cluster = this->cluster();
  if (!cluster) co_return tl::unexpected(std::move(cluster.error()));
  if (!cluster->root_ca_cert) {
    co_return proto::failure(StatusCode::kFailedPrecondition, std::string(kNoRootFetch));
  }
  proto::Response<proto::v1::GetRootCaCertificateResponse> response;
  response.message.set_root_ca_bundle(
      std::string(cluster->root_ca_cert->begin(), cluster->root_ca_cert->end()));
  co_return response;
}

// The order of the steps matters: leadership, signer, applicant and signing request are all
// settled before ensure_node writes to the store. The reply carries only the node id and role; the
// certificate itself has to be fetched with node_certificate_status.
boost::asio::awaitable<proto::Reply<proto::v1::IssueNodeCertificateResponse>>
NodeCaService::issue_node_certificate(
    proto::Request<proto::v1::IssueNodeCertificateRequest> request) {
  // 1, 2: a running store, on the leader.
  auto context = slot_.get();
  if (!context) co_return proto::failure(StatusCode::kUnavailable, std::string(kStarting));
  // Asked before the token is examined, so a follower sends the caller on to the leader without
  // counting a refusal against it.
  if (!context->store.metrics().is_leader) co_return tl::unexpected(redirect_to_leader(*context));
  // 3: who calls, if anyone says.
  const std::optional<ca::PeerIdentity> caller = caller_of(request.extensions);

  // 4, 5: the cluster object and its signer.
  auto cluster = this->cluster();
  if (!cluster) co_return tl::unexpected(std::move(cluster.error()));
  const std::string cluster_id = cluster->id.str();
  auto signer = signer_of(*cluster);
  if (!signer) co_return tl::unexpected(std::move(signer.error()));

  // 6: admission by token, or renewal by the caller's certificate.
  const auto& message = request.message;
  // An empty token means renewal. A request that carries a token is judged by the token alone,
  // even when its connection also presented a certificate.
  const bool renewal = message.token().empty();
  // Not a conditional expression around the co_await: GCC 12 mishandles the temporaries of one
  // (under the address sanitizer a refusal's text was freed while the reply still held it).
  proto::Result<Applicant> applicant;
  if (renewal) {
    applicant = renewing_applicant(caller, cluster_id, context->store);
  } else {
    applicant = co_await admitted_applicant(*cluster, request);
  }
  if (!applicant) co_return tl::unexpected(std::move(applicant.error()));

  // The request is read and checked before the store learns of the node: a refused request
  // leaves nothing behind.
  auto der = csr_der(message.csr());
  if (!der) co_return tl::unexpected(std::move(der.error()));
  // The service's own validity, if one was set, overrides the expiry in the cluster spec. The
  // check and the signing must both use this value, or a request could pass the one and fail the
  // other.
  const Duration validity = validity_.value_or(cluster->spec.ca.node_cert_expiry);
  try {
    signer->check_node_csr(*der, applicant->node_id, cluster_id, validity);
  } catch (const IdentityError& e) {
    co_return proto::failure(StatusCode::kInvalidArgument, e.message());
  }

  // 7: the node object.
  auto ensured = co_await ensure_node(applicant->node_id, applicant->role, applicant->availability);
  if (!ensured) co_return tl::unexpected(std::move(ensured.error()));

  // 9: signing.
  std::string chain;
  try {
    chain = signer->sign_node_csr(*der, applicant->node_id, applicant->role, cluster_id, validity);
  } catch (const IdentityError& e) {
    co_return proto::failure(StatusCode::kInvalidArgument, e.message());
  }

  // 10, 11: waiting for the poll.
  remember_signed(*applicant, std::move(chain), *signer, cluster_id, renewal);
  proto::Response<proto::v1::IssueNodeCertificateResponse> response;
  response.message.set_node_id(applicant->node_id.str());
  response.message.set_role(wire_role(applicant->role));
  co_return response;
}

// Admits a new node by its join token, whose match also decides the role. Each admitted call makes
// a fresh node id, so a node that sends its join twice is given two ids.
boost::asio::awaitable<proto::Result<NodeCaService::Applicant>> NodeCaService::admitted_applicant(
    const core::Cluster& cluster,
    const proto::Request<proto::v1::IssueNodeCertificateRequest>& request) const {
  const auto& message = request.message;
  auto token = ca::JoinToken::parse(message.token());
  std::optional<ca::JoinRefusals::Reason> refused;
  std::optional<core::NodeRole> granted;
  if (!token) {
    // The role is looked up only for a token that parsed. A value in refused therefore means that
    // granted is empty, and granted can be read without a check at the end.
    refused = ca::JoinRefusals::Reason::MalformedToken;
  } else if (granted = role_for_token(cluster, *token); !granted) {
    refused = ca::JoinRefusals::Reason::UnknownToken;
  }
  if (refused) {
    const cluster::RemoteAddress* remote = cluster::caller_address(request.extensions);
    // Refusals are recorded per remote address, and callers whose address is not known share the
    // entry "unknown". The returned hold delays this reply; awaiting it suspends only this call.
    const auto hold = refusals_->refused(remote ? remote->text : "unknown", *refused);
    if (hold.count() > 0) co_await clock_->sleep(hold);
    // Both reasons use the same status code. A malformed token gets the parser's message, and an
    // unknown one the text about rotated tokens.
    co_return proto::failure(StatusCode::kUnauthenticated,
                             token ? std::string(kNoRole) : token.error().message());
  }
  co_return Applicant{core::Id::generate(), *granted,
                      availability_from_wire(message.availability())};
}

proto::Result<NodeCaService::Applicant> NodeCaService::renewing_applicant(
    const std::optional<ca::PeerIdentity>& caller, const std::string& cluster_id,
    const cluster::ClusterStore& store) {
  if (!caller) return proto::failure(StatusCode::kUnauthenticated, std::string(kNoCredential));
  // A certificate from another cluster proves nothing about membership here, so it is refused
  // before the node is looked up.
  if (caller->cluster_id != cluster_id) {
    return proto::failure(StatusCode::kPermissionDenied,
                          fmt::format("certificate for cluster {} presented to cluster {}",
                                      caller->cluster_id, cluster_id));
  }
  std::optional<core::NodeSpec> spec;
  {
    const cluster::StoreView view = store.view();
    if (auto node = view.node(caller->node_id)) spec = node->spec;
  }
  // Role and availability come from the stored spec and not from the old certificate. A worker
  // promoted since its last certificate thus gets a manager certificate on renewal. The
  // certificate's own role is used only when the store has no such node.
  if (spec) return Applicant{caller->node_id, spec->role, spec->availability};
  return Applicant{caller->node_id, caller->role, core::Availability::Active};
}

void NodeCaService::remember_signed(const Applicant& applicant, std::string chain,
                                    const ClusterSigner& signer, const std::string& cluster_id,
                                    bool renewal) const {
  // During a rotation this is the digest of the new root. It is kept beside the chain because
  // record_issuer writes it to the node object later, when the signer is no longer at hand.
  const std::string issuer = signer.ca.cert_digest();
  cache_->remember(applicant.node_id.str(), std::move(chain), issuer);
  VORN_INFO(kIdentityTarget)
      .field("node_id", applicant.node_id.str())
      .field("role", ca::role_word(applicant.role))
      .field("cluster_id", cluster_id)
      .field("renewal", renewal)
      .field("issuer", issuer)
      .field("cross_signed", signer.chain.has_value())
      .message("node certificate signed");
}

// Answers a node's poll for its certificate. The cache is held in this manager's memory, so only
// the manager that signed can answer Issued; another one reports Pending or Unknown from the
// store.
boost::asio::awaitable<proto::Reply<proto::v1::NodeCertificateStatusResponse>>
NodeCaService::node_certificate_status(
    proto::Request<proto::v1::NodeCertificateStatusRequest> request) {
  auto node_id = core::Id::parse(request.message.node_id());
  if (!node_id) {
    co_return proto::failure(StatusCode::kInvalidArgument,
                             fmt::format("unusable node id: {}", node_id.error().message()));
  }
  proto::Response<proto::v1::NodeCertificateStatusResponse> response;
  if (auto hit = cache_->lookup(node_id->str())) {
    // Only the first fetch writes to the store, and the reply waits for that write. Without a
    // running store the issuer goes unrecorded here, but the node still gets its certificate.
    if (hit->first) {
      // The node has its certificate now: that is when it counts as holding one of this root.
      if (auto context = slot_.get()) {
        cluster::LeaderClient leader(slot_);
        co_await record_issuer(context->store, std::move(leader), *node_id, hit->issuer, clock_);
      }
    }
    response.message.set_status(kStatusIssued);
    response.message.set_certificate(std::move(hit->chain));
    co_return response;
  }
  auto context = slot_.get();
  if (!context) co_return proto::failure(StatusCode::kUnavailable, std::string(kStarting));
  bool exists = false;
  {
    const cluster::StoreView view = context->store.view();
    exists = view.node(*node_id) != nullptr;
  }
  // Pending means that the node object exists but this manager holds no certificate for it, which
  // is also the answer once a cached entry has been swept out.
  response.message.set_status(exists ? kStatusPending : kStatusUnknown);
  co_return response;
}

}  // namespace vorn::daemon
