// The manager side of the cluster's certificate authority: the NodeCA service (admission by join
// token, renewal by a current certificate, signing, the status poll and the root bundle), the
// signer a cluster object names, the join-token role check, the node record written for an
// admitted node, and the recording of a certificate's issuer once the node has fetched it.
//
// Only the consensus leader signs. A signed chain is not returned by IssueNodeCertificate: it
// waits in the IssuedCache until the node fetches it with NodeCertificateStatus, and only that
// first fetch records on the node object that the node now holds a certificate of this root (a
// certificate signed but never fetched does not count towards a root rotation).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-ca/join_refusals.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-ca/token.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/transport/forward.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/node.hpp"
#include "vorn-proto/node_ca.hpp"
#include "vorn-proto/router.hpp"

namespace vorn::ca {
class PeerRegistry;
}

namespace vorn::daemon {

inline constexpr std::string_view kIdentityTarget = "vornd::identity";

// The largest NodeCA request and reply: 4 MiB.
inline constexpr std::size_t kNodeCaMessageLimit = 4 * 1024 * 1024;
// A signed certificate waits this long for its node to fetch it.
inline constexpr std::chrono::seconds kIssuedLifetime{300};
// Recording a certificate's issuer: at most this many transactions, this far apart after a
// refused one.
inline constexpr int kRecordIssuerAttempts = 3;
inline constexpr std::chrono::milliseconds kRecordIssuerPause{200};

// The wire numbers of the NodeCA enumerations.
inline constexpr std::int32_t kWireRoleWorker = 1;
inline constexpr std::int32_t kWireRoleManager = 2;
inline constexpr std::int32_t kWireAvailabilityPause = 2;
inline constexpr std::int32_t kWireAvailabilityDrain = 3;
inline constexpr std::int32_t kStatusUnknown = 0;
inline constexpr std::int32_t kStatusPending = 1;
inline constexpr std::int32_t kStatusIssued = 2;

// The errors of the daemon's identity functions.
class IdentityError : public Error {
 public:
  enum class Kind {
    Store,
    Root,
    Csr,
    Peer,
    Token,
    Tls,
    NoClusterCa,
    Propose,
    Rpc,
    JoinRedirectLoop,
    IssueTimeout,
  };

  // "certificate store at {dir}: {error}"
  static IdentityError store(std::string_view dir, const ca::StoreError& error);
  // "cluster root CA: {error}"
  static IdentityError root(const ca::RootCaError& error);
  // "node key material: {error}"
  static IdentityError csr(const ca::CsrError& error);
  // "certificate subject: {error}"
  static IdentityError peer(const ca::PeerIdentityError& error);
  // "join token: {error}"
  static IdentityError token(const ca::TokenError& error);
  // "trust anchors: {error}"
  static IdentityError tls(const ca::TlsError& error);
  static IdentityError no_cluster_ca();
  // "cannot record the cluster CA in the store: {error}"
  static IdentityError propose(const cluster::ProposeError& error);
  // "NodeCA {op} at {addr}: {message}"
  static IdentityError rpc(std::string_view op, std::string_view addr, std::string_view message);
  static IdentityError join_redirect_loop(std::string_view addr, std::string_view leader);
  // The timeout in the short duration form ("30s").
  static IdentityError issue_timeout(std::string_view addr, std::string_view node_id,
                                     Duration timeout);

  Kind kind() const noexcept { return kind_; }

 private:
  IdentityError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// A root CA from the cluster object's byte strings (read as UTF-8, invalid sequences replaced).
// Throws IdentityError (Root).
ca::RootCa load_root(const std::vector<std::uint8_t>& cert_pem,
                     const std::vector<std::uint8_t>& key_pem);

// The CA that signs for the cluster at this moment: the root, or during a root rotation the new
// root with the certificate that cross-signs it (appended to every certificate signed).
struct ClusterSigner {
  ca::RootCa ca;
  std::optional<std::string> chain;

  // The checks of signing without signing: throws IdentityError (Root) with the text signing
  // would give.
  void check_node_csr(std::string_view csr_der, const core::Id& node_id,
                      std::string_view cluster_id, Duration validity) const;
  // The node certificate PEM, followed directly by the chain when there is one. Throws
  // IdentityError (Root).
  std::string sign_node_csr(std::string_view csr_der, const core::Id& node_id, core::NodeRole role,
                            std::string_view cluster_id, Duration validity) const;
};

// The signer of `cluster`: during a rotation the new root and the cross-signed certificate;
// otherwise the root, or none when its certificate or key is absent. Throws IdentityError (Root)
// when a root does not load.
std::optional<ClusterSigner> signing_ca_of(const core::Cluster& cluster);

// The role whose stored secret equals the presented token's (manager first; both compared in
// constant time), or none, also when the stored tokens do not parse. Only the secret decides.
std::optional<core::NodeRole> role_for_token(const core::Cluster& cluster,
                                             const ca::JoinToken& token);

// The wire number of a role and the availability of a wire number.
std::int32_t wire_role(core::NodeRole role) noexcept;
core::Availability availability_from_wire(std::int32_t value) noexcept;

// The certificates signed in the last five minutes, by node id. Entries are pruned only when a
// new one is stored; a lookup does not look at the age.
class IssuedCache {
 public:
  explicit IssuedCache(std::shared_ptr<Clock> clock = Clock::system());

