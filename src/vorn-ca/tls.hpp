// A node's identity as its certificate states it (CN node id, OU role word, O cluster id), the
// authorization of internal calls, and the PEM, trust-store and TLS-policy helpers the rest of
// the certificate authority builds on. Pure functions, no I/O.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"

namespace vorn::ca {

inline constexpr std::string_view kManagerRoleWord = "vorn-manager";
inline constexpr std::string_view kWorkerRoleWord = "vorn-worker";

// "vorn-manager" or "vorn-worker".
std::string_view role_word(core::NodeRole role) noexcept;

class PeerIdentityError : public Error {
 public:
  enum class Kind {
    NoCertificate,
    Pem,
    Parse,
    MissingCommonName,
    InvalidCommonName,
    MissingOrganizationalUnit,
    UnknownRole,
    MissingOrganization,
    InvalidValidity,
  };

  static PeerIdentityError no_certificate();
  static PeerIdentityError pem(std::string_view reader_error);
  // `parser_error` is the parser's text, e.g. "Parsing Error: <reason>".
  static PeerIdentityError parse(std::string_view parser_error);
  static PeerIdentityError missing_common_name();
  static PeerIdentityError invalid_common_name(std::string_view cn, std::string_view reason);
  static PeerIdentityError missing_organizational_unit(std::string_view cn);
  static PeerIdentityError unknown_role(std::string_view cn, std::string_view ou);
  static PeerIdentityError missing_organization(std::string_view cn);
  static PeerIdentityError invalid_validity(std::string_view cn, std::int64_t timestamp);

  Kind kind() const noexcept { return kind_; }

 private:
  PeerIdentityError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

class TlsError : public Error {
 public:
  enum class Kind { Config, Material, NoPrivateKey, NoTrustAnchors, ServerName };

  // `side`: "trust store", "identity", "client" or "server".
  static TlsError config(std::string_view side, std::string_view source);
  static TlsError material(const PeerIdentityError& source);
  static TlsError no_private_key(std::size_t len);
  static TlsError no_trust_anchors(std::size_t len, std::string_view source);
  static TlsError server_name(std::string_view name, std::string_view source);

  Kind kind() const noexcept { return kind_; }
  // The configuration side of a Config error, empty otherwise.
  const std::string& side() const noexcept { return side_; }

 private:
  TlsError(Kind kind, std::string message, std::string side = {})
      : Error(std::move(message)), kind_(kind), side_(std::move(side)) {}
  Kind kind_;
  std::string side_;
};

class AuthzError : public Error {
 public:
  enum class Kind { WrongRole, WrongCluster, Blacklisted };

  static AuthzError wrong_role(std::string_view node_id);
  static AuthzError wrong_cluster(std::string_view node_id, std::string_view cert_cluster,
                                  std::string_view our_cluster);
  static AuthzError blacklisted(std::string_view node_id);

  Kind kind() const noexcept { return kind_; }

 private:
  AuthzError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// Node ids whose certificates are refused. Both forms answer by presence alone.
class CertBlacklist {
 public:
  virtual ~CertBlacklist() = default;
  virtual bool contains_cn(std::string_view node_id) const = 0;
};

class NodeIdBlacklist final : public CertBlacklist {
 public:
  explicit NodeIdBlacklist(std::set<std::string, std::less<>> ids = {}) : ids_(std::move(ids)) {}
  bool contains_cn(std::string_view node_id) const override { return ids_.contains(node_id); }

 private:
  std::set<std::string, std::less<>> ids_;
};

// Node id to the expiry of its certificate, as the cluster object records it. The expiry is
// carried, not consulted: a past expiry still refuses.
class ExpiryBlacklist final : public CertBlacklist {
 public:
  explicit ExpiryBlacklist(std::map<std::string, Timestamp, std::less<>> entries = {})
      : entries_(std::move(entries)) {}
  bool contains_cn(std::string_view node_id) const override { return entries_.contains(node_id); }

