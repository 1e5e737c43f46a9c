/*
 * Turns the certificate behind a connection into an admit-or-refuse decision for each call. The
 * interceptor runs the check, which looks the caller up in the peer registry, tests it against the
 * cluster id, the required role and the current blacklist, and leaves the identity in the call's
 * extensions for handlers to read back. The store slot starts empty, and interceptors made before
 * attach_store see the store once it is attached.
 */
#include "vorn-cluster/transport/authorizer.hpp"

#include <mutex>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/tls_listener.hpp"

namespace vorn::cluster {

namespace {}

std::string_view required_role_name(RequiredRole role) {
  switch (role) {
    case RequiredRole::Any:
      return "Any";
    case RequiredRole::Manager:
      return "Manager";
    case RequiredRole::WorkerOrManager:
      return "WorkerOrManager";
  }
  return "Any";
}

Authorizer Authorizer::from_identity(const ca::NodeIdentity& identity,
                                     std::shared_ptr<const ca::PeerRegistry> peers) {
  auto own = ca::PeerIdentity::from_pem(identity.cert_pem);
  if (!own) throw own.error();
  return Authorizer(own->cluster_id, std::move(peers));
}

Authorizer::Authorizer(std::string cluster_id, std::shared_ptr<const ca::PeerRegistry> peers)
    : cluster_id_(std::make_shared<const std::string>(std::move(cluster_id))),
      peers_(std::move(peers)),
      store_(std::make_shared<StoreSlot>()) {}

void Authorizer::attach_store(ClusterStore store) const {
  // Declared before the lock, so destroyed after it: the replaced store is released with the mutex
  // already free.
  std::optional<ClusterStore> old;
  std::unique_lock lock(store_->mutex);
  old = std::move(store_->store);
  store_->store = std::move(store);
}

// Empty while no store is attached or the store has no cluster object. The check builds it anew
// for each call, so a certificate blacklisted while its connection is open is refused on the next
// call.
ca::ExpiryBlacklist Authorizer::blacklist() const {
  std::map<std::string, Timestamp, std::less<>> entries;
  std::shared_lock lock(store_->mutex);
  if (!store_->store) return ca::ExpiryBlacklist();
  const StoreView view = store_->store->view();
  if (auto cluster = view.cluster()) {
    for (const auto& [id, expiry] : cluster->blacklisted_certs) entries.emplace(id, expiry);
  }
  return ca::ExpiryBlacklist(std::move(entries));
}

std::optional<proto::Status> Authorizer::check(proto::CallHead& head, RequiredRole required) const {
  using proto::Status;
  using proto::StatusCode;
  std::optional<std::shared_ptr<const ca::PeerRegistry::Leaf>> leaf;
  if (peers_) leaf = peers_->identity(head.peer);
  // Three cases are told apart: no entry for this connection (or no registry), a null leaf for an
  // empty chain, and a leaf that holds an error.
  if (!leaf) {
    return Status(StatusCode::kUnauthenticated,
                  "no client certificate on this connection: the internal gRPC protocol is mTLS "
                  "only");
  }
  const ca::PeerRegistry::Leaf* read = leaf->get();
  if (read == nullptr) {
    return Status(StatusCode::kUnauthenticated, "the client presented an empty certificate chain");
  }
  if (!*read) return Status(StatusCode::kUnauthenticated, read->error().message());
  ca::PeerIdentity identity = **read;
  const auto blacklist = this->blacklist();
  // Only Manager is passed on as a restriction; Any and WorkerOrManager both give false here.
  auto allowed = identity.authorize(required == RequiredRole::Manager, *cluster_id_, blacklist);
  if (!allowed) return Status(StatusCode::kPermissionDenied, allowed.error().message());
  const std::string_view role = ca::role_word(identity.role);
  VORN_TRACE(kServerTarget)
      .field("peer", identity.node_id.str())
      .field("role", role)
      .message("authorized internal gRPC request");
  // The id is copied out first because the next line moves the identity away.
  head.caller = identity.node_id.str();
  head.extensions.insert(std::move(identity));
  if (auto remote = peers_->remote(head.peer)) head.extensions.insert(RemoteAddress{*remote});
  return std::nullopt;
}

proto::Interceptor Authorizer::interceptor(RequiredRole required) const {
  return [authorizer = *this, required](proto::CallHead& head) {
    return authorizer.check(head, required);
  };
}

const ca::PeerIdentity* caller_identity(const proto::Extensions& extensions) {
  return extensions.get<ca::PeerIdentity>();
}

const RemoteAddress* caller_address(const proto::Extensions& extensions) {
  return extensions.get<RemoteAddress>();
}

}  // namespace vorn::cluster
