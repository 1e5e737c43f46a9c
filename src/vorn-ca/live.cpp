/*
 * Verifies certificate chains with OpenSSL and runs TLS servers on an identity that can be
 * replaced while they are in use. Material::build turns the PEM texts of a NodeIdentity into a key
 * with its chain and two verifiers, and fails before anything live is touched. LiveIdentity holds
 * those parts behind separate locks and hands out shared pointers, so a handshake keeps what it
 * fetched even if swap() replaces it meanwhile. A server configuration keeps its LiveIdentity and
 * asks it again for each handshake, so a swap needs no new SSL_CTX.
 */
#include "vorn-ca/live.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/ossl.hpp"

namespace vorn::ca {

// ---- verification ----

bool VerifyFailure::untrusted_or_bad_signature() const noexcept {
  // Groups the codes that mean the chain does not lead to a trusted anchor or a signature does not
  // check out. Other failures, such as an expired certificate or a wrong host name, give false.
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<const ChainVerifier> ChainVerifier::build(const RootStore& anchors,
                                                          std::size_t bundle_len) {
  std::shared_ptr<ChainVerifier> verifier(new ChainVerifier());
  std::size_t authorities = 0;
  for (const auto& anchor : anchors.anchors()) {
    if (X509_check_ca(anchor.get()) > 0) ++authorities;
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so it has to be released
    // with OPENSSL_free once copied.
    const int len = i2d_X509_NAME(X509_get_subject_name(anchor.get()), &der);
    if (len > 0) {
      verifier->subjects_.emplace_back(reinterpret_cast<const char*>(der),
                                       static_cast<std::size_t>(len));
      OPENSSL_free(der);
    }
  }
  // Anchors that are not authorities are tolerated as long as at least one is; a bundle with none
  // is refused here rather than at the first handshake.
  if (authorities == 0) {
    throw TlsError::no_trust_anchors(
        bundle_len, fmt::format("none of the bundle's {} certificate(s) is a certificate authority",
                                anchors.size()));
  }
  verifier->store_ = anchors.make_x509_store();
  return verifier;
}

ChainVerifier::~ChainVerifier() { X509_STORE_free(store_); }

std::optional<VerifyFailure> ChainVerifier::verify(
    X509* leaf, const std::vector<std::shared_ptr<X509>>& intermediates, bool server,
    const std::string& server_name, Timestamp now) const {
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Pushing takes no reference, so `intermediates` must keep the certificates alive until
  // verification is done.
  for (const auto& cert : intermediates) sk_X509_push(chain, cert.get());
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  std::optional<VerifyFailure> failure;
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, leaf, chain) != 1) {
    // A failure to set up the check is reported as a failed verification, so it cannot pass for
    // success.
    failure = VerifyFailure{X509_V_ERR_UNSPECIFIED, ossl::error_text()};
  } else {
    X509_STORE_CTX_set_purpose(ctx.get(),
                               server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Checks validity periods against the caller's time instead of the system clock.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.seconds));
    if (server && !server_name.empty()) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
        ossl::clear_errors();
        X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
      }
    }
    if (X509_verify_cert(ctx.get()) != 1) {
      const int code = X509_STORE_CTX_get_error(ctx.get());
      failure = VerifyFailure{code, X509_verify_cert_error_string(code)};
    }
  }
  sk_X509_free(chain);  // the certificates belong to the caller
  ossl::clear_errors();
  return failure;
}

// ---- material ----

