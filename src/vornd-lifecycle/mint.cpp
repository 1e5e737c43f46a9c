#include "vornd-lifecycle/mint.hpp"

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vornd-identity/identity.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-lifecycle/state_files.hpp"

namespace vorn::daemon {

namespace fs = std::filesystem;

namespace {

core::Cluster cluster_or_refuse(const cluster::ClusterStore& store) {
  const cluster::StoreView view = store.view();
  auto cluster = view.cluster();
  if (!cluster) throw IdentityError::no_cluster_ca();
  return *cluster;
}

}  // namespace

Duration cert_validity_of(const ClusterOptions& config) {
  if (config.cert_validity_secs) return Duration::from_seconds(*config.cert_validity_secs);
  return Duration::from_seconds(static_cast<std::uint64_t>(kDefaultCertValidity.count()));
}

boost::asio::awaitable<void> seed_cluster_ca(cluster::ClusterStore store, const ca::RootCa& root,
                                             const ca::JoinTokens& tokens) {
  core::Cluster cluster = cluster_or_refuse(store);
  cluster.root_ca_cert = bytes_of(root.cert_pem());
  cluster.encrypted_root_ca_key = bytes_of(root.key_pem());
  cluster.join_tokens = tokens.to_stored();
  cluster.meta.updated_at = Timestamp::now();
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(cluster)}));
  auto proposed = co_await store.propose(std::move(actions));
  if (!proposed) throw IdentityError::propose(proposed.error());
  VORN_INFO(kIdentityTarget).message("cluster root CA and join tokens recorded in the store");
}

boost::asio::awaitable<Initialized> initialize(cluster::ClusterStore store, core::Id node_id,
                                               fs::path state_dir, Duration validity) {
  const core::Cluster cluster = cluster_or_refuse(store);
  const std::string cluster_id = cluster.id.str();

  std::optional<ClusterSigner> signer = signing_ca_of(cluster);
  std::string bundle;
  bool generated = false;
  if (!signer) {
    try {
      signer.emplace(ClusterSigner{ca::RootCa::generate(cluster_id), std::nullopt});
    } catch (const ca::RootCaError& e) {
      throw IdentityError::root(e);
    }
    bundle = signer->ca.cert_pem();
    generated = true;
  } else if (cluster.root_ca_cert) {
    bundle = text_of(*cluster.root_ca_cert);
  }

  ca::NodeIdentity issued =
      self_issue(*signer, node_id, core::NodeRole::Manager, cluster_id, validity, bundle);
  // The root first: identity files without a recorded root could never be re-issued.
  if (generated) {
    const ca::JoinTokens tokens = ca::JoinTokens::generate(bundle);
    co_await seed_cluster_ca(store, signer->ca, tokens);
  }
  identity::save(state_dir, issued);
  VORN_INFO(kIdentityTarget)
      .field("node_id", node_id.str())
      .field("cluster_id", cluster_id)
      .field("role", "vorn-manager")
      .field("ca_generated", generated)
      .field("certs_dir", identity::certs_dir(state_dir).string())
      .message("node identity issued");
  co_return Initialized{std::move(issued), generated};
}

boost::asio::awaitable<ca::NodeIdentity> mint_identity(ClusterOptions config,
                                                       std::optional<std::string> advertise,
                                                       std::optional<cluster::Dek> dek) {
  VORN_INFO(kClusterTarget)
      .field("state_dir", config.state_dir.string())
      .message("no node certificate found; initializing this node's identity");
  cluster::RaftNodeConfig raft_config;
  raft_config.raft_dir = raft_dir(config.state_dir);
  raft_config.listen_addr = config.listen_addr.to_string();
  raft_config.advertise_addr = advertise.value_or("");
  raft_config.dek = std::move(dek);
  cluster::RaftNode node = co_await cluster::RaftNode::start(raft_config, config.node_name);

  const core::Id node_id = node.node_id();
  std::optional<Initialized> done;
  std::exception_ptr failure;
  try {
    done.emplace(
        co_await initialize(node.store(), node_id, config.state_dir, cert_validity_of(config)));
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await cluster::RaftNode::shutdown(std::move(node));
  } catch (const Error& e) {
    VORN_WARN(kClusterTarget)
        .field("error", e.message())
        .message("the identity bootstrap raft node did not stop cleanly");
  }
  if (failure) std::rethrow_exception(failure);
  if (done->ca_generated) {
    VORN_INFO(kClusterTarget)
        .field("node_id", node_id.str())
        .message(
            "this node is now the root of a new cluster: a root CA and both join tokens were "
            "generated. `vorn swarm join-token manager` prints what another node needs.");
  } else {
    VORN_INFO(kClusterTarget)
        .field("node_id", node_id.str())
        .message("re-issued this node's certificate from the cluster CA already in the store");
  }
  co_return std::move(done->identity);
}

}  // namespace vorn::daemon
