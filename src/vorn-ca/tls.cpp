#include "vorn-ca/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>

#include "vorn-base/text/text.hpp"
#include "vorn-ca/ossl.hpp"

namespace vorn::ca {

std::string_view role_word(core::NodeRole role) noexcept {
  return role == core::NodeRole::Manager ? kManagerRoleWord : kWorkerRoleWord;
}

// ---- errors ----

PeerIdentityError PeerIdentityError::no_certificate() {
  return {Kind::NoCertificate, "no certificate found in the PEM input"};
}
PeerIdentityError PeerIdentityError::pem(std::string_view reader_error) {
  return {Kind::Pem, fmt::format("failed to read PEM certificate data: {}", reader_error)};
}
PeerIdentityError PeerIdentityError::parse(std::string_view parser_error) {
  return {Kind::Parse, fmt::format("failed to parse the peer certificate: {}", parser_error)};
}
PeerIdentityError PeerIdentityError::missing_common_name() {
  return {Kind::MissingCommonName,
          "peer certificate has no single CN: Vorn certificates carry exactly one, the node id"};
}
PeerIdentityError PeerIdentityError::invalid_common_name(std::string_view cn,
                                                         std::string_view reason) {
  return {Kind::InvalidCommonName,
          fmt::format("peer certificate CN {} is not a valid node id: {}", quoted(cn), reason)};
}
PeerIdentityError PeerIdentityError::missing_organizational_unit(std::string_view cn) {
  return {Kind::MissingOrganizationalUnit,
          fmt::format("peer certificate (CN={}) has no single OU: Vorn certificates carry exactly "
                      "one, the role ({} or {})",
                      cn, kManagerRoleWord, kWorkerRoleWord)};
}
PeerIdentityError PeerIdentityError::unknown_role(std::string_view cn, std::string_view ou) {
  return {Kind::UnknownRole,
          fmt::format("peer certificate (CN={}) carries OU={}, which is not a Vorn role (expected "
                      "{} or {})",
                      cn, quoted(ou), kManagerRoleWord, kWorkerRoleWord)};
}
PeerIdentityError PeerIdentityError::missing_organization(std::string_view cn) {
  return {Kind::MissingOrganization,
          fmt::format("peer certificate (CN={}) has no single O: Vorn certificates carry exactly "
                      "one, the cluster id",
                      cn)};
}
PeerIdentityError PeerIdentityError::invalid_validity(std::string_view cn, std::int64_t timestamp) {
  return {Kind::InvalidValidity,
          fmt::format("peer certificate (CN={}) has an unrepresentable validity timestamp {}", cn,
                      timestamp)};
}

TlsError TlsError::config(std::string_view side, std::string_view source) {
  return {
      Kind::Config,
      fmt::format("the TLS library rejected the {} configuration for this node: {}", side, source),
      std::string(side)};
}
TlsError TlsError::material(const PeerIdentityError& source) {
  return {Kind::Material, fmt::format("failed to read the node's TLS material: {}", source.what())};
}
TlsError TlsError::no_private_key(std::size_t len) {
  return {Kind::NoPrivateKey,
          fmt::format("the node's private key ({} bytes of PEM) holds no PKCS#8/SEC1 private key; "
                      "expected the key written by vorn at join time",
                      len)};
}
TlsError TlsError::no_trust_anchors(std::size_t len, std::string_view source) {
  return {Kind::NoTrustAnchors,
          fmt::format("the cluster CA bundle ({} bytes of PEM) yielded no usable trust anchor: {}. "
                      "Refusing to build a TLS configuration that trusts nothing",
                      len, source)};
}
TlsError TlsError::server_name(std::string_view name, std::string_view source) {
  return {Kind::ServerName,
          fmt::format("{} is not a valid TLS server name: {}", quoted(name), source)};
}

AuthzError AuthzError::wrong_role(std::string_view node_id) {
  return {Kind::WrongRole,
          fmt::format("node {} presented OU={} but this RPC requires one of [{}]; a {} certificate "
                      "cannot call it",
                      node_id, kWorkerRoleWord, kManagerRoleWord, kWorkerRoleWord)};
}
AuthzError AuthzError::wrong_cluster(std::string_view node_id, std::string_view cert_cluster,
                                     std::string_view our_cluster) {
  return {Kind::WrongCluster,
          fmt::format("node {} presented a certificate for cluster {}, but this is cluster {}: the "
                      "node was issued its certificate by a different cluster's CA",
                      node_id, cert_cluster, our_cluster)};
}
AuthzError AuthzError::blacklisted(std::string_view node_id) {
  return {Kind::Blacklisted,
          fmt::format("node {} has been removed from the cluster: its certificate is blacklisted "
                      "until it expires. Re-join the node with a fresh join token to get a new "
                      "identity",
                      node_id)};
}

// ---- PEM and certificates ----

std::string parser_error_text() {
  return "Parsing Error: " + ossl::error_text("malformed certificate");
}

namespace {

struct PemBlock {
  std::string label;
  std::string data;
};

// The PEM blocks of a text in order; the reader's error text when a block is malformed.
tl::expected<std::vector<PemBlock>, std::string> pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  ossl::clear_errors();
  ossl::BioPtr bio = ossl::memory_reader(text);
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ossl::clear_errors();
        return blocks;
      }
      return tl::unexpected(ossl::error_text("malformed PEM block"));
    }
    blocks.push_back(PemBlock{
        name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

std::string cn_or_empty(X509* cert) {
  return single_attribute(X509_get_subject_name(cert), NID_commonName).value_or("");
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> asn1_seconds(const ASN1_TIME* time) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  const std::int64_t days = days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                            static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace

tl::expected<std::vector<std::string>, PeerIdentityError> certificates(std::string_view pem) {
  auto blocks = pem_blocks(pem);
  if (!blocks) return tl::unexpected(PeerIdentityError::pem(blocks.error()));
  std::vector<std::string> ders;
  for (PemBlock& block : *blocks) {
    if (block.label == "CERTIFICATE") ders.push_back(std::move(block.data));
  }
  if (ders.empty()) return tl::unexpected(PeerIdentityError::no_certificate());
  return ders;
}

tl::expected<std::optional<std::string>, std::string> first_pem_block(std::string_view pem,
                                                                      std::string_view label) {
  auto blocks = pem_blocks(pem);
  if (!blocks) return tl::unexpected(std::move(blocks.error()));
  for (PemBlock& block : *blocks) {
    if (block.label == label) return std::optional<std::string>(std::move(block.data));
  }
  return std::optional<std::string>();
}

tl::expected<std::string, PeerIdentityError> first_certificate(std::string_view pem) {
  auto all = certificates(pem);
  if (!all) return tl::unexpected(all.error());
  return std::move(all->front());
}

tl::expected<PrivateKey, TlsError> private_key(std::string_view pem) {
  auto blocks = pem_blocks(pem);
  if (blocks) {
    for (const PemBlock& block : *blocks) {
      if (block.label != "PRIVATE KEY" && block.label != "EC PRIVATE KEY" &&
          block.label != "RSA PRIVATE KEY") {
        continue;
      }
      const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
      EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.data.size()));
      ossl::clear_errors();
      if (key == nullptr) break;
      return PrivateKey(key, EVP_PKEY_free);
    }
  }
  ossl::clear_errors();
  return tl::unexpected(TlsError::no_private_key(pem.size()));
}

X509_STORE* RootStore::make_x509_store() const {
  X509_STORE* store = X509_STORE_new();
  for (const auto& anchor : anchors_) X509_STORE_add_cert(store, anchor.get());
  ossl::clear_errors();  // a duplicate anchor is not an error
  return store;
}

tl::expected<RootStore, TlsError> root_store(std::string_view bundle_pem) {
  auto ders = certificates(bundle_pem);
  if (!ders) return tl::unexpected(TlsError::material(ders.error()));
  RootStore store;
  for (const std::string& der : *ders) {
    ossl::X509Ptr cert = ossl::from_der(der);
    if (!cert) return tl::unexpected(TlsError::config("trust store", parser_error_text()));
    store.add(std::shared_ptr<X509>(cert.release(), X509_free));
  }
  return store;
}

std::optional<std::string> single_attribute(const X509_NAME* name, int nid) {
  int found = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != nid) continue;
    if (found >= 0) return std::nullopt;
    found = i;
  }
  if (found < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
      break;
    default:
      return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                   static_cast<std::size_t>(ASN1_STRING_length(value)));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