Material Material::build(const NodeIdentity& identity) {
  // Certificates keep their order from the PEM text, and the first must be the leaf: it is the one
  // compared with the private key below.
  auto ders = certificates(identity.cert_pem);
  if (!ders) throw TlsError::material(ders.error());
  auto key = private_key(identity.key_pem);
  if (!key) throw key.error();
  std::vector<std::shared_ptr<X509>> chain;
  for (const std::string& der : *ders) {
    ossl::X509Ptr cert = ossl::from_der(der);
    if (!cert) throw TlsError::config("identity", parser_error_text());
    // The shared pointer takes over ownership and needs X509_free as its deleter, since OpenSSL
    // objects cannot be deleted with `delete`.
    chain.emplace_back(cert.release(), X509_free);
  }
  // Empties OpenSSL's error queue so that a mismatch is not reported with the text of an earlier
  // error.
  ossl::clear_errors();
  if (X509_check_private_key(chain.front().get(), key->get()) != 1) {
    throw TlsError::config("identity",
                           ossl::error_text("the private key does not match the certificate"));
  }
  auto anchors = root_store(identity.ca_pem);
  if (!anchors) throw anchors.error();
  Material material;
  material.certified_key = std::make_shared<const CertifiedKey>(std::move(chain), std::move(*key));
  material.client_verifier = ChainVerifier::build(*anchors, identity.ca_pem.size());
  material.server_verifier = ChainVerifier::build(*anchors, identity.ca_pem.size());
  return material;
}

std::string format_swap_time(Timestamp t) {
  // Rounds towards the earlier day for times before 1970, where plain division would round towards
  // zero. Second -1 gives day -1 and 86399 seconds into it, which is 1969-12-31 23:59:59.
  const std::int64_t days = t.seconds >= 0 ? t.seconds / 86400 : (t.seconds - 86399) / 86400;
  const std::int64_t secs_of_day = t.seconds - days * 86400;
  // Civil date from days since the epoch (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, so the leap day falls at the end of the counted year. Day 0
  // since the epoch gives doy 306 and mp 10, which is 1 January; the year is then raised by one
  // because January and February belong to the next calendar year, here 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
  // Trailing zeros are dropped but one digit stays: 500000000 becomes "5" and 0 becomes "0".
  std::string fraction = fmt::format("{:09}", t.nanos);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", year, month, day,
                     secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60, fraction);
}

// ---- live identity ----

LiveIdentity::LiveIdentity(Material material, NodeIdentity identity)
    : client_verifier_(std::move(material.client_verifier)),
      identity_(std::move(identity)),
      certified_key_(std::move(material.certified_key)),
      server_verifier_(std::move(material.server_verifier)) {}

std::shared_ptr<LiveIdentity> LiveIdentity::create(NodeIdentity identity) {
  // Must run before `identity` is moved from, as it reads the PEM texts.
  Material material = Material::build(identity);
  return std::shared_ptr<LiveIdentity>(new LiveIdentity(std::move(material), std::move(identity)));
}

// Returns a copy, because a reference would outlive the lock and could change under the reader.
NodeIdentity LiveIdentity::identity() const {
  std::shared_lock lock(identity_lock_);
  return identity_;
}

std::shared_ptr<const CertifiedKey> LiveIdentity::certified_key() const {
  std::shared_lock lock(certified_key_lock_);
  return certified_key_;
}

std::shared_ptr<const ChainVerifier> LiveIdentity::client_verifier() const {
  std::shared_lock lock(client_verifier_lock_);
  return client_verifier_;
}

std::shared_ptr<const ChainVerifier> LiveIdentity::server_verifier() const {
  std::shared_lock lock(server_verifier_lock_);
  return server_verifier_;
}

// Everything that can be refused is checked before the first lock is taken, so a bad identity
// throws and leaves the current one in service. The four parts are then replaced one after
// another, not in a single step, so a reader in between can get the new key alongside an old
// verifier.
SwapSummary LiveIdentity::swap(NodeIdentity identity) {
  Material material = Material::build(identity);
  auto validity = certificate_validity(identity.cert_pem);
  if (!validity) throw TlsError::material(validity.error());
  auto peer = PeerIdentity::from_pem(identity.cert_pem);
  if (!peer) throw TlsError::material(peer.error());
  {
    std::unique_lock lock(certified_key_lock_);
    certified_key_ = std::move(material.certified_key);
  }
  {
    std::unique_lock lock(client_verifier_lock_);
    client_verifier_ = std::move(material.client_verifier);
  }
  {
    std::unique_lock lock(server_verifier_lock_);
    server_verifier_ = std::move(material.server_verifier);
  }
  {
    std::unique_lock lock(identity_lock_);
    // The argument is moved from only here, after its certificate text has been read for the
    // validity and the role.
    identity_ = std::move(identity);
  }
  // Raised last, so the count changes only when all four parts are in place.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  const auto [not_before, not_after] = *validity;
  return SwapSummary{format_swap_time(not_after), not_before, not_after, peer->role};
}

