// The node's live TLS identity: the current certificate chain, key and trust anchors, read by
// every internal TLS handshake, so that a renewed certificate or a new trust bundle applies to
// the next connection without rebuilding any listener or pool. `swap` replaces the material.
//
// Four parts, each behind its own lock: the client verifier (anchors for client certificates),
// the identity texts, the certified key, and the server verifier. A handshake takes one read
// lock per part it needs and copies the shared object out; `swap` writes them one at a time in
// the order certified key, client verifier, server verifier, identity texts.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vorn-base/text/time.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-core/node.hpp"

namespace vorn::ca {

inline constexpr std::string_view kLiveTarget = "vorn_ca::live";

// A certificate chain (leaf first, as stored) with the private key matching its leaf.
class CertifiedKey {
 public:
  CertifiedKey(std::vector<std::shared_ptr<X509>> chain, PrivateKey key)
      : chain_(std::move(chain)), key_(std::move(key)) {}
  X509* leaf() const noexcept { return chain_.front().get(); }
  const std::vector<std::shared_ptr<X509>>& chain() const noexcept { return chain_; }
  EVP_PKEY* key() const noexcept { return key_.get(); }

 private:
  std::vector<std::shared_ptr<X509>> chain_;
  PrivateKey key_;
};

// Why a certificate chain was refused: OpenSSL's verification code and its text.
struct VerifyFailure {
  int code = 0;
  std::string text;
  // No trust anchor issued the chain, or a signature does not verify.
  bool untrusted_or_bad_signature() const noexcept;
};

// Chain building to a set of trust anchors, with signatures, validity and key usage checks.
class ChainVerifier {
 public:
  // Refuses a store without any certificate-authority certificate.
  static std::shared_ptr<const ChainVerifier> build(const RootStore& anchors,
                                                    std::size_t bundle_len);
  ~ChainVerifier();
  ChainVerifier(const ChainVerifier&) = delete;
  ChainVerifier& operator=(const ChainVerifier&) = delete;

  // The OpenSSL store of the anchors (shared; safe for concurrent verification).
  X509_STORE* store() const noexcept { return store_; }
  // Distinguished names of the anchors (DER), for a server's certificate request.
  const std::vector<std::string>& subjects() const noexcept { return subjects_; }
  std::size_t anchor_count() const noexcept { return subjects_.size(); }

  // Verifies `leaf` with `intermediates` at `now` for TLS server use (checking `server_name`
  // as DNS name or IP address) or client use (empty name). Absent on success.
  std::optional<VerifyFailure> verify(X509* leaf,
                                      const std::vector<std::shared_ptr<X509>>& intermediates,
                                      bool server, const std::string& server_name,
                                      Timestamp now) const;

 private:
  ChainVerifier() = default;
  X509_STORE* store_ = nullptr;
  std::vector<std::string> subjects_;
};

// The TLS objects built from one NodeIdentity.
struct Material {
  std::shared_ptr<const CertifiedKey> certified_key;
  std::shared_ptr<const ChainVerifier> client_verifier;
  std::shared_ptr<const ChainVerifier> server_verifier;

  // Chain, key (must match the leaf), trust store, verifiers. Throws TlsError.
  static Material build(const NodeIdentity& identity);
};

// What `swap` installed.
struct SwapSummary {
  // The not-after time as "2027-03-16 9:05:07.0 +00:00:00".
  std::string not_after_text;
  Timestamp not_before;
  Timestamp not_after;
  core::NodeRole role = core::NodeRole::Worker;
};

// "2027-03-16 9:05:07.0 +00:00:00": date, hour without leading zero, fraction without trailing
// zeros but at least one digit, zero offset.
std::string format_swap_time(Timestamp t);

class LiveIdentity {
 public:
  // Builds the material of `identity`. Throws TlsError.
  static std::shared_ptr<LiveIdentity> create(NodeIdentity identity);

  // A copy of the current identity texts.
  NodeIdentity identity() const;
  // Installs a new identity (any node, role or cluster); on failure nothing changes. Throws
  // TlsError.
  SwapSummary swap(NodeIdentity identity);
  // Counts successful swaps, so connection pools can rebuild channels made before the latest.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  std::shared_ptr<const CertifiedKey> certified_key() const;
  std::shared_ptr<const ChainVerifier> client_verifier() const;
  std::shared_ptr<const ChainVerifier> server_verifier() const;

 private:
  LiveIdentity(Material material, NodeIdentity identity);

  mutable std::shared_mutex client_verifier_lock_;
  std::shared_ptr<const ChainVerifier> client_verifier_;
  mutable std::shared_mutex identity_lock_;
  NodeIdentity identity_;
  mutable std::shared_mutex certified_key_lock_;
  std::shared_ptr<const CertifiedKey> certified_key_;
  mutable std::shared_mutex server_verifier_lock_;
  std::shared_ptr<const ChainVerifier> server_verifier_;
  std::atomic<std::uint64_t> generation_{0};
};

// A TLS server context whose certificate, key and (for mutual TLS) client trust anchors come
// from a LiveIdentity at every handshake. TLS 1.3 and 1.2 with the shared provider's suites and
// groups, ALPN "h2", no session cache and no tickets.
class ServerTlsConfig {
 public:
  ~ServerTlsConfig();
  ServerTlsConfig(const ServerTlsConfig&) = delete;
  ServerTlsConfig& operator=(const ServerTlsConfig&) = delete;

  SSL_CTX* native() const noexcept { return ctx_; }
  bool mutual() const noexcept { return mutual_; }
  const std::shared_ptr<LiveIdentity>& live() const noexcept { return live_; }

 private:
  friend std::shared_ptr<ServerTlsConfig> make_server_config(std::shared_ptr<LiveIdentity>, bool);
  ServerTlsConfig(SSL_CTX* ctx, std::shared_ptr<LiveIdentity> live, bool mutual)
      : ctx_(ctx), live_(std::move(live)), mutual_(mutual) {}
  SSL_CTX* ctx_;
  std::shared_ptr<LiveIdentity> live_;
  bool mutual_;
};

// Mutual TLS: a client certificate is required and verified against the live anchors. The
// anchors' names announced in certificate requests are copied now. Throws TlsError.
std::shared_ptr<ServerTlsConfig> live_server_config(std::shared_ptr<LiveIdentity> live);
// Server authentication only (the NodeCA bootstrap endpoint). Throws TlsError.
std::shared_ptr<ServerTlsConfig> live_anonymous_server_config(std::shared_ptr<LiveIdentity> live);

}  // namespace vorn::ca