tl::expected<Timestamp, PeerIdentityError> to_system_time(std::int64_t seconds,
                                                          std::string_view /*cn*/) {
  // Timestamp holds every signed 64-bit count of seconds.
  return Timestamp{seconds, 0};
}

tl::expected<std::pair<Timestamp, Timestamp>, PeerIdentityError> certificate_validity(
    std::string_view pem) {
  auto der = first_certificate(pem);
  if (!der) return tl::unexpected(der.error());
  ossl::X509Ptr cert = ossl::from_der(*der);
  if (!cert) return tl::unexpected(PeerIdentityError::parse(parser_error_text()));
  const std::string cn = cn_or_empty(cert.get());
  const auto not_before = asn1_seconds(X509_get0_notBefore(cert.get()));
  if (!not_before) return tl::unexpected(PeerIdentityError::invalid_validity(cn, 0));
  const auto not_after = asn1_seconds(X509_get0_notAfter(cert.get()));
  if (!not_after) return tl::unexpected(PeerIdentityError::invalid_validity(cn, 0));
  auto before = to_system_time(*not_before, cn);
  if (!before) return tl::unexpected(before.error());
  auto after = to_system_time(*not_after, cn);
  if (!after) return tl::unexpected(after.error());
  return std::pair{*before, *after};
}

