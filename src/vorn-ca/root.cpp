/*
 * Creates, loads and uses the cluster's root certificate. A RootCa holds only text and DER bytes,
 * so signing parses the stored key and certificate again on each call. Generating a root, signing
 * a node's request and cross-signing a new root each fill a Profile and hand it to
 * build_certificate, which assembles and signs the X.509 object. Its Failure text is then wrapped
 * by the caller in the RootCaError that fits the operation. Helpers clear OpenSSL's error queue
 * before they start, so a message carries only the reasons of the step that failed.
 */
#include "vorn-ca/root.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/ossl.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-ca/token.hpp"

namespace vorn::ca {

// ---- errors ----

RootCaError RootCaError::generate_key(std::string_view source) {
  return {Kind::GenerateKey,
          fmt::format("failed to generate the root CA ECDSA P-256 key pair: {}", source)};
}
RootCaError RootCaError::self_sign(std::string_view cluster_id, std::string_view source) {
  return {Kind::SelfSign,
          fmt::format("failed to self-sign the root CA certificate (CN={}, O={}): {}",
                      kRootCommonName, cluster_id, source)};
}
RootCaError RootCaError::parse_cert(std::size_t len, std::string_view reason) {
  return {Kind::ParseCert,
          fmt::format("failed to parse the stored root CA certificate ({} bytes of PEM): {}", len,
                      reason)};
}
// Takes the length of the PEM and not the text, which keeps private key material out of messages
// and logs.
RootCaError RootCaError::parse_key(std::size_t len, std::string_view source) {
  return {Kind::ParseKey,
          fmt::format("failed to parse the stored root CA private key ({} bytes of PEM): {}", len,
                      source)};
}
RootCaError RootCaError::key_cert_mismatch(std::string_view cn) {
  return {Kind::KeyCertMismatch,
          fmt::format("the stored root CA key does not match the stored root CA certificate "
                      "(CN={}): the certificate's public key differs from the key's, so the "
                      "cluster object holds a mismatched root_ca_cert / encrypted_root_ca_key pair",
                      cn)};
}
// The CN is quoted so that an empty one, which is what from_pem passes when the attribute is
// absent, still shows in the message.
RootCaError RootCaError::not_a_root(std::string_view cn) {
  return {Kind::NotARoot,
          fmt::format("the stored root CA certificate has CN={}, expected {}; this is not a Vorn "
                      "cluster root",
                      quoted(cn), quoted(kRootCommonName))};
}
RootCaError RootCaError::csr(std::string_view node_id, std::size_t len, std::string_view source) {
  return {Kind::Csr,
          fmt::format("rejecting the certificate signing request for node {} ({} bytes of DER): "
                      "{}. The request must be a PKCS#10 CSR self-signed with the requesting "
                      "node's key",
                      node_id, len, source)};
}
RootCaError RootCaError::unsupported_key_algorithm(std::string_view node_id,
                                                   std::string_view algorithm) {
  return {Kind::UnsupportedKeyAlgorithm,
          fmt::format("rejecting the certificate signing request for node {}: key algorithm {} is "
                      "not accepted; Vorn node certificates are ECDSA P-256",
                      node_id, algorithm)};
}
RootCaError RootCaError::validity_too_short(std::string_view node_id, Duration requested,
                                            Duration minimum) {
  return {Kind::ValidityTooShort,
          fmt::format("refusing to issue a certificate for node {} valid for {}: the minimum node "
                      "certificate validity is {}",
                      node_id, format_short(requested), format_short(minimum))};
}
RootCaError RootCaError::cluster_id_mismatch(std::string_view node_id, std::string_view requested,
                                             std::string_view root) {
  return {Kind::ClusterIdMismatch,
          fmt::format("refusing to issue a certificate for node {} in cluster {}: this root CA "
                      "belongs to cluster {}",
                      node_id, requested, root)};
}
RootCaError RootCaError::invalid_san(std::string_view name, std::string_view source) {
  return {Kind::InvalidSan, fmt::format("internal error: pinned SAN {} is not a valid DNS name: {}",
                                        quoted(name), source)};
}
// cross_sign also uses this with the root's common name in place of a node id and a description in
// place of the OU.
RootCaError RootCaError::sign(std::string_view node_id, std::string_view ou,
                              std::string_view cluster_id, std::string_view source) {
  return {Kind::Sign, fmt::format("failed to sign the certificate for node {} (OU={}, O={}): {}",
                                  node_id, ou, cluster_id, source)};
}

// ---- helpers ----

std::array<std::uint8_t, 16> random_serial() {
  std::array<std::uint8_t, 16> serial{};
  // A failed generator throws std::runtime_error and not a RootCaError, and it passes through
  // build_certificate's expected result, so callers that catch only RootCaError will not see it.
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    throw std::runtime_error("the system's secure random generator failed");
  }
  // Clearing the top bit keeps the DER integer positive without a padding byte, and adding 1 to an
  // even value cannot carry: 0xFF becomes 0x7F and 0x00 becomes 0x01.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7E) + 1);
  return serial;
}

