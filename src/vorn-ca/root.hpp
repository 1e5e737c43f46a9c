// The cluster's root certificate authority: one self-signed ECDSA P-256 root per cluster that
// issues node certificates and, during a root rotation, cross-signs its successor. Pure
// computation: no files, no sockets, no state between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"

namespace vorn::ca {

inline constexpr std::string_view kRootTarget = "vorn_ca::root";
inline constexpr std::string_view kRootCommonName = "vorn-ca";
// 7,300 days.
inline constexpr std::uint64_t kRootValiditySecs = 630'720'000;
inline constexpr std::uint64_t kMinNodeValiditySecs = 60;
// The daemon's node-certificate validity when `cert_validity` is unset (90 days).
inline constexpr std::uint64_t kDefaultNodeValiditySecs = 7'776'000;

class RootCaError : public Error {
 public:
  enum class Kind {
    GenerateKey,
    SelfSign,
    ParseCert,
    ParseKey,
    KeyCertMismatch,
    NotARoot,
    Csr,
    UnsupportedKeyAlgorithm,
    ValidityTooShort,
    ClusterIdMismatch,
    InvalidSan,
    Sign,
  };

  static RootCaError generate_key(std::string_view source);
  static RootCaError self_sign(std::string_view cluster_id, std::string_view source);
  static RootCaError parse_cert(std::size_t len, std::string_view reason);
  static RootCaError parse_key(std::size_t len, std::string_view source);
  static RootCaError key_cert_mismatch(std::string_view cn);
  static RootCaError not_a_root(std::string_view cn);
  static RootCaError csr(std::string_view node_id, std::size_t len, std::string_view source);
  static RootCaError unsupported_key_algorithm(std::string_view node_id,
                                               std::string_view algorithm);
  static RootCaError validity_too_short(std::string_view node_id, Duration requested,
                                        Duration minimum);
  static RootCaError cluster_id_mismatch(std::string_view node_id, std::string_view requested,
                                         std::string_view root);
  static RootCaError invalid_san(std::string_view name, std::string_view source);
  static RootCaError sign(std::string_view node_id, std::string_view ou,
                          std::string_view cluster_id, std::string_view source);

  Kind kind() const noexcept { return kind_; }

 private:
  RootCaError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// A certificate serial: 16 random bytes whose first byte is (b AND 0x7E) + 1, so it is odd,
// below 0x80 and the serial is positive and never zero.
std::array<std::uint8_t, 16> random_serial();

// The instant a certificate time is computed from (sub-second precision kept).
Timestamp offset(std::chrono::system_clock::time_point time) noexcept;

class RootCa {
 public:
  // A new root for cluster `cluster_id`: subject CN "vorn-ca", O the cluster id.
  static RootCa generate(std::string_view cluster_id);
  // Loads a root from the cluster object's texts; checks key, certificate, CN and key match.
  static RootCa from_pem(std::string_view cert_pem, std::string_view key_pem);

  // Runs every check sign_node_csr makes on a request before signing it (validity of at least
  // 60 s, the root's cluster, a well-formed self-signed request, ECDSA SHA-256/384 over P-256 or
  // P-384), throwing the same RootCaError. Signs nothing.
  void check_node_csr(std::string_view csr_der, const core::Id& node_id,
                      std::string_view cluster_id, Duration validity) const;
  // Issues the node certificate for a PKCS#10 request (DER) and returns its PEM.
  std::string sign_node_csr(std::string_view csr_der, const core::Id& node_id, core::NodeRole role,
                            std::string_view cluster_id, Duration validity) const;
  // The new root's key certified by this root, valid over the new root's span; PEM.
  std::string cross_sign(const RootCa& new_root) const;
  // bundle_digest of the certificate PEM: what join tokens pin.
  std::string cert_digest() const;

  const std::string& cert_pem() const noexcept { return cert_pem_; }
  // The root's private key (PKCS#8 PEM): a secret, never logged.
  const std::string& key_pem() const noexcept { return key_pem_; }
  const std::string& cert_der() const noexcept { return cert_der_; }
  const std::optional<std::string>& cluster_id() const noexcept { return cluster_id_; }

 private:
  RootCa(std::string cert_pem, std::string key_pem, std::string cert_der,
         std::optional<std::string> cluster_id)
      : cert_pem_(std::move(cert_pem)),
        key_pem_(std::move(key_pem)),
        cert_der_(std::move(cert_der)),
        cluster_id_(std::move(cluster_id)) {}

  std::string cert_pem_;
  std::string key_pem_;
  std::string cert_der_;
  std::optional<std::string> cluster_id_;
};

}  // namespace vorn::ca
