// The first identity of a node without one: a temporary consensus node over the node's own raft
// directory (no listener, no certificate) founds or resumes the cluster state, then either a new
// root CA and both join tokens are generated and recorded, or the certificate is re-issued from
// the root CA the store already holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn-base/text/time.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/token.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/id.hpp"
#include "vornd-lifecycle/cluster_options.hpp"

namespace vorn::daemon {

inline constexpr std::chrono::seconds kDefaultCertValidity{7'776'000};

// The node certificate lifetime: cert_validity, else 90 days.
Duration cert_validity_of(const ClusterOptions& config);

struct Initialized {
  ca::NodeIdentity identity;
  bool ca_generated = false;
};

// Issues this node's manager certificate from the cluster's CA, generating and recording a root CA
// and the join tokens first when the store holds none, then saves the identity. The root is
// recorded before the identity is saved: a stop in between leaves a store whose root can re-issue
// the certificate. Throws IdentityError.
boost::asio::awaitable<Initialized> initialize(cluster::ClusterStore store, core::Id node_id,
                                               std::filesystem::path state_dir, Duration validity);

// Records the root CA and the tokens on the Cluster object. Throws IdentityError.
boost::asio::awaitable<void> seed_cluster_ca(cluster::ClusterStore store, const ca::RootCa& root,
                                             const ca::JoinTokens& tokens);

// The whole mint. `dek`: the key the boot's unlock opened (an autolocked node whose certificates
// were lost); none otherwise. Throws NodeError (the temporary node's start) or IdentityError.
boost::asio::awaitable<ca::NodeIdentity> mint_identity(
    ClusterOptions config, std::optional<std::string> advertise,
    std::optional<cluster::Dek> dek = std::nullopt);

}  // namespace vorn::daemon