  // Drops every entry stored 300 s or more before now (or after now), then stores this one,
  // replacing an earlier one of the node.
  void remember(const std::string& node_id, std::string chain, std::string issuer);

  struct Hit {
    std::string chain;
    // The digest of the root that signed it.
    std::string issuer;
    // The first lookup of this entry: its issuer is still to be recorded.
    bool first = false;
  };
  // The entry of the node (it stays in the cache).
  std::optional<Hit> lookup(const std::string& node_id);
  std::size_t size() const;

 private:
  struct Entry {
    std::string chain;
    std::string issuer;
    std::chrono::system_clock::time_point stored;
    bool fetched = false;
  };
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Records that the node now holds a certificate of the root with digest `issuer`: the node object
// becomes certificate status issued with that issuer, written through the leader. Best effort: at
// most three transactions 200 ms apart when the store refuses one; every failure is logged,
// nothing is reported.
boost::asio::awaitable<void> record_issuer(cluster::ClusterStore store,
                                           cluster::LeaderClient leader, core::Id node_id,
                                           std::string issuer,
                                           std::shared_ptr<Clock> clock = Clock::system());

// The verified certificate chain (DER, leaf first) of the connection a call came on, attached by
// NodeCaService::connection_interceptor on listeners without the authorization step.
struct ConnectionChain {
  std::vector<std::string> der;
};

// The NodeCA service of a manager. Copies share the manager slot and the cache.
class NodeCaService final : public proto::v1::NodeCa {
 public:
  // `slot` is filled once the manager's store runs; `validity` overrides the cluster's node
  // certificate validity.
  explicit NodeCaService(cluster::ManagerSlot slot, std::optional<Duration> validity = std::nullopt,
                         std::shared_ptr<Clock> clock = Clock::system());

  // A shared copy as the generated server value, 4 MiB each way.
  std::shared_ptr<proto::v1::NodeCaServer> server() const;

  // The interceptor of a listener without the authorization step: attaches the connection's
  // verified chain from `peers` (a ConnectionChain) and its remote address; never refuses.
  static proto::Interceptor connection_interceptor(std::shared_ptr<const ca::PeerRegistry> peers);

  // A copy of the cluster object, or UNAVAILABLE.
  proto::Result<core::Cluster> cluster() const;

  // Makes the store hold a node object for `node_id` before anything is signed for it: a new one
  // is created with certificate status pending and no issuer (the issuer is recorded when the
  // node fetches its certificate); an existing one is left as it is.
  boost::asio::awaitable<proto::Result<void>> ensure_node(core::Id node_id, core::NodeRole role,
                                                          core::Availability availability) const;

  boost::asio::awaitable<proto::Reply<proto::v1::GetRootCaCertificateResponse>>
  get_root_ca_certificate(proto::Request<proto::v1::GetRootCaCertificateRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::IssueNodeCertificateResponse>>
  issue_node_certificate(proto::Request<proto::v1::IssueNodeCertificateRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::NodeCertificateStatusResponse>>
  node_certificate_status(proto::Request<proto::v1::NodeCertificateStatusRequest> request) override;

  const std::shared_ptr<IssuedCache>& cache() const noexcept { return cache_; }

 private:
  // The node a certificate is asked for, with the role and availability it is recorded with.
  struct Applicant {
    core::Id node_id;
    core::NodeRole role = core::NodeRole::Worker;
    core::Availability availability = core::Availability::Active;
  };
  // Admission by join token: a fresh node id with the token's role, or the refusal (held back
  // by the refusal tracker's delay for a caller that keeps guessing).
  boost::asio::awaitable<proto::Result<Applicant>> admitted_applicant(
      const core::Cluster& cluster,
      const proto::Request<proto::v1::IssueNodeCertificateRequest>& request) const;
  // Renewal by the caller's own certificate of this cluster: the stored node's role and
  // availability, or the certificate's role for a node the store does not hold.
  static proto::Result<Applicant> renewing_applicant(const std::optional<ca::PeerIdentity>& caller,
                                                     const std::string& cluster_id,
                                                     const cluster::ClusterStore& store);
  // Keeps the signed chain for the applicant's poll and logs the signing.
  void remember_signed(const Applicant& applicant, std::string chain, const ClusterSigner& signer,
                       const std::string& cluster_id, bool renewal) const;

  cluster::ManagerSlot slot_;
  std::shared_ptr<IssuedCache> cache_;
  std::optional<Duration> validity_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<ca::JoinRefusals> refusals_;
};

}  // namespace vorn::daemon