Timestamp offset(std::chrono::system_clock::time_point time) noexcept {
  return Timestamp::from_system_clock(time);
}

namespace {

// 9999-12-31T23:59:59Z: the last second a certificate date can carry.
constexpr std::int64_t kLastCertificateSecond = 253'402'300'799;
// Signed, so that instants in nanoseconds can be subtracted and passed to floor_div without
// turning unsigned.
constexpr std::int64_t kNanos = kNanosPerSecond;

// Carries only text because build_certificate does not know which operation it serves; generate
// turns it into SelfSign, the other two callers into Sign.
struct Failure {
  std::string text;
};

// Reading the queue also empties it, so call this once per failure and before any other OpenSSL
// call that could add reasons.
std::string generator_error(std::string_view what) {
  return fmt::format("{}: {}", what, ossl::error_text());
}

ossl::KeyPtr generate_p256() {
  // On failure the result is null and the reasons stay queued for the caller to read with
  // error_text.
  ossl::clear_errors();
  return ossl::KeyPtr(EVP_EC_gen("P-256"));
}

std::string key_to_pkcs8_pem(EVP_PKEY* key) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the PKCS#8 block unencrypted, so the returned string is the secret
  // itself.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return ossl::memory_contents(bio.get());
}

ossl::KeyPtr parse_key_pem(std::string_view pem) {
  ossl::clear_errors();
  // The BIO reads straight from `pem` without copying it; the parsed key owns its own data, so
  // neither needs to outlive this call.
  ossl::BioPtr bio = ossl::memory_reader(pem);
  // An encrypted key is refused rather than prompting for a passphrase on the terminal.
  auto no_passphrase = [](char*, int, int, void*) { return -1; };
  return ossl::KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
}