// ---- server configurations ----

ServerTlsConfig::~ServerTlsConfig() { SSL_CTX_free(ctx_); }

namespace {

// Installs the live chain and key, and for mutual TLS the live client anchors, per handshake.
int install_live_material(SSL* ssl, void* arg) {
  const auto* config = static_cast<const ServerTlsConfig*>(arg);
  // The local shared pointer keeps the key and chain alive until OpenSSL has taken its own
  // references, even if a swap happens now.
  const auto key = config->live()->certified_key();
  if (SSL_use_certificate(ssl, key->leaf()) != 1 || SSL_use_PrivateKey(ssl, key->key()) != 1) {
    // Returning 0 from the certificate callback makes the handshake fail.
    return 0;
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Starts at 1 because the leaf at index 0 was installed above. SSL_set1_chain takes its own
  // references, so only the temporary stack is freed afterwards.
  for (std::size_t i = 1; i < key->chain().size(); ++i) sk_X509_push(chain, key->chain()[i].get());
  const int chained = SSL_set1_chain(ssl, chain);
  sk_X509_free(chain);
  if (chained != 1) return 0;
  if (config->mutual()) {
    const auto verifier = config->live()->client_verifier();
    // Replaces the store for this connection alone, so clients are checked against the anchors
    // current at its handshake.
    if (SSL_set1_verify_cert_store(ssl, verifier->store()) != 1) return 0;
  }
  return 1;
}

int select_h2(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
              const unsigned char* in, unsigned int inlen, void* /*arg*/) {
  // ALPN wire form: a length byte, then the name. It is static because the selected pointer may
  // refer to it after the callback returns.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // Without a common protocol the handshake goes on with no ALPN answer, so a client that does not
  // offer h2 is not turned away here.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::shared_ptr<ServerTlsConfig> make_server_config(std::shared_ptr<LiveIdentity> live,
                                                    bool mutual) {
  ossl::clear_errors();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw TlsError::config("server", ossl::error_text());
  // From here on the config owns `ctx`, so the throw below releases it through the destructor.
  std::shared_ptr<ServerTlsConfig> config(new ServerTlsConfig(ctx, std::move(live), mutual));
  if (auto applied = crypto_provider()->apply(ctx); !applied) {
    throw TlsError::config("server", applied.error());
  }
  // A resumed session would skip the certificate exchange, so no sessions are cached and no TLS
  // 1.3 tickets are issued.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // The callback gets a raw pointer that holds no reference, so the config must outlive the
  // handshakes started from its context.
  SSL_CTX_set_cert_cb(ctx, install_live_material, config.get());
  SSL_CTX_set_alpn_select_cb(ctx, select_h2, nullptr);
  if (mutual) {
    // FAIL_IF_NO_PEER_CERT is needed as well: SSL_VERIFY_PEER alone lets a client connect without
    // a certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    STACK_OF(X509_NAME)* hints = sk_X509_NAME_new_null();
    for (const std::string& der : config->live()->client_verifier()->subjects()) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()))) {
        sk_X509_NAME_push(hints, name);
      }
    }
    // The context takes ownership of the list and its names, so nothing is freed here. The list
    // only tells clients which authorities to pick a certificate from; the check itself uses the
    // store that install_live_material sets.
    SSL_CTX_set_client_CA_list(ctx, hints);
  }
  return config;
}

std::shared_ptr<ServerTlsConfig> live_server_config(std::shared_ptr<LiveIdentity> live) {
  auto config = make_server_config(std::move(live), true);
  VORN_DEBUG(kLiveTarget).message("built live mTLS server configuration");
  return config;
}

// Clients are not asked for a certificate, so install_live_material sets only the key and chain.
std::shared_ptr<ServerTlsConfig> live_anonymous_server_config(std::shared_ptr<LiveIdentity> live) {
  return make_server_config(std::move(live), false);
}

}  // namespace vorn::ca
