#include <fmt/format.h>

#include "vorn-cluster/transport/authorizer.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::dispatcher {

namespace {

using proto::StatusCode;

constexpr std::string_view kNotLeader =
    "this manager is not the raft leader; the dispatcher runs on the leader only. Re-register "
    "with the manager in the vorn-leader-addr metadata";

}  // namespace

bool leads_applied_term(const cluster::RaftStatus& status) {
  return status.is_leader && status.last_applied_term == status.term;
}

std::optional<proto::Status> require_leader(const cluster::ClusterStore& store) {
  // A new leader serves only once it has applied an entry of its own term: before that its
  // store may lack what its predecessor committed, and a node's first snapshot would then miss
  // tasks it runs (which the node would stop). Until then it redirects to itself.
  if (leads_applied_term(store.metrics())) return std::nullopt;
  const auto leader = store.leader_addr();
  return proto::leader_redirect_status(
      leader ? std::optional<std::string_view>(*leader) : std::nullopt, std::string(kNotLeader));
}

proto::Status rejection_status(const SessionRejection& rejection) {
  if (const auto* missing = std::get_if<NotRegistered>(&rejection)) {
    return proto::Status(StatusCode::kNotFound,
                         fmt::format("node {} is not registered with this manager: open a Session "
                                     "before calling any other dispatcher rpc",
                                     missing->node_id.str()));
  }
  const auto& stale = std::get<StaleSession>(rejection);
  return proto::Status(StatusCode::kFailedPrecondition,
                       fmt::format("session {} is not valid for node {} (this manager holds {}): "
                                   "re-register with a fresh Session",
                                   stale.presented, stale.node_id.str(), stale.held));
}

proto::Result<ca::PeerIdentity> Dispatcher::identify(const proto::Extensions& extensions) const {
  // The cluster server's authorizer and the co-located socket attach the caller's identity; a
  // call that reaches the handler without one came over no mutual TLS.
  const ca::PeerIdentity* identity = cluster::caller_identity(extensions);
  if (identity == nullptr) {
    return proto::failure(StatusCode::kUnauthenticated,
                          "no client certificate on this connection: the dispatcher is mTLS-only");
  }
  std::string cluster_id;
  std::map<std::string, Timestamp, std::less<>> removed;
  {
    const cluster::StoreView view = inner_->store.view();
    const auto cluster = view.cluster();
    if (!cluster) {
      // A manager still taking in the cluster's state (a promoted node before the leader's
      // snapshot has arrived) cannot check the caller yet, but when it knows the leader it sends
      // the caller there: its own agent would otherwise knock here alone while the leader, hearing
      // nothing from the node, marks it down and moves its tasks away.
      if (auto leader = inner_->store.leader_addr(); leader && !inner_->store.metrics().is_leader)
        return tl::unexpected(proto::leader_redirect_status(*leader, std::string(kNotLeader)));
      return proto::failure(StatusCode::kFailedPrecondition,
                            "this manager has no cluster object yet; it is still bootstrapping");
    }
    cluster_id = cluster->id.str();
    removed.insert(cluster->blacklisted_certs.begin(), cluster->blacklisted_certs.end());
  }
  const ca::ExpiryBlacklist blacklist(std::move(removed));
  if (auto authorized = identity->authorize(false, cluster_id, blacklist); !authorized) {
    return proto::failure(StatusCode::kPermissionDenied, authorized.error().message());
  }
  return *identity;
}

proto::Result<core::Id> Dispatcher::authorize(const proto::Extensions& extensions,
                                              std::string_view session_id) const {
  auto identity = identify(extensions);
  if (!identity) return tl::unexpected(std::move(identity.error()));
  if (auto redirect = require_leader(inner_->store)) return tl::unexpected(std::move(*redirect));
  std::optional<SessionRejection> rejection;
  {
    const std::lock_guard lock(inner_->liveness_mutex);
    rejection = inner_->liveness.validate(identity->node_id, session_id);
  }
  if (rejection) return tl::unexpected(rejection_status(*rejection));
  return identity->node_id;
}

}  // namespace vorn::dispatcher
