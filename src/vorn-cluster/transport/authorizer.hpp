// Per-request authorization on the internal gRPC server: the caller's certificate (verified in
// the TLS handshake) must name this cluster, carry the role the service requires and not be on
// the cluster's blacklist. The admitted caller's PeerIdentity is put into the request's extensions.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vorn-ca/tls.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-proto/router.hpp"

namespace vorn::ca {
class PeerRegistry;
struct NodeIdentity;
}  // namespace vorn::ca

namespace vorn::cluster {

// The log target of the cluster's gRPC server and of its callers' authorisation.
inline constexpr std::string_view kServerTarget = ca::kInternalServerTarget;

// The role a service's callers must hold. Only Manager refuses workers.
enum class RequiredRole { Any, Manager, WorkerOrManager };
std::string_view required_role_name(RequiredRole role);

// Copies share the store slot.
class Authorizer {
 public:
  // This node's cluster id from its own certificate. Throws PeerIdentityError.
  static Authorizer from_identity(const ca::NodeIdentity& identity,
                                  std::shared_ptr<const ca::PeerRegistry> peers);
  Authorizer(std::string cluster_id, std::shared_ptr<const ca::PeerRegistry> peers);

  // From now on every request also consults the store's certificate blacklist.
  void attach_store(ClusterStore store) const;

  const std::string& cluster_id() const { return *cluster_id_; }

  // The decision for one call: the refusal, or nothing with the caller's identity inserted into
  // the call's extensions.
  std::optional<proto::Status> check(proto::CallHead& head, RequiredRole required) const;

  // The router interceptor that runs `check` with `required`.
  proto::Interceptor interceptor(RequiredRole required) const;

 private:
  struct StoreSlot {
    mutable std::shared_mutex mutex;
    std::optional<ClusterStore> store;
  };
  ca::ExpiryBlacklist blacklist() const;

  std::shared_ptr<const std::string> cluster_id_;
  std::shared_ptr<const ca::PeerRegistry> peers_;
  std::shared_ptr<StoreSlot> store_;
};

// The remote socket address of the caller's connection ("ip:port"), as the interceptor attaches
// it when the listener knows it.
struct RemoteAddress {
  std::string text;
};

// The caller's identity that the interceptor attached, or null.
const ca::PeerIdentity* caller_identity(const proto::Extensions& extensions);
// The caller's connection address that the interceptor attached, or null.
const RemoteAddress* caller_address(const proto::Extensions& extensions);

}  // namespace vorn::cluster