// ---- identity and authorization ----

tl::expected<PeerIdentity, PeerIdentityError> PeerIdentity::from_certificate(std::string_view der) {
  ossl::clear_errors();
  ossl::X509Ptr cert = ossl::from_der(der);
  if (!cert) return tl::unexpected(PeerIdentityError::parse(parser_error_text()));
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto cn = single_attribute(subject, NID_commonName);
  if (!cn) return tl::unexpected(PeerIdentityError::missing_common_name());
  auto id = core::Id::parse(*cn);
  if (!id) return tl::unexpected(PeerIdentityError::invalid_common_name(*cn, id.error().what()));
  const auto ou = single_attribute(subject, NID_organizationalUnitName);
  if (!ou) return tl::unexpected(PeerIdentityError::missing_organizational_unit(*cn));
  core::NodeRole role;
  if (*ou == kWorkerRoleWord) {
    role = core::NodeRole::Worker;
  } else if (*ou == kManagerRoleWord) {
    role = core::NodeRole::Manager;
  } else {
    return tl::unexpected(PeerIdentityError::unknown_role(*cn, *ou));
  }
  auto o = single_attribute(subject, NID_organizationName);
  if (!o) return tl::unexpected(PeerIdentityError::missing_organization(*cn));
  return PeerIdentity{std::move(*id), std::move(*o), role};
}

tl::expected<PeerIdentity, PeerIdentityError> PeerIdentity::from_pem(std::string_view pem) {
  auto der = first_certificate(pem);
  if (!der) return tl::unexpected(der.error());
  return from_certificate(*der);
}

tl::expected<void, AuthzError> PeerIdentity::authorize(bool manager_only,
                                                       std::string_view cluster_id,
                                                       const CertBlacklist& blacklist) const {
  if (manager_only && role == core::NodeRole::Worker) {
    return tl::unexpected(AuthzError::wrong_role(node_id.str()));
  }
  if (this->cluster_id != cluster_id) {
    return tl::unexpected(AuthzError::wrong_cluster(node_id.str(), this->cluster_id, cluster_id));
  }
  if (blacklist.contains_cn(node_id.str())) {
    return tl::unexpected(AuthzError::blacklisted(node_id.str()));
  }
  return {};
}

// ---- crypto provider ----

tl::expected<void, std::string> CryptoProvider::apply(SSL_CTX* ctx) const {
  ossl::clear_errors();
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(ctx, tls13_suites.c_str()) == 1 &&
                  SSL_CTX_set_cipher_list(ctx, tls12_ciphers.c_str()) == 1 &&
                  SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1;
  if (!ok) return tl::unexpected(ossl::error_text());
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET |
                               SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  return {};
}

std::shared_ptr<const CryptoProvider> crypto_provider() {
  static const std::shared_ptr<const CryptoProvider> provider =
      std::make_shared<const CryptoProvider>(CryptoProvider{
          .tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                          "TLS_CHACHA20_POLY1305_SHA256",
          .tls12_ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                           "ECDHE-ECDSA-CHACHA20-POLY1305",
          .groups = "X25519:P-256:P-384",
      });
  return provider;
}

}  // namespace vorn::ca
