// The node's side of certificate issuance: its key pair and certificate request, and the two
// checks a node makes on the certificate it is issued before installing it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"

namespace vorn::ca {

inline constexpr std::string_view kCsrTarget = "vorn_ca::csr";
inline constexpr std::string_view kCsrCommonName = "vorn-node";

class CsrError : public Error {
 public:
  enum class Kind {
    GenerateKey,
    SerializeCsr,
    Identity,
    RootStore,
    UntrustedChain,
    WrongNodeId,
    WrongRole,
    KeyMismatch,
  };

  static CsrError generate_key(std::string_view source);
  static CsrError serialize_csr(std::string_view source);
  static CsrError identity(const PeerIdentityError& source);
  static CsrError root_store(std::string_view source);
  static CsrError untrusted_chain(std::string_view node_id, std::size_t roots,
                                  std::string_view source);
  static CsrError wrong_node_id(std::string_view found, std::string_view expected);
  static CsrError wrong_role(std::string_view node_id, core::NodeRole found,
                             core::NodeRole expected);
  static CsrError key_mismatch();

  Kind kind() const noexcept { return kind_; }

 private:
  CsrError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// One ECDSA P-256 key pair, generated in memory. The private key leaves it only as PKCS#8 PEM.
class NodeKeyPair {
 public:
  static NodeKeyPair generate();

  // A PKCS#10 request, subject CN "vorn-node", no attributes, signed ECDSA with SHA-256. Each
  // call builds and signs a new request.
  std::string csr_der() const;
  std::string csr_pem() const;
  // The private key: a secret, never logged.
  std::string key_pem() const;
  // The encoded public point, as a certificate's subject key bits hold it.
  std::string public_key_bytes() const;

 private:
  explicit NodeKeyPair(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Checks an issued certificate chain (PEM, leaf first): it names `node_id` in `role` and chains,
// as a TLS client certificate valid now, to one of `anchors`. Throws CsrError.
PeerIdentity verify_issued_cert(std::string_view cert_pem, const core::Id& node_id,
                                core::NodeRole role, const RootStore& anchors);

// The certificate certifies this key pair's public key. Throws CsrError.
void certificate_matches_key(std::string_view cert_pem, const NodeKeyPair& key_pair);

}  // namespace vorn::ca