 private:
  std::map<std::string, Timestamp, std::less<>> entries_;
};

struct PeerIdentity {
  core::Id node_id;
  std::string cluster_id;
  core::NodeRole role = core::NodeRole::Worker;

  // Reads CN, OU and O of a DER certificate (trailing bytes ignored). Signature, issuer,
  // validity and extensions are not examined.
  static tl::expected<PeerIdentity, PeerIdentityError> from_certificate(std::string_view der);
  // The first certificate of a PEM text.
  static tl::expected<PeerIdentity, PeerIdentityError> from_pem(std::string_view pem);

  // Checks, in order: role (for manager-only calls), cluster, blacklist.
  tl::expected<void, AuthzError> authorize(bool manager_only, std::string_view cluster_id,
                                           const CertBlacklist& blacklist) const;

  bool operator==(const PeerIdentity&) const = default;
};

// Every CERTIFICATE block of a PEM text, as DER, in order; other blocks are skipped.
tl::expected<std::vector<std::string>, PeerIdentityError> certificates(std::string_view pem);
tl::expected<std::string, PeerIdentityError> first_certificate(std::string_view pem);
// The DER of the first block labelled `label` ("CERTIFICATE REQUEST"), none when the text holds
// no such block, or the reader's error text when a block is malformed.
tl::expected<std::optional<std::string>, std::string> first_pem_block(std::string_view pem,
                                                                      std::string_view label);

// A parsed private key (shared, immutable).
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// The first private-key block (PKCS#8, SEC1 or PKCS#1). Any failure is NoPrivateKey with the
// text's length: no key material reaches a message.
tl::expected<PrivateKey, TlsError> private_key(std::string_view pem);

// Trust anchors read from a CA bundle.
class RootStore {
 public:
  RootStore() = default;
  std::size_t size() const noexcept { return anchors_.size(); }
  bool empty() const noexcept { return anchors_.empty(); }
  const std::vector<std::shared_ptr<X509>>& anchors() const noexcept { return anchors_; }
  // A new OpenSSL store holding the anchors (the caller frees it).
  X509_STORE* make_x509_store() const;
  void add(std::shared_ptr<X509> anchor) { anchors_.push_back(std::move(anchor)); }

 private:
  std::vector<std::shared_ptr<X509>> anchors_;
};

// Every certificate of the bundle as an anchor. A bundle without certificates is Material; a
// certificate that does not parse is Config "trust store".
tl::expected<RootStore, TlsError> root_store(std::string_view bundle_pem);

// The value of the subject's only attribute of this NID, when there is exactly one and it is a
// UTF8String, NumericString, PrintableString or IA5String holding valid UTF-8.
std::optional<std::string> single_attribute(const X509_NAME* name, int nid);

// The epoch plus `seconds`.
tl::expected<Timestamp, PeerIdentityError> to_system_time(std::int64_t seconds,
                                                          std::string_view cn);

// Not-before and not-after of the first certificate of a PEM text.
tl::expected<std::pair<Timestamp, Timestamp>, PeerIdentityError> certificate_validity(
    std::string_view pem);

// The parser's text for a certificate that does not parse: "Parsing Error: <reason>".
std::string parser_error_text();

// The TLS policy shared by every internal TLS context of the process.
struct CryptoProvider {
  // TLS 1.3 suites and TLS 1.2 ciphers in order of preference (ECDSA only on TLS 1.2).
  std::string tls13_suites;
  std::string tls12_ciphers;
  // Key-exchange groups in order.
  std::string groups;

  // Applies the suites, groups and TLS 1.2 minimum to a context; the library's error text on
  // refusal.
  tl::expected<void, std::string> apply(SSL_CTX* ctx) const;
};

// The one provider of the process, created on first use.
std::shared_ptr<const CryptoProvider> crypto_provider();

}  // namespace vorn::ca