// The encoded public key point of a key pair, as the certificate's subject key bits hold it.
std::string public_key_bytes(EVP_PKEY* key) {
  // With a null pointer OpenSSL allocates the output buffer, which has to be released with
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  const int len = i2d_PublicKey(key, &out);
  if (len <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return bytes;
}

std::string subject_key_bits(X509* cert) {
  // The bit string belongs to the certificate and is only borrowed, so its bytes are copied out.
  // For an EC key they are the encoded point, the same form public_key_bytes returns, which lets
  // from_pem compare the two directly.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (bits == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                     static_cast<std::size_t>(ASN1_STRING_length(bits)));
}

// Everything that differs between the kinds of certificate built here. Callers set exactly one of
// `ca` and `node`: the first decides the basic constraints, the second the key usage and extended
// key usage.
struct Profile {
  std::vector<std::pair<int, std::string>> subject;
  // Borrowed: the key, or the request that owns it, must stay alive until build_certificate
  // returns.
  EVP_PKEY* public_key = nullptr;
  // Both ends of the validity are whole seconds since the Unix epoch.
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  bool ca = false;
  bool node = false;                   // EKU serverAuth, clientAuth; key usage of a node
  std::vector<std::string> dns_names;  // SAN entries, none for no extension
  bool authority_key_id = false;
};

// Builds and signs a certificate. `issuer` null: self-signed.
tl::expected<ossl::X509Ptr, Failure> build_certificate(const Profile& profile, X509* issuer,
                                                       EVP_PKEY* signing_key) {
  ossl::clear_errors();
  // Certificate dates have four-digit years, so a later instant is refused here with a clear text
  // before any object is created.
  if (profile.not_after > kLastCertificateSecond || profile.not_before > kLastCertificateSecond) {
    return tl::unexpected(Failure{"the certificate would end after the year 9999"});
  }
  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return tl::unexpected(Failure{generator_error("cannot create a certificate")});
  }
  const auto serial = random_serial();
  ossl::BnPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  ossl::AsnIntPtr serial_int(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial_int || X509_set_serialNumber(cert.get(), serial_int.get()) != 1) {
    return tl::unexpected(Failure{generator_error("cannot set the serial number")});
  }
  // This points into the certificate, so adding entries edits its subject in place.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const auto& [nid, value] : profile.subject) {
    // The -1 appends and the 0 starts a new name component, so the subject keeps the order of the
    // profile's list. The explicit length means the value need not end in a null byte.
    if (X509_NAME_add_entry_by_NID(subject, nid, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return tl::unexpected(Failure{generator_error("cannot write the subject")});
    }
  }
  // The issuer name is copied when it is set, so a self-signed certificate needs its subject
  // complete by this point; entries added later would leave the two names different.
  const X509_NAME* issuer_name = issuer != nullptr ? X509_get_subject_name(issuer) : subject;
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1 ||
      X509_set_pubkey(cert.get(), profile.public_key) != 1) {
    return tl::unexpected(Failure{generator_error("cannot write the issuer or public key")});
  }
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(profile.not_before)) ==
          nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(profile.not_after)) ==
          nullptr) {
    return tl::unexpected(Failure{generator_error("cannot write the validity")});
  }

  X509V3_CTX ctx;
  // No configuration database is attached, so the extension strings below must be complete in
  // themselves and cannot refer to named sections.
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that the key identifier extensions read. The subject's
  // public key must already be set, because "hash" is computed from it, and a self-signed
  // certificate acts as its own issuer.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions;
  extensions.emplace_back(NID_basic_constraints,
                          profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  extensions.emplace_back(NID_key_usage, profile.node
                                             ? "critical,digitalSignature,keyAgreement"
                                             : "critical,keyCertSign,cRLSign,digitalSignature");
  if (profile.node) extensions.emplace_back(NID_ext_key_usage, "serverAuth,clientAuth");
  // The entries become one string such as "DNS:vorn-manager,DNS:vorn-ca". A comma separates
  // entries, so a name must not contain one; sign_node_csr checks the characters before adding a
  // name.
  if (!profile.dns_names.empty()) {
    std::string san;
    for (const std::string& name : profile.dns_names) {
      if (!san.empty()) san += ",";
      san += "DNS:" + name;
    }
    extensions.emplace_back(NID_subject_alt_name, san);
  }
  extensions.emplace_back(NID_subject_key_identifier, "hash");
  // The identifier is taken from the issuer's subject key identifier, with the issuer's name and
  // serial as fallback when it has none. generate leaves this off, since a root is its own issuer.
  if (profile.authority_key_id)
    extensions.emplace_back(NID_authority_key_identifier, "keyid,issuer");
  for (const auto& [nid, value] : extensions) {
    ossl::ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // The certificate stores its own copy of the extension, so `ext` may free its object at the
    // end of each pass.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      return tl::unexpected(
          Failure{generator_error(fmt::format("cannot write extension {}", OBJ_nid2sn(nid)))});
    }
  }
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would make the certificate fail verification. The call returns the signature's size, so zero
  // or less is the failure.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) {
    return tl::unexpected(Failure{generator_error("ECDSA signature failed")});
  }
  return cert;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high: -7 / 2 gives -3 and is lowered to -4. Exact quotients stay as they are.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// ---- RootCa ----

RootCa RootCa::generate(std::string_view cluster_id) {
  ossl::KeyPtr key = generate_p256();
  if (!key) throw RootCaError::generate_key(ossl::error_text());
  const Timestamp now = offset(std::chrono::system_clock::now());
  Profile profile;
  profile.subject = {{NID_commonName, std::string(kRootCommonName)},
                     {NID_organizationName, std::string(cluster_id)}};
  profile.public_key = key.get();
  // The start lies an hour back, so a host whose clock lags by less than that accepts the root at
  // once. The end is counted from now, not from this start.
  profile.not_before = now.seconds - 3600;
  profile.not_after = now.seconds + static_cast<std::int64_t>(kRootValiditySecs);
  profile.ca = true;
  // The null issuer makes the root self-signed, so the signing key has to be the private half of
  // profile.public_key.
  auto cert = build_certificate(profile, nullptr, key.get());
  if (!cert) throw RootCaError::self_sign(cluster_id, cert.error().text);
  VORN_INFO(kRootTarget)
      .field("cluster_id", std::string(cluster_id))
      .field("common_name", kRootCommonName)
      .field("validity_secs", kRootValiditySecs)
      .message("generated cluster root CA");
  return RootCa(ossl::to_pem(cert->get()), key_to_pkcs8_pem(key.get()), ossl::to_der(cert->get()),
                std::string(cluster_id));
}

