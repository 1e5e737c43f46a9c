// The node identity on disk and this node's own issuance: the certificate directory under the
// state directory, loading, saving and removing the identity, reading a certificate's subject,
// issuing this node's certificate from a signer the node holds, and replacing the trust bundle.
//
// Every save of the identity files, and every save followed by a swap of the live TLS material,
// runs under one process-wide lock, so the key and the certificate on disk always belong together
// and the live material is never older than the files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/text/time.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"
#include "vornd-identity/identity.hpp"

namespace vorn::daemon {

namespace identity {

// The certificate directory of `state_dir` (core::StateLayout::certs).
std::filesystem::path certs_dir(const std::filesystem::path& state_dir);

// The lock around every save and save-and-swap of the identity files.
std::recursive_mutex& files_lock();

// The certificate store of state_dir/certs, created with mode 0700 when missing.
// Throws IdentityError (Store).
ca::CertStore open_store(const std::filesystem::path& state_dir);

// The stored identity, or none on a node that holds none. Throws IdentityError (Store).
std::optional<ca::NodeIdentity> load(const std::filesystem::path& state_dir);

// Writes the identity through the store. Throws IdentityError (Store).
void save(const std::filesystem::path& state_dir, const ca::NodeIdentity& identity);

// Saves the identity and swaps it into the live material, both under the files lock. Throws
// IdentityError (Store) when the save fails (the live material is then untouched) and
// IdentityError (Tls) when the swap fails (the files then hold the new identity).
ca::SwapSummary save_and_swap(const std::filesystem::path& state_dir, ca::LiveIdentity& live,
                              const ca::NodeIdentity& identity);

// Removes state_dir/certs with everything in it; a missing directory is fine. Throws
// std::filesystem::filesystem_error.
void wipe(const std::filesystem::path& state_dir);

// What the certificate (first PEM block) states. Throws IdentityError (Peer).
ca::PeerIdentity subject(std::string_view cert_pem);

}  // namespace identity

// Issues this node's own certificate from a signer the node holds: a new key, a request, the
// signature, then checks that the certificate chains to `bundle` for this node and role and holds
// the new key. Nothing is written. Throws IdentityError.
ca::NodeIdentity self_issue(const ClusterSigner& signer, const core::Id& node_id,
                            core::NodeRole role, std::string_view cluster_id, Duration validity,
                            std::string_view bundle);

struct TrustSync {
  bool changed = false;
  std::size_t bundle_len = 0;
};

// Replaces the node's trust bundle with `bundle` on disk and in the live material when it
// differs. Throws IdentityError.
TrustSync sync_trust_bundle(const std::filesystem::path& state_dir, ca::LiveIdentity& live,
                            std::string_view bundle);

}  // namespace vorn::daemon
