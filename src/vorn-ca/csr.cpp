#include "vorn-ca/csr.hpp"

#include <openssl/pem.h>

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/ossl.hpp"

namespace vorn::ca {

namespace {
std::string_view role_name(core::NodeRole role) {
  return role == core::NodeRole::Manager ? "Manager" : "Worker";
}
}  // namespace

CsrError CsrError::generate_key(std::string_view source) {
  return {Kind::GenerateKey,
          fmt::format("failed to generate the node ECDSA P-256 key pair: {}", source)};
}
CsrError CsrError::serialize_csr(std::string_view source) {
  return {
      Kind::SerializeCsr,
      fmt::format("failed to serialize the certificate signing request for this node: {}", source)};
}
CsrError CsrError::identity(const PeerIdentityError& source) {
  return {Kind::Identity, fmt::format("the certificate issued to this node could not be parsed: {}",
                                      source.what())};
}
CsrError CsrError::root_store(std::string_view source) {
  return {Kind::RootStore,
          fmt::format("cannot verify the certificate issued to this node: the pinned root CA store "
                      "is empty or unusable ({}); the root CA bundle fetched at join time was "
                      "rejected",
                      source)};
}
CsrError CsrError::untrusted_chain(std::string_view node_id, std::size_t roots,
                                   std::string_view source) {
  return {Kind::UntrustedChain,
          fmt::format("the certificate issued to node {} does not chain to the pinned cluster root "
                      "CA ({} trust anchor(s)): {}. Refusing to install it",
                      node_id, roots, source)};
}
CsrError CsrError::wrong_node_id(std::string_view found, std::string_view expected) {
  return {Kind::WrongNodeId,
          fmt::format("the certificate issued to this node carries CN={}, but this node was "
                      "assigned the id {}. Refusing to install someone else's identity",
                      found, expected)};
}
CsrError CsrError::wrong_role(std::string_view node_id, core::NodeRole found,
                              core::NodeRole expected) {
  return {Kind::WrongRole,
          fmt::format("the certificate issued to node {} carries OU={} (role {}), but this node "
                      "joined for the role {}: the manager has not converged on the requested role "
                      "yet, or the join token used was the other one",
                      node_id, role_word(found), role_name(found), role_name(expected))};
}
CsrError CsrError::key_mismatch() {
  return {Kind::KeyMismatch,
          "the certificate issued to this node certifies a different public key than the one in "
          "the node's private key; the CSR was replaced in flight"};
}

NodeKeyPair NodeKeyPair::generate() {
  ossl::clear_errors();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw CsrError::generate_key(ossl::error_text());
  VORN_DEBUG(kCsrTarget).message("generated node key pair (ECDSA P-256)");
  return NodeKeyPair(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

namespace {

ossl::ReqPtr build_request(EVP_PKEY* key) {
  ossl::clear_errors();
  ossl::ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    throw CsrError::serialize_csr(ossl::error_text());
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kCsrCommonName.data()),
                                 static_cast<int>(kCsrCommonName.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    throw CsrError::serialize_csr(ossl::error_text());
  }
  return req;
}

}  // namespace

std::string NodeKeyPair::csr_der() const {
  ossl::ReqPtr req = build_request(key_.get());
  unsigned char* out = nullptr;
  const int len = i2d_X509_REQ(req.get(), &out);
  if (len <= 0) throw CsrError::serialize_csr(ossl::error_text());
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::string NodeKeyPair::csr_pem() const {
  ossl::ReqPtr req = build_request(key_.get());
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1)
    throw CsrError::serialize_csr(ossl::error_text());
  return ossl::memory_contents(bio.get());
}

std::string NodeKeyPair::key_pem() const {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return ossl::memory_contents(bio.get());
}

std::string NodeKeyPair::public_key_bytes() const {
  unsigned char* out = nullptr;
  const int len = i2d_PublicKey(key_.get(), &out);
  if (len <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return bytes;
}

PeerIdentity verify_issued_cert(std::string_view cert_pem, const core::Id& node_id,
                                core::NodeRole role, const RootStore& anchors) {
  auto ders = certificates(cert_pem);
  if (!ders) throw CsrError::identity(ders.error());
  auto identity = PeerIdentity::from_certificate(ders->front());
  if (!identity) throw CsrError::identity(identity.error());
  if (identity->node_id.str() != node_id.str()) {
    throw CsrError::wrong_node_id(identity->node_id.str(), node_id.str());
  }
  if (identity->role != role)
    throw CsrError::wrong_role(identity->node_id.str(), identity->role, role);
  const bool has_authority = std::any_of(
      anchors.anchors().begin(), anchors.anchors().end(),
      [](const std::shared_ptr<X509>& anchor) { return X509_check_ca(anchor.get()) > 0; });
  if (!has_authority) {
    throw CsrError::root_store(
        anchors.empty() ? "no trust anchors" : "no certificate authority among the trust anchors");
  }

  ossl::StorePtr store(anchors.make_x509_store());
  ossl::X509Ptr leaf = ossl::from_der(ders->front());
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (std::size_t i = 1; i < ders->size(); ++i) {
    if (X509* cert = ossl::from_der((*ders)[i]).release()) sk_X509_push(chain, cert);
  }
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  std::string failure;
  if (!leaf || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), chain) != 1) {
    failure = ossl::error_text("cannot start chain verification");
  } else {
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(ctx.get()) != 1) {
      failure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    }
  }
  sk_X509_pop_free(chain, X509_free);
  ossl::clear_errors();
  if (!failure.empty())
    throw CsrError::untrusted_chain(identity->node_id.str(), anchors.size(), failure);

  VORN_DEBUG(kCsrTarget)
      .field("node_id", identity->node_id.str())
      .field("role", role_word(identity->role))
      .field("cluster_id", identity->cluster_id)
      .message("issued certificate verified against the pinned root CA");
  return std::move(*identity);
}

void certificate_matches_key(std::string_view cert_pem, const NodeKeyPair& key_pair) {
  auto der = first_certificate(cert_pem);
  if (!der) throw CsrError::identity(der.error());
  ossl::X509Ptr cert = ossl::from_der(*der);
  if (!cert) throw CsrError::identity(PeerIdentityError::parse(parser_error_text()));
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  const std::string cert_key(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                             static_cast<std::size_t>(ASN1_STRING_length(bits)));
  if (cert_key != key_pair.public_key_bytes()) throw CsrError::key_mismatch();
}

}  // namespace vorn::ca