RootCa RootCa::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  // The checks run in a fixed order of key, certificate, common name and key match, and the first
  // failure decides the error kind: if both texts are unreadable, ParseKey is reported.
  ossl::KeyPtr key = parse_key_pem(key_pem);
  if (!key) throw RootCaError::parse_key(key_pem.size(), ossl::error_text("no private key found"));
  auto der = first_certificate(cert_pem);
  if (!der) throw RootCaError::parse_cert(cert_pem.size(), der.error().what());
  ossl::X509Ptr cert = ossl::from_der(*der);
  if (!cert) throw RootCaError::parse_cert(cert_pem.size(), parser_error_text());
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = single_attribute(subject, NID_commonName).value_or("");
  // The organization is optional here. A root without one loads with no cluster id, and
  // checked_request then has no cluster to compare with.
  std::optional<std::string> cluster_id = single_attribute(subject, NID_organizationName);
  if (cn != kRootCommonName) throw RootCaError::not_a_root(cn);
  // Comparing the encoded public keys catches two texts that are each valid but come from
  // different roots; signing with such a pair would produce certificates that do not verify
  // against the root.
  if (subject_key_bits(cert.get()) != public_key_bytes(key.get())) {
    throw RootCaError::key_cert_mismatch(cn);
  }
  VORN_DEBUG(kRootTarget)
      .field("cluster_id",
             logging::display(cluster_id ? fmt::format("Some({})", vorn::quoted(*cluster_id))
                                         : std::string("None")))
      .message("loaded cluster root CA from stored PEM");
  // The PEM texts are kept as given and not encoded again, so cert_digest works on exactly the
  // text that was passed in.
  return RootCa(std::string(cert_pem), std::string(key_pem), std::move(*der),
                std::move(cluster_id));
}

