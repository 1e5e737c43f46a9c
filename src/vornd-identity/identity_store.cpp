/*
 * Keeps a node's key, certificate and trust bundle in step between the certificate directory and
 * the live TLS material. Saving, swapping, syncing the bundle and wiping take one process-wide
 * lock, and the files are written before the live material is swapped. Loads and saves open the
 * store anew from the state directory, so no handle is shared between calls. Loading and
 * self-issuing take no lock, and self-issuing leaves the saving to its caller.
 */
#include "vornd-identity/identity_store.hpp"

#include <system_error>

#include "vorn-base/text/text.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-core/state_layout.hpp"

namespace vorn::daemon {

namespace fs = std::filesystem;

namespace identity {

fs::path certs_dir(const fs::path& state_dir) { return core::StateLayout(state_dir).certs(); }

// Recursive because the calls nest: sync_trust_bundle holds it into save_and_swap, which holds it
// into save. A plain mutex would be locked a second time by its own thread there.
std::recursive_mutex& files_lock() {
  static std::recursive_mutex lock;
  return lock;
}

ca::CertStore open_store(const fs::path& state_dir) {
  const fs::path dir = certs_dir(state_dir);
  try {
    return ca::CertStore::open(dir);
  } catch (const ca::StoreError& e) {
    throw IdentityError::store(dir.string(), e);
  }
}

std::optional<ca::NodeIdentity> load(const fs::path& state_dir) {
  const ca::CertStore store = open_store(state_dir);
  try {
    return store.load();
  } catch (const ca::StoreError& e) {
    throw IdentityError::store(store.dir().string(), e);
  }
}

void save(const fs::path& state_dir, const ca::NodeIdentity& node_identity) {
  const std::lock_guard lock(files_lock());
  const ca::CertStore store = open_store(state_dir);
  try {
    store.save(node_identity);
  } catch (const ca::StoreError& e) {
    throw IdentityError::store(store.dir().string(), e);
  }
}

ca::SwapSummary save_and_swap(const fs::path& state_dir, ca::LiveIdentity& live,
                              const ca::NodeIdentity& node_identity) {
  const std::lock_guard lock(files_lock());
  save(state_dir, node_identity);
  try {
    return live.swap(node_identity);
  } catch (const ca::TlsError& e) {
    throw IdentityError::tls(e);
  }
}

void wipe(const fs::path& state_dir) {
  const std::lock_guard lock(files_lock());
  std::error_code ec;
  fs::remove_all(certs_dir(state_dir), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("cannot remove the certificate directory", certs_dir(state_dir), ec);
  }
}

ca::PeerIdentity subject(std::string_view cert_pem) {
  auto peer = ca::PeerIdentity::from_pem(cert_pem);
  if (!peer) throw IdentityError::peer(peer.error());
  return std::move(*peer);
}

}  // namespace identity

ca::NodeIdentity self_issue(const ClusterSigner& signer, const core::Id& node_id,
                            core::NodeRole role, std::string_view cluster_id, Duration validity,
                            std::string_view bundle) {
  std::optional<ca::NodeKeyPair> key;
  std::string csr;
  try {
    key.emplace(ca::NodeKeyPair::generate());
    csr = key->csr_der();
  } catch (const ca::CsrError& e) {
    throw IdentityError::csr(e);
  }
  std::string cert = signer.sign_node_csr(csr, node_id, role, cluster_id, validity);
  // The anchors come from the caller's bundle and not from the signer, so a signer whose root the
  // bundle lacks is caught before the identity is returned.
  auto anchors = ca::root_store(bundle);
  if (!anchors) throw IdentityError::tls(anchors.error());
  try {
    (void)ca::verify_issued_cert(cert, node_id, role, *anchors);
    ca::certificate_matches_key(cert, *key);
  } catch (const ca::CsrError& e) {
    throw IdentityError::csr(e);
  }
  return ca::NodeIdentity{key->key_pem(), std::move(cert), to_valid_utf8(bundle)};
}

TrustSync sync_trust_bundle(const fs::path& state_dir, ca::LiveIdentity& live,
                            std::string_view bundle) {
  const std::lock_guard lock(identity::files_lock());
  // Read under the lock: a renewal saved between this read and the write below would otherwise be
  // overwritten with the older key and certificate.
  ca::NodeIdentity current = live.identity();
  std::string text = to_valid_utf8(bundle);
  // Compared after the conversion because self_issue stores converted text too; raw bytes that the
  // conversion alters would count as changed on each call.
  if (text == current.ca_pem) return TrustSync{};
  current.ca_pem = std::move(text);
  (void)identity::save_and_swap(state_dir, live, current);
  return TrustSync{true, bundle.size()};
}

}  // namespace vorn::daemon