namespace {

// The request of `csr_der` after the checks every node certificate needs: the validity is long
// enough, the cluster is the root's, the request is well formed and self-signed, with ECDSA
// SHA-256 or SHA-384 over P-256 or P-384.
ossl::ReqPtr checked_request(const std::optional<std::string>& root_cluster_id,
                             std::string_view csr_der, const std::string& id,
                             std::string_view cluster_id, Duration validity) {
  // Only whole seconds are compared, so 59.9 s is refused and 60 s passes. This and the cluster
  // check need no parsing and come first.
  if (validity.seconds < kMinNodeValiditySecs) {
    throw RootCaError::validity_too_short(id, validity,
                                          Duration::from_seconds(kMinNodeValiditySecs));
  }
  if (root_cluster_id && *root_cluster_id != cluster_id) {
    throw RootCaError::cluster_id_mismatch(id, cluster_id, *root_cluster_id);
  }

  ossl::clear_errors();
  // The parser advances the pointer it is given, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  ossl::ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size())));
  if (!req) throw RootCaError::csr(id, csr_der.size(), ossl::error_text("malformed request"));
  EVP_PKEY* req_key = X509_REQ_get0_pubkey(req.get());
  // Verifying the request with the key it contains proves that the requester holds the matching
  // private key. The key is borrowed from `req` and is not freed here.
  if (req_key == nullptr || X509_REQ_verify(req.get(), req_key) != 1) {
    throw RootCaError::csr(id, csr_der.size(),
                           ossl::error_text("the request's signature does not verify"));
  }
  const int sig_nid = X509_REQ_get_signature_nid(req.get());
  // The signature algorithm is checked apart from the curve, so a P-256 key that signed its
  // request with SHA-512 is refused too.
  if (sig_nid != NID_ecdsa_with_SHA256 && sig_nid != NID_ecdsa_with_SHA384) {
    throw RootCaError::unsupported_key_algorithm(id, OBJ_nid2ln(sig_nid));
  }
  char group[64] = {};
  size_t group_len = 0;
  // The order matters: the group name is asked for only once the key is known to be an EC key.
  // OpenSSL names P-256 "prime256v1", so that is the spelling to compare with.
  if (EVP_PKEY_get_base_id(req_key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(req_key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &group_len) != 1 ||
      (std::string_view(group) != "prime256v1" && std::string_view(group) != "secp384r1")) {
    // A failed group lookup may leave reasons queued, and this error does not report them;
    // clearing keeps them out of a later message.
    ossl::clear_errors();
    // If the key is not EC or has no readable group, group_len is still 0 and the text says
    // "unknown curve"; a P-521 key is reported as secp521r1.
    throw RootCaError::unsupported_key_algorithm(
        id, fmt::format("{} ({})", OBJ_nid2ln(sig_nid), group_len > 0 ? group : "unknown curve"));
  }
  return req;
}

}  // namespace

// The parsed request is discarded; returning without an exception is the result. The year 9999
// limit and the stored PEM texts are examined only in sign_node_csr, so signing can still throw
// after this passes.
void RootCa::check_node_csr(std::string_view csr_der, const core::Id& node_id,
                            std::string_view cluster_id, Duration validity) const {
  (void)checked_request(cluster_id_, csr_der, node_id.str(), cluster_id, validity);
}

std::string RootCa::sign_node_csr(std::string_view csr_der, const core::Id& node_id,
                                  core::NodeRole role, std::string_view cluster_id,
                                  Duration validity) const {
  const std::string& id = node_id.str();
  // Only the public key is taken from the request. Its subject and any requested extensions are
  // ignored, and the names come from the arguments. `req` owns the key, so it must live until the
  // certificate is built.
  ossl::ReqPtr req = checked_request(cluster_id_, csr_der, id, cluster_id, validity);
  EVP_PKEY* req_key = X509_REQ_get0_pubkey(req.get());

  // Back-dating: validity / 8 below 28,800 s (exact, fractions included), else 3,600 s.
  const Timestamp now = offset(std::chrono::system_clock::now());
  const std::int64_t now_ns = now.seconds * kNanos + now.nanos;
  std::int64_t backdate_ns = 3600 * kNanos;
  // The two rules meet at the limit, as 28,800 / 8 is 3,600. Multiplying only below it also keeps
  // the nanosecond product small, whatever validity was requested. A validity of 60 s gives 7.5 s.
  if (validity.seconds < 28'800) {
    backdate_ns = (static_cast<std::int64_t>(validity.seconds) * kNanos + validity.nanos) / 8;
  }
  Profile profile;
  const std::string ou(role_word(role));
  profile.subject = {{NID_commonName, id},
                     {NID_organizationalUnitName, ou},
                     {NID_organizationName, std::string(cluster_id)}};
  profile.public_key = req_key;
  // Rounds down to a whole second, so the start is never later than computed: 1,000.2 s less 7.5 s
  // is 992.7 s, which becomes 992.
  profile.not_before = floor_div(now_ns - backdate_ns, kNanos);
  // Adds the fractions of both values first, so that only the final end is cut to whole seconds:
  // 0.9 s and 0.3 s carry one second, while 0.2 s and 0.3 s carry none.
  const std::uint64_t carry = (static_cast<std::uint64_t>(now.nanos) + validity.nanos) / kNanos;
  const std::uint64_t end = static_cast<std::uint64_t>(now.seconds) + carry;
  // Compares the validity with the seconds left and does not add first, because a huge validity
  // could wrap the sum. With 10 s left, 10 passes and 11 is refused; the min keeps the subtraction
  // from going below zero.
  if (validity.seconds > static_cast<std::uint64_t>(kLastCertificateSecond) -
                             std::min<std::uint64_t>(end, kLastCertificateSecond)) {
    throw RootCaError::sign(id, ou, cluster_id, "the certificate would end after the year 9999");
  }
  profile.not_after = static_cast<std::int64_t>(end + validity.seconds);
  profile.node = true;
  profile.authority_key_id = true;
  // Only managers get DNS names; for other roles the list stays empty and the certificate has no
  // subject alternative name extension.
  if (role == core::NodeRole::Manager) {
    for (std::string_view name : {std::string_view("vorn-manager"), std::string_view("vorn-ca")}) {
      // The fixed names are plain DNS labels; a failure here is a programming error.
      const bool valid =
          !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") ==
                               std::string_view::npos;
      if (!valid) throw RootCaError::invalid_san(name, "not a DNS name");
      profile.dns_names.emplace_back(name);
    }
  }

  ossl::KeyPtr root_key = parse_key_pem(key_pem_);
  if (!root_key)
    throw RootCaError::parse_key(key_pem_.size(), ossl::error_text("no private key found"));
  auto root_der = first_certificate(cert_pem_);
  if (!root_der) throw RootCaError::parse_cert(cert_pem_.size(), root_der.error().what());
  ossl::X509Ptr root_cert = ossl::from_der(*root_der);
  if (!root_cert) throw RootCaError::parse_cert(cert_pem_.size(), parser_error_text());

  // The root certificate supplies the issuer name and the authority key identifier, the root key
  // the signature; both must belong to the same root for the chain to verify.
  auto cert = build_certificate(profile, root_cert.get(), root_key.get());
  if (!cert) throw RootCaError::sign(id, ou, cluster_id, cert.error().text);
  VORN_INFO(kRootTarget)
      .field("node_id", id)
      .field("role", ou)
      .field("cluster_id", std::string(cluster_id))
      .field("validity_secs", validity.seconds)
      .message("issued node certificate");
  return ossl::to_pem(cert->get());
}

// Produces a certificate with the new root's name and key but this root as issuer. A peer that
// trusts only this root can then follow a chain from certificates issued by the new root up to the
// one it knows.
std::string RootCa::cross_sign(const RootCa& new_root) const {
  ossl::KeyPtr new_key = parse_key_pem(new_root.key_pem_);
  if (!new_key) {
    throw RootCaError::parse_key(new_root.key_pem_.size(),
                                 ossl::error_text("no private key found"));
  }
  ossl::X509Ptr new_cert = ossl::from_der(new_root.cert_der_);
  if (!new_cert) throw RootCaError::parse_cert(new_root.cert_pem_.size(), parser_error_text());
  Profile profile;
  // Chain building matches issuer names with subject names, so this must equal the new root's own
  // subject, with the attributes in the order generate writes them.
  profile.subject = {{NID_commonName, std::string(kRootCommonName)}};
  if (new_root.cluster_id_)
    profile.subject.emplace_back(NID_organizationName, *new_root.cluster_id_);
  profile.public_key = new_key.get();
  // The new root's own span, carried over unchanged.
  auto seconds_of = [](const ASN1_TIME* t) -> std::optional<std::int64_t> {
    int days = 0;
    int secs = 0;
    ossl::AsnTimePtr epoch(ASN1_TIME_set(nullptr, 0));
    // Yields days and leftover seconds from the epoch to `t`, both with the same sign: 1970-01-02
    // 00:00:10 gives 1 and 10, so 86,410. An unreadable time becomes nullopt and is reported as
    // ParseCert.
    if (ASN1_TIME_diff(&days, &secs, epoch.get(), t) != 1) return std::nullopt;
    return static_cast<std::int64_t>(days) * 86400 + secs;
  };
  const auto not_before = seconds_of(X509_get0_notBefore(new_cert.get()));
  const auto not_after = seconds_of(X509_get0_notAfter(new_cert.get()));
  if (!not_before || !not_after) {
    throw RootCaError::parse_cert(new_root.cert_pem_.size(),
                                  "Parsing Error: unreadable validity period");
  }
  profile.not_before = *not_before;
  profile.not_after = *not_after;
  profile.ca = true;
  profile.authority_key_id = true;

  // From here on this root's own key and certificate are loaded, as issuer; the ones above belong
  // to the new root.
  ossl::KeyPtr old_key = parse_key_pem(key_pem_);
  if (!old_key)
    throw RootCaError::parse_key(key_pem_.size(), ossl::error_text("no private key found"));
  auto old_der = first_certificate(cert_pem_);
  if (!old_der) throw RootCaError::parse_cert(cert_pem_.size(), old_der.error().what());
  ossl::X509Ptr old_cert = ossl::from_der(*old_der);
  if (!old_cert) throw RootCaError::parse_cert(cert_pem_.size(), parser_error_text());

  auto cert = build_certificate(profile, old_cert.get(), old_key.get());
  if (!cert) {
    throw RootCaError::sign(kRootCommonName, "cross-signed intermediate",
                            new_root.cluster_id_.value_or(""), cert.error().text);
  }
  // Both roots are identified by digest, so neither PEM text reaches the log.
  VORN_INFO(kRootTarget)
      .field("old_digest", cert_digest())
      .field("new_digest", new_root.cert_digest())
      .message("cross-signed the new root CA with the old root's key");
  return ossl::to_pem(cert->get());
}

std::string RootCa::cert_digest() const { return bundle_digest(cert_pem_); }

}  // namespace vorn::ca
